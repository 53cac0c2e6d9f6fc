// What events and semaphores keep in memory alone, the same on every
// platform; the system objects behind them are the backend's.
#include "port/Sync.h"

namespace port {

// The waiters about to sleep on the semaphore, so that a release knows
// whether it must wake one through the system object.
void Semaphore::BeginSleep() { m_nSleepers.fetch_add(1); }
void Semaphore::EndSleep() { m_nSleepers.fetch_sub(1); }

}  // namespace port
