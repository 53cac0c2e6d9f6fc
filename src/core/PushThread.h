// CPushThread: delivers pushed packets to the host's push callback, one at a
// time and oldest first, on a thread of its own.
#pragma once

#include <atomic>

#include "ZRInterM.h"
#include "connection/PushText.h"
#include "port/Sync.h"
#include "support/CmdQueue.h"
#include "support/WorkerThread.h"

class CPushThread : public CWorkerThread {
 public:
  // Delivers the packets of queue to callback; both outlive the thread.
  CPushThread(CCmdQueue& queue, ZRI_ReadPushDataFn callback);
  // Waits for the thread to end, so no callback runs into freed storage.
  ~CPushThread() override;

  // Sets the stop flag and the stop event, then waits 100 ms; a later Start
  // finds both reset and delivers again.
  void Stop();
  bool Start();
  int Run() override;

  std::atomic<bool> m_bStop;
  port::Event m_hStopEvent;

 private:
  CCmdQueue& m_queue;
  ZRI_ReadPushDataFn m_pCallback;
  char m_record[kPackageMax + 1];     // a push record as taken off the queue
  char m_szText[kPushTextMax + 1];    // its text in the host's form
};
