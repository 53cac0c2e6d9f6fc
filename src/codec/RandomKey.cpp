#include "codec/RandomKey.h"

#include <random>

namespace {

// Decimal digits of a value below 10^8, exactly eight of them.
void WriteEightDigits(char* out, uint32_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out[8] = '\0';
}

}  // namespace

const char* MakeRandomKey() {
  // One generator and one result buffer per thread: concurrent callers on
  // different connections never share state. Seeded once from the system's
  // entropy source.
  thread_local std::mt19937 generator{std::random_device{}()};
  thread_local char text[9];
  const uint32_t r = generator() & 0x7FFFFFFFu;
  WriteEightDigits(text, 10000000u + r % 8999999u);
  return text;
}
