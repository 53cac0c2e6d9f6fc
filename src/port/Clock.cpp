// The seams of the clock, the same on every platform: a test may replace
// the tick count and the calendar time; without it the system answers
// (Backend.h).
#include "port/Clock.h"

#include <atomic>

#include "port/Backend.h"

namespace port {
namespace {

std::atomic<TickSource> g_tickSource{nullptr};
std::atomic<CalendarSource> g_calendarSource{nullptr};

}  // namespace

uint32_t GetTickCount() {
  if (TickSource source = g_tickSource.load()) return source();
  return SystemTickCount();
}

CalendarTime GetLocalCalendarTime() {
  if (CalendarSource source = g_calendarSource.load()) return source();
  return SystemLocalCalendarTime();
}

CalendarTime GetLocalDateDaysAgo(int days) {
  CalendarTime date = SystemDateDaysBefore(GetLocalCalendarTime(), days);
  date.nHour = date.nMinute = date.nSecond = 0;
  return date;
}

void SetTickSource(TickSource source) { g_tickSource.store(source); }
void SetCalendarSource(CalendarSource source) { g_calendarSource.store(source); }

}  // namespace port
