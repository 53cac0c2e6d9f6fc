// Events and semaphores as eventfd objects, so that poll() waits for them,
// for sockets and for any mix of the two.
#include "port/Sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "port/Clock.h"

namespace port {
namespace {

bool ReadCounter(intptr_t fd) {
  eventfd_t value = 0;
  return ::eventfd_read(static_cast<int>(fd), &value) == 0;
}

bool IsReadable(intptr_t fd) {
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

namespace {

std::atomic<uint32_t> g_nSpinMicros{0};

}  // namespace

void SetWaitSpinMicros(uint32_t us) { g_nSpinMicros.store(us); }
uint32_t GetWaitSpinMicros() { return g_nSpinMicros.load(); }

Event::Event(bool manualReset, bool initiallySet, bool spinnable)
    : m_handle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_bManual(manualReset), m_bSpinnable(spinnable) {
  if (initiallySet) Set();
}

Event::~Event() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

bool Event::Valid() const { return m_handle >= 0; }

void Event::Set() {
  m_nSync.fetch_add(1, std::memory_order_release);
  m_bMirror.store(true);
  if (m_handle < 0 || IsReadable(m_handle)) return;
  ::eventfd_write(static_cast<int>(m_handle), 1);
}

void Event::Reset() {
  m_bMirror.store(false);
  if (m_handle >= 0) ReadCounter(m_handle);
}

bool Event::IsSet() const {
  if (m_handle < 0 || !IsReadable(m_handle)) return false;
  m_nSync.load(std::memory_order_acquire);
  return true;
}

intptr_t Event::NativeHandle() const { return m_handle; }

bool Event::TryTake() {
  if (m_bManual) return IsSet();
  if (!ReadCounter(m_handle)) return false;
  m_bMirror.store(false);
  m_nSync.load(std::memory_order_acquire);
  return true;
}

bool Event::TryTakeFast() { return m_bMirror.load() && TryTake(); }

// The eventfd counts wake tokens: Release writes one per unit while someone
// sleeps; a woken waiter reads one and then competes for the count.
Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : m_handle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)),
      m_nMax(maximumCount),
      m_count(0) {
  if (initialCount > 0) Release(initialCount);
}

Semaphore::~Semaphore() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

bool Semaphore::Valid() const { return m_handle >= 0; }

bool Semaphore::Release(int32_t n) {
  if (m_handle < 0 || n < 1) return false;
  int32_t current = m_count.load();
  do {
    if (current > m_nMax - n) return false;
  } while (!m_count.compare_exchange_weak(current, current + n));
  if (m_nSleepers.load() > 0) ::eventfd_write(static_cast<int>(m_handle), static_cast<eventfd_t>(n));
  return true;
}

intptr_t Semaphore::NativeHandle() const { return m_handle; }

bool Semaphore::TryTakeFast() {
  int32_t current = m_count.load();
  while (current > 0) {
    if (m_count.compare_exchange_weak(current, current - 1)) return true;
  }
  return false;
}

int32_t Semaphore::TryTakeUpTo(int32_t n) {
  int32_t current = m_count.load();
  while (current > 0 && n > 0) {
    const int32_t taken = current < n ? current : n;
    if (m_count.compare_exchange_weak(current, current - taken)) return taken;
  }
  return 0;
}

bool Semaphore::TryTake() {
  ReadCounter(m_handle);  // the wake token, if one is there
  return TryTakeFast();
}

void Semaphore::BeginSleep() { m_nSleepers.fetch_add(1); }
void Semaphore::EndSleep() { m_nSleepers.fetch_sub(1); }

int WaitAny(uint32_t timeoutMs, Waitable* a, Waitable* b) {
  Waitable* const list[2] = {a, b};
  return WaitAnyOf(timeoutMs, list, 2);
}

namespace {

// Takes the first object of the list that can be had without sleeping.
int TakeWithoutSleeping(Waitable* const* given, const int* position, int n) {
  for (int i = 0; i < n; ++i) {
    if (given[i]->SignalledByHand() && given[i]->TryTake()) return position[i];
    if (given[i]->TryTakeFast()) return position[i];
  }
  return -1;
}

// Spins up to the configured time while every object allows it; returns
// the position taken, or -1 to go on and sleep.
int SpinBeforeSleeping(Waitable* const* given, const int* position, int n, uint32_t timeoutMs) {
  const uint32_t spinUs = GetWaitSpinMicros();
  if (spinUs == 0 || timeoutMs == 0) return -1;
  for (int i = 0; i < n; ++i) {
    if (!given[i]->CanSpin()) return -1;
  }
  const uint64_t limit = static_cast<uint64_t>(timeoutMs) * 1000u < spinUs ? static_cast<uint64_t>(timeoutMs) * 1000u
                                                                           : spinUs;
  const uint64_t start = GetRealTickMicros();
  do {
    for (int i = 0; i < n; ++i) {
      if (given[i]->LooksSignalled()) {
        const int taken = TakeWithoutSleeping(given, position, n);
        if (taken >= 0) return taken;
      }
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } while (GetRealTickMicros() - start < limit);
  return -1;
}

}  // namespace

int WaitAnyOf(uint32_t timeoutMs, Waitable* const* list, int count) {
  Waitable* given[kWaitListMax];
  int position[kWaitListMax];
  int n = 0;
  if (list == nullptr || count < 0 || count > kWaitListMax) return kWaitFailed;
  for (int i = 0; i < count; ++i) {
    if (list[i] == nullptr) continue;
    given[n] = list[i];
    position[n] = i;
    ++n;
  }
  if (n == 0) {
    if (timeoutMs != kInfinite) {
      SleepMs(timeoutMs);
    } else {
      for (;;) SleepMs(1000000);
    }
    return kWaitTimeout;
  }
  // The time-out counts from here: a spin before sleeping is part of it.
  // Counted in microseconds of real time (a test may drive the tick count
  // by hand): in whole milliseconds, a wait that began just before one
  // ended could find it over and return a millisecond early.
  const uint64_t start = GetRealTickMicros();
  const uint64_t limitUs = static_cast<uint64_t>(timeoutMs) * 1000u;
  int taken = TakeWithoutSleeping(given, position, n);
  if (taken >= 0) return taken;
  taken = SpinBeforeSleeping(given, position, n, timeoutMs);
  if (taken >= 0) return taken;
  for (;;) {
    int waitMs = -1;
    if (timeoutMs != kInfinite) {
      const uint64_t elapsed = GetRealTickMicros() - start;
      waitMs = elapsed >= limitUs ? 0 : static_cast<int>((limitUs - elapsed + 999u) / 1000u);
    }
    for (int i = 0; i < n; ++i) given[i]->BeginSleep();
    // Whatever was released before the sleepers were counted is taken here.
    taken = TakeWithoutSleeping(given, position, n);
    pollfd fds[kWaitListMax];
    int ready = 0;
    if (taken < 0) {
      nfds_t fdCount = 0;
      for (int i = 0; i < n; ++i) fds[fdCount++] = pollfd{static_cast<int>(given[i]->NativeHandle()), POLLIN, 0};
      ready = ::poll(fds, fdCount, waitMs);
    }
    for (int i = 0; i < n; ++i) given[i]->EndSleep();
    if (taken >= 0) return taken;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (ready == 0) return kWaitTimeout;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents != 0 && given[i]->TryTake()) return position[i];
    }
    // Another waiter took what woke us: wait again for the time that is left.
    if (waitMs == 0) return kWaitTimeout;
  }
}

}  // namespace port
