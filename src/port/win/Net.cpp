// Windows Sockets 2 behind the portable socket calls. The receive thread's
// event selection is WSAEventSelect onto a WSA event object, read back with
// WSAEnumNetworkEvents.
#include "port/Net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "port/Backend.h"
#include "port/Seams.h"

namespace port {
namespace {

SOCKET AsSocket(SocketHandle s) { return static_cast<SOCKET>(s); }

WSAEVENT AsEvent(intptr_t value) { return reinterpret_cast<WSAEVENT>(value); }

timeval ToTimeval(uint32_t timeoutMs) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeoutMs / 1000);
  tv.tv_usec = static_cast<long>(timeoutMs % 1000) * 1000;
  return tv;
}

// 1 readable (data, closed peer or error), 0 not yet, -1 failure.
int SelectReadable(SocketHandle s, timeval* timeout) {
  fd_set readSet;
  fd_set errorSet;
  FD_ZERO(&readSet);
  FD_ZERO(&errorSet);
  FD_SET(AsSocket(s), &readSet);
  FD_SET(AsSocket(s), &errorSet);
  const int n = ::select(0, &readSet, nullptr, &errorSet, timeout);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

// Windows cannot poll a socket and an event together without changing the
// socket's mode: waits that may be cancelled look at the cancel events
// between slices of this length.
constexpr uint32_t kCancelSliceMs = 20;

bool IsCancelled(const NetCancel& cancel) {
  return (cancel.pFirst != nullptr && cancel.pFirst->LooksSignalled()) ||
         (cancel.pSecond != nullptr && cancel.pSecond->LooksSignalled());
}

// Runs select(once) for slices of at most kCancelSliceMs until it reports
// something, the time-out passes or a cancel event is signalled. once
// returns 1 ready, 0 not yet, -1 failure for the slice it is given.
template <class Once>
int WaitInSlices(uint32_t timeoutMs, const NetCancel& cancel, Once once) {
  if (cancel.Empty()) {
    if (timeoutMs == kInfinite) return once(nullptr);
    timeval tv = ToTimeval(timeoutMs);
    return once(&tv);
  }
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    if (IsCancelled(cancel)) return kNetWaitCancelled;
    uint32_t slice = kCancelSliceMs;
    if (timeoutMs != kInfinite) {
      const ULONGLONG used = ::GetTickCount64() - start;
      if (used >= timeoutMs) return 0;
      if (timeoutMs - used < slice) slice = static_cast<uint32_t>(timeoutMs - used);
    }
    timeval tv = ToTimeval(slice);
    const int n = once(&tv);
    if (n != 0) return IsCancelled(cancel) ? kNetWaitCancelled : n;
  }
}

int SelectWritable(SocketHandle s, timeval* timeout) {
  fd_set writeSet;
  fd_set errorSet;
  FD_ZERO(&writeSet);
  FD_ZERO(&errorSet);
  FD_SET(AsSocket(s), &writeSet);
  FD_SET(AsSocket(s), &errorSet);
  const int n = ::select(0, nullptr, &writeSet, &errorSet, timeout);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

}  // namespace

bool NetStartup(int* grantedMajor, int* highestMinor) {
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 0), &data) != 0) return false;
  if (grantedMajor != nullptr) *grantedMajor = LOBYTE(data.wVersion);
  if (highestMinor != nullptr) *highestMinor = HIBYTE(data.wHighVersion);
  return true;
}

void NetCleanup() { ::WSACleanup(); }

int NetLastError() { return ::WSAGetLastError(); }

NetErrorKind NetClassify(int error) {
  switch (error) {
    case 0: return NetErrorKind::kNone;
    case WSAEWOULDBLOCK: return NetErrorKind::kWouldBlock;
    case WSAECONNREFUSED: return NetErrorKind::kConnRefused;
    case WSAETIMEDOUT: return NetErrorKind::kTimedOut;
    case WSAENETUNREACH: return NetErrorKind::kNetUnreach;
    case WSAEHOSTUNREACH: return NetErrorKind::kHostUnreach;
    case WSAECANCELLED: return NetErrorKind::kCancelled;
    default: return NetErrorKind::kOther;
  }
}

SocketHandle NetCreateTcp() {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Like close-on-exec on Linux: a program the host starts gets no copy.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Small frames go out at once rather than waiting for the peer's ack.
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  return static_cast<SocketHandle>(s);
}

