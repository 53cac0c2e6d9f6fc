/*
 * Reads the monotonic and the wall clock, sleeps, and converts between system time and
 * CalendarTime, which holds the full year and months from 1.
 */
#include "port/Clock.h"

#include <time.h>

#include "port/Backend.h"

namespace port {
namespace {

CalendarTime FromTm(const tm& t) {
  return CalendarTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_wday,
                      t.tm_hour,        t.tm_min,     t.tm_sec};
}

}  // namespace

// The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
uint32_t SystemTickCount() { return static_cast<uint32_t>(GetRealTickMicros() / 1000u); }

uint64_t GetRealTickMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal ends nanosleep early and the unslept rest is written back to ts, so the next pass
  // sleeps only for what remains.
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

CalendarTime SystemLocalCalendarTime() {
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  return FromTm(local);
}

CalendarTime GetPreciseLocalTime(int* micros) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  if (micros != nullptr) *micros = static_cast<int>(ts.tv_nsec / 1000);
  return FromTm(local);
}

CalendarTime SystemDateDaysBefore(const CalendarTime& today, int days) {
  tm t{};
  t.tm_year = today.nYear - 1900;
  t.tm_mon = today.nMonth - 1;
  // This may be zero or negative: 2 March less 5 days gives day -3, which mktime normalises to 25
  // February, or 26 in a leap year.
  t.tm_mday = today.nDay - days;
  t.tm_hour = 12;  // noon keeps daylight-saving shifts away from the date
  t.tm_isdst = -1;
  ::mktime(&t);
  return FromTm(t);
}

bool UtcOffsetMinutesAt(const CalendarTime& local, int* minutes) {
  tm t{};
  t.tm_year = local.nYear - 1900;
  t.tm_mon = local.nMonth - 1;
  t.tm_mday = local.nDay;
  t.tm_hour = local.nHour;
  t.tm_min = local.nMinute;
  t.tm_sec = local.nSecond;
  // With -1 mktime decides from the zone's rules whether daylight saving applies.
  t.tm_isdst = -1;
  const time_t at = ::mktime(&t);
  tm back{};
  if (at == static_cast<time_t>(-1) || ::localtime_r(&at, &back) == nullptr) return false;
  *minutes = static_cast<int>(back.tm_gmtoff / 60);
  return true;
}

}  // namespace port
