#include "connection/ReceiveThread.h"

#include <cstring>

#include "base/ResultCodes.h"
#include "base/Text.h"
#include "codec/Frame.h"
#include "codec/PacketCodec.h"
#include "port/System.h"
#include "support/Deadline.h"

namespace {

constexpr int kWaitSliceMs = 1000;

}  // namespace

CReceiveThread::CReceiveThread(IReceiveLink& link, const CLinkOptions& options, uint8_t* recvKey, CCmdQueue& answers,
                               CCmdQueue* pushes)
    : CWorkerThread("ReceiveThread"),
      m_pLink(&link),
      m_options(options),
      m_nIndex(link.LinkIndex()),
      m_answers(answers),
      m_pPushes(pushes),
      m_hNetEvent(),
      m_hCmdEvent(false, false),
      m_hAckEvent(false, false),
      m_szPacket{},
      m_nPacketLen(0),
      m_reader(recvKey) {}

CReceiveThread::~CReceiveThread() { Join(); }

void CReceiveThread::Post(ReceiveCommand command) {
  m_nCommand = static_cast<int>(command);
  m_hCmdEvent.Set();
}

bool CReceiveThread::Notify(ReceiveCommand command, int timeout) {
  CLockGuard lock(m_lockNotify);
  Post(command);
  // Wait in slices so that a thread which has ended cannot hold the caller.
  int left = timeout;
  for (;;) {
    const int slice = (timeout < 0 || left > 200) ? 200 : left;
    if (WaitEvents(slice, &m_hAckEvent, nullptr) == ZRI_ERR_EVENT1) return true;
    if (m_bEnded.load()) return false;
    if (timeout >= 0) {
      left -= slice;
      if (left <= 0) return false;
    }
  }
}

CReceiveThread::State CReceiveThread::StateAfter(ReceiveCommand command) {
  switch (command) {
    case ReceiveCommand::kPark: return State::kParked;
    case ReceiveCommand::kWatch: return State::kWatching;
    case ReceiveCommand::kEnd: break;
  }
  return State::kEnd;
}

int CReceiveThread::Run() {
  ZRI_Trace(0, "ReceiveThread[%d]开始", m_nIndex);
  State state = State::kParked;
  while (state != State::kEnd) {
    switch (state) {
      case State::kParked: state = IdleStep(); break;
      case State::kWatching: state = WatchStep(); break;
      case State::kRelogin: state = ReloginStep(); break;
      case State::kEnd: break;
    }
  }
  m_hNetEvent.Cancel();
  m_pLink->EndWatchedAndClose();
  m_pLink = nullptr;
  ZRI_Trace(0, "ReceiveThread[%d]正常退出", m_nIndex);
  m_bEnded = true;
  return 0;
}

CReceiveThread::State CReceiveThread::IdleStep() {
  if (WaitEvents(kWaitSliceMs, &m_hCmdEvent, nullptr) != ZRI_ERR_EVENT1) return State::kParked;
  const ReceiveCommand command = Command();
  if (command == ReceiveCommand::kWatch && !BeginWatch()) {
    EndWatch();
    m_pLink->SetLinkStatus(kStatusStarted);
    m_hAckEvent.Set();
    return State::kParked;
  }
  m_hAckEvent.Set();
  return StateAfter(command);
}

// A command taken while watching: watch keeps watching, park parks (status
// 2), end ends the thread.
CReceiveThread::State CReceiveThread::TakeCommand(ReceiveCommand command) {
  if (command == ReceiveCommand::kWatch) {
    m_hAckEvent.Set();
    return State::kWatching;
  }
  EndWatch();
  m_pLink->SetLinkStatus(kStatusStarted);
  m_hAckEvent.Set();
  return StateAfter(command);
}

CReceiveThread::State CReceiveThread::EndLink() {
  EndWatch();
  m_pLink->SetLinkStatus(kStatusRelogin);
  return State::kRelogin;
}

void CReceiveThread::ResetKeepAlive() {
  m_nKeepAliveMissed = 0;
  m_nKeepAliveIdleTicks = 0;
  m_nKeepAliveWaitTicks = 0;
}

