#include "port/Clock.h"

#include <windows.h>

#include "port/Backend.h"

namespace port {
namespace {

constexpr uint64_t kFileTimeUnitsPerDay = 864000000000ull;  // 100 ns units

CalendarTime FromSystemTime(const SYSTEMTIME& t) {
  return CalendarTime{t.wYear, t.wMonth, t.wDay, t.wDayOfWeek, t.wHour, t.wMinute, t.wSecond};
}

// The performance counter since system start in units of 1/perSecond
// seconds; false where there is no counter.
bool CounterIn(int64_t perSecond, uint64_t* out) {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : 0;
  }();
  LARGE_INTEGER counter{};
  if (frequency == 0 || !::QueryPerformanceCounter(&counter)) return false;
  const int64_t c = counter.QuadPart;
  *out = static_cast<uint64_t>((c / frequency) * perSecond + (c % frequency) * perSecond / frequency);
  return true;
}

}  // namespace

// Milliseconds since system start from the performance counter: the same
// origin and wrap as GetTickCount, but 1 ms resolution instead of the timer
// interrupt's 10 to 16 ms, which the waits and the log's millisecond phase
// would otherwise see as jumps.
uint32_t SystemTickCount() {
  uint64_t ms = 0;
  return CounterIn(1000, &ms) ? static_cast<uint32_t>(ms) : ::GetTickCount();
}

uint64_t GetRealTickMicros() {
  uint64_t us = 0;
  return CounterIn(1000000, &us) ? us : static_cast<uint64_t>(::GetTickCount64()) * 1000u;
}

void SleepMs(uint32_t ms) { ::Sleep(ms); }

CalendarTime SystemLocalCalendarTime() {
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  return FromSystemTime(local);
}

CalendarTime GetPreciseLocalTime(int* micros) {
  // Windows 7, the oldest system the DLLs run on, has no precise system
  // time: the clock's own steps (about a millisecond or coarser) show.
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  FILETIME local{};
  SYSTEMTIME t{};
  if (!::FileTimeToLocalFileTime(&now, &local) || !::FileTimeToSystemTime(&local, &t)) ::GetLocalTime(&t);
  const uint64_t units = (static_cast<uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
  if (micros != nullptr) *micros = static_cast<int>((units / 10u) % 1000000u);
  return FromSystemTime(t);
}

CalendarTime SystemDateDaysBefore(const CalendarTime& today, int days) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(today.nYear);
  t.wMonth = static_cast<WORD>(today.nMonth);
  t.wDay = static_cast<WORD>(today.nDay);
  t.wHour = 12;
  FILETIME ft{};
  if (!::SystemTimeToFileTime(&t, &ft)) return today;  // no date the system knows: today's
  ULARGE_INTEGER value{};
  value.LowPart = ft.dwLowDateTime;
  value.HighPart = ft.dwHighDateTime;
  // Calendar arithmetic on the local date alone: no time zone enters.
  value.QuadPart -= static_cast<uint64_t>(static_cast<int64_t>(days)) * kFileTimeUnitsPerDay;
  ft.dwLowDateTime = value.LowPart;
  ft.dwHighDateTime = value.HighPart;
  SYSTEMTIME past{};
  ::FileTimeToSystemTime(&ft, &past);
  return FromSystemTime(past);
}

bool UtcOffsetMinutesAt(const CalendarTime& local, int* minutes) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(local.nYear);
  t.wMonth = static_cast<WORD>(local.nMonth);
  t.wDay = static_cast<WORD>(local.nDay);
  t.wHour = static_cast<WORD>(local.nHour);
  t.wMinute = static_cast<WORD>(local.nMinute);
  t.wSecond = static_cast<WORD>(local.nSecond);
  SYSTEMTIME utc{};
  FILETIME localFt{}, utcFt{};
  if (!::TzSpecificLocalTimeToSystemTime(nullptr, &t, &utc) || !::SystemTimeToFileTime(&t, &localFt) ||
      !::SystemTimeToFileTime(&utc, &utcFt)) {
    return false;
  }
  const auto value = [](const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  };
  *minutes = static_cast<int>((value(localFt) - value(utcFt)) / static_cast<int64_t>(kFileTimeUnitsPerDay / (24 * 60)));
  return true;
}

}  // namespace port
