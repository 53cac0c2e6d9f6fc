// CReceiveThread: the one thread that reads from the gateway while the
// connection is logged in. It reassembles and decodes frames, routes answers
// to the answer queue and pushed packets to the push queue, keeps the link
// alive with heartbeats and logs in again after a broken link.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/Frame.h"
#include "connection/PushText.h"
#include "port/Net.h"
#include "port/Sync.h"
#include "support/CmdQueue.h"
#include "support/Lock.h"
#include "support/WorkerThread.h"

class CConnection;

// Thread states.
enum ReceiveState : int { kStateParked = 0, kStateWatching = 1, kStateEnd = 2, kStateRelogin = 3 };

// Commands of Notify.
enum ReceiveCommand : int { kCommandPark = 0, kCommandWatch = 1, kCommandEnd = 2 };

class CReceiveThread : public CWorkerThread {
 public:
  explicit CReceiveThread(CConnection* connection);
  ~CReceiveThread() override;

  // Posts a command and waits up to timeout ms (-1: no limit) until the
  // thread has taken it. False when no acknowledgement came (also when the
  // thread has ended).
  bool Notify(int command, int timeout);
  int Run() override;

  // The receive path on n bytes as one read delivers them: reassembly,
  // header check, decode and dispatch. Above 0: go on watching; 0 or below:
  // the link ends (-2: ended by the gateway).
  int ProcessReceived(const void* bytes, int n);

  // A result of the receive path beside 1, 0 and -1: a command came while
  // the thread waited for room on the answer or push queue.
  static constexpr int kCommandPending = -3;

  CConnection* m_pConnection;
  port::NetEvent m_hNetEvent;
  port::Event m_hCmdEvent;
  port::Event m_hAckEvent;
  std::atomic<int> m_nCommand;
  CLock m_lockNotify;
  char m_szPacket[8192 + 1];
  int m_nPacketLen;
  // Framed bytes not yet taken, decoded with the connection's receive key.
  CFrameReader m_reader;

 private:
  int IdleStep();
  int WatchStep();
  int ReloginStep();
  bool BeginWatch();
  bool EndWatch();
  int EndLink();
  int TakeCommand(int command);
  int KeepAliveStep();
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
  int QueueAnswer();
  int AnswerRecordLength() const;
  int PlaceAnswer(CCmdQueue& queue, const CCmdQueue::Package& package);

  int m_nPendingCommand;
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
