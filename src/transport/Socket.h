// The IPv4 TCP socket of a connection: connect directly or through a SOCKS4,
// SOCKS5 or HTTP CONNECT proxy, send whole buffers in bounded pieces, read
// exact byte counts with an optional wait, close.
#pragma once

#include <atomic>
#include <cstdint>

#include "port/Net.h"
#include "port/Sync.h"
#include "support/Deadline.h"
#include "support/Lock.h"

// Proxy types of the connection parameters.
enum ProxyType : int {
  PROXY_NONE = 0,
  PROXY_SOCKS4 = 1,
  PROXY_SOCKS5 = 2,
  PROXY_SOCKS5_AUTH = 3,
  PROXY_HTTP = 4,
  PROXY_HTTP_AUTH = 5,
};

class CSSocket {
 public:
  CSSocket();
  // Closes a socket that is still open, so that no handle outlives its owner.
  virtual ~CSSocket();

  CSSocket(const CSSocket&) = delete;
  CSSocket& operator=(const CSSocket&) = delete;

  // Opens a stream socket unless one is open already.
  bool Create();
  // Closes the open socket, then connects a new one: 0, or -23 (no socket),
  // -24 (no address), -30 (refused), -31 (timed out, also when
  // m_nConnectTimeoutMs runs out), -32 (unreachable), -3 (other, also a
  // connect that a cancel event ended); after a failure the new socket
  // stays open, unconnected.
  int Connect(const char* host, uint16_t port);
  // Connects to the target through the proxy of proxyType (1..5; any other
  // value connects directly). 0 or a negative result code; on a failure after
  // the proxy was reached the socket is closed. -14, with no socket touched,
  // for a missing host, a port 0, missing credentials for types 3 and 5, or
  // a target name longer than 255 bytes. Credentials that cannot be sent are
  // refused before sending: -29 for a SOCKS5 user name or password over 255
  // bytes (only when the proxy asks for them), -36 for an HTTP
  // "user:password" over 255 bytes.
  int ConnectViaProxy(const char* host, uint16_t port, int proxyType, const char* proxyHost,
                      uint16_t proxyPort, const char* user, const char* password);
  // Sends the whole buffer in pieces of at most GetMaxSendSize() bytes,
  // waiting for room while the system would block, at most
  // m_nSendTimeoutMs for the whole buffer and never past a cancel event. The
  // length, 1 for length 0, or -1 (the send failed or ran out of time:
  // CloseAfterSendError has run).
  int Send(const void* buffer, int length);
  // Reads exactly length bytes (at most 4096). waitSeconds > 0 bounds the
  // whole read: 0 when nothing arrived, socket left open; a read that began
  // and did not end in time, or that a cancel event ended, fails (-1,
  // socket closed). 0 reads without a bound; a negative wait fails like a
  // failed select. The length, 0, or -1 (socket closed).
  int Receive(void* buffer, int length, int waitSeconds);
  // The same read, bounded by a deadline: the length, 0 when nothing
  // arrived in time (socket left open), or -1 (socket closed).
  int ReceiveBy(void* buffer, int length, const CDeadline& deadline);
  void Close();
  // Events that end this socket's waits (connect, proxy replies, reads with
  // a wait, sends waiting for room) at once when signalled; set by the
  // owner for the operation that may be cancelled.
  // (Atomic: a send on a host thread may look while an open sets them.)
  void SetCancel(const port::NetCancel& cancel) {
    m_pCancelFirst.store(cancel.pFirst);
    m_pCancelSecond.store(cancel.pSecond);
  }
  port::NetCancel Cancel() const { return port::NetCancel{m_pCancelFirst.load(), m_pCancelSecond.load()}; }
  int GetMaxSendSize() const { return kMaxSendSize; }
  // What a failed send does to the socket: closes it. An owner whose socket
  // another thread is watching may end the link another way.
  virtual void CloseAfterSendError() { Close(); }

  static constexpr int kMaxSendSize = 534;
  static constexpr int kMaxReceiveSize = 4096;

