// Text conversion, the same on every platform where both sides share an
// encoding; between two the system converts (Backend.h).
#include "port/Charset.h"

#include "port/Backend.h"

namespace port {

size_t ConvertText(TextEncoding from, TextEncoding to, std::string_view in, std::string& out) {
  if (from == to) {
    out.append(in);
    return in.size();
  }
  return SystemConvertText(from, to, in, out);
}

}  // namespace port