void NetClose(SocketHandle s) {
  if (s != kInvalidSocket) ::closesocket(AsSocket(s));
}

uint32_t SystemInetAddr(const char* text) { return static_cast<uint32_t>(::inet_addr(text)); }

bool NetResolve(const char* name, uint32_t* addr) {
  if (name == nullptr || name[0] == '\0') return false;
  const hostent* entry = ::gethostbyname(name);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
      entry->h_addr_list[0] == nullptr) {
    return false;
  }
  in_addr a{};
  std::memcpy(&a, entry->h_addr_list[0], sizeof(a));
  *addr = a.s_addr;
  return true;
}

int NetConnect(SocketHandle s, uint32_t addr, uint16_t port, uint32_t timeoutMs, const NetCancel& cancel) {
  if (ShouldFail(FaultOp::kConnect)) {
    ::WSASetLastError(WSAECONNREFUSED);
    return WSAECONNREFUSED;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  const SOCKET socket = AsSocket(s);
  if (timeoutMs == kInfinite && cancel.Empty()) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return 0;
    return ::WSAGetLastError();
  }
  NetSetNonBlocking(s, true);
  int error = 0;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      // Writable: connected; in the exception set: refused or failed.
      bool failed = false;
      const int n = WaitInSlices(timeoutMs, cancel, [&](timeval* tv) {
        fd_set writeSet;
        fd_set errorSet;
        FD_ZERO(&writeSet);
        FD_ZERO(&errorSet);
        FD_SET(socket, &writeSet);
        FD_SET(socket, &errorSet);
        const int r = ::select(0, nullptr, &writeSet, &errorSet, tv);
        if (r == SOCKET_ERROR) return -1;
        failed = r > 0 && FD_ISSET(socket, &errorSet);
        return r > 0 ? 1 : 0;
      });
      if (n == 0) {
        error = WSAETIMEDOUT;
      } else if (n == kNetWaitCancelled) {
        error = WSAECANCELLED;
      } else if (n < 0) {
        error = ::WSAGetLastError();
      } else if (failed) {
        int soError = 0;
        int length = sizeof(soError);
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0) {
          soError = ::WSAGetLastError();
        }
        error = soError != 0 ? soError : WSAECONNREFUSED;
      } else {
        error = 0;
      }
    }
  }
  // Windows cannot tell a socket's mode: sockets are connected in blocking mode.
  NetSetNonBlocking(s, false);
  ::WSASetLastError(error);
  return error;
}

