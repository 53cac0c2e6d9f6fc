// The interface core: process-wide state, start-up and shut-down, and the
// per-connection calls for opening, requesting and fetching pushed packets.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "ZRInterM.h"
#include "base/KeyFold.h"
#include "base/ResultCodes.h"
#include "base/Settings.h"
#include "base/Trace.h"
#include "base/Text.h"
#include "codec/Des.h"
#include "connection/PushText.h"
#include "connection/Connection.h"
#include "connection/FieldList.h"
#include "core/CoreState.h"
#include "core/PushThread.h"
#include "port/Clock.h"
#include "port/Net.h"
#include "port/System.h"
#include "support/CmdQueue.h"
#include "support/Deadline.h"
#include "transport/HostIdentity.h"

// The layouts of InterfaceConfig and ConnectParams are checked by static
// assertions in ZRInterM.h, on every build that includes it.

namespace {

constexpr int kConnectionSlots = 1;
constexpr int kMinConfigSize = 100;
constexpr int kMaxConfigSize = 724;

// The one state of the core (see CoreState.h).
struct CCoreState {
  std::atomic<bool> bDisabled{false};
  InterfaceConfig config{};
  HostIdentity host{};
  // The folded company name of the next open (ZRI_SetCompany).
  uint8_t companyKey[kFoldedKeySize] = {};
  bool bSocketsStarted = false;
  std::unique_ptr<CCmdQueue> pushQueue;
  // Queues replaced by a later ZRI_Init: a push thread started before it may
  // still wait on one, so they live until the clean-up.
  std::vector<std::unique_ptr<CCmdQueue>> retiredPushQueues;
  std::unique_ptr<CConnection> connections[kConnectionSlots];
  std::unique_ptr<CPushThread> pushThread;
};

CCoreState& State() {
  static CCoreState state;
  return state;
}

CConnection* Slot(int index) { return State().connections[index].get(); }

bool IsValidIndex(int index) {
  return index >= 0 && index < kConnectionSlots && index < State().config.nConnections;
}

bool IsDisabled() { return State().bDisabled.load(); }

int EffectiveTimeout(int timeout) { return timeout == -2 ? State().config.nTimeout : timeout; }

port::Waitable* AsWaitable(ZRI_EVENT event) { return reinterpret_cast<port::Event*>(event); }

bool StartSockets() {
  int granted = 0;
  int highest = 0;
  if (!port::NetStartup(&granted, &highest)) {
    port::ShowErrorBox(" Could not find high enough version of WinSock", "Error");
    return false;
  }
  if (granted != 2 || highest != 2) {
    port::ShowErrorBox("Could not find the correct version of WinSock", "Error");
    port::NetCleanup();
    return false;
  }
  return true;
}

// Reads nConnections of the caller's record at its own offset, whatever
// nSize says.
int32_t ConnectionsOf(const InterfaceConfig* config) {
  int32_t value;
  std::memcpy(&value, reinterpret_cast<const char*>(config) + offsetof(InterfaceConfig, nConnections), sizeof(value));
  return value;
}

// |size|, with the one value whose negation overflows kept at the largest.
int32_t AbsoluteSize(int32_t size) {
  if (size == INT32_MIN) return INT32_MAX;
  return size < 0 ? -size : size;
}

void Normalise(InterfaceConfig& config) {
  config.szClientTag1[29] = '\0';
  config.szClientTag2[29] = '\0';
  if (config.nTraceLevel < 0) config.nTraceLevel = 0;
  if (config.nKeepAliveIdle < 1 || config.nKeepAliveWait < 1 || config.nKeepAliveMisses < 1) {
    config.nKeepAliveIdle = config.nKeepAliveWait = config.nKeepAliveMisses = 0;
  }
  config.nPushQueueSize = AbsoluteSize(config.nPushQueueSize);
  config.nAnswerQueueSize = AbsoluteSize(config.nAnswerQueueSize);
}

void TraceSettingsWarning(const char* text, void*) { ZRI_Trace(0, "%s", text); }

// What the connection is set up with: the configuration, the settings and
// the host identity of this interface.
CLinkOptions LinkOptionsOf(const InterfaceConfig& config, const ClientSettings& settings, const HostIdentity& host) {
  CLinkOptions options;
  options.nTimeout = config.nTimeout;
  options.nKeepAliveIdle = config.nKeepAliveIdle;
  options.nKeepAliveWait = config.nKeepAliveWait;
  options.nKeepAliveMisses = config.nKeepAliveMisses;
  options.bPushEnabled = config.bPushEnabled != 0;
  options.nAnswerQueueSize = config.nAnswerQueueSize;
  options.pOnStatusChange = config.pOnStatusChange;
  std::memcpy(options.szClientTag1, config.szClientTag1, sizeof(options.szClientTag1));
  std::memcpy(options.szClientTag2, config.szClientTag2, sizeof(options.szClientTag2));
  options.nDllId1 = ParseDecimal(settings.szDllId1);
  options.nDllId2 = ParseDecimal(settings.szDllId2);
  CopyText(host.szMacAddress, options.szMacAddress, sizeof(options.szMacAddress));
  CopyText(host.szIpAddress, options.szIpAddress, sizeof(options.szIpAddress));
  CopyText(settings.szOrderType, options.szOrderType, sizeof(options.szOrderType));
  return options;
}

}  // namespace

