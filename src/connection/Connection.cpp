#include "connection/Connection.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "base/PacketLog.h"
#include "base/ResultCodes.h"
#include "base/Text.h"
#include "codec/Frame.h"
#include "connection/ReceiveThread.h"
#include "connection/FieldList.h"
#include "port/Clock.h"
#include "port/NetServer.h"
#include "support/WorkerThread.h"
#include "transport/HostIdentity.h"

namespace {

std::atomic<uint32_t> g_nRequestSeq{0};

constexpr int kHandshakeRecordSize = 428;
constexpr int kHandshakeAnswerMin = 66;

uint32_t ToWaitMs(int timeout) { return timeout < 0 ? port::kInfinite : static_cast<uint32_t>(timeout); }



void PutInt32(uint8_t* at, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  at[0] = static_cast<uint8_t>(u);
  at[1] = static_cast<uint8_t>(u >> 8);
  at[2] = static_cast<uint8_t>(u >> 16);
  at[3] = static_cast<uint8_t>(u >> 24);
}

// A field of at most 99 bytes, trimmed, into a buffer of 100.
void CopyMatchField(std::string_view field, char* out) {
  const size_t n = field.size() < 99 ? field.size() : 99;
  std::memcpy(out, field.data(), n);
  out[n] = '\0';
  Trim(out);
}

// Fields 1 and 2 of a packet as the matching compares them: at most 99
// bytes each, trimmed.
void ReadMatchFields(const char* text, char* f1, char* f2) {
  CopyMatchField(FieldOf(text, 1), f1);
  CopyMatchField(FieldOf(text, 2), f2);
}

}  // namespace

uint32_t NextRequestSeq() { return g_nRequestSeq.fetch_add(1) + 1; }

// Makes the steps of one Open report as one status change, from the status
// before it to the status after it.
class CConnection::CStatusGuard {
 public:
  explicit CStatusGuard(CConnection& connection)
      : m_connection(connection), m_nStatusBefore(connection.m_nStatus.load()) {
    CLockGuard lock(m_connection.m_lockStatus);
    m_connection.m_bNotifyStatus = false;
  }
  ~CStatusGuard() {
    // One hold of the (re-entrant) lock from reading the final status to
    // reporting it: the receive thread, already watching, cannot report a
    // lost link in between and have it written over.
    CLockGuard lock(m_connection.m_lockStatus);
    const int final = m_connection.m_nStatus.load();
    m_connection.m_bNotifyStatus = true;
    m_connection.m_nStatus = m_nStatusBefore;
    m_connection.SetStatus(final, true);
  }
  CStatusGuard(const CStatusGuard&) = delete;
  CStatusGuard& operator=(const CStatusGuard&) = delete;

 private:
  CConnection& m_connection;
  int m_nStatusBefore;
};

CConnection::CConnection(int index, const CLinkOptions& options, CCmdQueue* pushQueue)
    : m_nIndex(index),
      m_options(options),
      m_pPushQueue(pushQueue),
      m_nStatus(kStatusCreated),
      m_hNotReady(true, true),
      m_nHeartbeatSeq(1),
      m_bNotifyStatus(true),
      m_params{},
      m_szLoginCmd{},
      m_szUser{},
      m_szPassword{},
      m_nProtocol(0),
      m_caKey{},
      m_nCAKeySize(0),
      m_sendKey{},
      m_recvKey{},
      m_szSeq1{},
      m_szSeq2{},
      m_szAltSeq1{},
      m_szAltSeq2{},
      m_frame{},
      m_openReader(m_recvKey) {
  m_pHandleLock = &m_lockSend;
  m_nSendTimeoutMs = ToWaitMs(m_options.nTimeout);
  SetCancel(port::NetCancel{&m_hAbort, nullptr});
  ResetParams();
  char name[32];
  std::snprintf(name, sizeof(name), "数据队列%d", index);
  m_pAnswerQueue = std::make_unique<CCmdQueue>(name, m_options.nAnswerQueueSize);
  IReceiveLink& link = *this;
  m_pLinkReader = std::make_unique<CLinkReader>(link, m_options, m_recvKey, *m_pAnswerQueue, m_pPushQueue);
}

CConnection::~CConnection() {
  Stop();
  Close();
  // The lock goes with this object; the base's destructor must not take it.
  m_pHandleLock = nullptr;
}

