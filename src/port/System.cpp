// The error message box, the same on every platform up to the system's box
// (Backend.h).
#include "port/System.h"

#include <cstdio>

#include "port/Backend.h"

namespace port {

// The text goes to standard error first: a console host, or a session
// without a desktop where a box cannot appear, still sees it.
void ShowErrorBox(const char* text, const char* caption) {
  const char* shownText = text != nullptr ? text : "";
  const char* shownCaption = caption != nullptr ? caption : "";
  std::fprintf(stderr, "[%s] %s\n", shownCaption, shownText);
  std::fflush(stderr);
  SystemErrorBox(shownText, shownCaption);
}

}  // namespace port
