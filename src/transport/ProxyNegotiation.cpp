// The proxy handshakes of CSSocket: SOCKS4, SOCKS5 (with the user name and
// password method) and HTTP CONNECT (with Basic authorization), and the pure
// request builders and reply judgements they are made of.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/ResultCodes.h"
#include "transport/Socket.h"

namespace {

constexpr int kMaxSocksLength = 255;  // SOCKS lengths are single bytes
constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kSocks5MethodNone = 0x00;
constexpr uint8_t kSocks5MethodUserPassword = 0x02;
constexpr uint8_t kSocks5MethodRefused = 0xFF;

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsPresent(const char* text) { return text != nullptr && text[0] != '\0'; }

// Stores the port high byte first, as SOCKS expects it: 1080 is 0x0438 and becomes 04 38.
void PutPort(uint16_t port, uint8_t* out) {
  out[0] = static_cast<uint8_t>(port >> 8);
  out[1] = static_cast<uint8_t>(port & 0xFF);
}

// Searches by length, so the received bytes need no terminating zero.
bool Contains(const char* data, int length, const char* needle) {
  const char* end = data + length;
  return std::search(data, end, needle, needle + std::strlen(needle)) != end;
}

bool StartsWithIgnoringCase(const char* data, int length, const char* prefix) {
  const int n = static_cast<int>(std::strlen(prefix));
  if (length < n) return false;
  for (int i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// Appends text at *used within capacity (its terminator included); false
// when it does not fit.
bool Append(char* out, int capacity, int* used, const char* format, const char* a, const char* b) {
  const int room = capacity - *used;
  if (room <= 0) return false;
  const int n = std::snprintf(out + *used, static_cast<size_t>(room), format, a, b);
  // snprintf returns the length it wanted to write, so n equal to room already means that the last
  // character gave way to the terminator. *used then stays as it was, although the cut text is in
  // the buffer.
  if (n < 0 || n >= room) return false;
  *used += n;
  return true;
}

}  // namespace

bool Base64Encode(const char* input, char* output, int outputCapacity) {
  if (output == nullptr || outputCapacity < 1) return false;
  // Emptied before the other checks, so that a refused input leaves an empty text rather than old
  // contents.
  output[0] = '\0';
  if (input == nullptr) return false;
  const size_t length = std::strlen(input);
  // Four characters for each started group of three bytes, plus the zero: 5 bytes need (5 + 2) / 3
  // * 4 + 1 = 9.
  const size_t needed = (length + 2) / 3 * 4 + 1;
  if (needed > static_cast<size_t>(outputCapacity)) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input);
  char* out = output;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first: "Man"
    // gives "TWFu".
    const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *out++ = kBase64Alphabet[(group >> 18) & 0x3F];
    *out++ = kBase64Alphabet[(group >> 12) & 0x3F];
    *out++ = kBase64Alphabet[(group >> 6) & 0x3F];
    *out++ = kBase64Alphabet[group & 0x3F];
  }
  const size_t rest = length - i;
  // One or two bytes are left over; the absent ones count as zero bits and '=' fills the group up
  // to four. A single "A" (0x41) gives the group 0x410000, the indexes 16 and 16, and so "QQ==".
  if (rest > 0) {
    const uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    *out++ = kBase64Alphabet[(group >> 18) & 0x3F];
    *out++ = kBase64Alphabet[(group >> 12) & 0x3F];
    *out++ = rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    *out++ = '=';
  }
  *out = '\0';
  return true;
}

// Version 4, command 1 (connect), port, address and an empty user id, which is just its zero byte.
// The address is copied as it lies in memory, so it must already be in network byte order.
int BuildSocks4Request(uint32_t address, uint16_t port, uint8_t* out, int capacity) {
  constexpr int kSize = 9;
  if (out == nullptr || capacity < kSize) return ZRI_ERR_SOCKS_SEND;
  out[0] = 4;
  out[1] = 1;
  PutPort(port, out + 2);
  std::memcpy(out + 4, &address, 4);
  out[8] = 0;
  return kSize;
}

int BuildSocks5Greeting(int proxyType, uint8_t* out, int capacity) {
  if (out == nullptr || capacity < 4) return ZRI_ERR_SOCKS_SEND;
  out[0] = 5;
  // With credentials at hand both methods are offered, so a proxy that wants no login can still
  // pick the plain one. The second byte is the number of methods that follow.
  if (proxyType == PROXY_SOCKS5_AUTH) {
    out[1] = 2;
    out[2] = kSocks5MethodUserPassword;
    out[3] = kSocks5MethodNone;
    return 4;
  }
  out[1] = 1;
  out[2] = kSocks5MethodNone;
  return 3;
}