int NetSend(SocketHandle s, const void* data, int length) {
  if (ShouldFail(FaultOp::kSocketWrite)) {
    ::WSASetLastError(WSAECONNRESET);
    return -1;
  }
  const int n = ::send(AsSocket(s), static_cast<const char*>(data), length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int NetRecv(SocketHandle s, void* data, int length) {
  if (ShouldFail(FaultOp::kSocketRead)) {
    ::WSASetLastError(WSAECONNRESET);
    return -1;
  }
  const int n = ::recv(AsSocket(s), static_cast<char*>(data), length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int NetWaitReadable(SocketHandle s, uint32_t timeoutMs, const NetCancel& cancel) {
  return WaitInSlices(timeoutMs, cancel, [s](timeval* tv) { return SelectReadable(s, tv); });
}

int NetWaitWritable(SocketHandle s, uint32_t timeoutMs, const NetCancel& cancel) {
  return WaitInSlices(timeoutMs, cancel, [s](timeval* tv) { return SelectWritable(s, tv); });
}

// Windows tells a closed peer only once the data before the close is read:
// a readable socket whose peek finds no byte has been closed or reset.
bool NetPeerHasClosed(SocketHandle s) {
  if (s == kInvalidSocket) return false;
  timeval none{};
  if (SelectReadable(s, &none) != 1) return false;
  char byte = 0;
  const int n = ::recv(AsSocket(s), &byte, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

bool NetSetNonBlocking(SocketHandle s, bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  return ::ioctlsocket(AsSocket(s), FIONBIO, &mode) == 0;
}

NetEvent::NetEvent()
    : m_socket(kInvalidSocket), m_handle(reinterpret_cast<intptr_t>(::WSACreateEvent())), m_bForced(false) {
  if (AsEvent(m_handle) == WSA_INVALID_EVENT) m_handle = 0;
}

NetEvent::~NetEvent() {
  if (m_handle != 0) ::WSACloseEvent(AsEvent(m_handle));
}

bool NetEvent::Valid() const { return m_handle != 0; }

bool NetEvent::Select(SocketHandle s, int* error) {
  if (s == kInvalidSocket || m_handle == 0) {
    if (error != nullptr) *error = WSAENOTSOCK;
    return false;
  }
  if (::WSAEventSelect(AsSocket(s), AsEvent(m_handle), FD_READ | FD_CLOSE) != 0) {
    if (error != nullptr) *error = ::WSAGetLastError();
    return false;
  }
  m_socket = s;
  return true;
}

void NetEvent::Cancel() {
  if (m_socket != kInvalidSocket) {
    ::WSAEventSelect(AsSocket(m_socket), nullptr, 0);
    NetSetNonBlocking(m_socket, false);
  }
  m_socket = kInvalidSocket;
  m_bForced = false;
  m_kept = Pending{false, 0, false, 0};
  if (m_handle != 0) ::WSAResetEvent(AsEvent(m_handle));
}

// The event object stays signalled until its events are enumerated: a
// reader that is not the enumerating thread rearms it here, keeping what it
// recorded for that thread.
void NetEvent::ClearBeforeRead() {
  m_bForced = false;
  if (m_handle == 0 || m_socket == kInvalidSocket) return;
  WSANETWORKEVENTS events{};
  if (::WSAEnumNetworkEvents(AsSocket(m_socket), AsEvent(m_handle), &events) != 0) return;
  if ((events.lNetworkEvents & FD_READ) != 0 && events.iErrorCode[FD_READ_BIT] != 0) {
    m_kept.bRead = true;
    m_kept.nReadError = events.iErrorCode[FD_READ_BIT];
  }
  if ((events.lNetworkEvents & FD_CLOSE) != 0) {
    m_kept.bClose = true;
    m_kept.nCloseError = events.iErrorCode[FD_CLOSE_BIT];
  }
}

void NetEvent::Set() {
  m_bForced = true;
  if (m_handle != 0) ::WSASetEvent(AsEvent(m_handle));
}

void NetEvent::Reset() {
  m_bForced = false;
  if (m_handle != 0) ::WSAResetEvent(AsEvent(m_handle));
}

NetEvent::Pending NetEvent::Enumerate() {
  Pending pending{false, 0, false, 0};
  const bool forced = m_bForced.exchange(false);
  if (m_handle == 0) return pending;
  if (m_socket == kInvalidSocket) {
    ::WSAResetEvent(AsEvent(m_handle));
    return pending;
  }
  WSANETWORKEVENTS events{};
  // Reads the recorded events and resets the event object.
  if (::WSAEnumNetworkEvents(AsSocket(m_socket), AsEvent(m_handle), &events) != 0) return pending;
  if ((events.lNetworkEvents & FD_READ) != 0) {
    pending.bRead = true;
    pending.nReadError = events.iErrorCode[FD_READ_BIT];
  }
  if ((events.lNetworkEvents & FD_CLOSE) != 0) {
    pending.bClose = true;
    pending.nCloseError = events.iErrorCode[FD_CLOSE_BIT];
  }
  if (m_kept.bRead && !pending.bRead) pending = Pending{true, m_kept.nReadError, pending.bClose, pending.nCloseError};
  if (m_kept.bClose && !pending.bClose) {
    pending.bClose = true;
    pending.nCloseError = m_kept.nCloseError;
  }
  m_kept = Pending{false, 0, false, 0};
  // A pass signalled by hand reads what arrived before the selection began,
  // even where no read event was recorded for it.
  if (forced && !pending.bRead && !pending.bClose) {
    timeval none{};
    if (SelectReadable(m_socket, &none) == 1) pending.bRead = true;
  }
  return pending;
}

intptr_t NetEvent::NativeHandle() const { return m_handle; }

// The wait does not take a manual-reset event; Enumerate resets it.
bool NetEvent::TryTake() { return true; }

bool NetEvent::TryTakeFast() { return false; }

// The kernel wait is the only look at the socket's state here: no spin.
void NetEvent::AllowSpin(bool) {}

bool NetEvent::LooksSignalled() const { return false; }

}  // namespace port
