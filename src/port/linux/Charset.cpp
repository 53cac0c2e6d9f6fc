/*
 * Converts text between GBK and UTF-8 through iconv, appending the result to the caller's string
 * and returning how many input bytes were consumed.
 */
#include "port/Charset.h"

#include <iconv.h>

#include <cerrno>

#include "port/Backend.h"

namespace port {
namespace {

const char* IconvName(TextEncoding encoding) { return encoding == TextEncoding::kGbk ? "GBK" : "UTF-8"; }

}  // namespace

size_t SystemConvertText(TextEncoding from, TextEncoding to, std::string_view in, std::string& out) {
  iconv_t cd = ::iconv_open(IconvName(to), IconvName(from));
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buffer[1024];
  while (left > 0) {
    // The output window starts over on every pass while src and left carry on, so 3000 bytes of
    // output arrive in pieces of at most 1024.
    char* dst = buffer;
    size_t room = sizeof(buffer);
    const size_t r = ::iconv(cd, &src, &left, &dst, &room);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    // A full buffer goes on; an invalid, cut-off or inexpressible sequence ends.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) break;
  }
  ::iconv_close(cd);
  return in.size() - left;
}

}  // namespace port
