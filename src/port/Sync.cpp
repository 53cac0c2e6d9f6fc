// What events and semaphores keep in memory alone, the same on every
// platform; the system objects behind them are the backend's.
#include "port/Sync.h"

#include "port/Backend.h"

namespace port {

bool RaiseCountWithin(std::atomic<int32_t>& count, int32_t max, int32_t n) {
  int32_t current = count.load();
  do {
    // The count never falls below 0, so max - current cannot overflow.
    if (n > max - current) return false;
  } while (!count.compare_exchange_weak(current, current + n));
  return true;
}

// The waiters about to sleep on the semaphore, so that a release knows
// whether it must wake one through the system object.
void Semaphore::BeginSleep() { m_nSleepers.fetch_add(1); }
void Semaphore::EndSleep() { m_nSleepers.fetch_sub(1); }

}  // namespace port
