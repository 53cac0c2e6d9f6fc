// Running another program to its end, for the tests and tools that drive a
// program of this project (a load probe, zri-log) with its own environment
// and its output in files.
#pragma once

#include <cstdint>

namespace port {

struct ProcessOptions {
  const char* const* argv = nullptr;      // the program's path first; ends with a null entry
  const char* const* setEnv = nullptr;    // "NAME=value" entries to set; ends with a null entry
  const char* const* unsetEnv = nullptr;  // names to remove; ends with a null entry
  const char* stdoutPath = nullptr;       // standard output into this file (made anew), or inherited
  const char* stderrPath = nullptr;       // standard error likewise
};

constexpr int kProcessNotStarted = -1;
constexpr int kProcessTimedOut = -2;

// Runs the program and waits for its end, at most timeoutMs (then it is
// ended by force). Its exit code (0 to 255 on Linux, 128 + the signal for a
// program a signal ended), kProcessNotStarted or kProcessTimedOut.
int RunProcess(const ProcessOptions& options, uint32_t timeoutMs);

}  // namespace port