CReceiveThread::State CReceiveThread::WatchStep() {
  IReceiveLink& link = *m_pLink;
  // While the host waits for an answer the wait spins on the socket first
  // (SpinWaitUs), saving the answer a wake-up of this thread.
  m_hNetEvent.AllowSpin(m_bSpinForAnswers && link.IsAnswerAwaited());
  const int r = WaitSocketEvents(kWaitSliceMs, &m_hNetEvent, &m_hCmdEvent);
  if (r == ZRI_ERR_EVENT2) return TakeCommand(Command());
  if (r != ZRI_ERR_EVENT1) return KeepAliveStep();

  ResetKeepAlive();
  const port::NetEvent::Pending pending = m_hNetEvent.Enumerate();
  if (pending.bRead) {
    if (pending.nReadError != 0) {
      ZRI_Trace(1, "[%d]%s FD_READ = %d, close socket", m_nIndex, link.LinkName(), pending.nReadError);
      return EndLink();
    }
    const int n = ReadAndDispatch();
    if (n > 0) {
      // Under a steady stream the socket is ready at every wait and, listed
      // first, wins each one: a command that came meanwhile is taken here,
      // between two reads, so that a close or stop does not wait for the
      // gateway to fall silent.
      if (m_hCmdEvent.LooksSignalled() && WaitEvents(0, &m_hCmdEvent, nullptr) == ZRI_ERR_EVENT1) {
        return TakeCommand(Command());
      }
      return State::kWatching;
    }
    if (n == kCommandPending) return TakeCommand(m_pendingCommand);
    ZRI_Trace(1, "[%d]%s FD_READ readlen = %d, close socket", m_nIndex, link.LinkName(), n);
    if (n == -2) {
      EndWatch();
      link.SetLinkStatus(kStatusStarted);
      return State::kParked;
    }
    return EndLink();
  }
  if (pending.bClose) {
    ZRI_Trace(1, "[%d]%s FD_CLOSE = %d", m_nIndex, link.LinkName(), pending.nCloseError);
    return EndLink();
  }
  ZRI_Trace(1, "[%d]%s nil event", m_nIndex, link.LinkName());
  return State::kWatching;
}

CReceiveThread::State CReceiveThread::KeepAliveStep() {
  if (m_options.nKeepAliveWait == 0 || !m_pLink->IsFramed()) return State::kWatching;
  if (m_nKeepAliveWaitTicks >= 0) {
    ++m_nKeepAliveWaitTicks;
    if (m_nKeepAliveWaitTicks > m_options.nKeepAliveWait) {
      ++m_nKeepAliveMissed;
      m_nKeepAliveWaitTicks = -1;
    }
  }
  if (m_nKeepAliveMissed > m_options.nKeepAliveMisses) return EndLink();
  ++m_nKeepAliveIdleTicks;
  if (m_nKeepAliveIdleTicks <= m_options.nKeepAliveIdle) return State::kWatching;
  m_nKeepAliveIdleTicks = 0;
  m_nKeepAliveWaitTicks = 0;
  return m_pLink->SendHeartbeat() >= 0 ? State::kWatching : EndLink();
}

CReceiveThread::State CReceiveThread::ReloginStep() {
  const int r = WaitEvents(kWaitSliceMs, &m_hCmdEvent, nullptr);
  if (r == ZRI_ERR_EVENT1) {
    const ReceiveCommand command = Command();
    m_hAckEvent.Set();
    return StateAfter(command);
  }
  if (r != ZRI_ERR_TIMEOUT) return State::kParked;
  if (!m_pLink->Relogin()) return State::kRelogin;
  if (BeginWatch()) return State::kWatching;
  EndWatch();
  m_pLink->SetLinkStatus(kStatusStarted);
  return State::kParked;
}

bool CReceiveThread::BeginWatch() {
  IReceiveLink& link = *m_pLink;
  if (!link.IsSocketOpen()) {
    ZRI_Trace(0, "[%d]Open a invalid socket", m_nIndex);
    return false;
  }
  m_reader.Reset();
  std::memset(m_szPacket, 0, sizeof(m_szPacket));
  m_nPacketLen = 0;
  m_bSpinForAnswers = port::UsableCpuCount() >= 3;
  ResetKeepAlive();
  m_hNetEvent.Reset();
  m_hNetEvent.Cancel();
  m_hNetEvent.Reset();
  int error = 0;
  if (!m_hNetEvent.Select(link.LinkSocket(), &error)) {
    ZRI_Trace(0, "[%d]Fatal Error, WSAEventSelect Error %d", m_nIndex, error);
    return false;
  }
  link.BeginWatched();
  m_hNetEvent.Set();
  return true;
}

