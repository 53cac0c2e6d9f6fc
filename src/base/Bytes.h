// Copies of package-sized byte runs.
#pragma once

#include <cstddef>

// Copies n bytes through the C library's memcpy. Where the compiler knows a
// copy is at most 8 KiB it expands std::memcpy inline as `rep movs`, which
// measured slower than the library's vector copy for the few hundred bytes
// of a pushed packet; defined out of line so that no bound reaches it.
void CopyBytes(void* to, const void* from, size_t n);
