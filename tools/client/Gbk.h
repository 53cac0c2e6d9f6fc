// Text conversion between the library's GBK and the terminal's UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace zri_client {

// GBK bytes to UTF-8 for display. A byte sequence that is not GBK is shown
// as \xNN per byte, so nothing the gateway sends is lost or hidden.
std::string GbkToUtf8(std::string_view gbk);

// UTF-8 input to GBK for sending. False (out unchanged) when the text is
// not valid UTF-8 or holds a character that GBK cannot express. utf8 may
// view out itself.
bool Utf8ToGbk(std::string_view utf8, std::string& out);

}  // namespace zri_client
