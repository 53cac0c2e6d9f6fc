/*
 * Forwards to memcpy, so the two runs must not overlap.
 */
#include "base/Bytes.h"

#include <cstring>

void CopyBytes(void* to, const void* from, size_t n) { std::memcpy(to, from, n); }
