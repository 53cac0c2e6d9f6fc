// The address texts of the socket calls, the same on every platform.
#include "port/Net.h"

#include <cstdio>
#include <cstring>

#include "port/Backend.h"

namespace port {

bool NetParseDotted(const char* text, uint32_t* addr) {
  if (text == nullptr) return false;
  // inet_addr's reading: short and hexadecimal or octal forms count
  // ("127.1", "0x7f.0.0.1"); "255.255.255.255" is its no-address value.
  const uint32_t a = SystemInetAddr(text);
  if (a == kInetAddrNone) return false;
  *addr = a;
  return true;
}

// In network order the first byte in memory is the first number of the text.
void NetFormatAddress(uint32_t addr, char* out, int capacity) {
  if (out == nullptr || capacity < 1) return;
  unsigned char bytes[4];
  std::memcpy(bytes, &addr, sizeof(bytes));
  std::snprintf(out, static_cast<size_t>(capacity), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace port
