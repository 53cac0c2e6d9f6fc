// The seam between the code of the platform layer written once (the .cpp
// files beside this header) and each backend (linux/, win/): what a backend
// provides besides the portable headers, and what the code written once
// offers it back. Only the platform layer includes this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "port/Charset.h"
#include "port/Clock.h"
#include "port/Sync.h"

namespace port {

// ---- Waits (Wait.cpp, Sync.cpp) -------------------------------------------

// The objects of one wait, the caller's null entries left out, each with
// its place in the caller's list (what the wait reports).
struct WaitList {
  Waitable* objects[kWaitListMax];
  int places[kWaitListMax];
  int count;
};

// Nothing taken (yet): the wait goes on.
constexpr int kNothingTaken = -3;

// Written once: takes the first object of the list that can be had without
// sleeping (set by hand, or through its fast path); its place, or
// kNothingTaken.
int TakeWithoutSleeping(const WaitList& list);

// Each backend: takes what the objects show signalled in memory before the
// wait spins or sleeps (the place taken, or kNothingTaken).
int TakeBeforeWaiting(const WaitList& list);

// Each backend: one sleep in the system's wait on the list, for at most
// waitMs (kInfinite: no limit). Returns the place of the object it took,
// kWaitTimeout, kWaitFailed, or kNothingTaken when it woke without taking
// anything (another waiter took it, or a signal broke the sleep).
int SleepUntilSignalled(const WaitList& list, uint32_t waitMs);

// Written once: raises a semaphore's count by n unless that would pass
// max; false, and the count unchanged, when it would. Inline: every
// release runs it.
inline bool RaiseCountWithin(std::atomic<int32_t>& count, int32_t max, int32_t n) {
  int32_t current = count.load();
  do {
    // The count never falls below 0, so max - current cannot overflow.
    if (n > max - current) return false;
  } while (!count.compare_exchange_weak(current, current + n));
  return true;
}

// ---- Clock (Clock.cpp): what it asks when no test replaced the source ----

uint32_t SystemTickCount();
CalendarTime SystemLocalCalendarTime();
// The calendar date `days` days before the date of `today`, by the
// system's calendar arithmetic; the time fields of the result are of no
// account.
CalendarTime SystemDateDaysBefore(const CalendarTime& today, int days);

// ---- Sockets (Net.cpp) ----------------------------------------------------

// inet_addr's no-address value (INADDR_NONE), also "255.255.255.255".
constexpr uint32_t kInetAddrNone = 0xFFFFFFFFu;

// inet_addr of the system's socket library: the address in network order,
// or kInetAddrNone where it reads none. text is not null.
uint32_t SystemInetAddr(const char* text);

// ---- Text (Charset.cpp) ---------------------------------------------------

// ConvertText between two different encodings.
size_t SystemConvertText(TextEncoding from, TextEncoding to, std::string_view in, std::string& out);

// ---- Other facilities (System.cpp) ----------------------------------------

// The system's message box for ShowErrorBox, after the line on standard
// error; texts are not null.
void SystemErrorBox(const char* text, const char* caption);

}  // namespace port
