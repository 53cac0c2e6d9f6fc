#include "connection/LinkReader.h"

#include <cstring>

#include "base/PacketLog.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "support/Deadline.h"

CLinkReader::CLinkReader(IReceiveLink& link, const CLinkOptions& options, uint8_t* recvKey, CCmdQueue& answers,
                         CCmdQueue* pushes)
    : m_link(link),
      m_options(options),
      m_nIndex(link.LinkIndex()),
      m_answers(answers),
      m_pPushes(pushes),
      m_hNetEvent(),
      m_hResume(false, false, false),
      m_szPacket{},
      m_reader(recvKey) {}

bool CLinkReader::BeginWatch(int* error) {
  CLockGuard lock(m_lockPass);
  m_reader.Reset();
  std::memset(m_szPacket, 0, sizeof(m_szPacket));
  m_nPacketLen = 0;
  m_nWaiterEnd.store(0);
  m_hNetEvent.Reset();
  m_hNetEvent.Cancel();
  m_hNetEvent.Reset();
  if (!m_hNetEvent.Select(m_link.LinkSocket(), error)) return false;
  // Host threads may spin on the socket as they do on the answer queue
  // (SpinWaitUs); the receive thread's own waits never spin.
  m_hNetEvent.AllowSpin(true);
  m_link.BeginWatched();
  m_bWatching.store(true);
  m_hNetEvent.Set();
  return true;
}

void CLinkReader::EndWatch() {
  CLockGuard lock(m_lockPass);
  m_bWatching.store(false);
  m_hNetEvent.Reset();
  m_hNetEvent.Cancel();
  m_link.EndWatchedAndClose();
}

CLinkReader::PassResult CLinkReader::Pass(IRoomWaits& waits) {
  using Found = PassResult::Found;
  CLockGuard lock(m_lockPass);
  // An end a waiter found comes first: the frames it left behind (an answer
  // behind the end of service) are not delivered.
  if (const int end = m_nWaiterEnd.exchange(0); end != 0) return {Found::kData, 0, end};
  const port::NetEvent::Pending pending = m_hNetEvent.Enumerate();
  if (pending.bRead && pending.nReadError != 0) return {Found::kReadError, pending.nReadError, -1};
  if (pending.bRead || HasFrameHeld()) {
    m_nClearsAtPass = m_answers.GetClearCount();
    m_pWaits = &waits;
    const int r = ReadAndDispatch();
    m_pWaits = nullptr;
    return {Found::kData, 0, r};
  }
  if (pending.bClose) return {Found::kClosed, pending.nCloseError, -1};
  return {Found::kNothing, 0, 1};
}

// A waiter reads only while no answer waits (it takes that first) and no
// end of the link is pending, and its pass places one answer at most, so
// that it never needs room in the answer queue.
CLinkReader::WaiterResult CLinkReader::WaiterPass() {
  const CTryLockGuard lock(m_lockPass);
  if (!lock.Owns()) return WaiterResult::kBusy;
  if (!m_bWatching.load() || m_nWaiterEnd.load() != 0) return WaiterResult::kLeftToThread;
  if (m_answers.GetCount() > 0) return WaiterResult::kProgress;
  m_bAnswerPlaced = false;
  m_nClearsAtPass = m_answers.GetClearCount();
  m_hNetEvent.ClearBeforeRead();
  const WaiterResult result = AfterWaiterDispatch(ReadAndDispatch());
  if (result == WaiterResult::kProgress) m_nWaiterReads.fetch_add(1);
  return result;
}

// Under m_lockPass, after a host thread's dispatch.
CLinkReader::WaiterResult CLinkReader::AfterWaiterDispatch(int result) {
  if (result <= 0) {
    // Broken, bad or ended: the receive thread traces it and ends the link.
    m_nWaiterEnd.store(result == 0 ? -1 : result);
    m_hResume.Set();
    return WaiterResult::kLeftToThread;
  }
  // Frames left behind the answer make the next wait return at once.
  if (HasFrameHeld()) m_hNetEvent.Set();
  return WaiterResult::kProgress;
}

