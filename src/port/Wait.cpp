// The waits of Sync.h over the Waitable interface, the same on every
// platform: the list of what to wait for, the take without sleeping, the
// spin before sleeping and the time-out. The backend sleeps in its system's
// wait (Backend.h).
#include "port/Sync.h"

#include <atomic>

#include "port/Backend.h"
#include "port/Clock.h"

namespace port {
namespace {

std::atomic<uint32_t> g_nSpinMicros{0};

// Leaves the null entries of the caller's list out; false when the list
// itself is not one a wait takes.
bool PrepareWaitList(Waitable* const* list, int count, WaitList* out) {
  if (list == nullptr || count < 0 || count > kWaitListMax) return false;
  out->count = 0;
  for (int i = 0; i < count; ++i) {
    if (list[i] == nullptr) continue;
    out->objects[out->count] = list[i];
    out->places[out->count] = i;
    ++out->count;
  }
  return true;
}

[[noreturn]] void SleepForever() {
  for (;;) SleepMs(1000000);
}

// A wait with nothing to wait for sleeps its whole time-out.
int SleepThroughTimeout(uint32_t timeoutMs) {
  if (timeoutMs == kInfinite) SleepForever();
  SleepMs(timeoutMs);
  return kWaitTimeout;
}

// The end of a wait's time-out, counted from its start in microseconds of
// real time (a test may drive the tick count by hand): in whole
// milliseconds, a wait that began just before one ended could find it over
// and return a millisecond early. A spin before sleeping is part of it.
class WaitDeadline {
 public:
  explicit WaitDeadline(uint32_t timeoutMs)
      : m_nStartUs(GetRealTickMicros()),
        m_nLimitUs(static_cast<uint64_t>(timeoutMs) * 1000u),
        m_bInfinite(timeoutMs == kInfinite) {}

  // What is left in whole milliseconds, rounded up so that a sleep for it
  // never ends early: 0 once the time-out has passed, kInfinite without one.
  uint32_t RemainingMs() const {
    if (m_bInfinite) return kInfinite;
    const uint64_t elapsed = GetRealTickMicros() - m_nStartUs;
    return elapsed >= m_nLimitUs ? 0 : static_cast<uint32_t>((m_nLimitUs - elapsed + 999u) / 1000u);
  }

 private:
  uint64_t m_nStartUs;
  uint64_t m_nLimitUs;
  bool m_bInfinite;
};

// Lets the other hardware thread of the core run while this one spins.
inline void PauseWhileSpinning() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool EveryObjectAllowsSpinning(const WaitList& list) {
  for (int i = 0; i < list.count; ++i) {
    if (!list.objects[i]->CanSpin()) return false;
  }
  return true;
}

// One turn of the spin: once any object looks signalled, the first of the
// list that can be taken without sleeping.
int TakeWhatLooksSignalled(const WaitList& list) {
  for (int i = 0; i < list.count; ++i) {
    if (list.objects[i]->LooksSignalled()) return TakeWithoutSleeping(list);
  }
  return kNothingTaken;
}

// Spins up to the configured time (SpinWaitUs), and never past the
// time-out, while every object allows it; the place taken, or kNothingTaken
// for the caller to sleep.
int SpinBeforeSleeping(const WaitList& list, uint32_t timeoutMs) {
  const uint32_t spinUs = GetWaitSpinMicros();
  if (spinUs == 0 || timeoutMs == 0 || !EveryObjectAllowsSpinning(list)) return kNothingTaken;
  const uint64_t timeoutUs = static_cast<uint64_t>(timeoutMs) * 1000u;
  const uint64_t limitUs = timeoutUs < spinUs ? timeoutUs : spinUs;
  const uint64_t start = GetRealTickMicros();
  do {
    const int taken = TakeWhatLooksSignalled(list);
    if (taken != kNothingTaken) return taken;
    PauseWhileSpinning();
  } while (GetRealTickMicros() - start < limitUs);
  return kNothingTaken;
}

}  // namespace

void SetWaitSpinMicros(uint32_t us) { g_nSpinMicros.store(us); }
uint32_t GetWaitSpinMicros() { return g_nSpinMicros.load(); }

int TakeWithoutSleeping(const WaitList& list) {
  for (int i = 0; i < list.count; ++i) {
    Waitable* object = list.objects[i];
    if (object->SignalledByHand() && object->TryTake()) return list.places[i];
    if (object->TryTakeFast()) return list.places[i];
  }
  return kNothingTaken;
}

int WaitAny(uint32_t timeoutMs, Waitable* a, Waitable* b) {
  Waitable* const list[2] = {a, b};
  return WaitAnyOf(timeoutMs, list, 2);
}

int WaitAnyOf(uint32_t timeoutMs, Waitable* const* list, int count) {
  WaitList waiting{};
  if (!PrepareWaitList(list, count, &waiting)) return kWaitFailed;
  if (waiting.count == 0) return SleepThroughTimeout(timeoutMs);
  const WaitDeadline deadline(timeoutMs);
  int taken = TakeBeforeWaiting(waiting);
  if (taken == kNothingTaken) taken = SpinBeforeSleeping(waiting, timeoutMs);
  while (taken == kNothingTaken) {
    const uint32_t waitMs = deadline.RemainingMs();
    taken = SleepUntilSignalled(waiting, waitMs);
    // Woken for nothing: sleep again for the time that is left, if any.
    if (taken == kNothingTaken && waitMs == 0) return kWaitTimeout;
  }
  return taken;
}

}  // namespace port