int BuildSocks5AuthRequest(const char* user, const char* password, uint8_t* out, int capacity) {
  if (user == nullptr || password == nullptr) return ZRI_ERR_ARGUMENT;
  const size_t userLength = std::strlen(user);
  const size_t passwordLength = std::strlen(password);
  // Each length travels in one byte; a longer text would be sent with a wrapped length and the
  // proxy would split the message wrongly.
  if (userLength > kMaxSocksLength || passwordLength > kMaxSocksLength) return ZRI_ERR_SOCKS_AUTH;
  // The three extra bytes are the version of the login exchange and the two lengths: user "bob"
  // with password "pw" takes 3 + 2 + 3 = 8.
  const int size = static_cast<int>(userLength + passwordLength + 3);
  if (out == nullptr || capacity < size) return ZRI_ERR_SOCKS_SEND;
  uint8_t* p = out;
  *p++ = 1;
  *p++ = static_cast<uint8_t>(userLength);
  std::memcpy(p, user, userLength);
  p += userLength;
  *p++ = static_cast<uint8_t>(passwordLength);
  std::memcpy(p, password, passwordLength);
  return size;
}

int BuildSocks5ConnectRequest(const char* host, uint16_t port, uint8_t* out, int capacity) {
  if (!IsPresent(host)) return ZRI_ERR_ARGUMENT;
  uint32_t address = 0;
  // A dotted address goes out as address type 1 with four raw bytes. Any other host goes out as
  // type 3, a length byte and the name, which leaves resolving it to the proxy.
  const bool dotted = port::NetParseDotted(host, &address);
  const size_t nameLength = dotted ? 0 : std::strlen(host);
  if (nameLength > kMaxSocksLength) return ZRI_ERR_ARGUMENT;
  // Four leading bytes and two for the port are common to both forms. The address adds 4, making
  // 10; a name adds its length byte and itself, so "example.com" with 11 characters takes 18.
  const int size = dotted ? 10 : static_cast<int>(nameLength + 7);
  if (out == nullptr || capacity < size) return ZRI_ERR_SOCKS_SEND;
  out[0] = 5;
  out[1] = 1;
  out[2] = 0;
  if (dotted) {
    out[3] = 1;
    std::memcpy(out + 4, &address, 4);
  } else {
    out[3] = 3;
    out[4] = static_cast<uint8_t>(nameLength);
    std::memcpy(out + 5, host, nameLength);
  }
  // The port is the last two bytes in both forms, hence counted back from the end.
  PutPort(port, out + size - 2);
  return size;
}

int BuildHttpConnectRequest(const char* host, uint16_t port, int proxyType, const char* user,
                            const char* password, char* out, int capacity) {
  if (!IsPresent(host) || out == nullptr || capacity < 1) return ZRI_ERR_ARGUMENT;
  out[0] = '\0';
  char portText[8];
  std::snprintf(portText, sizeof(portText), "%u", static_cast<unsigned>(port));
  int used = 0;
  if (!Append(out, capacity, &used, "CONNECT %s:%s HTTP/1.1\r\n", host, portText)) {
    return ZRI_ERR_HTTP_SEND;
  }
  if (proxyType == PROXY_HTTP_AUTH) {
    if (user == nullptr || password == nullptr) return ZRI_ERR_ARGUMENT;
    char credentials[kProxyCredentialsSize] = {};
    const int n = std::snprintf(credentials, sizeof(credentials), "%s:%s", user, password);
    // Cut credentials would still encode cleanly but log in with a wrong password, so text that
    // does not fit is an error.
    if (n < 0 || n >= static_cast<int>(sizeof(credentials))) return ZRI_ERR_HTTP_AUTH;
    char encoded[kProxyCredentials64Size] = {};
    if (!Base64Encode(credentials, encoded, sizeof(encoded))) return ZRI_ERR_HTTP_AUTH;
    if (!Append(out, capacity, &used, "%s%s\r\n", "Proxy-Authorization:Basic ", encoded)) {
      return ZRI_ERR_HTTP_SEND;
    }
  }
  // The empty line ends the request header; without it the proxy would go on waiting for more
  // fields. Append takes two strings, so the second is empty here.
  if (!Append(out, capacity, &used, "%s%s", "\r\n", "")) return ZRI_ERR_HTTP_SEND;
  return used;
}