void CReceiveThread::EndWatch() {
  m_hNetEvent.Reset();
  m_hNetEvent.Cancel();
  m_pLink->EndWatchedAndClose();
}

int CReceiveThread::ReadAndDispatch() {
  IReceiveLink& link = *m_pLink;
  if (!link.IsFramed()) {
    const int n = link.ReadAvailable(m_szPacket, kPacketCapacity - 1);
    m_nPacketLen = n;
    if (n == 0) return 1;  // nothing to read yet: the socket is non-blocking
    if (n < 1) return n;
    return DispatchDone(DispatchPacket());
  }
  // Framed bytes are read straight behind those already held. A frame never
  // needs more than the whole buffer (longer ones end the link), so a pass
  // always leaves room.
  const int n = link.ReadAvailable(reinterpret_cast<char*>(m_reader.WriteArea()), static_cast<uint32_t>(m_reader.Room()));
  if (n == 0) return 1;
  if (n < 1) return n;
  m_reader.Commit(n);
  return DispatchReassembled();
}

int CReceiveThread::ProcessReceived(const void* bytes, int n) {
  if (n < 1) return 1;
  if (!m_pLink->IsFramed()) {
    const int length = n < kPacketCapacity - 1 ? n : kPacketCapacity - 1;
    std::memmove(m_szPacket, bytes, static_cast<size_t>(length));
    m_szPacket[length] = '\0';
    m_nPacketLen = length;
    return DispatchDone(DispatchPacket());
  }
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    const int part = m_reader.Append(from, n);
    if (part <= 0) return -1;  // cannot happen: a pass leaves less than a frame
    from += part;
    n -= part;
    const int r = DispatchReassembled();
    if (r <= 0) return r;
  }
  return 1;
}

int CReceiveThread::DispatchReassembled() {
  const int result = ExtractAndDispatchAll();
  // The frames taken leave the buffer in one move, not one move per frame.
  m_reader.Compact();
  return DispatchDone(result);
}

int CReceiveThread::DispatchDone(int result) {
  // A command taken while waiting for room wins: the rest stays behind.
  if (result == kCommandPending) {
    m_nStaged = 0;
    m_nStageUsed = 0;
    return result;
  }
  const int flushed = FlushPushes();
  return flushed == kCommandPending ? flushed : result;
}

int CReceiveThread::ExtractAndDispatchAll() {
  for (;;) {
    const int r = ExtractFrame();
    if (r < 0) return r;
    if (r == 0) return 1;
    if (r == 2) continue;  // a heartbeat: frames behind it are taken at once
    const int d = DispatchPacket();
    if (d <= 0) return d;
  }
}

// 1: a packet is in m_szPacket; 2: a heartbeat was handled; 0: more bytes
// are needed; -1: bad data.
int CReceiveThread::ExtractFrame() {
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
      m_pLink->ReplyHeartbeat(header);
      return 2;
    case PacketType::kHeartbeatReply:
      return 2;
    case PacketType::kData:
      return 1;
    default:
      return -1;  // nothing else comes from a gateway while logged in
  }
}

int CReceiveThread::DispatchPacket() {
  if (m_szPacket[0] == 'B') {
    int result = 1;
    if (std::strncmp(m_szPacket, "B|||15007|", 10) == 0) {
      result = -2;
      EndWatch();
    }
    if (m_options.bPushEnabled && m_pPushes != nullptr) {
      const int queued = QueuePush();
      if (queued == kCommandPending) return queued;
    }
    return result;
  }
  if (m_szPacket[0] == 'A') return QueueAnswer();
  ZRI_Trace(1, "[%d]%s FD_READ read error package[%s], close socket", m_nIndex, m_pLink->LinkName(), m_szPacket);
  return -1;
}

