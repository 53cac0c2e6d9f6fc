// The bounded text copy used for every fixed-width text field, and the small
// in-place text helpers used on parameters and fields.
#pragma once

// Copies at most size - 1 bytes of src into dst, fills the rest of the first
// size - 1 bytes with zero bytes and sets dst[size - 1] to zero. A size below
// 1 copies nothing. A longer source is cut byte by byte.
void CopyText(const char* src, char* dst, int size);

// Reads a decimal integer the way the wire's number fields are read: leading
// white space, an optional sign, then the digits up to the first other
// character; 0 when there are none. Values beyond 32 bits saturate.
int ParseDecimal(const char* text);

// In place: blanks, tabs, carriage returns and line feeds; nothing else.
char* TrimLeft(char* text);
char* TrimRight(char* text);
char* Trim(char* text);
// The pointer is set and the text is not empty.
bool IsNonEmpty(const char* text);