// Judges only the status, and looks for 407 first: that one may stand anywhere in the data, while
// 200 must be at the very start. Whatever else arrives, including other 2xx codes, counts as a
// failed connect.
int JudgeHttpProxyReply(const char* data, int length) {
  if (data == nullptr || length <= 0) return ZRI_ERR_HTTP_CONNECT;
  if (Contains(data, length, "HTTP/1.0 407") || Contains(data, length, "HTTP/1.1 407")) {
    return ZRI_ERR_HTTP_AUTH;
  }
  if (StartsWithIgnoringCase(data, length, "HTTP/1.0 200") ||
      StartsWithIgnoringCase(data, length, "HTTP/1.1 200")) {
    return ZRI_OK;
  }
  return ZRI_ERR_HTTP_CONNECT;
}

int JudgeSocks4Reply(const uint8_t reply[8]) {
  return reply[1] == kSocks4Granted ? ZRI_OK : ZRI_ERR_CONNECT;
}

// The caller tells a chosen method from an error by the sign, so the two method results must not
// become negative. A proxy that asks for a password when none was offered yields the authorization
// error.
int JudgeSocks5MethodReply(const uint8_t reply[2], int proxyType) {
  switch (reply[1]) {
    case kSocks5MethodNone: return kSocks5NoAuth;
    case kSocks5MethodUserPassword:
      return proxyType == PROXY_SOCKS5_AUTH ? kSocks5SendCredentials : ZRI_ERR_SOCKS_AUTH;
    case kSocks5MethodRefused:
    default: return ZRI_ERR_SOCKS_CONNECT;
  }
}

int JudgeSocks5AuthReply(const uint8_t reply[2]) {
  return reply[1] == 0 ? ZRI_OK : ZRI_ERR_SOCKS_AUTH;
}

// The caller passes the result of its read unchecked, so a timeout (-1) or a closed connection (0)
// ends here as a receive error.
int JudgeSocks5ConnectReply(const uint8_t* data, int length) {
  if (data == nullptr || length < 2) return ZRI_ERR_SOCKS_RECEIVE;
  return data[1] == 0 ? ZRI_OK : ZRI_ERR_CONNECT;
}

// Closes the connection and hands the code back, so that a failed negotiation step can leave with
// one return and no half-negotiated tunnel stays open.
int CSSocket::Fail(int code) {
  Close();
  return code;
}

int CSSocket::ConnectViaProxy(const char* host, uint16_t port, int proxyType, const char* proxyHost,
                              uint16_t proxyPort, const char* user, const char* password) {
  if (!IsPresent(host) || port == 0) return ZRI_ERR_ARGUMENT;
  // Relies on the proxy constants lying in one unbroken range from PROXY_SOCKS4 to
  // PROXY_HTTP_AUTH. A type outside it means a direct connection, for which the proxy arguments
  // are not even checked.
  if (proxyType < PROXY_SOCKS4 || proxyType > PROXY_HTTP_AUTH) return Connect(host, port);
  if (!IsPresent(proxyHost) || proxyPort == 0) return ZRI_ERR_ARGUMENT;
  // The target goes on the wire as text; no proxy protocol carries a longer name.
  if (std::strlen(host) > kMaxSocksLength) return ZRI_ERR_ARGUMENT;
  const bool needsCredentials = proxyType == PROXY_SOCKS5_AUTH || proxyType == PROXY_HTTP_AUTH;
  if (needsCredentials && (user == nullptr || password == nullptr)) return ZRI_ERR_ARGUMENT;

  const int connected = Connect(proxyHost, proxyPort);
  // Failing to create the socket or to resolve the proxy's name is reported as such. Every other
  // failure, such as a refusal or a timeout, becomes the one code for an unreachable proxy, for
  // HTTP proxies too.
  if (connected == ZRI_ERR_SOCKET_CREATE || connected == ZRI_ERR_RESOLVE) return connected;
  if (connected != ZRI_OK) return ZRI_ERR_SOCKS_CONNECT;

  // The negotiation is one step: every reply of it comes within one bound,
  // so that a proxy that answers a byte at a time cannot stretch it.
  const uint32_t boundMs = std::min<uint32_t>(m_nConnectTimeoutMs, kProxyReplyWaitSeconds * 1000u);
  // Starts only now, after the connect, and limits the waits for replies; Send keeps to its own
  // send timeout.
  const CDeadline deadline(static_cast<int>(boundMs));
  switch (proxyType) {
    case PROXY_SOCKS4: return NegotiateSocks4(host, port, deadline);
    case PROXY_SOCKS5:
    case PROXY_SOCKS5_AUTH: return NegotiateSocks5(host, port, proxyType, user, password, deadline);
    default: return NegotiateHttp(host, port, proxyType, user, password, deadline);
  }
}

// Waits for data and then reads once, returning whatever is there, unlike ReceiveBy, which insists
// on the full length. A timeout gives -1 just as an error does, so callers need only test for a
// positive count.
int CSSocket::ReceiveAvailableBy(void* buffer, int capacity, const CDeadline& deadline) {
  if (WaitReadableBy(deadline) != 1) return -1;
  return port::NetRecv(m_hSocket, buffer, capacity);
}

