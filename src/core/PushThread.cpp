#include "core/PushThread.h"

#include <cstring>

#include "base/ResultCodes.h"
#include "connection/PushText.h"
#include "port/Clock.h"
#include "support/CmdQueue.h"

CPushThread::CPushThread(CCmdQueue& queue, ZRI_ReadPushDataFn callback)
    : CWorkerThread("PushThread"),
      m_bStop(false),
      m_hStopEvent(true, false),
      m_queue(queue),
      m_pCallback(callback),
      m_record{},
      m_szText{} {}

CPushThread::~CPushThread() {
  m_bStop = true;
  m_hStopEvent.Set();
  Join();
}

void CPushThread::Stop() {
  m_bStop = true;
  m_hStopEvent.Set();
  port::SleepMs(100);
}

bool CPushThread::Start() {
  // One delivery thread at a time: a thread not told to stop goes on, and
  // a second start is refused rather than waiting for it for ever.
  if (IsRunning() && !m_bStop) return false;
  // A restart after Stop: the previous run must have ended before the flag
  // and the event are reset for the new one.
  Join();
  m_bStop = false;
  m_hStopEvent.Reset();
  return CWorkerThread::Start();
}

int CPushThread::Run() {
  ZRI_Trace(0, "PushThread开始");
  while (!m_bStop) {
    int length = 0;
    if (m_queue.Pop(m_record, &length, &m_hStopEvent, nullptr, -1) != ZRI_OK) {
      WaitEvents(10, &m_hStopEvent, nullptr);
      continue;
    }
    if (length > 5 && m_pCallback != nullptr) {
      int32_t index = 0;
      const int textLength = ReadPushRecord(m_record, length, m_szText, &index);
      try {
        m_pCallback(index, m_szText, textLength);
      } catch (...) {
        ZRI_Trace(0, "pOnReadPushData except");
      }
    }
  }
  ZRI_Trace(0, "PushThread正常退出");
  return 0;
}
