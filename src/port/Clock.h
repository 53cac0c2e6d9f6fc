// Time of the platform: the millisecond tick count, sleeping and the local
// calendar time. Tests may replace the tick and calendar sources.
#pragma once

#include <cstdint>

namespace port {

struct CalendarTime {
  int nYear, nMonth, nDay, nDayOfWeek, nHour, nMinute, nSecond;
};

// Milliseconds since an arbitrary start, monotonic, wraps at 2^32.
uint32_t GetTickCount();
// Microseconds since an arbitrary start, monotonic; real time even while a
// test replaces the tick source.
uint64_t GetRealTickMicros();
void SleepMs(uint32_t ms);
CalendarTime GetLocalCalendarTime();
// The local calendar time of the system clock now, with the microseconds
// of its second in *micros (0 to 999999; on Windows in the clock's coarser
// steps); no test source replaces it.
CalendarTime GetPreciseLocalTime(int* micros);
// The local calendar date `days` days before today (time fields zero).
CalendarTime GetLocalDateDaysAgo(int days);

// The offset of this machine's local time from UTC, in minutes east, at the
// local time given (daylight saving as it was then). False for a time the
// system cannot place.
bool UtcOffsetMinutesAt(const CalendarTime& local, int* minutes);

// Seams for tests: null restores the system source.
using TickSource = uint32_t (*)();
using CalendarSource = CalendarTime (*)();
void SetTickSource(TickSource source);
void SetCalendarSource(CalendarSource source);

}  // namespace port
