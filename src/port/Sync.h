// Waitable kernel objects of the platform: events, counting semaphores and the
// wait for any of up to two of them (plus a socket, for the receive thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace port {

// Something a thread can wait for. On Linux each waitable is a file
// descriptor that poll() reports readable while it is signalled.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // The handle the platform waits on (a file descriptor on Linux, a HANDLE on
  // Windows), as an integer.
  virtual intptr_t NativeHandle() const = 0;
  // Called when the platform reports the object signalled: takes it (auto
  // reset, semaphore count) and tells whether this waiter got it.
  virtual bool TryTake() = 0;
  // True when the object was signalled by hand rather than by the platform
  // (a socket's event object set to make the first pass read).
  virtual bool SignalledByHand() const { return false; }

  // The fast path of a wait, for objects that keep their state in memory:
  // takes the object without a system call when it can.
  virtual bool TryTakeFast() { return false; }
  // A cheap look whether the object may be signalled (no system call, but
  // for a socket's event: a poll of zero time).
  virtual bool LooksSignalled() const { return false; }
  // Whether a waiter may spin on LooksSignalled before it sleeps.
  virtual bool CanSpin() const { return false; }
  // Whether the platform's wait reports the object's state by itself, with
  // no signal of its own needed (a socket: poll sees its data, level-
  // triggered), so that a wait about to sleep need not look at it again.
  virtual bool PlatformWaitSeesState() const { return false; }
  // A waiter is about to sleep on NativeHandle / has woken up.
  virtual void BeginSleep() {}
  virtual void EndSleep() {}
};

// How long a wait spins on objects that allow it before it sleeps, in
// microseconds; 0 never spins. Set from the SpinWaitUs setting.
void SetWaitSpinMicros(uint32_t us);
uint32_t GetWaitSpinMicros();

class Event final : public Waitable {
 public:
  // A waiter spins on a spinnable event before it sleeps (SpinWaitUs); one
  // that is not spinnable is slept on at once, leaving the core to others.
  Event(bool manualReset, bool initiallySet, bool spinnable = true);
  ~Event() override;
  bool Valid() const;
  void Set();
  void Reset();
  bool IsSet() const;  // does not take an auto-reset event
  intptr_t NativeHandle() const override;
  bool TryTake() override;
  bool TryTakeFast() override;
  bool LooksSignalled() const override { return m_bMirror.load(std::memory_order_relaxed); }
  bool CanSpin() const override { return m_bSpinnable; }

 private:
  intptr_t m_handle;
  bool m_bManual;
  bool m_bSpinnable;
  // A copy of the signalled state in memory for the fast path; the
  // platform object stays the authority.
  std::atomic<bool> m_bMirror{false};
  // Orders what the setter wrote before Set with what the taker reads
  // after it, in the language's memory model (the descriptor alone does
  // not tell the compiler or race detectors).
  std::atomic<uint32_t> m_nSync{0};
};

class Semaphore final : public Waitable {
 public:
  Semaphore(int32_t initialCount, int32_t maximumCount);
  ~Semaphore() override;
  bool Valid() const;
  // Raises the count by n; false (and no change) when it would pass the maximum.
  bool Release(int32_t n = 1);
  int32_t Count() const { return m_count.load(); }
  intptr_t NativeHandle() const override;
  bool TryTake() override;
  bool TryTakeFast() override;
  // Takes up to n units that are free now, without waiting; returns how many.
  int32_t TryTakeUpTo(int32_t n);
  bool LooksSignalled() const override { return m_count.load(std::memory_order_relaxed) > 0; }
  bool CanSpin() const override { return true; }
  void BeginSleep() override;
  void EndSleep() override;

 private:
  // The count lives in memory and is taken with compare-and-swap; the
  // platform object only wakes waiters that sleep, so a hand-over between
  // running threads makes no system call.
  intptr_t m_handle;
  int32_t m_nMax;
  std::atomic<int32_t> m_count;  // its updates also order releaser and taker
  std::atomic<int32_t> m_nSleepers{0};
};

// Milliseconds; kInfinite waits without limit.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum WaitResult : int { kWaitFirst = 0, kWaitSecond = 1, kWaitTimeout = -1, kWaitFailed = -2 };

// Waits until a or b (either may be null) is signalled or the time-out passes.
// The first in the list wins when both are ready; an auto-reset event or a
// semaphore is taken only by the waiter that returns with it.
// With neither given it sleeps for the whole time-out and reports kWaitTimeout.
int WaitAny(uint32_t timeoutMs, Waitable* a, Waitable* b);

// The same wait over a list of up to kWaitListMax waitables (null entries are
// skipped): returns the position in the list of the one taken, kWaitTimeout
// or kWaitFailed. With no entry given it sleeps like WaitAny.
constexpr int kWaitListMax = 4;
int WaitAnyOf(uint32_t timeoutMs, Waitable* const* list, int count);

}  // namespace port
