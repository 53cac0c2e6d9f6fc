/*
 * Formats each line in a stack buffer and passes it to the callback held, with its level, in
 * atomics that any thread may read.
 */
#include "base/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <atomic>

namespace {

std::atomic<int> g_nTraceLevel{0};
std::atomic<ZRI_TraceFn> g_pTraceCallback{nullptr};

}  // namespace

void SetTraceOutput(int level, ZRI_TraceFn callback) {
  g_nTraceLevel.store(level);
  g_pTraceCallback.store(callback);
}

TraceOutput CurrentTraceOutput() { return TraceOutput{g_nTraceLevel.load(), g_pTraceCallback.load()}; }

extern "C" void ZRI_Trace(int level, const char* format, ...) {
  // Loaded once, so the pointer tested for null is the one called below.
  const ZRI_TraceFn callback = g_pTraceCallback.load();
  if (callback == nullptr || format == nullptr) return;
  if (level > g_nTraceLevel.load()) return;
  char line[kTraceLineSize];
  // Copies no terminator; vsnprintf writes its text and terminator right behind the prefix.
  std::memcpy(line, "[ZRI]", 5);
  va_list args;
  va_start(args, format);
  // A text that would not fit is cut at the end of the line.
  const int n = std::vsnprintf(line + 5, sizeof(line) - 5, format, args);
  va_end(args);
  if (n < 0) line[5] = '\0';
  callback(line);
}
