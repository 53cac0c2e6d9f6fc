#include "connection/ReceiveThread.h"

#include "base/ResultCodes.h"
#include "base/Trace.h"

namespace {

constexpr int kWaitSliceMs = 1000;

}  // namespace

CReceiveThread::CReceiveThread(IReceiveLink& link, const CLinkOptions& options, CLinkReader& reader)
    : CWorkerThread("ReceiveThread"),
      m_pLink(&link),
      m_options(options),
      m_nIndex(link.LinkIndex()),
      m_reader(reader),
      m_hCmdEvent(false, false, false),
      m_hAckEvent(false, false) {}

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
  m_reader.EndWatch();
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
  m_nLeftMs = 0;
  m_nKeepAliveMissed = 0;
  m_nKeepAliveIdleTicks = 0;
  m_nKeepAliveWaitTicks = 0;
}

CReceiveThread::State CReceiveThread::WatchStep() {
  IReceiveLink& link = *m_pLink;
  if (const int end = m_reader.TakeWaiterEnd(); end != 0) return AfterPass(end);
  if (m_reader.SocketWaiters() > 0) return LeftToWaitersStep();
  // The resume event is listed too: a host thread that read what woke this
  // wait leaves it asleep in the system's wait, which a hand signal of the
  // socket event does not end.
  enum { kSocket, kCommand, kResume };
  port::Waitable* const events[] = {&m_reader.SocketEvent(), &m_hCmdEvent, &m_reader.ResumeEvent()};
  const uint32_t waiterReads = m_reader.WaiterReads();
  const int r = port::WaitAnyOf(kWaitSliceMs, events, 3);
  if (r == kCommand) return TakeCommand(Command());
  if (r == kResume) return State::kWatching;  // frames or the link's end left by a host thread
  if (r != kSocket) return KeepAliveStep();

  ResetKeepAlive();
  using Found = CLinkReader::PassResult::Found;
  const CLinkReader::PassResult pass = m_reader.Pass(*this);
  switch (pass.found) {
    case Found::kData:
      return AfterPass(pass.nResult);
    case Found::kReadError:
      ZRI_Trace(1, "[%d]%s FD_READ = %d, close socket", m_nIndex, link.LinkName(), pass.nError);
      return EndLink();
    case Found::kClosed:
      ZRI_Trace(1, "[%d]%s FD_CLOSE = %d", m_nIndex, link.LinkName(), pass.nError);
      return EndLink();
    case Found::kNothing:
      break;
  }
  // Not when a host thread waiting for its answer read what woke both.
  if (m_reader.SocketWaiters() == 0 && m_reader.WaiterReads() == waiterReads) {
    ZRI_Trace(1, "[%d]%s nil event", m_nIndex, link.LinkName());
  }
  return State::kWatching;
}

// After a pass of this thread or one a host thread left to it.
CReceiveThread::State CReceiveThread::AfterPass(int result) {
  IReceiveLink& link = *m_pLink;
  if (result > 0) {
    // Under a steady stream the socket is ready at every wait and, listed
    // first, wins each one: a command that came meanwhile is taken here,
    // between two reads, so that a close or stop does not wait for the
    // gateway to fall silent.
    if (m_hCmdEvent.LooksSignalled() && WaitEvents(0, &m_hCmdEvent, nullptr) == ZRI_ERR_EVENT1) {
      return TakeCommand(Command());
    }
    return State::kWatching;
  }
  if (result == kCommandPending) return TakeCommand(m_pendingCommand);
  ZRI_Trace(1, "[%d]%s FD_READ readlen = %d, close socket", m_nIndex, link.LinkName(), result);
  if (result == CLinkReader::kEndOfService) {
    EndWatch();
    link.SetLinkStatus(kStatusStarted);
    return State::kParked;
  }
  return EndLink();
}

// Host threads read the socket while they wait for their answers: the
// thread stays off it, so that an answer wakes one thread, not two, and
// looks again every kParkSliceMs or when a leaving waiter leaves it work.
// What the waiters read counts as traffic for the keep-alive; each second
// left to them without any counts as a silent one.
CReceiveThread::State CReceiveThread::LeftToWaitersStep() {
  const int r = WaitEvents(kParkSliceMs, &m_hCmdEvent, &m_reader.ResumeEvent());
  if (r == ZRI_ERR_EVENT1) return TakeCommand(Command());
  const uint32_t reads = m_reader.WaiterReads();
  if (reads != m_nWaiterReadsSeen) {
    m_nWaiterReadsSeen = reads;
    ResetKeepAlive();
    return State::kWatching;
  }
  if (r != ZRI_ERR_TIMEOUT) return State::kWatching;
  m_nLeftMs += kParkSliceMs;
  if (m_nLeftMs < kWaitSliceMs) return State::kWatching;
  m_nLeftMs = 0;
  return KeepAliveStep();
}

bool CReceiveThread::GoOnAfterInterrupt() {
  const ReceiveCommand command = Command();
  if (command == ReceiveCommand::kWatch) {
    m_hAckEvent.Set();
    return true;
  }
  m_pendingCommand = command;
  return false;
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
  ResetKeepAlive();
  int error = 0;
  if (!m_reader.BeginWatch(&error)) {
    ZRI_Trace(0, "[%d]Fatal Error, WSAEventSelect Error %d", m_nIndex, error);
    return false;
  }
  return true;
}

void CReceiveThread::EndWatch() { m_reader.EndWatch(); }
