/*
 * Moves bytes over one TCP handle, m_hSocket, where kInvalidSocket means closed. Connect replaces
 * the handle, while Send and Receive refuse to start without one. A transfer that fails part way
 * gives the connection up, since neither side could tell where in the stream the next message
 * begins. Failures reach the caller as return values and the details go to the trace. Close may be
 * repeated freely, as it returns at once when the handle is invalid.
 */
#include "transport/ssocket.h"

#include <cstring>

#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "port/Clock.h"

namespace {

constexpr uint32_t kWouldBlockRetryMs = 10;

int ConnectResultFor(int error) {
  switch (port::NetClassify(error)) {
    case port::NetErrorKind::ConnRefused: return ZRI_ERR_REFUSED;
    case port::NetErrorKind::TimedOut: return ZRI_ERR_CONNECT_TIMEOUT;
    case port::NetErrorKind::NetUnreach:
    case port::NetErrorKind::HostUnreach: return ZRI_ERR_NO_ROUTE;
    default: return ZRI_ERR_CONNECT;
  }
}

// Seconds to milliseconds without overflow, kept below kInfinite.
uint32_t WaitMs(int waitSeconds) {
  // The product is formed in 64 bits because 5,000,000 seconds are 5,000,000,000 ms, past the
  // 32-bit range; such a wait is capped instead of wrapping to a short one.
  const uint64_t ms = static_cast<uint64_t>(waitSeconds) * 1000u;
  return ms >= port::kInfinite ? port::kInfinite - 1 : static_cast<uint32_t>(ms);
}

}  // namespace

CSSocket::CSSocket() : m_hSocket(port::kInvalidSocket), m_szName{}, m_nConnectTimeoutMs(port::kInfinite) {}

CSSocket::~CSSocket() { Close(); }

bool CSSocket::Create() {
  if (m_hSocket != port::kInvalidSocket) return true;
  m_hSocket = port::NetCreateTcp();
  if (m_hSocket == port::kInvalidSocket) {
    ZRI_Trace(0, "socket(AF_INET...)   %d", port::NetLastError());
    return false;
  }
  return true;
}

int CSSocket::Connect(const char* host, uint16_t port) {
  Close();
  if (!Create()) return ZRI_ERR_SOCKET_CREATE;
  uint32_t address = 0;
  if (!port::NetParseDotted(host, &address) && !port::NetResolve(host, &address)) {
    return ZRI_ERR_RESOLVE;
  }
  const int error = port::NetConnect(m_hSocket, address, port, m_nConnectTimeoutMs);
  if (error == 0) return ZRI_OK;
  ZRI_Trace(0, "connect to %s : %d fail [%d]", host, static_cast<int>(port), error);
  return ConnectResultFor(error);
}

int CSSocket::Send(const void* buffer, int length) {
  if (m_hSocket == port::kInvalidSocket) return -1;
  if (length == 0) return 1;
  if (buffer == nullptr || length < 0) return -1;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  int sent = 0;
  while (sent < length) {
    // A 1200-byte buffer goes out as pieces of 534, 534 and 132 bytes when NetSend takes each one
    // whole; after a partial send the next piece starts at the first unsent byte.
    const int piece = length - sent < kMaxSendSize ? length - sent : kMaxSendSize;
    const int n = port::NetSend(m_hSocket, bytes + sent, piece);
    if (n > 0) {
      sent += n;
      continue;
    }
    const int error = port::NetLastError();
    if (n < 0 && port::NetClassify(error) == port::NetErrorKind::WouldBlock) {
      port::SleepMs(kWouldBlockRetryMs);
      continue;
    }
    ZRI_Trace(0, "%s send  error ErrorCode %d", m_szName, n < 0 ? error : 0);
    CloseAfterSendError();
    return -1;
  }
  return length;
}

int CSSocket::Receive(void* buffer, int length, int waitSeconds) {
  if (m_hSocket == port::kInvalidSocket) return -1;
  if (length == 0) return 0;
  if (length > kMaxReceiveSize) {
    ZRI_Trace(0, "数据包桢太大");
    Close();
    return -1;
  }
  if (buffer == nullptr || length < 0) return -1;
  if (waitSeconds != 0) {
    const int ready = waitSeconds < 0 ? -1 : port::NetWaitReadable(m_hSocket, WaitMs(waitSeconds));
    if (ready < 0) {
      ZRI_Trace(0, "select Socket Error ");
      Close();
      return -1;
    }
    // Nothing has been taken from the stream yet, so the caller can simply try again.
    if (ready == 0) return 0;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  int received = 0;
  while (received < length) {
    const int n = port::NetRecv(m_hSocket, bytes + received, length - received);
    if (n <= 0) {
      // Traced before Close, which clears m_szName. A result of 0 is the peer's orderly end and is
      // logged as code 0. Bytes already read are not reported: the caller gets -1, not a partial
      // length.
      ZRI_Trace(1, "%s Close ExitCode %d !", m_szName, n < 0 ? port::NetLastError() : 0);
      Close();
      return -1;
    }
    received += n;
  }
  return length;
}

void CSSocket::Close() {
  if (m_hSocket == port::kInvalidSocket) return;
  port::NetClose(m_hSocket);
  m_hSocket = port::kInvalidSocket;
  std::memset(m_szName, 0, sizeof(m_szName));
}