namespace {

// How long a request that clears the answer queue waits for a pass of the
// receive thread to end: such a pass takes microseconds, unless it waits
// for room in the answer queue.
constexpr uint32_t kClearPassWaitUs = 5000;

}  // namespace

// No pass runs meanwhile (unless one waits for room longer than the bound),
// so that no answer read before the request lands in the queue after it.
void CLinkReader::TakeLeftAnswers(bool clear) {
  const CTryLockGuard lock(m_lockPass, kClearPassWaitUs);
  if (lock.Owns() && m_bWatching.load() && m_nWaiterEnd.load() == 0 && HasFrameHeld()) {
    m_bPlaceAll = true;
    m_nClearsAtPass = m_answers.GetClearCount();
    AfterWaiterDispatch(DispatchReassembled());
    m_bPlaceAll = false;
  }
  if (clear) m_answers.Clear();
}

void CLinkReader::LeaveSocket() {
  if (m_nSocketWaiters.fetch_sub(1) != 1) return;
  // The last waiter: the receive thread, which looks again within a
  // millisecond anyway, is woken now only when there is work for it.
  if (m_nWaiterEnd.load() != 0 || m_hNetEvent.SignalledByHand()) m_hResume.Set();
}

int CLinkReader::ReadAndDispatch() {
  if (!m_link.IsFramed()) {
    const int n = m_link.ReadAvailable(m_szPacket, kPacketCapacity - 1);
    m_nPacketLen = n;
    if (n == 0) return 1;  // nothing to read yet: the socket is non-blocking
    if (n < 1) return n;
    return DispatchDone(DispatchPacket());
  }
  // Framed bytes are read straight behind those already held. A frame never
  // needs more than the whole buffer (longer ones end the link), so a pass
  // always leaves room, unless a waiter's pass left frames behind its
  // answer: those are taken first.
  const int n = m_reader.Room() > 0
                    ? m_link.ReadAvailable(reinterpret_cast<char*>(m_reader.WriteArea()),
                                           static_cast<uint32_t>(m_reader.Room()))
                    : 0;
  if (n < 0) return n;
  if (n == 0 && !HasFrameHeld()) return 1;
  m_reader.Commit(n);
  return DispatchReassembled();
}

int CLinkReader::ProcessReceived(const void* bytes, int n, IRoomWaits& waits) {
  CLockGuard lock(m_lockPass);
  m_nClearsAtPass = m_answers.GetClearCount();
  m_pWaits = &waits;
  int result = 1;
  if (n < 1) {
    result = 1;
  } else if (!m_link.IsFramed()) {
    const int length = n < kPacketCapacity - 1 ? n : kPacketCapacity - 1;
    std::memmove(m_szPacket, bytes, static_cast<size_t>(length));
    m_szPacket[length] = '\0';
    m_nPacketLen = length;
    result = DispatchDone(DispatchPacket());
  } else {
    const auto* from = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
      const int part = m_reader.Append(from, n);
      if (part <= 0) {  // cannot happen: a pass leaves less than a frame
        result = -1;
        break;
      }
      from += part;
      n -= part;
      result = DispatchReassembled();
      if (result <= 0) break;
    }
  }
  m_pWaits = nullptr;
  return result;
}

int CLinkReader::DispatchReassembled() {
  const int result = ExtractAndDispatchAll();
  // The frames taken leave the buffer in one move, not one move per frame.
  m_reader.Compact();
  return DispatchDone(result);
}

int CLinkReader::DispatchDone(int result) {
  // A command taken while waiting for room wins: the rest stays behind.
  if (result == kCommandPending) {
    m_nStaged = 0;
    m_nStageUsed = 0;
    return result;
  }
  const int flushed = FlushPushes();
  return flushed == kCommandPending ? flushed : result;
}

int CLinkReader::ExtractAndDispatchAll() {
  for (;;) {
    // A host thread's pass that places every answer stops at a full answer
    // queue: the receive thread waits for room for the rest.
    if (m_bPlaceAll && m_answers.IsFull()) return 1;
    const int r = ExtractFrame();
    if (r < 0) return r;
    if (r == 0) return 1;
    if (r == 2) continue;  // a heartbeat: frames behind it are taken at once
    const int d = DispatchPacket();
    if (d <= 0) return d;
    // A waiter's pass ends with its answer; the frames behind it wait.
    if (m_pWaits == nullptr && m_bAnswerPlaced && !m_bPlaceAll) return 1;
  }
}

