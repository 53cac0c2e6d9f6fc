/*
 * Now holds the lock throughout: an unchanged tick returns the cache, a later one is carried into
 * it, and what cannot be carried falls through to Refresh, which itself takes no lock.
 */
#include "support/LogClock.h"

#include "port/Clock.h"

CLogClock::CLogClock() { Refresh(); }

void CLogClock::Refresh() {
  const port::CalendarTime now = port::GetLocalCalendarTime();
  m_nTick = port::GetTickCount();
  m_time = LogClockTime{now.nYear,   now.nMonth,  now.nDay,    now.nDayOfWeek, now.nHour,
                        now.nMinute, now.nSecond, static_cast<int>(m_nTick % 1000)};
}

LogClockTime CLogClock::Now() {
  std::lock_guard<std::mutex> guard(m_lock);
  const uint32_t t = port::GetTickCount();
  if (m_nRereadTick == 0) m_nRereadTick = t;
  if (t == m_nTick) return m_time;
  if (t > m_nTick && t - m_nRereadTick < 10000) {
    // At 59 s 950 ms, 100 ticks later, d is 1050: 50 ms stay, and the 60 seconds become 0 with one
    // minute carried.
    const uint64_t d = static_cast<uint64_t>(t - m_nTick) + static_cast<uint64_t>(m_time.nMillisecond);
    m_nTick = t;
    m_time.nMillisecond = static_cast<int>(d % 1000);
    const uint64_t seconds = static_cast<uint64_t>(m_time.nSecond) + d / 1000;
    m_time.nSecond = static_cast<int>(seconds % 60);
    const uint64_t minutes = static_cast<uint64_t>(m_time.nMinute) + seconds / 60;
    m_time.nMinute = static_cast<int>(minutes % 60);
    const uint64_t hours = static_cast<uint64_t>(m_time.nHour) + minutes / 60;
    // At 24 the smaller fields have already rolled over, but the date has not; Refresh then
    // replaces every field together.
    if (hours < 24) {
      m_time.nHour = static_cast<int>(hours);
      return m_time;
    }
  }
  // The tick counter wrapped, 10 seconds have passed since the last
  // re-reading, or the day ended: read the calendar again.
  m_nRereadTick = t;
  Refresh();
  return m_time;
}

CLogClock& LogClock() {
  static CLogClock* clock = new CLogClock();  // lives until the process ends
  return *clock;
}