// Lets an open's socket waits also end on the host's stop event, for the
// scope's lifetime.
class CConnection::CCancelScope {
 public:
  CCancelScope(CConnection& connection, port::Waitable* stop) : m_connection(connection) {
    m_connection.SetCancel(port::NetCancel{&m_connection.m_hAbort, stop});
  }
  ~CCancelScope() { m_connection.SetCancel(port::NetCancel{&m_connection.m_hAbort, nullptr}); }
  CCancelScope(const CCancelScope&) = delete;
  CCancelScope& operator=(const CCancelScope&) = delete;

 private:
  CConnection& m_connection;
};

void CConnection::SetInitialKey(const uint8_t key[kFoldedKeySize]) { std::memcpy(m_initialKey, key, kFoldedKeySize); }

void CConnection::ResetParams() {
  std::memset(&m_params, 0, sizeof(m_params));
  std::memset(m_szLoginCmd, 0, sizeof(m_szLoginCmd));
  std::memset(m_caKey, 0, sizeof(m_caKey));
  std::memset(m_sendKey, 0, sizeof(m_sendKey));
  std::memset(m_recvKey, 0, sizeof(m_recvKey));
  m_nCAKeySize = 0;
  m_nProtocol = 0;
}

void CConnection::SetStatus(int status, bool force) {
  CLockGuard lock(m_lockStatus);
  const int old = m_nStatus.exchange(status);
  // The event before the report: a host that acts on a new login (a request
  // from another thread woken by the callback) must not find the link still
  // "not ready" and have its wait end as a lost link.
  if (status == kStatusLoggedIn) {
    m_hNotReady.Reset();
  } else {
    m_hNotReady.Set();
  }
  if (m_bNotifyStatus && m_options.pOnStatusChange != nullptr && (old != status || force)) {
    m_options.pOnStatusChange(m_nIndex, old, status);
  }
}

bool CConnection::IsLoginCommand(const char* szLoginCmd) {
  if (szLoginCmd == nullptr) return false;
  const size_t length = ::strnlen(szLoginCmd, 256);
  if (length < 9 || length > 255) return false;
  CSList list;
  list.Split(szLoginCmd, '|');
  const int function = ParseDecimal(list.GetBuff(3));
  if (function == 61) {
    CopyText(list.GetBuff(7), m_szUser, sizeof(m_szUser));
    CopyText(list.GetBuff(8), m_szPassword, sizeof(m_szPassword));
    return true;
  }
  if (function == 6011 || function == 5501) {
    CopyText(list.GetBuff(6), m_szUser, sizeof(m_szUser));
    CopyText(list.GetBuff(7), m_szPassword, sizeof(m_szPassword));
    return true;
  }
  return false;
}

bool CConnection::SetOpenParams(const ConnectParams& params, int protocol, const uint8_t* caKey,
                                int caKeySize, const char* szLoginCmd) {
  ResetParams();
  if (!IsLoginCommand(szLoginCmd)) {
    // The trace shows the command only up to its sixth '|': the fields that
    // may carry the user name and password never reach the log.
    char shown[256] = {};
    if (szLoginCmd != nullptr) {
      int bars = 0;
      size_t i = 0;
      for (; i < sizeof(shown) - 1 && szLoginCmd[i] != '\0'; ++i) {
        if (szLoginCmd[i] == '|' && ++bars == 6) break;
        shown[i] = szLoginCmd[i];
      }
      shown[i] = '\0';
    }
    ZRI_Trace(0, "[%d]szLoginCmd[%s] is not a Login Command.", m_nIndex, shown);
    return false;
  }
  if (caKeySize < 0 || caKeySize > 8192 || (caKeySize > 0 && caKey == nullptr)) {
    ZRI_Trace(0, "[%d]CA_KeySize[%d] is out of range, reset to 0.", m_nIndex, caKeySize);
    caKeySize = 0;
  }
  if (!IsKnownProtocol(protocol)) {
    ZRI_Trace(0, "[%d]不支持的通讯协议[%d]，reset to 0.", m_nIndex, protocol);
    protocol = 0;
  }
  CopyText(szLoginCmd, m_szLoginCmd, sizeof(m_szLoginCmd));
  if (caKeySize > 0) {
    m_nCAKeySize = caKeySize;
    std::memcpy(m_caKey, caKey, static_cast<size_t>(caKeySize));
  }
  m_nProtocol = protocol;
  return SetConnectParams(params);
}

static bool IsPort(int32_t port) { return port >= 1 && port <= 65535; }

