// The optional fast path of the waitables. Windows keeps the state in the
// kernel objects, and WaitAnyOf waits on them directly, so the fast take is
// a wait of zero time and a waiter never spins.
#include <windows.h>

#include <atomic>

#include "port/Sync.h"

namespace port {
namespace {

std::atomic<uint32_t> g_nSpinMicros{0};

bool TakeNow(intptr_t handle) {
  return handle != 0 && ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0) == WAIT_OBJECT_0;
}

}  // namespace

void SetWaitSpinMicros(uint32_t us) { g_nSpinMicros.store(us); }
uint32_t GetWaitSpinMicros() { return g_nSpinMicros.load(); }

bool Event::TryTakeFast() { return TakeNow(NativeHandle()) && TryTake(); }

bool Semaphore::TryTakeFast() { return TakeNow(NativeHandle()) && TryTake(); }

int32_t Semaphore::TryTakeUpTo(int32_t n) {
  int32_t taken = 0;
  while (taken < n && TryTakeFast()) ++taken;
  return taken;
}

void Semaphore::BeginSleep() { m_nSleepers.fetch_add(1); }
void Semaphore::EndSleep() { m_nSleepers.fetch_sub(1); }

}  // namespace port
