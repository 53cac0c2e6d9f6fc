// CReceiveThread: the thread that serves a connection's link. While the
// link is logged in it watches the socket and runs the receive path
// (CLinkReader) on what arrives, except while host threads that wait for
// their answers read the socket themselves; it keeps the link alive with
// heartbeats and logs in again after a broken link.
//
// Lifetime and threads: the connection makes the thread at Start and joins
// it at Stop; it steers the thread with Notify from host threads (one at a
// time). The thread reaches its connection only through IReceiveLink and the
// receive path it is given; they outlive it.
#pragma once

#include <atomic>
#include <cstdint>

#include "connection/LinkOptions.h"
#include "connection/LinkReader.h"
#include "connection/ReceiveLink.h"
#include "port/Sync.h"
#include "support/Lock.h"
#include "support/WorkerThread.h"

// What the thread is told to do.
enum class ReceiveCommand : int {
  kPark = 0,   // stop watching the socket, do nothing
  kWatch = 1,  // read the socket
  kEnd = 2,    // end the thread
};

class CReceiveThread : public CWorkerThread, private CLinkReader::IRoomWaits {
 public:
  // link: the connection; options: its keep-alive timing; reader: its
  // receive path, which the thread drives while the link is watched.
  CReceiveThread(IReceiveLink& link, const CLinkOptions& options, CLinkReader& reader);
  ~CReceiveThread() override;

  // Posts a command and waits up to timeout ms (-1: no limit) until the
  // thread has taken it. False when no acknowledgement came (also when the
  // thread has ended).
  bool Notify(ReceiveCommand command, int timeout);
  // Posts a command without waiting for it to be taken (Notify's first
  // half; tests of the receive path post one before they feed bytes).
  void Post(ReceiveCommand command);
  int Run() override;

  // The receive path on n bytes as one read delivers them, as this thread
  // runs it (waits for room answer its commands). Above 0: go on watching;
  // 0 or below: the link ends (-2: ended by the gateway).
  int ProcessReceived(const void* bytes, int n) { return m_reader.ProcessReceived(bytes, n, *this); }
  int HeldBytes() const { return m_reader.HeldBytes(); }

  // A result of the receive path beside 1, 0 and -1: a command came while
  // the thread waited for room on the answer or push queue.
  static constexpr int kCommandPending = CLinkReader::kCommandPending;
  // While host threads read the socket for their answers the thread looks
  // at it again this often (pushed packets that come between two requests
  // wait at most this long).
  static constexpr int kParkSliceMs = 1;

 private:
  enum class State { kParked, kWatching, kEnd, kRelogin };

  static State StateAfter(ReceiveCommand command);
  State IdleStep();
  State WatchStep();
  State LeftToWaitersStep();
  State AfterPass(int result);
  State ReloginStep();
  bool BeginWatch();
  void EndWatch();
  State EndLink();
  State TakeCommand(ReceiveCommand command);
  State KeepAliveStep();
  void ResetKeepAlive();
  ReceiveCommand Command() const { return static_cast<ReceiveCommand>(m_nCommand.load()); }

  // CLinkReader::IRoomWaits: a wait for room ends on a command; watch is
  // acknowledged and the wait goes on, any other ends the pass.
  port::Waitable* Interrupt() override { return &m_hCmdEvent; }
  bool GoOnAfterInterrupt() override;

  IReceiveLink* m_pLink;  // null once Run has ended
  const CLinkOptions& m_options;
  const int m_nIndex;
  CLinkReader& m_reader;
  port::Event m_hCmdEvent;  // not spinnable: the thread's waits never spin
  port::Event m_hAckEvent;
  std::atomic<int> m_nCommand{0};
  CLock m_lockNotify;

  ReceiveCommand m_pendingCommand = ReceiveCommand::kWatch;
  // The keep-alive counters, in silent seconds while watching (reset by any
  // traffic, also what host threads read): misses counted, seconds since
  // the last traffic or heartbeat, seconds waited for an answer to the last
  // heartbeat (-1: counted).
  int m_nKeepAliveMissed = 0;
  int m_nKeepAliveIdleTicks = 0;
  int m_nKeepAliveWaitTicks = 0;
  // Time left to host threads without traffic, toward the next silent
  // second, and their reads seen so far.
  int m_nLeftMs = 0;
  uint32_t m_nWaiterReadsSeen = 0;
  std::atomic<bool> m_bEnded{false};
};