bool CConnection::SetConnectParams(const ConnectParams& params) {
  ConnectParams copy = params;
  copy.szProxyHost[sizeof(copy.szProxyHost) - 1] = '\0';
  copy.szProxyUser[sizeof(copy.szProxyUser) - 1] = '\0';
  copy.szProxyPassword[sizeof(copy.szProxyPassword) - 1] = '\0';
  if (!IsNonEmpty(copy.szProxyHost)) copy.nProxyType = 0;
  // A value cut to fit would connect elsewhere than asked: a port past 65535
  // to another port, an unknown proxy type straight to the gateway.
  if (copy.nProxyType < PROXY_NONE || copy.nProxyType > PROXY_HTTP_AUTH) {
    ZRI_Trace(0, "[%d]proxy type %d is not one of 0 to 5.", m_nIndex, copy.nProxyType);
    return false;
  }
  if (copy.nProxyType != PROXY_NONE && !IsPort(copy.nProxyPort)) {
    ZRI_Trace(0, "[%d]proxy port %d is not one of 1 to 65535.", m_nIndex, copy.nProxyPort);
    return false;
  }
  Trim(copy.szProxyUser);
  Trim(copy.szProxyPassword);
  if (copy.nProxyType == 2 && IsNonEmpty(copy.szProxyUser)) copy.nProxyType = 3;
  int usable = 0;
  for (ZRI_ServerEntry& entry : copy.servers) {
    entry.szHost[sizeof(entry.szHost) - 1] = '\0';
    if (!IsNonEmpty(entry.szHost)) {
      std::memset(&entry, 0, sizeof(entry));
    } else if (!IsPort(entry.nPort)) {
      ZRI_Trace(0, "[%d]server port %d is not one of 1 to 65535.", m_nIndex, entry.nPort);
      return false;
    } else {
      ++usable;
    }
  }
  if (usable == 0) {
    ZRI_Trace(0, "[%d]没有一个可以使用的服务器的ip地址.", m_nIndex);
    return false;
  }
  m_params = copy;
  return true;
}

int CConnection::Start() {
  if (m_nStatus != kStatusCreated) return ZRI_ERR_ALREADY_STARTED;
  if (!m_pReceiveThread) {
    try {
      IReceiveLink& link = *this;
      m_pReceiveThread = std::make_unique<CReceiveThread>(link, m_options, *m_pLinkReader);
    } catch (const std::exception&) {
      return ZRI_ERR_START;
    }
  }
  if (!m_pReceiveThread->Start()) {
    m_pReceiveThread.reset();
    return ZRI_ERR_START;
  }
  m_pReceiveThread->Notify(ReceiveCommand::kPark, -1);
  SetStatus(kStatusStarted, false);
  return ZRI_OK;
}

int CConnection::Stop() {
  const int status = m_nStatus;
  if (status < kStatusStarted || status > kStatusRelogin) return ZRI_ERR_STOP;
  if (m_pReceiveThread) {
    m_hAbort.Set();
    m_pReceiveThread->Notify(ReceiveCommand::kEnd, -1);
    // The thread still closes its events and the socket after acknowledging:
    // the object goes only once the thread has ended.
    m_pReceiveThread->Join();
    m_pReceiveThread.reset();
  }
  SetStatus(kStatusCreated, false);
  return ZRI_OK;
}

int CConnection::CloseConnection() { return CloseLink(true); }

int CConnection::CloseLink(bool cancelWaits) {
  if (cancelWaits) m_hAbort.Set();
  if (m_pReceiveThread) {
    try {
      m_pReceiveThread->Notify(ReceiveCommand::kPark, -1);
    } catch (...) {
      ZRI_Trace(0, "[%d]m_pReceiveThread->Notify(0) except", m_nIndex);
    }
  }
  {
    CLockGuard lock(m_lockSend);
    Close();
  }
  const int status = m_nStatus;
  if (status >= kStatusStarted && status <= kStatusRelogin) {
    SetStatus(kStatusStarted, false);
    return ZRI_OK;
  }
  return ZRI_ERR_FAILED;
}

// ---------------------------------------------------------------------------
// Connecting and logging in

int CConnection::TestStopEvents(port::Waitable* hStop1, port::Waitable* hStop2) const {
  if (hStop1 == nullptr && hStop2 == nullptr) return ZRI_OK;
  const int r = WaitEvents(0, hStop1, hStop2);
  return r == ZRI_ERR_EVENT1 || r == ZRI_ERR_EVENT2 ? r : ZRI_OK;
}

