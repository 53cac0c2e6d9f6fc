// The bounded text copy used for every fixed-width text field.
#pragma once

// Copies at most size - 1 bytes of src into dst, fills the rest of the first
// size - 1 bytes with zero bytes and sets dst[size - 1] to zero. A size below
// 1 copies nothing. A longer source is cut byte by byte.
void CopyText(const char* src, char* dst, int size);
