#include "Gbk.h"

#include <cstdio>

#include "port/Charset.h"

namespace zri_client {

namespace {

void AppendEscaped(unsigned char byte, std::string& out) {
  char text[5];
  std::snprintf(text, sizeof(text), "\\x%02X", byte);
  out += text;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  while (!gbk.empty()) {
    const size_t taken = port::ConvertText(port::TextEncoding::kGbk, port::TextEncoding::kUtf8, gbk, out);
    if (taken >= gbk.size()) break;
    // Invalid or cut-off sequence: show its first byte and go on after it.
    AppendEscaped(static_cast<unsigned char>(gbk[taken]), out);
    gbk.remove_prefix(taken + 1);
  }
  return out;
}

bool Utf8ToGbk(std::string_view utf8, std::string& out) {
  // Built aside: utf8 may view out itself.
  std::string gbk;
  if (port::ConvertText(port::TextEncoding::kUtf8, port::TextEncoding::kGbk, utf8, gbk) != utf8.size()) return false;
  out = std::move(gbk);
  return true;
}

}  // namespace zri_client