void SetCoreDisabled(bool disabled) { State().bDisabled.store(disabled); }
bool IsCoreDisabled() { return IsDisabled(); }
const InterfaceConfig& CoreConfig() { return State().config; }
const HostIdentity& CoreHostIdentity() { return State().host; }
CCmdQueue* CorePushQueue() { return State().pushQueue.get(); }
void ResetCoreConfig() {
  State().config = InterfaceConfig{};
  SetTraceOutput(0, nullptr);
}
void ForgetCompanyKey() { std::memset(State().companyKey, 0, sizeof(State().companyKey)); }

extern "C" int ZRI_CALL ZRI_Init(const InterfaceConfig* config) {
  if (IsDisabled()) return ZRI_ERR_DISABLED;
  if (config == nullptr || config->nSize < kMinConfigSize || config->nSize > kMaxConfigSize ||
      ConnectionsOf(config) != 1) {
    return ZRI_ERR_ARGUMENT;
  }
  CCoreState& state = State();
  if (state.connections[0]) return ZRI_ERR_ALREADY_INIT;
  if (!StartSockets()) return ZRI_ERR_INIT;
  state.bSocketsStarted = true;
  DesInit(0);
  const size_t copied = static_cast<size_t>(config->nSize) < sizeof(InterfaceConfig)
                            ? static_cast<size_t>(config->nSize)
                            : sizeof(InterfaceConfig);
  std::memcpy(&state.config, config, copied);
  Normalise(state.config);
  SetTraceOutput(state.config.nTraceLevel, state.config.pOnTrace);
  // libZRInterM writes no log of its own: what its settings lacked is traced
  // once, at the first initialisation.
  AnnounceSettingsWarnings(g_settingsReport, TraceSettingsWarning, nullptr);
  ReadHostIdentity(&state.host);
  try {
    auto queue = std::make_unique<CCmdQueue>("推送队列", -state.config.nPushQueueSize);
    // A host that keeps fetching loses no pushed packet to a short pause.
    queue->SetRoomPatience(g_settings.nPushWaitUs);
    if (state.pushQueue) state.retiredPushQueues.push_back(std::move(state.pushQueue));
    state.pushQueue = std::move(queue);
  } catch (const std::exception&) {
    // Without memory for a new queue, an earlier one stays in use.
  }
  const CLinkOptions options = LinkOptionsOf(state.config, g_settings, state.host);
  for (int i = 0; i < state.config.nConnections && i < kConnectionSlots; ++i) {
    try {
      state.connections[i] = std::make_unique<CConnection>(i, options, state.pushQueue.get());
    } catch (const std::exception&) {
      ZRI_Cleanup();
      return ZRI_ERR_INIT;
    }
  }
  return ZRI_OK;
}

