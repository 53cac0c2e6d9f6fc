// Events and semaphores as Windows kernel objects. A wait (Wait.cpp) sleeps
// in WaitForMultipleObjects, or WSAWaitForMultipleEvents when a socket's
// event object is among them; either takes an auto-reset event or a
// semaphore count for the one waiter it wakes.
#include "port/Sync.h"

#include <winsock2.h>
#include <windows.h>

#include "port/Net.h"
#include "port/Backend.h"

namespace port {
namespace {

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

bool IsSignalled(intptr_t handle) {
  return handle != 0 && ::WaitForSingleObject(AsHandle(handle), 0) == WAIT_OBJECT_0;
}

DWORD WindowsTimeout(uint32_t timeoutMs) { return timeoutMs == kInfinite ? INFINITE : timeoutMs; }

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

// The fast take is a wait of zero time on the kernel object.
bool Event::TryTakeFast() { return IsSignalled(m_handle) && TryTake(); }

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
  if (!Valid() || n < 1 || !RaiseCountWithin(m_count, m_nMax, n)) return false;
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

bool Semaphore::TryTakeFast() { return IsSignalled(m_handle) && TryTake(); }

int32_t Semaphore::TryTakeUpTo(int32_t n) {
  int32_t taken = 0;
  while (taken < n && TryTakeFast()) ++taken;
  return taken;
}

// The kernel objects are the authority, and the system's wait takes them
// itself, the first signalled first: nothing is taken before it.
int TakeBeforeWaiting(const WaitList&) { return kNothingTaken; }

int SleepUntilSignalled(const WaitList& list, uint32_t waitMs) {
  HANDLE handles[kWaitListMax];
  bool socketEvent = false;
  for (int i = 0; i < list.count; ++i) {
    handles[i] = AsHandle(list.objects[i]->NativeHandle());
    if (dynamic_cast<NetEvent*>(list.objects[i]) != nullptr) socketEvent = true;
  }
  const DWORD n = static_cast<DWORD>(list.count);
  const DWORD result = socketEvent ? ::WSAWaitForMultipleEvents(n, handles, FALSE, WindowsTimeout(waitMs), FALSE)
                                   : ::WaitForMultipleObjects(n, handles, FALSE, WindowsTimeout(waitMs));
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  if (result >= WAIT_OBJECT_0 + n) return kWaitFailed;
  // The lowest index among the signalled objects is reported: the first wins.
  const int fired = static_cast<int>(result - WAIT_OBJECT_0);
  list.objects[fired]->TryTake();
  return list.places[fired];
}

}  // namespace port