// Pushes packages onto a queue while staying responsive to commands: a
// command that arrives while the queue has no room is taken; watch goes on
// waiting, any other is handed to the caller, after the packages not yet in
// were placed without waiting (placeRest: an overwrite queue drops its
// oldest for them and counts them) or left behind. A push that fails
// otherwise loses its packages.
int CReceiveThread::PushResponsive(CCmdQueue& queue, const CCmdQueue::Package* packages, int count, bool placeRest) {
  int from = 0;
  while (from < count) {
    int added = 0;
    const int r = queue.PushMany(packages + from, count - from, &m_hCmdEvent, nullptr, -1, &added);
    from += added;
    if (r != ZRI_ERR_EVENT1) return 1;
    const ReceiveCommand command = Command();
    if (command != ReceiveCommand::kWatch) {
      if (placeRest) queue.PushMany(packages + from, count - from, nullptr, nullptr, 0, &added);
      m_pendingCommand = command;
      return kCommandPending;
    }
    m_hAckEvent.Set();
  }
  return 1;
}

// Adds the push record of the packet in m_szPacket to the stage; a full
// stage is handed over first.
int CReceiveThread::QueuePush() {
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

int CReceiveThread::FlushPushes() {
  const int count = m_nStaged;
  m_nStaged = 0;
  m_nStageUsed = 0;
  if (count == 0 || m_pPushes == nullptr) return 1;
  // Pushed packets already read are not lost unseen to a park or stop that
  // comes while they wait for room: the push queue overwrites for them.
  return PushResponsive(*m_pPushes, m_staged, count, true);
}

// An answer is one record up to its first zero byte: bytes behind a zero
// would become a second answer in the queue, which a later request would
// take as its own.
int CReceiveThread::AnswerRecordLength() const {
  const void* zero = std::memchr(m_szPacket, '\0', static_cast<size_t>(m_nPacketLen));
  if (zero == nullptr) return m_nPacketLen;
  const int length = static_cast<int>(static_cast<const char*>(zero) - m_szPacket);
  ZRI_Trace(0, "[%d]An answer holds a zero byte after %d bytes: the %d bytes behind it are dropped.", m_nIndex,
            length, m_nPacketLen - length - 1);
  return length;
}

int CReceiveThread::QueueAnswer() {
  // Pushes that came first reach the host first.
  const int flushed = FlushPushes();
  if (flushed == kCommandPending) return flushed;
  const CCmdQueue::Package package{m_szPacket, AnswerRecordLength()};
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

// A full answer queue holds the thread back while the host takes answers:
// a host reading the parts of a long answer loses none. But the wait ends
// after the time-out without a take, at once on a command (close, stop) or
// when the gateway has closed the link: then the oldest answer makes room,
// and until the host takes one again every further answer does the same
// without a wait, so that pushes, heartbeats and a lost link are served
// whatever the host does with answers.
int CReceiveThread::PlaceAnswer(CCmdQueue& queue, const CCmdQueue::Package& package) {
  if (m_bAnswerTakerGone && queue.GetTakeCount() == m_nAnswerTakesAtGiveUp) {
    return queue.PushDroppingOldest(package.data, package.length) == 0 ? 1 : -1;
  }
  m_bAnswerTakerGone = false;
  const CDeadline deadline(AnswerRoomWaitMs(m_options));
  for (;;) {
    const int left = deadline.RemainingTimeout();
    const int slice = left < kAnswerRoomSliceMs ? left : kAnswerRoomSliceMs;
    int added = 0;
    const int r = queue.PushMany(&package, 1, &m_hCmdEvent, nullptr, slice, &added);
    if (r == ZRI_OK) return 1;
    if (r == ZRI_ERR_EVENT1) {
      const ReceiveCommand command = Command();
      if (command != ReceiveCommand::kWatch) {
        m_pendingCommand = command;
        return kCommandPending;
      }
      m_hAckEvent.Set();
      continue;
    }
    const bool gatewayGone = port::NetPeerHasClosed(m_pLink->LinkSocket());
    if (!gatewayGone && !deadline.HasPassed()) continue;
    ZRI_Trace(0, "[%d]The answer queue is full and %s: its oldest answers make room for new ones until one is taken.",
              m_nIndex, gatewayGone ? "the gateway has closed the link" : "nobody took an answer in time");
    m_bAnswerTakerGone = true;
    m_nAnswerTakesAtGiveUp = queue.GetTakeCount();
    return queue.PushDroppingOldest(package.data, package.length) == 0 ? 1 : -1;
  }
}
