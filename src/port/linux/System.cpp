#include "port/System.h"

#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "port/Backend.h"

namespace port {

// No box on Linux: the line on standard error is the message.
void SystemErrorBox(const char*, const char*) {}

namespace {

// How well an interface tells this machine apart: one on a device of its own
// rather than a virtual one, with its address burned in rather than made up
// at random at each boot (addr_assign_type 0), and up.
int AdapterRank(const char* name, unsigned flags) {
  int rank = (flags & IFF_UP) != 0 ? 1 : 0;
  char path[96];
  std::snprintf(path, sizeof(path), "/sys/class/net/%.*s/device", IFNAMSIZ, name);
  if (::access(path, F_OK) == 0) rank += 4;
  std::snprintf(path, sizeof(path), "/sys/class/net/%.*s/addr_assign_type", IFNAMSIZ, name);
  if (std::FILE* f = std::fopen(path, "r")) {
    int type = -1;
    if (std::fscanf(f, "%d", &type) == 1 && type == 0) rank += 2;
    std::fclose(f);
  }
  return rank;
}

}  // namespace

bool GetAdapterMac(uint8_t out[6]) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  // The best-ranked Ethernet interface with an address; the first among equals.
  int best = -1;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0 || it->ifa_name == nullptr) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6) continue;
    static const uint8_t zero[6] = {};
    if (std::memcmp(ll->sll_addr, zero, 6) == 0) continue;
    const int rank = AdapterRank(it->ifa_name, it->ifa_flags);
    if (rank <= best) continue;
    std::memcpy(out, ll->sll_addr, 6);
    best = rank;
  }
  ::freeifaddrs(list);
  return best >= 0;
}

const char* GetProductVersionText() {
#ifdef ZRI_PRODUCT_VERSION_TEXT
  return ZRI_PRODUCT_VERSION_TEXT;
#else
  return "";
#endif
}

void GetModuleDirectory(char* out, size_t capacity) {
  GetModuleDirectoryOf(reinterpret_cast<const void*>(&GetModuleDirectory), out, capacity);
}

void GetModuleDirectoryOf(const void* address, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  out[0] = '\0';
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return;
  const char* slash = std::strrchr(info.dli_fname, '/');
  if (slash == nullptr) return;
  const size_t length = static_cast<size_t>(slash - info.dli_fname) + 1;
  if (length >= capacity) return;
  std::memcpy(out, info.dli_fname, length);
  out[length] = '\0';
}

bool ForEachLocalAddress(void (*visit)(uint32_t addrNetOrder, void* ctx), void* ctx) {
  char name[128] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    visit(in->sin_addr.s_addr, ctx);
  }
  ::freeaddrinfo(result);
  return true;
}

void NameCurrentThread(const char* name) {
  if (name == nullptr) return;
  // Linux keeps 15 bytes and the terminator.
  char cut[16];
  std::snprintf(cut, sizeof(cut), "%s", name);
  ::pthread_setname_np(::pthread_self(), cut);
}

namespace {

int CountAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

const int g_nCpusAtLoad = CountAffinity();

}  // namespace

int UsableCpuCount() { return g_nCpusAtLoad; }

int CurrentCpu() { return ::sched_getcpu(); }

bool MoveToAnotherCpu() {
  const int here = ::sched_getcpu();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (here < 0 || here >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  cpu_set_t elsewhere = allowed;
  CPU_CLR(here, &elsewhere);
  if (CPU_COUNT(&elsewhere) == 0) return false;
  // A set without the current processor moves the thread at once; the
  // whole set given back lets the scheduler place it freely again.
  if (::sched_setaffinity(0, sizeof(elsewhere), &elsewhere) != 0) return false;
  return ::sched_setaffinity(0, sizeof(allowed), &allowed) == 0;
}

}  // namespace port
