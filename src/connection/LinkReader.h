// CLinkReader: the receive path of a logged-in link. A pass reads what the
// socket holds into the frame reader, decodes the frames with the receive
// key slot and dispatches them: answers to the answer queue (up to a zero
// byte), pushed packets to the push queue (staged and handed over together
// once per pass), heartbeats answered.
//
// Two drivers run it, one pass at a time (its lock):
//  - the receive thread (Pass), which may wait for room in the queues and
//    stays responsive to its commands meanwhile (IRoomWaits);
//  - a host thread waiting for its answer (WaiterPass), which never waits
//    and stops at the first answer it places, so that the answer does not
//    need a second thread to wake up for it. The end of a link that such a
//    pass finds (a broken read, a bad frame, the gateway's end of service)
//    is left to the receive thread (TakeWaiterEnd).
//
// Lifetime and threads: owned by the connection, it outlives the receive
// threads and every host thread that waits on its socket event. BeginWatch
// and EndWatch run on the receive thread; WaiterPass and the waiter count on
// host threads; the rest on the receive thread.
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

class CLinkReader {
 public:
  // How a pass of the receive thread stays responsive while it waits for
  // room in a queue: the wait ends early when Interrupt() is signalled, and
  // GoOnAfterInterrupt() tells whether to wait on (true) or to end the pass
  // with kCommandPending (false).
  class IRoomWaits {
   public:
    virtual port::Waitable* Interrupt() = 0;
    virtual bool GoOnAfterInterrupt() = 0;

   protected:
    ~IRoomWaits() = default;
  };

  // What a waiter's pass achieved.
  enum class WaiterResult {
    kProgress,      // it read or dispatched something, or an answer waits: look at the queue again
    kBusy,          // the receive thread is in a pass: wait for the queue a little, then try again
    kLeftToThread,  // the link is not watched or has ended: wait for the queue alone
  };

  // Results of a pass beside 1 (go on) and -1 (the link is broken).
  static constexpr int kEndOfService = -2;    // the gateway ended the service
  static constexpr int kCommandPending = -3;  // a command came while the pass waited for room
  // The longest packet a read gives, with its terminator.
  static constexpr int kPacketCapacity = 8192 + 1;

  // link: the connection; options: whether pushed packets are queued and
  // the bound of a wait for room in the answer queue; recvKey: the receive
  // key slot; answers: the answer queue; pushes: the push queue, or null.
  CLinkReader(IReceiveLink& link, const CLinkOptions& options, uint8_t* recvKey, CCmdQueue& answers,
              CCmdQueue* pushes);
  CLinkReader(const CLinkReader&) = delete;
  CLinkReader& operator=(const CLinkReader&) = delete;

  // The socket is watched from now on: its event selected, the reassembly
  // state reset, the first pass told to read what already arrived. False
  // with the platform error number in *error.
  bool BeginWatch(int* error);
  // Watched no more: no pass reads the socket after this returns, and the
  // link closes it (IReceiveLink::EndWatchedAndClose).
  void EndWatch();
  bool IsWatching() const { return m_bWatching.load(); }

  // The socket's event, for the receive thread's waits.
  port::NetEvent& SocketEvent() { return m_hNetEvent; }

  // What one pass of the receive thread found, after its socket event was
  // signalled.
  struct PassResult {
    enum class Found {
      kData,       // bytes or held frames were dispatched: nResult tells how it went
      kReadError,  // the read event carried an error (nError)
      kClosed,     // the peer closed or reset the link (nError)
      kNothing,    // neither
    } found;
    int nError;
    // > 0 go on watching; kCommandPending; 0 or below: the link ends
    // (kEndOfService: ended by the gateway).
    int nResult;
  };
  PassResult Pass(IRoomWaits& waits);
  // The pass on n bytes as one read delivers them (tests and the fuzz
  // target drive the path this way, without a socket).
  int ProcessReceived(const void* bytes, int n, IRoomWaits& waits);
  // Framed bytes held and not yet taken.
  int HeldBytes() const { return m_reader.Held(); }

  // Host threads waiting for an answer: while one is counted (CSocketWaiter)
  // the receive thread leaves the socket to it.
  port::Waitable* SocketForWaiters() { return m_bWatching.load() ? &m_hNetEvent : nullptr; }
  WaiterResult WaiterPass();
  int SocketWaiters() const { return m_nSocketWaiters.load(); }
  // Passes of waiters that found traffic (the receive thread's keep-alive
  // counts it as its own).
  uint32_t WaiterReads() const { return m_nWaiterReads.load(); }
  // The end of the link a waiter's pass found, once (0: none): the result
  // the receive thread acts on as on one of its own passes.
  int TakeWaiterEnd() { return m_nWaiterEnd.exchange(0); }
  // Signalled when a waiter leaves the socket with work for the receive
  // thread: frames held, bytes or news on the socket, the end of the link.
  port::Event& ResumeEvent() { return m_hResume; }

 private:
  friend class CSocketWaiter;

  int ReadAndDispatch();
  bool HasFrameHeld() const { return m_reader.Held() > 0 && m_reader.Missing() == 0; }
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
  void LeaveSocket();

  IReceiveLink& m_link;
  const CLinkOptions& m_options;
  const int m_nIndex;
  CCmdQueue& m_answers;
  CCmdQueue* m_pPushes;
  port::NetEvent m_hNetEvent;
  port::Event m_hResume;
  // One pass at a time; the socket is closed only under it while watched.
  CLock m_lockPass;
  std::atomic<bool> m_bWatching{false};
  std::atomic<int> m_nSocketWaiters{0};
  std::atomic<uint32_t> m_nWaiterReads{0};
  std::atomic<int> m_nWaiterEnd{0};

  // The state of the pass (under m_lockPass).
  IRoomWaits* m_pWaits = nullptr;  // the receive thread's, or null in a waiter's pass
  bool m_bAnswerPlaced = false;
  char m_szPacket[kPacketCapacity];
  int m_nPacketLen = 0;
  // Framed bytes not yet taken, decoded with the connection's receive key.
  CFrameReader m_reader;
  // A wait for room in the answer queue ran out without a take: until the
  // take count moves past m_nAnswerTakesAtGiveUp, answers drop the oldest
  // at once.
  bool m_bAnswerTakerGone = false;
  uint32_t m_nAnswerTakesAtGiveUp = 0;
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

// Counts a host thread as reading the link's socket while it waits for its
// answer, for its lifetime. On leaving it wakes the receive thread when
// there is work for it (frames held, the socket readable, the link's end).
class CSocketWaiter {
 public:
  explicit CSocketWaiter(CLinkReader& reader) : m_reader(reader) { m_reader.m_nSocketWaiters.fetch_add(1); }
  ~CSocketWaiter() { m_reader.LeaveSocket(); }
  CSocketWaiter(const CSocketWaiter&) = delete;
  CSocketWaiter& operator=(const CSocketWaiter&) = delete;

 private:
  CLinkReader& m_reader;
};