extern "C" int ZRI_CALL ZRI_Start(void) {
  if (IsDisabled()) return ZRI_ERR_DISABLED;
  CCoreState& state = State();
  for (int i = 0; i < state.config.nConnections && i < kConnectionSlots; ++i) {
    if (!state.connections[i]) {
      ZRI_Stop();
      return ZRI_ERR_NOT_INIT;
    }
    const int r = state.connections[i]->Start();
    if (r != ZRI_OK) {
      ZRI_Stop();
      return r;
    }
  }
  if (state.config.bPushEnabled == 0 || state.config.pOnReadPushData == nullptr || !state.pushQueue) return ZRI_OK;
  if (!state.pushThread) {
    try {
      state.pushThread = std::make_unique<CPushThread>(*state.pushQueue, state.config.pOnReadPushData);
    } catch (const std::exception&) {
      ZRI_Stop();
      return ZRI_ERR_START;
    }
  }
  state.pushThread->Start();
  return ZRI_OK;
}

extern "C" int ZRI_CALL ZRI_Stop(void) {
  if (IsDisabled()) return ZRI_ERR_DISABLED;
  CCoreState& state = State();
  int result = ZRI_OK;
  for (int i = 0; i < state.config.nConnections && i < kConnectionSlots; ++i) {
    if (!state.connections[i]) continue;
    const int r = state.connections[i]->Stop();
    if (r != ZRI_OK) result = r;
  }
  if (state.pushThread) state.pushThread->Stop();
  return result;
}

extern "C" int ZRI_CALL ZRI_Cleanup(void) {
  CCoreState& state = State();
  try {
    if (state.connections[0]) {
      state.connections[0].reset();
      DesDone();
    }
  } catch (...) {
  }
  try {
    // Its destructor waits for the thread to end.
    state.pushThread.reset();
  } catch (...) {
  }
  try {
    state.pushQueue.reset();
    state.retiredPushQueues.clear();
  } catch (...) {
  }
  if (state.bSocketsStarted) {
    port::NetCleanup();
    state.bSocketsStarted = false;
  }
  return ZRI_OK;
}

extern "C" int ZRI_CALL ZRI_Open(int index, const ConnectParams* params, int protocol, const unsigned char* caKey,
                                 int caKeySize, const char* loginCmd, char* loginAnswer, ZRI_EVENT stopEvent,
                                 int timeout) {
  if (IsDisabled()) return ZRI_ERR_DISABLED;
  if (!IsValidIndex(index)) return ZRI_ERR_INDEX;
  CConnection* connection = Slot(index);
  if (connection == nullptr) return ZRI_ERR_NOT_INIT;
  if (params == nullptr || loginCmd == nullptr || loginAnswer == nullptr) return ZRI_ERR_ARGUMENT;
  // Drops are counted from the start of a successful open, so that those of
  // a flood right behind the login answer count too.
  CCmdQueue* pushQueue = CorePushQueue();
  connection->SetInitialKey(State().companyKey);
  const int64_t droppedBefore = pushQueue != nullptr ? pushQueue->GetDroppedCount() : 0;
  const int r = connection->Open(*params, protocol, caKey, caKeySize, loginCmd, loginAnswer, AsWaitable(stopEvent),
                                 nullptr, EffectiveTimeout(timeout));
  if (r == ZRI_OK && pushQueue != nullptr) pushQueue->SetDropBaseline(droppedBefore);
  return r;
}

