// CLogClock: the local date and time that the log puts into its file names
// and record timestamps, from a cache that the millisecond ticks advance and
// the calendar clock corrects at least every 10 seconds. Now() runs under the
// clock's own lock, so any thread may call it; LogClock() is the one
// process-wide clock, made on first use and kept until the process ends.
#pragma once

#include <cstdint>
#include <mutex>

struct LogClockTime {
  int nYear, nMonth, nDay, nDayOfWeek, nHour, nMinute, nSecond, nMillisecond;
};

// Local time from the calendar clock, re-read at most every 10 seconds (or
// when the hour passes 23); in between advanced by the millisecond ticks.
class CLogClock {
 public:
  CLogClock();
  virtual ~CLogClock() = default;
  CLogClock(const CLogClock&) = delete;
  CLogClock& operator=(const CLogClock&) = delete;

  // Brings the cache up to date and returns a copy of it.
  LogClockTime Now();

 private:
  void Refresh();

  std::mutex m_lock;
  uint32_t m_nTick = 0;        // tick of the last update
  uint32_t m_nRereadTick = 0;  // tick of the last re-reading in Now (0: none yet)
  LogClockTime m_time{};
};

// The process-wide clock.
CLogClock& LogClock();
