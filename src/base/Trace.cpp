#include "base/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/State.h"

extern "C" void ZRI_Trace(int level, const char* format, ...) {
  ZRI_TraceFn callback = g_config.pOnTrace;
  if (callback == nullptr || format == nullptr) return;
  if (level > g_config.nTraceLevel) return;
  char line[kTraceLineSize];
  std::memcpy(line, "[ZRI]", 5);
  va_list args;
  va_start(args, format);
  // A text that would not fit is cut at the end of the line.
  const int n = std::vsnprintf(line + 5, sizeof(line) - 5, format, args);
  va_end(args);
  if (n < 0) line[5] = '\0';
  callback(line);
}
