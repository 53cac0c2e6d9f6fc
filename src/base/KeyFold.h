// The initial key of the payload codec, derived from the futures company's
// name: both ends of the link fold the same name into a 24-byte key.
#pragma once

#include <cstdint>

constexpr int kFoldedKeySize = 24;

// XORs into byte i of key every byte of name from position i mod L to its
// end (L = the name's length). Works in place on the key's current value;
// an empty or missing name leaves the key unchanged.
void FoldCompanyName(const char* name, uint8_t* key);
