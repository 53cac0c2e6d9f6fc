// The named worker thread base, whose entry runs BeforeRun, Run and AfterRun
// inside a guard that turns any escaping exception into a trace line, and
// the waits for up to two events that answer -1000, -1001 or -2.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <thread>

#include "port/Sync.h"

class CWorkerThread {
 public:
  // The name is cut to 31 bytes.
  explicit CWorkerThread(const char* name);
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;
  // Owners call Join before deleting: by the time this runs the derived part
  // is gone. A thread that has already ended is joined here; a destructor
  // that runs on the worker thread itself detaches it.
  virtual ~CWorkerThread();

  virtual bool BeforeRun();
  virtual int Run();
  virtual bool AfterRun();
  // Forced termination is not offered: it would leave locks held and memory
  // unreleased. Does nothing; nothing in this system calls it.
  virtual void Kill();
  const char* GetName() const;

  // Starts a new thread on the entry. After the previous thread has ended
  // it may be called again (the old thread is joined first). Returns false
  // when the thread cannot be created, or while the previous one still runs.
  bool Start();
  // Waits until the thread has ended; does nothing when none was started or
  // when called on the worker thread itself.
  void Join();
  // True from a successful Start until the thread has been joined.
  bool IsStarted() const;
  // True while the thread's entry runs.
  bool IsRunning() const;

 protected:
  char m_szName[32];

 private:
  // The running flag is shared with the thread, which clears it last: the
  // entry touches the object only through its virtual operations, so an
  // object that goes away while its thread ends is not written to.
  // Shared with the thread, which clears `running` last. `handleStored`
  // holds the thread back until Start has stored its handle: a thread whose
  // object deletes itself must not outrun that store.
  struct RunState {
    std::atomic<bool> running{false};
    std::binary_semaphore handleStored{0};
  };
  using RunningFlag = std::shared_ptr<RunState>;
  static void Entry(CWorkerThread* self, RunningFlag running);

  std::thread m_thread;
  RunningFlag m_pRunning = std::make_shared<RunState>();
};

// Waits for event1, event2 (either may be null) or the time-out.
// Returns -1000 when event1 was signalled, -1001 when event2 was (event1
// wins when both are), -2 on time-out or a failed wait. A negative time-out
// (-1, all bits set) waits without limit; with no event it sleeps for the
// whole time-out and returns -2.
int WaitEvents(int timeoutMs, port::Waitable* event1, port::Waitable* event2);
// The same wait for socket event objects (port::NetEvent) and events.
int WaitSocketEvents(int timeoutMs, port::Waitable* event1, port::Waitable* event2);

// A time-out in milliseconds as the platform takes it: negative is no limit.
uint32_t ToPlatformTimeout(int timeoutMs);
