#include "Gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

namespace zri_client {

namespace {

// One iconv descriptor for one call; closed on every way out.
class Converter {
 public:
  Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Converter() {
    if (IsOpen()) iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of [in, in + inLeft) as it can, appending to out.
  // Returns 0 when all input was taken, else the errno that stopped it.
  int Convert(const char*& in, size_t& inLeft, std::string& out) {
    char buffer[1024];
    while (inLeft > 0) {
      char* dst = buffer;
      size_t dstLeft = sizeof(buffer);
      char* src = const_cast<char*>(in);
      const size_t r = iconv(m_cd, &src, &inLeft, &dst, &dstLeft);
      in = src;
      out.append(buffer, sizeof(buffer) - dstLeft);
      if (r == static_cast<size_t>(-1) && errno != E2BIG) return errno;
    }
    return 0;
  }

  void Reset() { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t m_cd;
};

void AppendEscaped(unsigned char byte, std::string& out) {
  char text[5];
  std::snprintf(text, sizeof(text), "\\x%02X", byte);
  out += text;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  Converter converter("UTF-8", "GBK");
  if (!converter.IsOpen()) {
    for (unsigned char c : gbk) {
      if (c < 0x80) out += static_cast<char>(c);
      else AppendEscaped(c, out);
    }
    return out;
  }
  const char* in = gbk.data();
  size_t left = gbk.size();
  while (left > 0) {
    if (converter.Convert(in, left, out) == 0) break;
    // Invalid or cut-off sequence: show its first byte and go on after it.
    AppendEscaped(static_cast<unsigned char>(*in), out);
    ++in;
    --left;
    converter.Reset();
  }
  return out;
}

bool Utf8ToGbk(std::string_view utf8, std::string& out) {
  Converter converter("GBK", "UTF-8");
  if (!converter.IsOpen()) return false;
  // Built aside: utf8 may view out itself.
  std::string gbk;
  const char* in = utf8.data();
  size_t left = utf8.size();
  if (converter.Convert(in, left, gbk) != 0) return false;
  out = std::move(gbk);
  return true;
}

}  // namespace zri_client
