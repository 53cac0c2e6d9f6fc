#include "base/Text.h"

#include <cstring>

void CopyText(const char* src, char* dst, int size) {
  if (dst == nullptr || size < 1) return;
  const size_t limit = static_cast<size_t>(size) - 1;
  const size_t length = src == nullptr ? 0 : ::strnlen(src, limit);
  if (length > 0) std::memcpy(dst, src, length);
  std::memset(dst + length, 0, limit - length + 1);
}
