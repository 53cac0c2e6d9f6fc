// Bounded waiting for tests, on the platform's millisecond clock.
#pragma once

#include <cstdint>

#include "port/Clock.h"

// Milliseconds since the stopwatch started.
class Stopwatch {
 public:
  Stopwatch() : m_start(port::GetTickCount()) {}
  uint32_t ElapsedMs() const { return port::GetTickCount() - m_start; }

 private:
  uint32_t m_start;
};

// Polls done until it holds or limitMs pass; whether it held.
template <typename Predicate>
bool WaitUntil(Predicate done, uint32_t limitMs = 5000) {
  const Stopwatch watch;
  while (!done()) {
    if (watch.ElapsedMs() >= limitMs) return false;
    port::SleepMs(1);
  }
  return true;
}
