/*
 * Stands in for the C library's getaddrinfo: each call notes its name in a list under a lock, then
 * fails at once or goes on to the real function. TakeResolvedNames empties that list under the
 * same lock.
 */
#include "proxy_servers/OfflineResolver.h"

#include <dlfcn.h>
#include <netdb.h>

#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
std::vector<std::string> g_names;

bool EndsWith(const char* text, const char* suffix) {
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(suffix);
  return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

using GetAddrInfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

}  // namespace

namespace testsrv {

std::vector<std::string> TakeResolvedNames() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<std::string> names;
  names.swap(g_names);
  return names;
}

}  // namespace testsrv

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  {
    // The lock ends with this block, so a slow lookup does not hold up other threads. A null node
    // is noted as an empty name.
    std::lock_guard<std::mutex> guard(g_lock);
    g_names.emplace_back(node != nullptr ? node : "");
  }
  if (node != nullptr && (EndsWith(node, ".invalid") || EndsWith(node, ".invalid."))) return EAI_NONAME;
  // RTLD_NEXT finds the definition after this one, so the call does not come back here.
  static const auto real = reinterpret_cast<GetAddrInfoFn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) return EAI_FAIL;
  return real(node, service, hints, result);
}
