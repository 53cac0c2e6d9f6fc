/*
 * Copies, parses and trims C strings without allocating: the trims edit the caller's buffer and
 * return the same pointer, so calls can be nested.
 */
#include "base/Text.h"

#include <cstring>

namespace {

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void CopyText(const char* src, char* dst, int size) {
  if (dst == nullptr || size < 1) return;
  const size_t limit = static_cast<size_t>(size) - 1;
  const size_t length = src == nullptr ? 0 : ::strnlen(src, limit);
  if (length > 0) std::memcpy(dst, src, length);
  // Clears size - length bytes, the last one included: for "abc" and size 8, three are copied and
  // five zeroed.
  std::memset(dst + length, 0, limit - length + 1);
}

int ParseDecimal(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  while (*text >= '0' && *text <= '9') {
    // Digits past 2^31 are skipped, not added, so value cannot overflow: "99999999999" stops at
    // 9999999999 and returns 0x7FFFFFFF.
    if (value < 0x80000000LL) value = value * 10 + (*text - '0');
    ++text;
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFFLL) return 0x7FFFFFFF;
  if (value < -0x80000000LL) return static_cast<int>(-0x7FFFFFFFLL - 1);
  return static_cast<int>(value);
}

char* TrimLeft(char* text) {
  if (text == nullptr || *text == '\0') return text;
  const char* p = text;
  while (IsWhiteSpace(*p)) ++p;
  // Source and target overlap, hence memmove; the extra byte carries the terminator along.
  if (p != text) std::memmove(text, p, std::strlen(p) + 1);
  return text;
}

char* TrimRight(char* text) {
  if (text == nullptr || *text == '\0') return text;
  size_t length = std::strlen(text);
  while (length > 0 && IsWhiteSpace(text[length - 1])) --length;
  text[length] = '\0';
  return text;
}

char* Trim(char* text) { return TrimRight(TrimLeft(text)); }

bool IsNonEmpty(const char* text) { return text != nullptr && *text != '\0'; }