int CConnection::ConnectServer(int index) {
  const ZRI_ServerEntry& entry = m_params.servers[((index % 3) + 3) % 3];
  if (!IsNonEmpty(entry.szHost)) return ZRI_ERR_CONNECT;
  if (!IsPort(entry.nPort)) return ZRI_ERR_ARGUMENT;
  const auto port = static_cast<uint16_t>(entry.nPort);
  if (m_params.nProxyType >= PROXY_SOCKS4 && m_params.nProxyType <= PROXY_HTTP_AUTH) {
    if (!IsPort(m_params.nProxyPort)) return ZRI_ERR_ARGUMENT;
    return ConnectViaProxy(entry.szHost, port, m_params.nProxyType, m_params.szProxyHost,
                           static_cast<uint16_t>(m_params.nProxyPort), m_params.szProxyUser,
                           m_params.szProxyPassword);
  }
  return Connect(entry.szHost, port);
}

// Entries of one address and port (the proxy is the same for all): a
// gateway that accepts and stays silent must not cost the wait once per copy.
bool CConnection::IsTriedDuplicate(int index, const int tried[3]) const {
  const ZRI_ServerEntry& entry = m_params.servers[index];
  for (int j = 0; j < 3; ++j) {
    if (j == index || tried[j] != 0 || !IsNonEmpty(m_params.servers[j].szHost)) continue;
    const ZRI_ServerEntry& other = m_params.servers[j];
    if (other.nPort == entry.nPort && std::strcmp(other.szHost, entry.szHost) == 0) return true;
  }
  return false;
}

// Marks copies of tried entries as tried; true when an entry is left
// (an empty one counts, as ever: the search then runs once more and ends
// with the connect error).
bool CConnection::HasUntriedEntry(int tried[3]) const {
  bool left = false;
  for (int i = 0; i < 3; ++i) {
    if (tried[i] == 0) continue;
    if (IsTriedDuplicate(i, tried)) {
      tried[i] = 0;
    } else {
      left = true;
    }
  }
  return left;
}

int CConnection::ConnectAny(port::Waitable* hStop1, port::Waitable* hStop2, int timeout, int tried[3]) {
  uint32_t mark = port::GetTickCount();
  int result = ZRI_ERR_CONNECT;
  int i = ((m_params.nCurrent % 3) + 3) % 3;
  for (int pass = 0; pass < 3; ++pass, i = (i + 1) % 3) {
    if (tried[i] == 0) continue;
    const bool duplicate = IsTriedDuplicate(i, tried);
    tried[i] = 0;
    if (!IsNonEmpty(m_params.servers[i].szHost) || duplicate) continue;
    result = ConnectServer(i);
    if (result == ZRI_OK) {
      m_params.nCurrent = i;
      return ZRI_OK;
    }
    const int stop = TestStopEvents(hStop1, hStop2);
    if (stop != ZRI_OK) return stop;
    const uint32_t now = port::GetTickCount();
    if (timeout >= 0 && now - mark > static_cast<uint32_t>(timeout)) return result;
    mark = now;
  }
  return result;
}

PacketHeader CConnection::RequestHeader(PacketType type, uint32_t seq) const {
  return FrameHeader(type, CipherByte(), CompressByte(), seq);
}

// Builds one frame of the given type around payload and hands it to the
// socket, under the send lock; *seq receives the sequence value it carried.
bool CConnection::SendFrame(PacketType type, const uint8_t* payload, int length, uint32_t* seq) {
  CLockGuard lock(m_lockSend);
  *seq = NextRequestSeq();
  int frameLen = 0;
  if (!BuildFrame(m_sendKey, RequestHeader(type, *seq), payload, length, m_frame, &frameLen)) return false;
  return SendBuffer(m_frame, frameLen) == frameLen;
}

// Reads one frame during the handshake or the login and decodes its payload
// into out (NUL-terminated). Exactly the frame's bytes are read: what the
// gateway sends behind it is left for the receive thread.
bool CConnection::ReadFrame(PacketType expectedType, uint32_t seq, bool acceptSeqZero, uint8_t* out, int* outLen,
                            const CDeadline& deadline) {
  m_openReader.Reset();
  PacketHeader header;
  while (!m_openReader.PeekHeader(&header)) {
    const int missing = m_openReader.Missing();
    if (missing == 0) return false;  // no valid header
    if (!ReadInto(m_openReader, missing, deadline)) return false;
  }
  if (header.type != TypeByte(expectedType)) return false;
  if (header.seq != seq && !(acceptSeqZero && header.seq == 0)) return false;
  for (int missing = m_openReader.Missing(); missing > 0; missing = m_openReader.Missing()) {
    if (!ReadInto(m_openReader, missing, deadline)) return false;
  }
  return m_openReader.Next(&header, out, outLen) == CFrameReader::Status::kFrame;
}