// 1: a packet is in m_szPacket; 2: a heartbeat was handled; 0: more bytes
// are needed; -1: bad data.
int CLinkReader::ExtractFrame() {
  PacketHeader header;
  switch (m_reader.Next(&header, reinterpret_cast<uint8_t*>(m_szPacket), &m_nPacketLen)) {
    case CFrameReader::Status::kIncomplete:
      return 0;
    case CFrameReader::Status::kTooLong:
      ZRI_Trace(0, "[%d]收到了一个超长的数据包", m_nIndex);
      return -1;
    case CFrameReader::Status::kBadHeader:
    case CFrameReader::Status::kBadBody:
      return -1;
    case CFrameReader::Status::kFrame:
      break;
  }
  switch (static_cast<PacketType>(header.type)) {
    case PacketType::kHeartbeat:
      m_link.ReplyHeartbeat(header);
      return 2;
    case PacketType::kHeartbeatReply:
      return 2;
    case PacketType::kData:
      return 1;
    default:
      return -1;  // nothing else comes from a gateway while logged in
  }
}

int CLinkReader::DispatchPacket() {
  if (m_szPacket[0] == 'B') {
    LogPacket(PacketKind::kPush, m_nIndex, m_szPacket, m_nPacketLen);
    // The gateway's end of service: its record is queued like any push,
    // and the driver ends the link.
    const int result = std::strncmp(m_szPacket, "B|||15007|", 10) == 0 ? kEndOfService : 1;
    if (m_options.bPushEnabled && m_pPushes != nullptr) {
      const int queued = QueuePush();
      if (queued == kCommandPending) return queued;
    }
    return result;
  }
  if (m_szPacket[0] == 'A') return QueueAnswer();
  ZRI_Trace(1, "[%d]%s FD_READ read error package[%s], close socket", m_nIndex, m_link.LinkName(), m_szPacket);
  return -1;
}

// Pushes packages onto a queue while staying responsive to commands: a
// command that arrives while the queue has no room is taken; watch goes on
// waiting, any other is handed to the caller, after the packages not yet in
// were placed without waiting (placeRest: an overwrite queue drops its
// oldest for them and counts them) or left behind. A push that fails
// otherwise loses its packages.
int CLinkReader::PushResponsive(CCmdQueue& queue, const CCmdQueue::Package* packages, int count, bool placeRest) {
  int from = 0;
  while (from < count) {
    int added = 0;
    const int r = queue.PushMany(packages + from, count - from, m_pWaits->Interrupt(), nullptr, -1, &added);
    from += added;
    if (r != ZRI_ERR_EVENT1) return 1;
    if (!m_pWaits->GoOnAfterInterrupt()) {
      if (placeRest) queue.PushMany(packages + from, count - from, nullptr, nullptr, 0, &added);
      return kCommandPending;
    }
  }
  return 1;
}

// Adds the push record of the packet in m_szPacket to the stage; a full
// stage is handed over first.
int CLinkReader::QueuePush() {
  if (m_nStaged == kStagedMax || kStageBytes - m_nStageUsed < kPushRecordMax) {
    const int flushed = FlushPushes();
    if (flushed == kCommandPending) return flushed;
  }
  char* const out = m_stageBytes + m_nStageUsed;
  const int length = MakePushRecord(m_szPacket, m_nPacketLen, m_nIndex, out);
  m_staged[m_nStaged++] = CCmdQueue::Package{out, length};
  m_nStageUsed += length;
  return 1;
}

int CLinkReader::FlushPushes() {
  const int count = m_nStaged;
  m_nStaged = 0;
  m_nStageUsed = 0;
  if (count == 0 || m_pPushes == nullptr) return 1;
  if (m_pWaits == nullptr) {
    // A waiter waits for room only as briefly as its hold-off of the room
    // waits allows; then the overwrite queue drops its oldest.
    int added = 0;
    m_pPushes->PushMany(m_staged, count, nullptr, nullptr, 1, &added);
    return 1;
  }
  // Pushed packets already read are not lost unseen to a park or stop that
  // comes while they wait for room: the push queue overwrites for them.
  return PushResponsive(*m_pPushes, m_staged, count, true);
}

