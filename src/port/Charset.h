// Text conversion between GBK (code page 936), the encoding of every text
// the library and the gateway exchange, and UTF-8, for terminals and tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace port {

enum class TextEncoding { kGbk, kUtf8 };

// Appends the conversion of in to out, from its start up to its end or up to
// the first sequence that is not valid in `from` (a sequence cut off at the
// end included) or has no form in `to`. Returns the number of input bytes
// converted: in.size() when all of it was.
size_t ConvertText(TextEncoding from, TextEncoding to, std::string_view in, std::string& out);

}  // namespace port