extern "C" int ZRI_CALL ZRI_Close(int index) {
  if (IsDisabled()) return ZRI_ERR_DISABLED;
  if (!IsValidIndex(index)) return ZRI_ERR_INDEX;
  CConnection* connection = Slot(index);
  if (connection == nullptr) return ZRI_ERR_NOT_INIT;
  return connection->CloseConnection();
}

namespace {

// The send step of a request on a connection that exists: 0, -20, -14 or -4.
// *sent receives the match values the request left.
int SendRequest(CConnection& connection, const char* request, CConnection::MatchValues* sent) {
  if (connection.Status() != kStatusLoggedIn) return ZRI_ERR_NOT_CONNECTED;
  const int r = connection.SendData(request, sent);
  if (r == CConnection::kRequestTooLong) return ZRI_ERR_ARGUMENT;
  return r < 1 ? ZRI_ERR_SEND : ZRI_OK;
}

}  // namespace

extern "C" int ZRI_CALL ZRI_Send(int index, const char* request) {
  if (IsDisabled()) return ZRI_ERR_DISABLED;
  if (!IsValidIndex(index)) return ZRI_ERR_INDEX;
  CConnection* connection = Slot(index);
  if (connection == nullptr) return ZRI_ERR_NOT_INIT;
  if (request == nullptr) return ZRI_ERR_ARGUMENT;
  return SendRequest(*connection, request, nullptr);
}

namespace {

// A while to wait for the answer queue alone when the receive thread is in
// a pass of its own, before the caller tries to read the socket again.
constexpr int kReaderBusyWaitMs = 1;

// A request's place in the connection's line. Its first steps run once the
// turn is its own, possibly on the thread of the request before it: the
// caller is counted as reading the socket, the push queue's waits for room
// are held off (the answer comes behind pushed packets in the input), the
// answer queue is cleared or its waiting answers are kept for this request,
// and the request is sent.
class CRequestPlace final : public CTurnLine::CPlace {
 public:
  CRequestPlace(CConnection& connection, CCmdQueue& answers, int clearFlag, const char* request)
      : m_connection(connection), m_answers(answers), m_bClear(clearFlag != 0), m_pRequest(request) {}
  ~CRequestPlace() override {
    if (m_pPushQueue != nullptr) m_pPushQueue->AllowRoomWaits();
  }

  void OnGranted(bool waited) override {
    // Counted from before the send, so that the receive thread stays off
    // the socket when the answer comes.
    m_pSocket = m_connection.LinkReader().SocketForWaiters();
    if (m_pSocket != nullptr) m_onSocket.emplace(m_connection.LinkReader());
    if (waited && m_connection.Status() != kStatusLoggedIn) {
      // The link was lost while this caller waited in line.
      m_nSendResult = ZRI_ERR_RECEIVE;
      m_bSent = true;
      return;
    }
    m_pPushQueue = CorePushQueue();
    if (m_pPushQueue != nullptr) m_pPushQueue->HoldOffRoomWaits();
    // Answers already waiting belong to the request before this one (the
    // further parts of its answer): they are matched with its values.
    m_values = m_connection.CurrentMatchValues();
    // Frames the last caller's pass left behind its answer are answers of
    // the request before too: into the queue with them, to be cleared or
    // taken as waiting answers.
    m_connection.LinkReader().TakeLeftAnswers(m_bClear);
    bool mustSend;
    if (m_bClear) {
      mustSend = true;
    } else {
      mustSend = m_answers.GetCount() < 1;
    }
    if (mustSend) Send();
  }

  void Send() {
    m_nSendResult = SendRequest(m_connection, m_pRequest, &m_values);
    m_bSent = true;
  }

  bool Sent() const { return m_bSent; }
  int SendResult() const { return m_nSendResult; }
  const CConnection::MatchValues& Values() const { return m_values; }

