/*
 * Fixes the end once, in microseconds on the real tick clock, and works out what is left anew at
 * each call.
 */
#include "support/Deadline.h"

#include "port/Clock.h"
#include "port/Sync.h"

CDeadline::CDeadline(int timeoutMs)
    : m_bUnlimited(timeoutMs < 0),
      m_nEndUs(port::GetRealTickMicros() + (timeoutMs < 0 ? 0 : static_cast<uint64_t>(timeoutMs) * 1000u)) {}

uint32_t CDeadline::RemainingMs() const {
  if (m_bUnlimited) return port::kInfinite;
  const uint64_t now = port::GetRealTickMicros();
  if (now >= m_nEndUs) return 0;
  // With 1 microsecond left this gives 1 ms, so a limited wait reads 0 only at or past its end.
  const uint64_t ms = (m_nEndUs - now + 999u) / 1000u;
  return ms >= port::kInfinite ? port::kInfinite - 1 : static_cast<uint32_t>(ms);
}

int CDeadline::RemainingTimeout() const {
  if (m_bUnlimited) return -1;
  const uint32_t ms = RemainingMs();
  return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
}

bool CDeadline::HasPassed() const { return !m_bUnlimited && port::GetRealTickMicros() >= m_nEndUs; }