bool CConnection::ReadInto(CFrameReader& reader, int n, const CDeadline& deadline) {
  if (n > reader.Room()) return false;  // longer than a frame may be
  if (RecvExactBy(reader.WriteArea(), n, deadline) != n) return false;
  reader.Commit(n);
  return true;
}

void CConnection::BuildHandshakeRecord(uint8_t* record) const {
  std::memset(record, 0, kHandshakeRecordSize);
  record[0] = CipherByte();
  record[1] = CompressByte();
  std::memcpy(record + 2, m_options.szClientTag1, 30);
  std::memcpy(record + 32, m_options.szClientTag2, 30);
  CopyText("ZRINTER.DLL", reinterpret_cast<char*>(record + 62), 20);
  PutInt32(record + 82, m_options.nDllId1);
  PutInt32(record + 86, m_options.nDllId2);
  CopyText(m_options.szMacAddress, reinterpret_cast<char*>(record + 90), 22);
  CopyText(m_options.szIpAddress, reinterpret_cast<char*>(record + 112), 20);
  CopyText(m_szUser, reinterpret_cast<char*>(record + 132), 20);
  CopyText(m_szPassword, reinterpret_cast<char*>(record + 152), 20);
}

bool CConnection::Handshake(int timeout) {
  if (m_nProtocol == 0) return true;
  uint32_t seq = 0;
  {
    CLockGuard lock(m_lockSend);
    std::memset(m_sendKey, 0, sizeof(m_sendKey));
    std::memset(m_recvKey, 0, sizeof(m_recvKey));
    std::memcpy(m_sendKey, m_initialKey, kFoldedKeySize);
    std::memcpy(m_recvKey, m_initialKey, kFoldedKeySize);
    uint8_t record[kHandshakeRecordSize];
    BuildHandshakeRecord(record);
    if (!SendFrame(PacketType::kHandshake, record, kHandshakeRecordSize, &seq)) return false;
  }
  uint8_t answer[kPacketBufferSize + 1];
  int length = 0;
  if (!ReadFrame(PacketType::kHandshakeAnswer, seq, false, answer, &length, CDeadline(EffectiveTimeout(timeout)))) {
    return false;
  }
  if (length < kHandshakeAnswerMin) return false;
  if (CipherByte() == kCipherSessionKey) {
    std::memcpy(m_sendKey, answer + kSessionKeyOffset, kSessionKeySize);
    std::memcpy(m_recvKey, answer + kSessionKeyOffset, kSessionKeySize);
  }
  return true;
}

bool CConnection::Login(const char* szLoginCmd, char* answer, int timeout) {
  if (m_nProtocol == 0) {
    {
      CLockGuard lock(m_lockSend);
      const int length = static_cast<int>(::strnlen(szLoginCmd, 256));
      // Logged before it goes out, so that its answer is never logged first.
      LogPacket(PacketKind::kLogin, m_nIndex, szLoginCmd, length);
      if (SendBuffer(szLoginCmd, length) != length) return false;
    }
    const int n = RecvBuffer(answer, kPacketBufferSize, timeout);
    if (n < 1) return false;
    answer[n] = '\0';
    LogPacket(PacketKind::kAnswer, m_nIndex, answer, n);
    return true;
  }
  char work[kPacketBufferSize];
  int length = 0;
  if (!PrepareRequest(szLoginCmd, work, &length)) return false;
  uint32_t seq = 0;
  LogPacket(PacketKind::kLogin, m_nIndex, work, length);
  if (!SendFrame(PacketType::kRequest, reinterpret_cast<const uint8_t*>(work), length, &seq)) return false;
  int answerLen = 0;
  const CDeadline deadline(EffectiveTimeout(timeout));
  if (!ReadFrame(PacketType::kData, seq, true, reinterpret_cast<uint8_t*>(answer), &answerLen, deadline)) return false;
  LogPacket(PacketKind::kAnswer, m_nIndex, answer, answerLen);
  return static_cast<int>(std::strlen(answer)) == answerLen;
}

