// The error message box, the same on every platform up to the system's box
// (Backend.h).
#include "port/System.h"

#include <cstdio>
#include <string>

#include "port/Backend.h"
#include "port/Charset.h"

namespace port {

namespace {

// The message as the standard error line shows it: UTF-8 for a Linux
// terminal, the system's GBK code page on Windows.
std::string ForStandardError(const char* gbk) {
#if defined(_WIN32)
  return gbk;
#else
  const std::string_view in(gbk);
  std::string out;
  const size_t done = ConvertText(TextEncoding::kGbk, TextEncoding::kUtf8, in, out);
  if (done < in.size()) out.append(in.substr(done));  // the rest as it is
  return out;
#endif
}

}  // namespace

// The text goes to standard error first: a console host, or a session
// without a desktop where a box cannot appear, still sees it.
void ShowErrorBox(const char* text, const char* caption) { ShowErrorBox(text, nullptr, caption); }

void ShowErrorBox(const char* message, const char* detail, const char* caption) {
  const char* shownMessage = message != nullptr ? message : "";
  const char* shownCaption = caption != nullptr ? caption : "";
  const bool hasDetail = detail != nullptr && detail[0] != '\0';
  std::fprintf(stderr, "[%s] %s%s%s\n", shownCaption, ForStandardError(shownMessage).c_str(), hasDetail ? " " : "",
               hasDetail ? detail : "");
  std::fflush(stderr);
  const std::string boxText = hasDetail ? std::string(shownMessage) + " " + detail : std::string(shownMessage);
  SystemErrorBox(boxText.c_str(), shownCaption);
}

}  // namespace port
