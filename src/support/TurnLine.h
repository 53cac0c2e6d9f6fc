// A line of callers for one resource, served first come, first served: the
// caller whose turn it is holds the resource until it leaves. The caller who
// leaves hands the turn to the next in line and first runs that caller's
// first step for it (CPlace::OnGranted), so that the step (a request's send)
// is under way while the next caller is still waking up.
//
// Thread rules: any number of threads may Enter and Leave; a place belongs to
// one caller and lives on its stack from Enter until it has left (or Enter
// failed). Leave only after an Enter that returned 0.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "port/Sync.h"
#include "support/Deadline.h"

class CTurnLine {
 public:
  class CPlace {
   public:
    CPlace() = default;
    CPlace(const CPlace&) = delete;
    CPlace& operator=(const CPlace&) = delete;
    virtual ~CPlace() = default;
    // Runs once the turn is this caller's, before Enter returns 0: on the
    // caller's own thread when the turn was free (waited false), else on
    // the thread of the caller who left. Must not Enter or Leave this line.
    virtual void OnGranted(bool waited) = 0;

   private:
    friend class CTurnLine;
    CPlace* m_pNext = nullptr;
    int m_nSlot = -1;
    bool m_bGranted = false;  // the turn is this place's
    bool m_bStarted = false;  // and OnGranted has run
  };

  CTurnLine() = default;
  CTurnLine(const CTurnLine&) = delete;
  CTurnLine& operator=(const CTurnLine&) = delete;

  // Waits for the turn: 0 once it is the caller's (OnGranted has run);
  // -1000 or -1001 when event1 or event2 was signalled first, -2 at the
  // deadline. A turn handed over at the moment the wait ends counts: 0.
  int Enter(CPlace& place, port::Waitable* event1, port::Waitable* event2, const CDeadline& deadline);
  // Hands the turn to the next in line (running its OnGranted here) or frees it.
  void Leave();
  // Callers waiting in line (not the holder).
  int Waiting();

 private:
  // Under m_mutex.
  int AcquireSlot();
  void Unlink(CPlace* place);

  int WaitGranted(CPlace& place, port::Waitable* event1, port::Waitable* event2, const CDeadline& deadline);

  std::mutex m_mutex;
  bool m_bBusy = false;
  CPlace* m_pFirst = nullptr;
  CPlace* m_pLast = nullptr;
  int m_nWaiting = 0;
  // One wake-up event per waiting caller, made when more callers wait than
  // ever before and kept with the line, so that a late wake-up never meets
  // an event that is gone (a waiter checks its place after every wake-up).
  std::vector<std::unique_ptr<port::Event>> m_events;
  std::vector<int> m_freeSlots;
};