  // Written only under *m_pHandleLock when the owner gives one, so that a
  // thread that reads it under that lock never meets a handle being closed
  // or replaced.
  port::SocketHandle m_hSocket;
  char m_szName[22];
  // Bound on one connect() in milliseconds, and on a proxy negotiation as
  // a whole; port::kInfinite leaves the connect to the system. The
  // connection sets it to the open's time-out.
  uint32_t m_nConnectTimeoutMs;
  // Bound on one Send that waits for room, in milliseconds.
  uint32_t m_nSendTimeoutMs;
  // The lock under which the handle changes (null: none).
  CLock* m_pHandleLock = nullptr;

 private:
  std::atomic<port::Waitable*> m_pCancelFirst{nullptr};
  std::atomic<port::Waitable*> m_pCancelSecond{nullptr};

  // Replaces the handle (closing is the caller's), under m_pHandleLock.
  void PublishHandle(port::SocketHandle handle);
  // Waits for the socket to become readable by the deadline: 1, 0 (time
  // out) or -1 (failed or cancelled: socket closed).
  int WaitReadableBy(const CDeadline& deadline);
  int NegotiateHttp(const char* host, uint16_t port, int proxyType, const char* user,
                    const char* password, const CDeadline& deadline);
  int NegotiateSocks4(const char* host, uint16_t port, const CDeadline& deadline);
  int NegotiateSocks5(const char* host, uint16_t port, int proxyType, const char* user,
                      const char* password, const CDeadline& deadline);
  // One read of what has arrived, after waiting for it by the deadline: the
  // bytes read, 0 (peer closed) or -1 (nothing in time, or failed).
  int ReceiveAvailableBy(void* buffer, int capacity, const CDeadline& deadline);
  int Fail(int code);  // closes the socket and returns code
};

// Base64 (RFC 4648 alphabet and fill, one line) of the NUL-terminated input,
// NUL-terminated into output. False, with output empty, when the result and
// its terminator do not fit outputCapacity bytes.
bool Base64Encode(const char* input, char* output, int outputCapacity);

// Sizes of the negotiation texts.
constexpr int kProxyBufferSize = 1024;      // one request or reply
constexpr int kProxyCredentialsSize = 256;  // "user:password" and its terminator
constexpr int kProxyCredentials64Size = 344;  // its Base64 form and terminator
constexpr int kProxyReplyWaitSeconds = 300;

// Request builders: the byte count written into out, or a negative result
// code when the request cannot be built (nothing is sent then).
// SOCKS4 CONNECT to a dotted IPv4 address (network order).
int BuildSocks4Request(uint32_t address, uint16_t port, uint8_t* out, int capacity);
// SOCKS5 greeting: type 2 offers method 0, type 3 methods 2 and 0.
int BuildSocks5Greeting(int proxyType, uint8_t* out, int capacity);
// User name/password sub-negotiation; -29 when either is longer than 255.
int BuildSocks5AuthRequest(const char* user, const char* password, uint8_t* out, int capacity);
// CONNECT request, address type 1 for a dotted host, else 3 with a length
// byte; -14 for a name longer than 255 bytes.
int BuildSocks5ConnectRequest(const char* host, uint16_t port, uint8_t* out, int capacity);
// The HTTP CONNECT request with, for type 5, the Basic authorization line;
// -36 when the credentials do not fit their texts, -34 when the request does
// not fit capacity.
int BuildHttpConnectRequest(const char* host, uint16_t port, int proxyType, const char* user,
                            const char* password, char* out, int capacity);

// Reply judgement over exactly the bytes received.
// HTTP: 0 (200), -36 (a 407 status anywhere) or -33.
int JudgeHttpProxyReply(const char* data, int length);
// SOCKS4 8-byte reply: 0 (granted) or -3.
int JudgeSocks4Reply(const uint8_t reply[8]);
// SOCKS5 method choice: kSocks5NoAuth, kSocks5SendCredentials, or -29/-26.
constexpr int kSocks5NoAuth = 0;
constexpr int kSocks5SendCredentials = 1;
int JudgeSocks5MethodReply(const uint8_t reply[2], int proxyType);
// SOCKS5 sub-negotiation status: 0 or -29.
int JudgeSocks5AuthReply(const uint8_t reply[2]);
// SOCKS5 connection reply of length bytes: 0, -28 (short) or -3.
int JudgeSocks5ConnectReply(const uint8_t* data, int length);
