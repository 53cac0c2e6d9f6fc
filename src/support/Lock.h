// The re-entrant lock that every class sharing state between threads uses,
// and its scope guard.
#pragma once

#include <mutex>

class CLock {
 public:
  CLock();
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;
  virtual ~CLock();

  // Re-entrant: the holding thread may lock again and unlocks as often.
  // Both do nothing once the lock is destroyed (m_bInit 0).
  void Lock();
  void Unlock();
  // Takes the lock if it is free (or held by this thread); false otherwise.
  bool TryLock();

  int m_bInit;  // 1 from construction to destruction

 private:
  std::recursive_mutex m_mutex;
};

// Takes the lock, if it is free, for the lifetime of the guard.
class CTryLockGuard {
 public:
  explicit CTryLockGuard(CLock& lock) : m_lock(lock), m_bOwns(lock.TryLock()) {}
  CTryLockGuard(const CTryLockGuard&) = delete;
  CTryLockGuard& operator=(const CTryLockGuard&) = delete;
  ~CTryLockGuard() {
    if (m_bOwns) m_lock.Unlock();
  }
  bool Owns() const { return m_bOwns; }

 private:
  CLock& m_lock;
  bool m_bOwns;
};

// Takes the lock for the lifetime of the guard.
class CLockGuard {
 public:
  explicit CLockGuard(CLock& lock);
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;
  ~CLockGuard();

 private:
  CLock& m_lock;
};
