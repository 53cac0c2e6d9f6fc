/*
 * Keeps waiting callers in a list linked through their own places, with m_mutex guarding the list,
 * the busy flag and the events. Enter takes a free turn at once or queues and waits; Leave passes
 * the turn on in two marks, granted and then started. Between those marks the leaving thread still
 * uses the next caller's place, so that caller must not return yet.
 */
#include "support/TurnLine.h"

#include <new>

int CTurnLine::AcquireSlot() {
  if (!m_freeSlots.empty()) {
    const int slot = m_freeSlots.back();
    m_freeSlots.pop_back();
    return slot;
  }
  try {
    // Room for every slot is reserved before the event is made, so giving a slot back later cannot
    // fail for lack of memory.
    m_freeSlots.reserve(m_events.size() + 1);
    // Spinnable: behind a few quick round trips the turn comes within a
    // spin (SpinWaitUs), without a wake-up that would cost more than one.
    m_events.push_back(std::make_unique<port::Event>(false, false));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int>(m_events.size()) - 1;
}

// Works at any point of the line, as a caller giving up may stand in the middle: taking B out of
// A, B, C links A to C. Called with m_mutex held.
void CTurnLine::Unlink(CPlace* place) {
  CPlace* before = nullptr;
  for (CPlace* p = m_pFirst; p != nullptr; before = p, p = p->m_pNext) {
    if (p != place) continue;
    (before == nullptr ? m_pFirst : before->m_pNext) = p->m_pNext;
    if (m_pLast == p) m_pLast = before;
    p->m_pNext = nullptr;
    --m_nWaiting;
    return;
  }
}

int CTurnLine::Enter(CPlace& place, port::Waitable* event1, port::Waitable* event2, const CDeadline& deadline) {
  place.m_pNext = nullptr;
  place.m_nSlot = -1;
  place.m_bGranted = false;
  place.m_bStarted = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag stays set while a turn is handed over, so a newcomer cannot slip in ahead of the
    // line.
    if (!m_bBusy) {
      m_bBusy = true;
      place.m_bGranted = true;
    } else {
      place.m_nSlot = AcquireSlot();
      if (place.m_nSlot < 0) return -2;
      // An earlier holder's late Set may have left the event signalled.
      m_events[static_cast<size_t>(place.m_nSlot)]->Reset();
      (m_pLast == nullptr ? m_pFirst : m_pLast->m_pNext) = &place;
      m_pLast = &place;
      ++m_nWaiting;
    }
  }
  if (place.m_nSlot < 0) {
    place.OnGranted(false);
    place.m_bStarted = true;
    return 0;
  }
  return WaitGranted(place, event1, event2, deadline);
}

int CTurnLine::WaitGranted(CPlace& place, port::Waitable* event1, port::Waitable* event2, const CDeadline& deadline) {
  port::Event* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Fetched under the lock because another Enter may grow the vector; the event itself stays
    // where it is.
    wake = m_events[static_cast<size_t>(place.m_nSlot)].get();
  }
  bool handedOver = false;
  for (;;) {
    int waited = 0;
    if (handedOver) {
      // The caller who left runs this caller's first step: its end is near.
      port::Waitable* const own[1] = {wake};
      port::WaitAnyOf(port::kInfinite, own, 1);
    } else {
      port::Waitable* const list[3] = {wake, event1, event2};
      waited = port::WaitAnyOf(deadline.RemainingMs(), list, 3);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The grant is checked before the wait's result, so a deadline or event that coincides with
    // the hand-over does not lose the turn.
    if (place.m_bGranted) {
      if (!place.m_bStarted) {
        handedOver = true;
        continue;
      }
      m_freeSlots.push_back(place.m_nSlot);
      return 0;
    }
    // A wake-up meant for an earlier holder of this event.
    if (waited == 0) continue;
    Unlink(&place);
    m_freeSlots.push_back(place.m_nSlot);
    if (waited == 1) return -1000;
    if (waited == 2) return -1001;
    return -2;
  }
}

void CTurnLine::Leave() {
  CPlace* next = nullptr;
  port::Event* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    next = m_pFirst;
    if (next == nullptr) {
      m_bBusy = false;
      return;
    }
    Unlink(next);
    next->m_bGranted = true;
    wake = m_events[static_cast<size_t>(next->m_nSlot)].get();
  }
  // Runs without the lock, so others can still queue meanwhile. The granted mark already keeps the
  // waiting caller from leaving.
  next->OnGranted(true);
  {
    // After this the place may be gone: only the line's event is touched.
    std::lock_guard<std::mutex> lock(m_mutex);
    next->m_bStarted = true;
  }
  wake->Set();
}

int CTurnLine::Waiting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nWaiting;
}
