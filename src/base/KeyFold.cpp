/*
 * XORs suffix checksums of a name into a key in place, so folding the same name twice restores the
 * key.
 */
#include "base/KeyFold.h"

#include <cstring>

void FoldCompanyName(const char* name, uint8_t* key) {
  if (name == nullptr || key == nullptr) return;
  const size_t length = std::strlen(name);
  if (length == 0) return;
  // suffix[j] = XOR of name[j..length-1]; byte i takes suffix[i mod length].
  uint8_t suffix = 0;
  uint8_t suffixes[kFoldedKeySize] = {};
  const size_t used = length < kFoldedKeySize ? length : kFoldedKeySize;
  // Runs from the last byte even for names over 24 bytes, since each suffix covers the whole tail;
  // "AB" gives 0x03, 0x42.
  for (size_t j = length; j-- > 0;) {
    suffix ^= static_cast<uint8_t>(name[j]);
    if (j < used) suffixes[j] = suffix;
  }
  for (int i = 0; i < kFoldedKeySize; ++i) key[i] ^= suffixes[static_cast<size_t>(i) % length];
}
