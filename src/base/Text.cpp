#include "base/Text.h"

#include <cstring>

void CopyText(const char* src, char* dst, int size) {
  if (dst == nullptr || size < 1) return;
  const size_t limit = static_cast<size_t>(size) - 1;
  const size_t length = src == nullptr ? 0 : ::strnlen(src, limit);
  if (length > 0) std::memcpy(dst, src, length);
  std::memset(dst + length, 0, limit - length + 1);
}

int ParseDecimal(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  while (*text >= '0' && *text <= '9') {
    if (value < 0x80000000LL) value = value * 10 + (*text - '0');
    ++text;
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFFLL) return 0x7FFFFFFF;
  if (value < -0x80000000LL) return static_cast<int>(-0x7FFFFFFFLL - 1);
  return static_cast<int>(value);
}
