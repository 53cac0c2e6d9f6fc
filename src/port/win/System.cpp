// The message box, the adapter address through NetBIOS, the version resource
// of the library's own file and the local addresses.
#include "port/System.h"

#include <winsock2.h>
#include <windows.h>
#include <nb30.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "port/Backend.h"

namespace port {
namespace {

constexpr UCHAR kAdapterTypeEthernet = 0xFE;
constexpr WORD kMaxSessionPacketSize = 0xFFFF;
constexpr size_t kAdapterStatusBufferSize = 0x1218;  // the status and its name table

// The module (DLL or .exe) that holds the code at address.
HMODULE ModuleAt(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

// The module this code was linked into.
HMODULE OwnModule() { return ModuleAt(reinterpret_cast<const void*>(&ModuleAt)); }

bool ModulePath(HMODULE module, char* out, DWORD capacity) {
  if (module == nullptr) return false;
  const DWORD length = ::GetModuleFileNameA(module, out, capacity);
  return length > 0 && length < capacity;
}

bool OwnModulePath(char* out, DWORD capacity) {
  HMODULE module = OwnModule();
  if (module == nullptr) return false;
  const DWORD length = ::GetModuleFileNameA(module, out, capacity);
  return length > 0 && length < capacity;
}

UCHAR RunNetbios(NCB& ncb) { return ::Netbios(&ncb); }

bool ReadAdapterStatus(UCHAR lana, uint8_t out[6]) {
  NCB reset{};
  reset.ncb_command = NCBRESET;
  reset.ncb_lana_num = lana;
  RunNetbios(reset);  // its result is of no interest

  std::vector<unsigned char> buffer(kAdapterStatusBufferSize, 0);
  NCB status{};
  status.ncb_command = NCBASTAT;
  status.ncb_lana_num = lana;
  std::memset(status.ncb_callname, ' ', NCBNAMSZ);
  status.ncb_callname[0] = '*';
  status.ncb_buffer = buffer.data();
  status.ncb_length = static_cast<WORD>(buffer.size());
  if (RunNetbios(status) != NRC_GOODRET) return false;

  ADAPTER_STATUS adapter{};
  std::memcpy(&adapter, buffer.data(), sizeof(adapter));
  static const uint8_t zero[6] = {};
  if (adapter.adapter_type != kAdapterTypeEthernet || adapter.max_sess_pkt_size != kMaxSessionPacketSize ||
      std::memcmp(adapter.adapter_address, zero, 6) == 0) {
    return false;
  }
  std::memcpy(out, adapter.adapter_address, 6);
  return true;
}

struct VersionText {
  char text[64];
};

// The version compiled in, for a program that links the library statically
// and so carries no version resource of the library's.
VersionText CompiledVersion() {
  VersionText version{};
#ifdef ZRI_PRODUCT_VERSION_TEXT
  std::snprintf(version.text, sizeof(version.text), "%s", ZRI_PRODUCT_VERSION_TEXT);
#endif
  return version;
}

// The ProductVersion value of the Chinese (PRC) string table, read once. A
// file with a version resource but no such value gives an empty text.
VersionText ReadProductVersion() {
  VersionText version{};
  char path[MAX_PATH] = {};
  if (!OwnModulePath(path, sizeof(path))) return version;
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return CompiledVersion();
  std::vector<char> block(size, 0);
  if (!::GetFileVersionInfoA(path, 0, size, block.data())) return version;
  char* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueA(block.data(), "\\StringFileInfo\\080404b0\\ProductVersion", reinterpret_cast<LPVOID*>(&value),
                        &length) ||
      value == nullptr || length == 0) {
    return version;
  }
  const size_t count = strnlen(value, length);
  const size_t kept = count < sizeof(version.text) - 1 ? count : sizeof(version.text) - 1;
  std::memcpy(version.text, value, kept);
  version.text[kept] = '\0';
  return version;
}

}  // namespace

void SystemErrorBox(const char* text, const char* caption) {
  ::MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONERROR);
}

bool GetAdapterMac(uint8_t out[6]) {
  LANA_ENUM lanas{};
  NCB enumerate{};
  enumerate.ncb_command = NCBENUM;
  enumerate.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
  enumerate.ncb_length = sizeof(lanas);
  if (RunNetbios(enumerate) != NRC_GOODRET) return false;
  const int count = lanas.length < MAX_LANA + 1 ? lanas.length : MAX_LANA + 1;
  for (int i = 0; i < count; ++i) {
    if (ReadAdapterStatus(lanas.lana[i], out)) return true;
  }
  return false;
}

const char* GetProductVersionText() {
  static const VersionText version = ReadProductVersion();
  return version.text;
}

void GetModuleDirectory(char* out, size_t capacity) {
  GetModuleDirectoryOf(reinterpret_cast<const void*>(&ModuleAt), out, capacity);
}

void GetModuleDirectoryOf(const void* address, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  out[0] = '\0';
  char path[MAX_PATH] = {};
  if (!ModulePath(ModuleAt(address), path, sizeof(path))) return;
  const char* slash = std::strrchr(path, '\\');
  const char* other = std::strrchr(path, '/');
  if (other != nullptr && (slash == nullptr || other > slash)) slash = other;
  if (slash == nullptr) return;
  const size_t length = static_cast<size_t>(slash - path) + 1;
  if (length >= capacity) return;
  std::memcpy(out, path, length);
  out[length] = '\0';
}

bool ForEachLocalAddress(void (*visit)(uint32_t addrNetOrder, void* ctx), void* ctx) {
  char name[128] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return false;
  const hostent* entry = ::gethostbyname(name);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr) return false;
  for (char** it = entry->h_addr_list; *it != nullptr; ++it) {
    in_addr a{};
    std::memcpy(&a, *it, sizeof(a));
    visit(a.s_addr, ctx);
  }
  return true;
}

void NameCurrentThread(const char* name) {
  if (name == nullptr) return;
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "SetThreadDescription")));
  if (setDescription == nullptr) return;
  wchar_t wide[64];
  if (::MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 64) == 0) return;
  setDescription(::GetCurrentThread(), wide);
}

int UsableCpuCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0) return 1;
  int count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

int CurrentCpu() { return static_cast<int>(::GetCurrentProcessorNumber()); }

bool MoveToAnotherCpu() {
  const DWORD here = ::GetCurrentProcessorNumber();
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (here >= sizeof(DWORD_PTR) * 8 || ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0) {
    return false;
  }
  const DWORD_PTR bit = static_cast<DWORD_PTR>(1) << here;
  if ((process & ~bit) == 0) return false;
  // A mask without the current processor reschedules the thread at once.
  // Setting one is the only way to learn the thread's own mask: if that was
  // narrower, the move goes to a processor within it, or back.
  HANDLE thread = ::GetCurrentThread();
  const DWORD_PTR before = ::SetThreadAffinityMask(thread, process & ~bit);
  if (before == 0) return false;
  const DWORD_PTR elsewhere = before & ~bit;
  if (elsewhere != (process & ~bit) && elsewhere != 0) ::SetThreadAffinityMask(thread, elsewhere);
  // The mask it had before lets the scheduler place it freely again.
  return ::SetThreadAffinityMask(thread, before) != 0 && elsewhere != 0;
}

}  // namespace port
