/*
 * Each call reaches the recursive mutex only while m_bInit is 1; otherwise Lock returns without
 * holding it and TryLock gives false.
 */
#include "support/Lock.h"

CLock::CLock() : m_bInit(1) {}

CLock::~CLock() { m_bInit = 0; }

void CLock::Lock() {
  if (m_bInit == 1) m_mutex.lock();
}

bool CLock::TryLock() { return m_bInit == 1 && m_mutex.try_lock(); }

void CLock::Unlock() {
  if (m_bInit == 1) m_mutex.unlock();
}

CLockGuard::CLockGuard(CLock& lock) : m_lock(lock) { m_lock.Lock(); }

CLockGuard::~CLockGuard() { m_lock.Unlock(); }