int CConnection::Open(const ConnectParams& params, int protocol, const uint8_t* caKey, int caKeySize,
                      const char* szLoginCmd, char* answer, port::Waitable* hStop1,
                      port::Waitable* hStop2, int timeout) {
  int tried[3] = {1, 1, 1};
  CStatusGuard guard(*this);
  if (!m_pReceiveThread) return ZRI_ERR_START;
  timeout = EffectiveTimeout(timeout);
  // A re-login still under way is cut short; once the receive thread is
  // parked, nothing else waits on the link and the waits may run again.
  CloseLink(true);
  m_hAbort.Reset();
  const CCancelScope cancelScope(*this, hStop1);
  if (!SetOpenParams(params, protocol, caKey, caKeySize, szLoginCmd)) return ZRI_ERR_ARGUMENT;
  // A gateway address that never answers must not hold the open for longer
  // than its own time-out.
  m_nConnectTimeoutMs = ToWaitMs(timeout);
  for (;;) {
    const int r = ConnectAny(hStop1, hStop2, timeout, tried);
    if (r != ZRI_OK) return r;
    int stop = TestStopEvents(hStop1, hStop2);
    if (stop != ZRI_OK) {
      CloseLink(false);
      return stop;
    }
    SetStatus(kStatusConnected, false);
    if (Handshake(timeout)) break;
    CloseLink(false);
    if (!HasUntriedEntry(tried)) return ZRI_ERR_HANDSHAKE;
  }
  int stop = TestStopEvents(hStop1, hStop2);
  if (stop != ZRI_OK) {
    CloseLink(false);
    return stop;
  }
  SetStatus(kStatusHandshaken, false);
  if (!Login(m_szLoginCmd, answer, timeout)) {
    CloseLink(false);
    return ZRI_ERR_LOGIN;
  }
  stop = TestStopEvents(hStop1, hStop2);
  if (stop != ZRI_OK) {
    CloseLink(false);
    return stop;
  }
  SetStatus(kStatusLoggedIn, false);
  try {
    m_pReceiveThread->Notify(ReceiveCommand::kWatch, -1);
  } catch (...) {
    ZRI_Trace(0, "[%d]m_pReceiveThread->Notify(1) except", m_nIndex);
  }
  return ZRI_OK;
}

bool CConnection::Relogin() {
  SetStatus(kStatusRelogin, true);
  m_params.nCurrent = (m_params.nCurrent + 1) % 3;
  m_nConnectTimeoutMs = ToWaitMs(m_options.nTimeout);
  if (ConnectServer(m_params.nCurrent) != ZRI_OK) return false;
  if (!Handshake(m_options.nTimeout)) {
    Close();
    return false;
  }
  char answer[kLoginAnswerSize];
  if (!Login(m_szLoginCmd, answer, m_options.nTimeout)) {
    Close();
    return false;
  }
  CSList list;
  list.Split(answer, '|');
  if (std::strcmp(list.GetBuff(3), "Y") != 0) {
    Close();
    return false;
  }
  SetStatus(kStatusLoggedIn, false);
  return true;
}

// ---------------------------------------------------------------------------
// Sending and reading

void CConnection::BeginWatched() {
  CLockGuard lock(m_lockSend);
  m_bWatched = true;
}

void CConnection::EndWatchedAndClose() {
  CLockGuard lock(m_lockSend);
  m_bWatched = false;
  Close();
}

void CConnection::CloseAfterSendError() {
  if (m_bWatched) {
    port::NetShutdownBoth(m_hSocket);
  } else {
    Close();
  }
}

int CConnection::SendBuffer(const void* bytes, int length) {
  if (bytes == nullptr || length < 1) return 0;
  if (!IsSocketOpen()) {
    ZRI_Trace(0, "[%d]SendBuffer on Closed Socket", m_nIndex);
    return -1;
  }
  return Send(bytes, length);
}