// An answer is one record up to its first zero byte: bytes behind a zero
// would become a second answer in the queue, which a later request would
// take as its own.
int CLinkReader::AnswerRecordLength() const {
  const void* zero = std::memchr(m_szPacket, '\0', static_cast<size_t>(m_nPacketLen));
  if (zero == nullptr) return m_nPacketLen;
  const int length = static_cast<int>(static_cast<const char*>(zero) - m_szPacket);
  ZRI_Trace(0, "[%d]An answer holds a zero byte after %d bytes: the %d bytes behind it are dropped.", m_nIndex,
            length, m_nPacketLen - length - 1);
  return length;
}

int CLinkReader::QueueAnswer() {
  // Pushes that came first reach the host first.
  const int flushed = FlushPushes();
  if (flushed == kCommandPending) return flushed;
  const CCmdQueue::Package package{m_szPacket, AnswerRecordLength()};
  LogPacket(PacketKind::kAnswer, m_nIndex, m_szPacket, package.length);
  // Read before a request cleared the queue (a pass that began before the
  // clear): an answer to a request before it, which the clear was to drop.
  if (m_answers.GetClearCount() != m_nClearsAtPass) {
    ZRI_Trace(1, "[%d]An answer read before the answer queue was cleared is dropped: %s", m_nIndex, m_szPacket);
    return 1;
  }
  return PlaceAnswer(m_answers, package);
}

namespace {

// The longest wait for room in the answer queue, and its slices: between
// slices the thread looks whether the gateway has gone.
constexpr int kDefaultAnswerRoomWaitMs = 15000;
constexpr int kAnswerRoomSliceMs = 100;

int AnswerRoomWaitMs(const CLinkOptions& options) {
  return options.nTimeout >= 0 ? options.nTimeout : kDefaultAnswerRoomWaitMs;
}

}  // namespace

// A full answer queue holds the receive thread back while the host takes
// answers: a host reading the parts of a long answer loses none. But the
// wait ends after the time-out without a take, at once on a command (close,
// stop) or when the gateway has closed the link: then the oldest answer
// makes room, and until the host takes one again every further answer does
// the same without a wait, so that pushes, heartbeats and a lost link are
// served whatever the host does with answers. A waiter's pass finds the
// queue empty (it takes answers first) and places one.
int CLinkReader::PlaceAnswer(CCmdQueue& queue, const CCmdQueue::Package& package) {
  if (m_pWaits == nullptr) {
    m_bAnswerPlaced = true;
    return queue.PushDroppingOldest(package.data, package.length) == 0 ? 1 : -1;
  }
  if (m_bAnswerTakerGone && queue.GetTakeCount() == m_nAnswerTakesAtGiveUp) {
    return queue.PushDroppingOldest(package.data, package.length) == 0 ? 1 : -1;
  }
  m_bAnswerTakerGone = false;
  const CDeadline deadline(AnswerRoomWaitMs(m_options));
  for (;;) {
    const int left = deadline.RemainingTimeout();
    const int slice = left < kAnswerRoomSliceMs ? left : kAnswerRoomSliceMs;
    int added = 0;
    const int r = queue.PushMany(&package, 1, m_pWaits->Interrupt(), nullptr, slice, &added);
    if (r == ZRI_OK) return 1;
    if (r == ZRI_ERR_EVENT1) {
      if (!m_pWaits->GoOnAfterInterrupt()) return kCommandPending;
      continue;
    }
    const bool gatewayGone = port::NetPeerHasClosed(m_link.LinkSocket());
    if (!gatewayGone && !deadline.HasPassed()) continue;
    ZRI_Trace(0, "[%d]The answer queue is full and %s: its oldest answers make room for new ones until one is taken.",
              m_nIndex, gatewayGone ? "the gateway has closed the link" : "nobody took an answer in time");
    m_bAnswerTakerGone = true;
    m_nAnswerTakesAtGiveUp = queue.GetTakeCount();
    return queue.PushDroppingOldest(package.data, package.length) == 0 ? 1 : -1;
  }
}