  // Takes the next answer from the queue, as PopText does. Meanwhile the
  // caller reads the link's socket itself (CLinkReader::WaiterPass), so that
  // its answer wakes it directly; while the receive thread is in a pass of
  // its own it waits for the queue alone a little, and once the link is
  // not watched any more, for the queue alone.
  int PopAnswer(char* answer, port::Waitable* event, const CDeadline& deadline) {
    CLinkReader& reader = m_connection.LinkReader();
    bool busy = false;
    for (;;) {
      int waitMs = deadline.RemainingTimeout();
      if (busy && (waitMs < 0 || waitMs > kReaderBusyWaitMs)) waitMs = kReaderBusyWaitMs;
      int length = 0;
      const int r = m_answers.PopText(answer, &length, event, &m_connection.NotReadyEvent(), waitMs,
                                      busy ? nullptr : m_pSocket);
      if (r == CCmdQueue::kOtherReady) {
        switch (reader.WaiterPass()) {
          case CLinkReader::WaiterResult::kProgress:
            break;
          case CLinkReader::WaiterResult::kBusy:
            busy = true;
            break;
          case CLinkReader::WaiterResult::kLeftToThread:
            m_pSocket = nullptr;
            m_onSocket.reset();
            break;
        }
        continue;
      }
      if (r == ZRI_ERR_TIMEOUT && busy && !deadline.HasPassed()) {
        busy = false;
        continue;
      }
      return r;
    }
  }

 private:
  CConnection& m_connection;
  CCmdQueue& m_answers;
  bool m_bClear;
  const char* m_pRequest;
  CCmdQueue* m_pPushQueue = nullptr;
  port::Waitable* m_pSocket = nullptr;  // the socket's event while this caller reads it
  std::optional<CSocketWaiter> m_onSocket;
  CConnection::MatchValues m_values{};
  bool m_bSent = false;
  int m_nSendResult = ZRI_OK;
};

}  // namespace

extern "C" int ZRI_CALL ZRI_SendAndWait(int index, int clearFlag, const char* request, char* answer, ZRI_EVENT event,
                                        int timeout) {
  if (IsDisabled()) return ZRI_ERR_DISABLED;
  if (!IsValidIndex(index)) return ZRI_ERR_INDEX;
  CConnection* connection = Slot(index);
  if (connection == nullptr) return ZRI_ERR_FAILED;
  timeout = EffectiveTimeout(timeout);
  CCmdQueue* queue = &connection->AnswerQueue();
  if (queue == nullptr) return ZRI_ERR_FAILED;
  if (request == nullptr || answer == nullptr) return ZRI_ERR_ARGUMENT;
  // The whole call, its wait in line included, keeps to the time-out:
  // answers to other requests arriving now and then do not prolong it.
  const CDeadline deadline(timeout);
  CRequestPlace place(*connection, *queue, clearFlag, request);
  const CRequestTurn turn(*connection, place, AsWaitable(event), deadline);
  if (turn.Result() != ZRI_OK) return turn.Result();
  for (;;) {
    if (place.Sent() && place.SendResult() != ZRI_OK) return place.SendResult();
    const int r = place.PopAnswer(answer, AsWaitable(event), deadline);
    if (r != ZRI_OK) return r == ZRI_ERR_EVENT2 ? ZRI_ERR_RECEIVE : r;
    if (CConnection::Matches(place.Values(), answer)) return ZRI_OK;
    ZRI_Trace(0, "[%d]丢弃一个序号不对的应答包[%s]", index, answer);
    if (clearFlag == 0 && !place.Sent() && queue->GetCount() < 1) place.Send();
  }
}

extern "C" int ZRI_CALL ZRI_SendAndWaitAs(int index, const char* customer, const char* request, char* answer,
                                          ZRI_EVENT event, int timeout) {
  if (customer == nullptr || request == nullptr || answer == nullptr) return ZRI_ERR_ARGUMENT;
  if (FieldOf(request, 6) != customer) return ZRI_ERR_CUSTOMER;
  return ZRI_SendAndWait(index, ParseDecimalField(FieldOf(request, 3)), request, answer, event, timeout);
}