int CConnection::SendData(const char* request, MatchValues* sent) {
  // The status first: while it is not 5 the receive thread may be
  // reconnecting the socket. Status and socket are read again under the
  // send lock, under which the socket is replaced.
  if (m_nStatus != kStatusLoggedIn) {
    ZRI_Trace(0, "[%d]SendData on Closed Socket", m_nIndex);
    return -1;
  }
  {
    CLockGuard lock(m_lockSend);
    if (!IsSocketOpen()) {
      ZRI_Trace(0, "[%d]SendData on Closed Socket", m_nIndex);
      return -1;
    }
  }
  if (request == nullptr || request[0] == '\0') return 0;
  if (!IsFramed()) {
    if (sent != nullptr) *sent = CurrentMatchValues();
    CLockGuard lock(m_lockSend);
    if (!IsLoggedInLocked()) return -1;
    const int requestLength = static_cast<int>(std::strlen(request));
    LogPacket(PacketKind::kRequest, m_nIndex, request, requestLength);
    return SendBuffer(request, requestLength);
  }
  // The prepared text must fit the working buffer with its terminator;
  // a request that does not is refused whole rather than cut.
  char work[kPacketBufferSize];
  const size_t length = ::strnlen(request, sizeof(work));
  int prepared = 0;
  if (length >= sizeof(work)) {
    ZRI_Trace(0, "[%d]SendData refused a request of %d bytes or more", m_nIndex, static_cast<int>(length));
    return kRequestTooLong;
  }
  // A frame's plain body (CRC, key field and text) holds at most 8192 bytes:
  // a longer one every receiver refuses.
  const int limit = 8192 - 2 - CSComm::GetKeyLength(CipherByte());
  if (!PrepareRequest(request, work, &prepared, sent) || prepared > limit) {
    ZRI_Trace(0, "[%d]SendData refused a request whose prepared text exceeds %d bytes", m_nIndex, limit);
    return kRequestTooLong;
  }
  CLockGuard lock(m_lockSend);
  if (!IsLoggedInLocked()) return -1;
  int frameLen = 0;
  if (!BuildFrame(m_sendKey, RequestHeader(PacketType::kRequest, NextRequestSeq()), reinterpret_cast<const uint8_t*>(work),
                  prepared, m_frame, &frameLen)) {
    return kRequestTooLong;
  }
  // Logged before it goes out, so that its answer is never logged first.
  LogPacket(PacketKind::kRequest, m_nIndex, work, prepared);
  return SendBuffer(m_frame, frameLen);
}

// Under m_lockSend: a request may go out only on a logged-in link. A link
// lost meanwhile gets its new socket (and its handshake) under that lock;
// a request must not slip onto it.
bool CConnection::IsLoggedInLocked() const {
  if (m_nStatus == kStatusLoggedIn && IsSocketOpen()) return true;
  ZRI_Trace(0, "[%d]SendData on Closed Socket", m_nIndex);
  return false;
}

// The field list keeps at most 4096 bytes of a field: a request with a longer
// one would go out cut.
static bool HasOverlongField(const char* text) {
  size_t run = 0;
  for (; *text != '\0'; ++text) {
    run = *text == '|' ? 0 : run + 1;
    if (run > 4096) return true;
  }
  return false;
}

bool CConnection::PrepareRequest(const char* text, char* out, int* length, MatchValues* after) {
  // Only a text longer than the longest field can hold one longer.
  const size_t textLength = std::strlen(text);
  if (textLength > static_cast<size_t>(CSList::kFieldMax) && HasOverlongField(text)) {
    *length = static_cast<int>(textLength);
    return false;
  }
  char f1[100];
  char f2[100];
  ReadMatchFields(text, f1, f2);
  {
    CLockGuard lock(m_lockMatch);
    if (ParseDecimalField(FieldOf(text, 3)) != 0) {
      CopyText(f1, m_szSeq1, sizeof(m_szSeq1));
      CopyText(f2, m_szSeq2, sizeof(m_szSeq2));
      m_szAltSeq1[0] = '\0';
      m_szAltSeq2[0] = '\0';
    } else {
      CopyText(f1, m_szAltSeq1, sizeof(m_szAltSeq1));
      CopyText(f2, m_szAltSeq2, sizeof(m_szAltSeq2));
    }
    if (after != nullptr) *after = CurrentMatchValues();
  }
  // Every empty field as " " and field 5 as the order type, in one pass.
  if (!RewriteFields(text, 5, m_options.szOrderType, out, kPacketBufferSize, length)) {
    *length = static_cast<int>(textLength);
    return false;
  }
  return true;
}

CConnection::MatchValues CConnection::CurrentMatchValues() const {
  CLockGuard lock(m_lockMatch);
  MatchValues values;
  std::memcpy(values.szSeq1, m_szSeq1, sizeof(values.szSeq1));
  std::memcpy(values.szSeq2, m_szSeq2, sizeof(values.szSeq2));
  std::memcpy(values.szAltSeq1, m_szAltSeq1, sizeof(values.szAltSeq1));
  std::memcpy(values.szAltSeq2, m_szAltSeq2, sizeof(values.szAltSeq2));
  return values;
}

