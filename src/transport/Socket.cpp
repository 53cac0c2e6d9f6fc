/*
 * Wraps one TCP socket with bounded, cancellable connect, send and receive. Connect drops any
 * earlier connection and makes a fresh handle; Send and ReceiveBy then loop over partial transfers
 * until the full length is done or their deadline passes. Errors in mid-transfer close the socket,
 * because the stream position is then lost, and later calls see the invalid handle and return -1.
 * The handle changes only under the optional handle lock.
 */
#include "transport/Socket.h"

#include <cstring>

#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "port/Clock.h"

namespace {

int ConnectResultFor(int error) {
  switch (port::NetClassify(error)) {
    case port::NetErrorKind::kConnRefused: return ZRI_ERR_REFUSED;
    case port::NetErrorKind::kTimedOut: return ZRI_ERR_CONNECT_TIMEOUT;
    case port::NetErrorKind::kNetUnreach:
    case port::NetErrorKind::kHostUnreach: return ZRI_ERR_NO_ROUTE;
    default: return ZRI_ERR_CONNECT;
  }
}

// Takes the handle lock of a socket, when it has one, for the guard's life.
class CHandleLockGuard {
 public:
  // A null lock is allowed and makes the guard do nothing.
  explicit CHandleLockGuard(CLock* lock) : m_pLock(lock) {
    if (m_pLock != nullptr) m_pLock->Lock();
  }
  ~CHandleLockGuard() {
    if (m_pLock != nullptr) m_pLock->Unlock();
  }
  CHandleLockGuard(const CHandleLockGuard&) = delete;
  CHandleLockGuard& operator=(const CHandleLockGuard&) = delete;

 private:
  CLock* m_pLock;
};

// -1 stands for no time limit. Other values are capped at the largest int, since 0x80000000 ms
// would otherwise turn negative and read as endless.
int TimeoutOf(uint32_t ms) { return ms == port::kInfinite ? -1 : static_cast<int>(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms); }

}  // namespace

CSSocket::CSSocket()
    : m_hSocket(port::kInvalidSocket), m_szName{}, m_nConnectTimeoutMs(port::kInfinite), m_nSendTimeoutMs(port::kInfinite) {}

CSSocket::~CSSocket() { Close(); }

void CSSocket::PublishHandle(port::SocketHandle handle) {
  CHandleLockGuard lock(m_pHandleLock);
  m_hSocket = handle;
}

bool CSSocket::Create() {
  // An open socket is kept, which is why Connect calls Close first to get a new one.
  if (m_hSocket != port::kInvalidSocket) return true;
  const port::SocketHandle fresh = port::NetCreateTcp();
  if (fresh == port::kInvalidSocket) {
    ZRI_Trace(0, "socket(AF_INET...)   %d", port::NetLastError());
    return false;
  }
  PublishHandle(fresh);
  return true;
}

int CSSocket::Connect(const char* host, uint16_t port) {
  Close();
  if (!Create()) return ZRI_ERR_SOCKET_CREATE;
  uint32_t address = 0;
  // The resolver is asked only when the host is not a dotted address.
  if (!port::NetParseDotted(host, &address) && !port::NetResolve(host, &address)) {
    return ZRI_ERR_RESOLVE;
  }
  const int error = port::NetConnect(m_hSocket, address, port, m_nConnectTimeoutMs, Cancel());
  if (error == 0) return ZRI_OK;
  ZRI_Trace(0, "connect to %s : %d fail [%d]", host, static_cast<int>(port), error);
  return ConnectResultFor(error);
}

