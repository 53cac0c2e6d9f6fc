#include "port/NetServer.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>

namespace port {
namespace {

SOCKET AsSocket(SocketHandle s) { return static_cast<SOCKET>(s); }

// Sockets are inheritable handles on Windows: keep them out of child processes.
void NotInherited(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

// Windows binds a listener beside connections in TIME_WAIT without
// SO_REUSEADDR, which there would let another socket take the port.
SocketHandle NetListenLoopback(uint16_t port, int backlog, uint16_t* bound) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  NotInherited(s);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(s, backlog) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(error);
    return kInvalidSocket;
  }
  int length = sizeof(sa);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length);
  if (bound != nullptr) *bound = ntohs(sa.sin_port);
  return static_cast<SocketHandle>(s);
}

SocketHandle NetAccept(SocketHandle listener, uint32_t timeoutMs, uint32_t* peerAddr, uint16_t* peerPort) {
  if (NetWaitReadable(listener, timeoutMs) != 1) return kInvalidSocket;
  sockaddr_in sa{};
  int length = sizeof(sa);
  const SOCKET s = ::accept(AsSocket(listener), reinterpret_cast<sockaddr*>(&sa), &length);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  NotInherited(s);
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  if (peerAddr != nullptr) *peerAddr = sa.sin_addr.s_addr;
  if (peerPort != nullptr) *peerPort = ntohs(sa.sin_port);
  return static_cast<SocketHandle>(s);
}

// A shutdown alone does not end a receive that another thread has pending on
// Windows: its I/O is cancelled as well.
void NetShutdownBoth(SocketHandle s) {
  if (s == kInvalidSocket) return;
  ::shutdown(AsSocket(s), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(AsSocket(s)), nullptr);
}

void NetSetSendTimeout(SocketHandle s, uint32_t ms) {
  const DWORD value = ms;
  ::setsockopt(AsSocket(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof(value));
}

void NetSetResetOnClose(SocketHandle s) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(AsSocket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg));
}

void NetErrorText(int error, char* out, int capacity) {
  if (out == nullptr || capacity < 1) return;
  out[0] = '\0';
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error), 0,
                       out, static_cast<DWORD>(capacity), nullptr);
  if (length == 0) {
    std::snprintf(out, static_cast<size_t>(capacity), "error %d", error);
    return;
  }
  // The system's text ends in a line break.
  for (DWORD i = length; i > 0 && (out[i - 1] == '\r' || out[i - 1] == '\n' || out[i - 1] == ' '); --i) out[i - 1] = '\0';
}

}  // namespace port