bool CConnection::Matches(const MatchValues& values, const char* answer) {
  if (values.szSeq2[0] == '\0') return true;
  char a1[100];
  char a2[100];
  ReadMatchFields(answer, a1, a2);
  if (std::strcmp(a1, "1919750603503") == 0 && std::strcmp(a2, "00") == 0) return true;
  if (std::strcmp(a1, values.szSeq1) == 0 && std::strcmp(a2, values.szSeq2) == 0) return true;
  return values.szAltSeq2[0] != '\0' && std::strcmp(a1, values.szAltSeq1) == 0 &&
         std::strcmp(a2, values.szAltSeq2) == 0;
}

bool CConnection::MatchAnswer(const char* answer) const { return Matches(CurrentMatchValues(), answer); }

int CConnection::RecvBuffer(void* buffer, uint32_t capacity, int timeout) {
  if (!IsSocketOpen()) return -1;
  timeout = EffectiveTimeout(timeout);
  if (timeout != 0) {
    const int ready = port::NetWaitReadable(m_hSocket, ToWaitMs(timeout), Cancel());
    if (ready == port::kNetWaitCancelled) {
      ZRI_Trace(0, "[%d]wait cancelled: the link is being closed", m_nIndex);
      return -1;
    }
    if (ready < 0) {
      ZRI_Trace(0, "[%d]select Socket Error ", m_nIndex);
      return -1;
    }
    if (ready == 0) {
      ZRI_Trace(0, "[%d]time out ", m_nIndex);
      return 0;
    }
  }
  const int n = port::NetRecv(m_hSocket, buffer, static_cast<int>(capacity > 0x7FFFFFFF ? 0x7FFFFFFF : capacity));
  if (n >= 1) return n;
  const int error = n < 0 ? port::NetLastError() : 0;
  // A watched socket is non-blocking: no data yet is not a broken link.
  if (n < 0 && port::NetClassify(error) == port::NetErrorKind::kWouldBlock) return 0;
  ZRI_Trace(1, "[%d]Close ExitCode %d !", m_nIndex, error);
  return -1;
}

int CConnection::RecvExact(void* buffer, int n, int timeout) {
  return RecvExactBy(buffer, n, CDeadline(EffectiveTimeout(timeout)));
}

int CConnection::RecvExactBy(void* buffer, int n, const CDeadline& deadline) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  int got = 0;
  while (got < n) {
    // Every read waits only for what is left of the whole: a peer sending
    // a byte at a time gets no fresh wait per byte.
    const int left = deadline.RemainingTimeout();
    if (left == 0) {
      ZRI_Trace(0, "[%d]time out ", m_nIndex);
      return 0;
    }
    const int r = RecvBuffer(bytes + got, static_cast<uint32_t>(n - got), left);
    if (r < 1) return r;
    got += r;
  }
  return n;
}

int CConnection::RecvText(char* buffer, uint32_t capacity, int timeout) {
  if (!IsSocketOpen() || m_nStatus != kStatusLoggedIn) return -1;
  const int n = RecvBuffer(buffer, capacity, timeout);
  if (n >= 1) buffer[n] = '\0';
  return n;
}

int CConnection::SendHeartbeat() {
  if (m_nProtocol == 0) return 0;
  CLockGuard lock(m_lockSend);
  const PacketHeader header = HeartbeatHeader(CipherByte(), CompressByte(), m_nHeartbeatSeq++);
  return SendBuffer(&header, sizeof(header)) > 0 ? 1 : -1;
}

int CConnection::ReplyHeartbeat(const PacketHeader& received) {
  CLockGuard lock(m_lockSend);
  const PacketHeader reply = HeartbeatReplyTo(received);
  return SendBuffer(&reply, sizeof(reply)) > 0 ? 1 : -1;
}

// ---------------------------------------------------------------------------
// The request turn

CRequestTurn::CRequestTurn(CConnection& connection, CTurnLine::CPlace& place, port::Waitable* event,
                           const CDeadline& deadline)
    : m_connection(connection), m_nResult(ZRI_ERR_TIMEOUT) {
  const int r = m_connection.m_requestLine.Enter(place, event, &m_connection.m_hNotReady, deadline);
  m_nResult = r == ZRI_ERR_EVENT2 ? ZRI_ERR_RECEIVE : r;
}

CRequestTurn::~CRequestTurn() {
  if (m_nResult == ZRI_OK) m_connection.m_requestLine.Leave();
}