int CSSocket::Send(const void* buffer, int length) {
  if (m_hSocket == port::kInvalidSocket) return -1;
  if (length == 0) return 1;
  if (buffer == nullptr || length < 0) return -1;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // One deadline covers the whole buffer, so a peer that takes a few bytes at a time cannot renew
  // it with each piece.
  const CDeadline deadline(TimeoutOf(m_nSendTimeoutMs));
  int sent = 0;
  while (sent < length) {
    const int piece = length - sent < kMaxSendSize ? length - sent : kMaxSendSize;
    const int n = port::NetSend(m_hSocket, bytes + sent, piece);
    if (n > 0) {
      sent += n;
      continue;
    }
    // Read at once, before another call can replace the error code.
    const int error = port::NetLastError();
    if (n < 0 && port::NetClassify(error) == port::NetErrorKind::kWouldBlock) {
      // The peer reads too slowly: wait for room, but not past the bound
      // nor past a close or stop.
      const int ready = port::NetWaitWritable(m_hSocket, deadline.RemainingMs(), Cancel());
      if (ready == 1) continue;
      ZRI_Trace(0, "%s send gave up: %s", m_szName,
                ready == port::kNetWaitCancelled ? "the link is being closed" : "the peer took nothing in time");
      CloseAfterSendError();
      return -1;
    }
    ZRI_Trace(0, "%s send  error ErrorCode %d", m_szName, n < 0 ? error : 0);
    CloseAfterSendError();
    return -1;
  }
  return length;
}

int CSSocket::Receive(void* buffer, int length, int waitSeconds) {
  if (m_hSocket == port::kInvalidSocket) return -1;
  // A negative wait closes the socket only if the other arguments are valid; otherwise ReceiveBy
  // judges them, so a zero length still returns 0.
  if (waitSeconds < 0 && length > 0 && length <= kMaxReceiveSize && buffer != nullptr) {
    ZRI_Trace(0, "select Socket Error ");
    Close();
    return -1;
  }
  // Computed in 64 bits because 3,000,000 seconds are 3,000,000,000 ms, more than an int holds;
  // the value is then capped. A wait of 0 means no limit, not an immediate return.
  const int64_t ms = static_cast<int64_t>(waitSeconds) * 1000;
  return ReceiveBy(buffer, length, CDeadline(waitSeconds <= 0 ? -1 : static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms)));
}

// Returns 1 for readable and 0 for a timeout, which leaves the socket open for the caller to
// decide. Anything else, a cancel included, closes it.
int CSSocket::WaitReadableBy(const CDeadline& deadline) {
  const int ready = port::NetWaitReadable(m_hSocket, deadline.RemainingMs(), Cancel());
  if (ready == 1 || ready == 0) return ready;
  ZRI_Trace(0, "select Socket Error ");
  Close();
  return -1;
}

int CSSocket::ReceiveBy(void* buffer, int length, const CDeadline& deadline) {
  if (m_hSocket == port::kInvalidSocket) return -1;
  if (length == 0) return 0;
  if (length > kMaxReceiveSize) {
    ZRI_Trace(0, "数据包桢太大");
    Close();
    return -1;
  }
  if (buffer == nullptr || length < 0) return -1;
  auto* bytes = static_cast<uint8_t*>(buffer);
  int received = 0;
  while (received < length) {
    const int ready = WaitReadableBy(deadline);
    if (ready < 0) return -1;
    if (ready == 0) {
      // Nothing was consumed, so the stream is still intact: the socket stays open and the caller
      // may try again.
      if (received == 0) return 0;
      // Part of the reply came, the rest not in time: what came is useless.
      ZRI_Trace(0, "%s time out after %d of %d bytes", m_szName, received, length);
      Close();
      return -1;
    }
    const int n = port::NetRecv(m_hSocket, bytes + received, length - received);
    // Zero means that the peer closed its side; it is traced with code 0.
    if (n <= 0) {
      ZRI_Trace(1, "%s Close ExitCode %d !", m_szName, n < 0 ? port::NetLastError() : 0);
      Close();
      return -1;
    }
    received += n;
  }
  return length;
}

// May be called repeatedly. The check lies inside the lock so that two threads sharing it cannot
// close the same handle twice. The name is wiped too, so traces that use it must come before this
// call.
void CSSocket::Close() {
  CHandleLockGuard lock(m_pHandleLock);
  if (m_hSocket == port::kInvalidSocket) return;
  port::NetClose(m_hSocket);
  m_hSocket = port::kInvalidSocket;
  std::memset(m_szName, 0, sizeof(m_szName));
}
