// Events and semaphores as Windows kernel objects. The wait for any of them
// is WaitForMultipleObjects, or WSAWaitForMultipleEvents when a socket's
// event object is among them; either takes an auto-reset event or a
// semaphore count for the one waiter it wakes.
#include "port/Sync.h"

#include <winsock2.h>
#include <windows.h>

#include "port/Clock.h"
#include "port/Net.h"

namespace port {
namespace {

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

bool IsSignalled(intptr_t handle) {
  return handle != 0 && ::WaitForSingleObject(AsHandle(handle), 0) == WAIT_OBJECT_0;
}

DWORD WindowsTimeout(uint32_t timeoutMs) { return timeoutMs == kInfinite ? INFINITE : timeoutMs; }

// Spins up to the configured time (SpinWaitUs) while every object allows it,
// taking the first that looks signalled with a wait of zero time; -1 when
// the caller is to sleep in the kernel wait.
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
      if (given[i]->LooksSignalled() && given[i]->TryTakeFast()) return position[i];
    }
    YieldProcessor();
  } while (GetRealTickMicros() - start < limit);
  return -1;
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet, bool spinnable)
    : m_handle(FromHandle(::CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr))),
      m_bManual(manualReset),
      m_bSpinnable(spinnable) {}

Event::~Event() {
  if (m_handle != 0) ::CloseHandle(AsHandle(m_handle));
}

bool Event::Valid() const { return m_handle != 0; }

void Event::Set() {
  m_nSync.fetch_add(1, std::memory_order_release);
  m_bMirror.store(true);
  if (m_handle != 0) ::SetEvent(AsHandle(m_handle));
}

void Event::Reset() {
  m_bMirror.store(false);
  if (m_handle != 0) ::ResetEvent(AsHandle(m_handle));
}

bool Event::IsSet() const {
  if (!IsSignalled(m_handle)) return false;
  // Looking at an auto-reset event takes it: give it back at once.
  if (!m_bManual) ::SetEvent(AsHandle(m_handle));
  return true;
}

intptr_t Event::NativeHandle() const { return m_handle; }

// The wait itself has already taken the event.
bool Event::TryTake() {
  if (!m_bManual) m_bMirror.store(false);
  m_nSync.load(std::memory_order_acquire);
  return true;
}

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : m_handle(0), m_nMax(maximumCount), m_count(0) {
  m_handle = FromHandle(::CreateSemaphoreA(nullptr, 0, maximumCount, nullptr));
  if (initialCount > 0) Release(initialCount);
}

Semaphore::~Semaphore() {
  if (m_handle != 0) ::CloseHandle(AsHandle(m_handle));
}

bool Semaphore::Valid() const { return m_handle != 0; }

bool Semaphore::Release(int32_t n) {
  if (m_handle == 0 || n < 1) return false;
  int32_t current = m_count.load();
  do {
    if (current > m_nMax - n) return false;
  } while (!m_count.compare_exchange_weak(current, current + n));
  if (!::ReleaseSemaphore(AsHandle(m_handle), n, nullptr)) {
    m_count.fetch_sub(n);
    return false;
  }
  return true;
}

intptr_t Semaphore::NativeHandle() const { return m_handle; }

// The wait has taken one count from the kernel object; keep the mirror in step.
bool Semaphore::TryTake() {
  m_count.fetch_sub(1);
  return true;
}

int WaitAny(uint32_t timeoutMs, Waitable* a, Waitable* b) {
  Waitable* const list[2] = {a, b};
  return WaitAnyOf(timeoutMs, list, 2);
}

int WaitAnyOf(uint32_t timeoutMs, Waitable* const* list, int count) {
  if (list == nullptr || count < 0 || count > kWaitListMax) return kWaitFailed;
  Waitable* given[kWaitListMax];
  int position[kWaitListMax];
  HANDLE handles[kWaitListMax];
  int n = 0;
  bool socketEvent = false;
  for (int i = 0; i < count; ++i) {
    if (list[i] == nullptr) continue;
    given[n] = list[i];
    position[n] = i;
    handles[n] = AsHandle(list[i]->NativeHandle());
    if (dynamic_cast<NetEvent*>(list[i]) != nullptr) socketEvent = true;
    ++n;
  }
  if (n == 0) {
    ::Sleep(WindowsTimeout(timeoutMs));
    return kWaitTimeout;
  }
  const uint64_t spinStart = GetRealTickMicros();
  const int spun = SpinBeforeSleeping(given, position, n, timeoutMs);
  if (spun >= 0) return spun;
  // A spin before sleeping is part of the time-out.
  if (timeoutMs != kInfinite) {
    const uint64_t spunMs = (GetRealTickMicros() - spinStart) / 1000u;
    timeoutMs = spunMs >= timeoutMs ? 0 : timeoutMs - static_cast<uint32_t>(spunMs);
  }
  const DWORD result =
      socketEvent ? ::WSAWaitForMultipleEvents(static_cast<DWORD>(n), handles, FALSE, WindowsTimeout(timeoutMs), FALSE)
                  : ::WaitForMultipleObjects(static_cast<DWORD>(n), handles, FALSE, WindowsTimeout(timeoutMs));
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  if (result < WAIT_OBJECT_0 + static_cast<DWORD>(n)) {
    // The lowest index among the signalled objects is reported: the first wins.
    const int fired = static_cast<int>(result - WAIT_OBJECT_0);
    given[fired]->TryTake();
    return position[fired];
  }
  return kWaitFailed;
}

}  // namespace port