extern "C" int ZRI_CALL ZRI_GetPushCount(void) {
  if (IsDisabled()) return 0;
  if (Slot(0) == nullptr) return 0;
  CCmdQueue* queue = CorePushQueue();
  if (queue == nullptr || State().config.pOnReadPushData != nullptr) return 0;
  // Packets queued before the link ended stay fetchable: they are counted
  // whatever the status.
  return queue->GetCount();
}

extern "C" int64_t ZRI_CALL ZRI_GetDroppedPushCount(void) {
  if (IsDisabled()) return 0;
  if (Slot(0) == nullptr) return 0;
  // Counted with a push callback too: a slow callback loses packets as well.
  CCmdQueue* queue = CorePushQueue();
  return queue == nullptr ? 0 : queue->GetDroppedSinceBaseline();
}

extern "C" int ZRI_CALL ZRI_ReceivePush(int* index, char* buffer, int* length, ZRI_EVENT event, int timeout) {
  if (IsDisabled()) return ZRI_ERR_DISABLED;
  CConnection* connection = Slot(0);
  if (connection == nullptr) return ZRI_ERR_NOT_INIT;
  if (index == nullptr || buffer == nullptr || length == nullptr) return ZRI_ERR_ARGUMENT;
  CCmdQueue* queue = CorePushQueue();
  const bool loggedIn = connection->Status() == kStatusLoggedIn;
  if (!loggedIn && (queue == nullptr || queue->GetCount() < 1)) return ZRI_ERR_NOT_CONNECTED;
  if (queue == nullptr) return ZRI_ERR_FAILED;
  if (State().config.pOnReadPushData != nullptr) {
    port::SleepMs(10);
    return ZRI_ERR_PUSH_CALLBACK;
  }
  timeout = EffectiveTimeout(timeout);
  char record[kPackageMax + 1];
  int recordLength = 0;
  int r;
  if (loggedIn) {
    r = queue->Pop(record, &recordLength, AsWaitable(event), &connection->NotReadyEvent(), timeout);
  } else {
    // After the link ended: hand out what is still queued, without waiting.
    r = queue->Pop(record, &recordLength, nullptr, nullptr, 0);
  }
  if (r == ZRI_OK) {
    int32_t from = 0;
    *length = ReadPushRecord(record, recordLength, buffer, &from);
    *index = from;
  }
  return r == ZRI_ERR_EVENT2 ? ZRI_ERR_RECEIVE : r;
}

extern "C" int ZRI_CALL ZRI_GetStatus(int index) {
  if (IsDisabled()) return 0;
  if (!IsValidIndex(index)) return 0;
  CConnection* connection = Slot(index);
  return connection == nullptr ? 0 : connection->Status();
}

extern "C" int ZRI_CALL ZRI_SetCompany(const char* company) {
  if (company == nullptr || company[0] == '\0') return ZRI_ERR_ARGUMENT;
  ForgetCompanyKey();
  FoldCompanyName(company, State().companyKey);
  return ZRI_OK;
}

extern "C" ZRI_EVENT ZRI_CALL ZRI_CreateEvent(void) {
  try {
    return reinterpret_cast<ZRI_EVENT>(new port::Event(true, false));
  } catch (...) {
    return nullptr;
  }
}

extern "C" void ZRI_CALL ZRI_SetEvent(ZRI_EVENT event) {
  if (event != nullptr) reinterpret_cast<port::Event*>(event)->Set();
}

extern "C" void ZRI_CALL ZRI_ResetEvent(ZRI_EVENT event) {
  if (event != nullptr) reinterpret_cast<port::Event*>(event)->Reset();
}

extern "C" void ZRI_CALL ZRI_DestroyEvent(ZRI_EVENT event) { delete reinterpret_cast<port::Event*>(event); }

extern "C" int ZRI_CALL ZRI_GetVersion(void) { return ZRI_LIBRARY_VERSION_NUMBER; }
