// GBK through code page 936 of the system, one character at a time, so that
// the conversion stops exactly at the first sequence it cannot take.
#include "port/Charset.h"

#include <windows.h>

#include <cstdint>

#include "port/Backend.h"

namespace port {
namespace {

// Converts text between GBK and UTF-8, appending to the caller's string and returning how many
// input bytes were taken. A result below the input's size is the offset of the first character
// refused; everything before it is already in the output. Both loops copy ASCII bytes directly and
// send other characters through UTF-16, the form the system calls exchange with a code page. No
// state is kept between calls.
constexpr UINT kCodePageGbk = 936;

bool IsGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

void AppendUtf8(const wchar_t* units, int count, std::string& out) {
  char text[8];
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, units, count, text, sizeof(text), nullptr, nullptr);
  if (n > 0) out.append(text, static_cast<size_t>(n));
}

size_t GbkToUtf8(std::string_view in, std::string& out) {
  size_t at = 0;
  while (at < in.size()) {
    const auto c = static_cast<unsigned char>(in[at]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++at;
      continue;
    }
    // A lead byte with nothing after it stays unconsumed: "A" followed by a lone 0xB0 returns 1.
    if (!IsGbkLead(c) || at + 1 >= in.size()) break;
    wchar_t unit = 0;
    // Without MB_ERR_INVALID_CHARS an unmapped pair would become a substitute character and the
    // loop would run on.
    if (::MultiByteToWideChar(kCodePageGbk, MB_ERR_INVALID_CHARS, in.data() + at, 2, &unit, 1) != 1) break;
    AppendUtf8(&unit, 1, out);
    at += 2;
  }
  return at;
}

// The code point of the UTF-8 sequence at in[at] and its length; 0 when the
// sequence is invalid, overlong, a surrogate, beyond U+10FFFF or cut off.
int DecodeUtf8(std::string_view in, size_t at, uint32_t* codePoint) {
  const auto c = static_cast<unsigned char>(in[at]);
  int length;
  uint32_t value;
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  if (at + static_cast<size_t>(length) > in.size()) return 0;
  for (int i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    value = (value << 6) | (next & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes: E0 80 80 gives 0, below
  // 0x800, and is refused as overlong.
  static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

size_t Utf8ToGbk(std::string_view in, std::string& out) {
  size_t at = 0;
  while (at < in.size()) {
    uint32_t codePoint = 0;
    const int length = DecodeUtf8(in, at, &codePoint);
    if (length == 0) break;
    if (codePoint < 0x80) {
      out += static_cast<char>(codePoint);
      at += 1;
      continue;
    }
    wchar_t units[2];
    int count = 1;
    // wchar_t has 16 bits here, so U+1F600 becomes the surrogate pair D83D DE00.
    if (codePoint >= 0x10000) {
      units[0] = static_cast<wchar_t>(0xD800 + ((codePoint - 0x10000) >> 10));
      units[1] = static_cast<wchar_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<wchar_t>(codePoint);
    }
    char text[8];
    BOOL usedDefault = FALSE;
    // The flag rules out lookalike replacements, and usedDefault reveals a character GBK lacks, so
    // neither slips into the output.
    const int n = ::WideCharToMultiByte(kCodePageGbk, WC_NO_BEST_FIT_CHARS, units, count, text, sizeof(text), nullptr,
                                        &usedDefault);
    if (n <= 0 || usedDefault) break;
    out.append(text, static_cast<size_t>(n));
    at += static_cast<size_t>(length);
  }
  return at;
}

}  // namespace

size_t SystemConvertText(TextEncoding from, TextEncoding, std::string_view in, std::string& out) {
  return from == TextEncoding::kGbk ? GbkToUtf8(in, out) : Utf8ToGbk(in, out);
}

}  // namespace port