int CSSocket::NegotiateHttp(const char* host, uint16_t port, int proxyType, const char* user,
                            const char* password, const CDeadline& deadline) {
  char buffer[kProxyBufferSize] = {};
  const int length = BuildHttpConnectRequest(host, port, proxyType, user, password, buffer, sizeof(buffer));
  if (length < 0) return Fail(length);
  if (Send(buffer, length) != length) return Fail(ZRI_ERR_HTTP_SEND);

  std::memset(buffer, 0, sizeof(buffer));
  // The first byte is awaited alone, then one more read takes what has arrived. It starts at
  // buffer + 1 and is limited to one byte less than the buffer, so the judge gets both parts
  // joined, 1 + more bytes long.
  if (ReceiveBy(buffer, 1, deadline) < 1) return Fail(ZRI_ERR_HTTP_RECEIVE);
  const int more = ReceiveAvailableBy(buffer + 1, kProxyBufferSize - 1, deadline);
  if (more <= 0) return Fail(ZRI_ERR_HTTP_RECEIVE);
  const int verdict = JudgeHttpProxyReply(buffer, 1 + more);
  return verdict == ZRI_OK ? ZRI_OK : Fail(verdict);
}

int CSSocket::NegotiateSocks4(const char* host, uint16_t port, const CDeadline& deadline) {
  uint32_t address = 0;
  // The SOCKS4 request has room for an IPv4 address only, so a host name cannot be passed on. The
  // connection to the proxy is already open at this point, hence Fail and not a plain return.
  if (!port::NetParseDotted(host, &address)) return Fail(ZRI_ERR_SOCKS_NO_NAME);
  uint8_t buffer[kProxyBufferSize] = {};
  const int length = BuildSocks4Request(address, port, buffer, sizeof(buffer));
  if (Send(buffer, length) != length) return Fail(ZRI_ERR_SOCKS_SEND);

  std::memset(buffer, 0, sizeof(buffer));
  // The reply has a fixed size of 8 bytes. Reading exactly that many leaves anything the target
  // sends after it in the socket for the caller.
  if (ReceiveBy(buffer, 8, deadline) != 8) return Fail(ZRI_ERR_SOCKS_RECEIVE);
  const int verdict = JudgeSocks4Reply(buffer);
  return verdict == ZRI_OK ? ZRI_OK : Fail(verdict);
}

int CSSocket::NegotiateSocks5(const char* host, uint16_t port, int proxyType, const char* user,
                              const char* password, const CDeadline& deadline) {
  uint8_t buffer[kProxyBufferSize] = {};
  int length = BuildSocks5Greeting(proxyType, buffer, sizeof(buffer));
  if (Send(buffer, length) != length) return Fail(ZRI_ERR_SOCKS_SEND);

  std::memset(buffer, 0, sizeof(buffer));
  if (ReceiveBy(buffer, 2, deadline) != 2) return Fail(ZRI_ERR_SOCKS_RECEIVE);
  const int method = JudgeSocks5MethodReply(buffer, proxyType);
  if (method < 0) return Fail(method);

  // Credentials go out only when the proxy picked the password method; after the plain method the
  // connect request follows at once. The proxy must accept the login before that request may be
  // sent.
  if (method == kSocks5SendCredentials) {
    std::memset(buffer, 0, sizeof(buffer));
    length = BuildSocks5AuthRequest(user, password, buffer, sizeof(buffer));
    if (length < 0) return Fail(length);
    if (Send(buffer, length) != length) return Fail(ZRI_ERR_SOCKS_SEND);
    std::memset(buffer, 0, sizeof(buffer));
    if (ReceiveBy(buffer, 2, deadline) != 2) return Fail(ZRI_ERR_SOCKS_RECEIVE);
    const int status = JudgeSocks5AuthReply(buffer);
    if (status != ZRI_OK) return Fail(status);
  }

  std::memset(buffer, 0, sizeof(buffer));
  length = BuildSocks5ConnectRequest(host, port, buffer, sizeof(buffer));
  if (length < 0) return Fail(length);
  if (Send(buffer, length) != length) return Fail(ZRI_ERR_SOCKS_SEND);

  std::memset(buffer, 0, sizeof(buffer));
  // The length of this reply depends on the address type in it, so no exact count can be asked
  // for; its second byte carries the verdict.
  const int received = ReceiveAvailableBy(buffer, kProxyBufferSize, deadline);
  const int verdict = JudgeSocks5ConnectReply(buffer, received);
  return verdict == ZRI_OK ? ZRI_OK : Fail(verdict);
}
