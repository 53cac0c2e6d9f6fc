// CReceiveThread: the one thread that reads from the gateway while the
// connection is logged in. It reassembles and decodes frames, routes answers
// to the answer queue and pushed packets to the push queue, keeps the link
// alive with heartbeats and logs in again after a broken link.
//
// Lifetime and threads: the connection makes the thread at Start and joins
// it at Stop; it steers the thread with Notify from host threads (one at a
// time). The thread reaches its connection only through IReceiveLink, the
// key slot and the queues it is given; they outlive it.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/Frame.h"
#include "connection/LinkOptions.h"
#include "connection/PushText.h"
#include "connection/ReceiveLink.h"
#include "port/Net.h"
#include "port/Sync.h"
#include "support/CmdQueue.h"
#include "support/Lock.h"
#include "support/WorkerThread.h"

// What the thread is told to do.
enum class ReceiveCommand : int {
  kPark = 0,   // stop watching the socket, do nothing
  kWatch = 1,  // read the socket
  kEnd = 2,    // end the thread
};

class CReceiveThread : public CWorkerThread {
 public:
  // link: the connection; options: its keep-alive timing, time-out and
  // whether pushed packets are queued; recvKey: its receive key slot, which
  // frames are decoded with; answers: its answer queue; pushes: the push
  // queue, or null when pushed packets are not queued.
  CReceiveThread(IReceiveLink& link, const CLinkOptions& options, uint8_t* recvKey, CCmdQueue& answers,
                 CCmdQueue* pushes);
  ~CReceiveThread() override;

  // Posts a command and waits up to timeout ms (-1: no limit) until the
  // thread has taken it. False when no acknowledgement came (also when the
  // thread has ended).
  bool Notify(ReceiveCommand command, int timeout);
  // Posts a command without waiting for it to be taken (Notify's first
  // half; tests of the receive path post one before they feed bytes).
  void Post(ReceiveCommand command);
  int Run() override;

  // The receive path on n bytes as one read delivers them: reassembly,
  // header check, decode and dispatch. Above 0: go on watching; 0 or below:
  // the link ends (-2: ended by the gateway).
  int ProcessReceived(const void* bytes, int n);
  // Framed bytes held and not yet taken (the receive path's state).
  int HeldBytes() const { return m_reader.Held(); }

  // A result of the receive path beside 1, 0 and -1: a command came while
  // the thread waited for room on the answer or push queue.
  static constexpr int kCommandPending = -3;
  // The longest packet a read gives, with its terminator.
  static constexpr int kPacketCapacity = 8192 + 1;

 private:
  enum class State { kParked, kWatching, kEnd, kRelogin };

  static State StateAfter(ReceiveCommand command);
  State IdleStep();
  State WatchStep();
  State ReloginStep();
  bool BeginWatch();
  void EndWatch();
  State EndLink();
  State TakeCommand(ReceiveCommand command);
  State KeepAliveStep();
  void ResetKeepAlive();
  ReceiveCommand Command() const { return static_cast<ReceiveCommand>(m_nCommand.load()); }
  int ReadAndDispatch();
  int ExtractFrame();
  int DispatchReassembled();
  int ExtractAndDispatchAll();
  int DispatchPacket();
  // The decoded packets of one pass end in DispatchDone: staged pushes are
  // handed over.
  int DispatchDone(int result);
  int QueuePush();
  int FlushPushes();
  // Pushes packages while staying responsive to commands (see the .cpp).
  int PushResponsive(CCmdQueue& queue, const CCmdQueue::Package* packages, int count, bool placeRest);
  int QueueAnswer();
  int AnswerRecordLength() const;
  int PlaceAnswer(CCmdQueue& queue, const CCmdQueue::Package& package);

  IReceiveLink* m_pLink;  // null once Run has ended
  const CLinkOptions& m_options;
  const int m_nIndex;
  CCmdQueue& m_answers;
  CCmdQueue* m_pPushes;
  port::NetEvent m_hNetEvent;
  port::Event m_hCmdEvent;
  port::Event m_hAckEvent;
  std::atomic<int> m_nCommand{0};
  CLock m_lockNotify;
  char m_szPacket[kPacketCapacity];
  int m_nPacketLen;
  // Framed bytes not yet taken, decoded with the connection's receive key.
  CFrameReader m_reader;

  ReceiveCommand m_pendingCommand = ReceiveCommand::kWatch;
  // The keep-alive counters, in silent seconds while watching (reset by any
  // traffic): misses counted, seconds since the last traffic or heartbeat,
  // seconds waited for an answer to the last heartbeat (-1: counted).
  int m_nKeepAliveMissed = 0;
  int m_nKeepAliveIdleTicks = 0;
  int m_nKeepAliveWaitTicks = 0;
  // A wait for room in the answer queue ran out without a take: until the
  // take count moves past m_nAnswerTakesAtGiveUp, answers drop the oldest
  // at once.
  bool m_bAnswerTakerGone = false;
  uint32_t m_nAnswerTakesAtGiveUp = 0;
  std::atomic<bool> m_bEnded{false};
  // Whether this watch may spin on the socket while an answer is awaited:
  // only with three processors or more, so that the host thread's spin,
  // this one and the rest of the machine do not crowd two.
  bool m_bSpinForAnswers = false;

  // The push records of this pass (MakePushRecord), handed to the push
  // queue together so that the host side is disturbed once per batch
  // rather than once per packet.
  static constexpr int kStagedMax = 16;
  static constexpr int kStageBytes = 4 * (kPushRecordMax + 1);  // four of the longest
  CCmdQueue::Package m_staged[kStagedMax];
  int m_nStaged = 0;
  int m_nStageUsed = 0;
  char m_stageBytes[kStageBytes];
};
