/*
 * Runs a derived class's work on a thread of its own and maps platform waits to the callers'
 * codes. Start and the new thread meet at a semaphore, and the shared RunState outlives whichever
 * side ends first.
 */
#include "support/WorkerThread.h"

#include <system_error>

#include "base/Text.h"
#include "base/Trace.h"
#include "port/System.h"

CWorkerThread::CWorkerThread(const char* name) { CopyText(name, m_szName, sizeof(m_szName)); }

CWorkerThread::~CWorkerThread() {
  // Destroying a std::thread that is still joinable ends the program, and a thread cannot join
  // itself, hence the two ways out.
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
}

bool CWorkerThread::BeforeRun() { return true; }

int CWorkerThread::Run() { return 0; }

bool CWorkerThread::AfterRun() { return true; }

void CWorkerThread::Kill() {}

const char* CWorkerThread::GetName() const { return m_szName; }

bool CWorkerThread::Start() {
  if (m_pRunning->running.load()) return false;
  if (m_thread.joinable()) {
    // Running on our own thread, the old thread cannot be replaced.
    if (m_thread.get_id() == std::this_thread::get_id()) return false;
    m_thread.join();
  }
  // A fresh state per run: a thread of an earlier run may still hold its own.
  m_pRunning = std::make_shared<RunState>();
  // Set before the thread exists, so that IsRunning is already true when Start returns. A failed
  // start takes it back.
  m_pRunning->running.store(true);
  try {
    m_thread = std::thread(&CWorkerThread::Entry, this, m_pRunning);
  } catch (const std::system_error&) {
    m_pRunning->running.store(false);
    return false;
  }
  // Only now may the entry go on, as m_thread holds the handle.
  m_pRunning->handleStored.release();
  return true;
}

void CWorkerThread::Join() {
  if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
  m_thread.join();
}

bool CWorkerThread::IsStarted() const { return m_thread.joinable(); }

bool CWorkerThread::IsRunning() const { return m_pRunning->running.load(); }

// When BeforeRun answers false, Run and AfterRun are skipped; an exception in Run skips AfterRun
// too. What Run and AfterRun return is not used.
void CWorkerThread::Entry(CWorkerThread* self, RunningFlag running) {
  running->handleStored.acquire();
  // The name is kept on this thread's own stack for the trap's trace.
  char name[32];
  CopyText(self->m_szName, name, sizeof(name));
  port::NameCurrentThread(name);
  try {
    if (self->BeforeRun()) {
      self->Run();
      self->AfterRun();
    }
  } catch (...) {
    ZRI_Trace(0, "Uncaptured Exception in thread %s.", name);
  }
  // Goes through the thread's own shared pointer, because the object may be gone by now.
  running->running.store(false);
}

namespace {

// Takes the index of the signalled event; any other value, such as a time-out, becomes -2.
int MapWaitResult(int result) {
  switch (result) {
    case 0:
      return -1000;
    case 1:
      return -1001;
    default:
      return -2;
  }
}

}  // namespace

// -1 becomes no limit, 0 stays 0 and 250 stays 250.
uint32_t ToPlatformTimeout(int timeoutMs) {
  return timeoutMs < 0 ? port::kInfinite : static_cast<uint32_t>(timeoutMs);
}

int WaitEvents(int timeoutMs, port::Waitable* event1, port::Waitable* event2) {
  return MapWaitResult(port::WaitAny(ToPlatformTimeout(timeoutMs), event1, event2));
}

int WaitSocketEvents(int timeoutMs, port::Waitable* event1, port::Waitable* event2) {
  return MapWaitResult(port::WaitAny(ToPlatformTimeout(timeoutMs), event1, event2));
}
