// ConnectViaProxy against scripted proxies on 127.0.0.1: every byte the
// library puts on the wire, and the result and socket state for the replies
// a real proxy server would rarely give.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/TraceCapture.h"
#include "port/Seams.h"
#include "proxy_servers/LocalServers.h"
#include "proxy_servers/OfflineResolver.h"
#include "transport/Socket.h"

namespace {

using Step = testsrv::ScriptedProxy::Step;

// Built value by value so that zero bytes stay in the string; a plain literal would end at the
// first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Version 5, then one method on offer: 0, no authentication.
const std::string kSocks5Greeting = Bytes({5, 1, 0});
// Offers two methods, user and password (2) ahead of none (0), so the proxy may pick either.
const std::string kSocks5AuthGreeting = Bytes({5, 2, 2, 0});
const std::string kSocks5Ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x40});
// CONNECT to gw.example:40000 by name, and to 10.1.2.3:40000 by address.
const std::string kSocks5ByName = Bytes({5, 1, 0, 3, 10}) + "gw.example" + Bytes({0x9C, 0x40});
// Address type 1 is followed by four plain bytes, whereas the name form above uses type 3 and a
// length byte, 10 for gw.example. The port goes high byte first: 0x9C * 256 + 0x40 = 40000.
const std::string kSocks5ByAddress = Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x9C, 0x40});
// In version 4 the port comes before the address, and the closing zero ends an empty user id.
const std::string kSocks4Request = Bytes({4, 1, 0x9C, 0x40, 10, 1, 2, 3, 0});

struct Case {
  const char* name;
  int type;
  const char* host;
  std::string user, password;
  // Each step pairs the bytes the client must send with the reply the proxy then gives.
  std::vector<Step> script;
  // Set for the replies that stop short, so that the client meets the end of the stream instead of
  // waiting for the rest.
  bool closeAfterScript;
  int expected;
};

// Joins the requests of all steps: everything the client may put on the wire for the case, in
// order.
std::string Wire(const std::vector<Step>& script) {
  std::string all;
  for (const Step& s : script) all += s.expect;
  return all;
}

// The same refusal has a different code by protocol and stage: -26 for no usable SOCKS5 method,
// -29 for credentials, -3 for a refused connect, -28 for a reply cut short. For HTTP, 407 gives
// -36 even after a 200 line, another status -33 and a reply cut short -35. The basic credentials
// dXNlcjpwYXNz are the Base64 form of user:pass.
std::vector<Case> Cases() {
  // One more than the single length byte of the SOCKS5 password message can express. It is an
  // error only if the proxy picks that method; if it picks none, the name is never sent and the
  // connect succeeds.
  const std::string long256(256, 'u');
  return {
      {"socks4 granted", PROXY_SOCKS4, "10.1.2.3", "", "", {{kSocks4Request, Bytes({0, 90, 0, 0, 0, 0, 0, 0})}}, false, 0},
      {"socks4 rejected", PROXY_SOCKS4, "10.1.2.3", "", "", {{kSocks4Request, Bytes({0, 91, 0, 0, 0, 0, 0, 0})}}, false, -3},
      {"socks4 short reply", PROXY_SOCKS4, "10.1.2.3", "", "", {{kSocks4Request, Bytes({0, 90, 0, 0})}}, true, -28},
      {"socks4 with a host name sends nothing", PROXY_SOCKS4, "gw.example", "", "", {}, false, -25},
      {"socks5 by name", PROXY_SOCKS5, "gw.example", "", "",
       {{kSocks5Greeting, Bytes({5, 0})}, {kSocks5ByName, kSocks5Ok}}, false, 0},
      {"socks5 by address", PROXY_SOCKS5, "10.1.2.3", "", "",
       {{kSocks5Greeting, Bytes({5, 0})}, {kSocks5ByAddress, kSocks5Ok}}, false, 0},
      {"socks5 wants credentials not offered", PROXY_SOCKS5, "gw.example", "", "",
       {{kSocks5Greeting, Bytes({5, 2})}}, false, -29},
      {"socks5 no acceptable method", PROXY_SOCKS5, "gw.example", "", "",
       {{kSocks5Greeting, Bytes({5, 0xFF})}}, false, -26},
      {"socks5 unknown method", PROXY_SOCKS5_AUTH, "gw.example", "u", "p",
       {{kSocks5AuthGreeting, Bytes({5, 1})}}, false, -26},
      {"socks5 method reply short", PROXY_SOCKS5, "gw.example", "", "", {{kSocks5Greeting, Bytes({5})}}, true, -28},
      {"socks5 connect refused by proxy", PROXY_SOCKS5, "gw.example", "", "",
       {{kSocks5Greeting, Bytes({5, 0})}, {kSocks5ByName, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}, false, -3},
      {"socks5 connect reply of one byte", PROXY_SOCKS5, "gw.example", "", "",
       {{kSocks5Greeting, Bytes({5, 0})}, {kSocks5ByName, Bytes({5})}}, true, -28},
      {"socks5 user and password", PROXY_SOCKS5_AUTH, "gw.example", "user", "secret",
       {{kSocks5AuthGreeting, Bytes({5, 2})},
        {Bytes({1, 4}) + "user" + Bytes({6}) + "secret", Bytes({1, 0})},
        {kSocks5ByName, kSocks5Ok}},
       false, 0},
      {"socks5 empty user and password", PROXY_SOCKS5_AUTH, "10.1.2.3", "", "",
       {{kSocks5AuthGreeting, Bytes({5, 2})}, {Bytes({1, 0, 0}), Bytes({1, 0})}, {kSocks5ByAddress, kSocks5Ok}},
       false, 0},
      {"socks5 password refused", PROXY_SOCKS5_AUTH, "gw.example", "user", "wrong",
       {{kSocks5AuthGreeting, Bytes({5, 2})}, {Bytes({1, 4}) + "user" + Bytes({5}) + "wrong", Bytes({1, 1})}},
       false, -29},
      {"socks5 auth offered but not wanted", PROXY_SOCKS5_AUTH, "gw.example", "user", "secret",
       {{kSocks5AuthGreeting, Bytes({5, 0})}, {kSocks5ByName, kSocks5Ok}}, false, 0},
      {"socks5 user name too long for its length byte", PROXY_SOCKS5_AUTH, "gw.example", long256, "p",
       {{kSocks5AuthGreeting, Bytes({5, 2})}}, false, -29},
      {"socks5 long user name never needed", PROXY_SOCKS5_AUTH, "gw.example", long256, "p",
       {{kSocks5AuthGreeting, Bytes({5, 0})}, {kSocks5ByName, kSocks5Ok}}, false, 0},
      {"http plain", PROXY_HTTP, "gw.example", "", "",
       {{"CONNECT gw.example:40000 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n"}}, false, 0},
      {"http basic", PROXY_HTTP_AUTH, "10.1.2.3", "user", "pass",
       {{"CONNECT 10.1.2.3:40000 HTTP/1.1\r\nProxy-Authorization:Basic dXNlcjpwYXNz\r\n\r\n",
         "HTTP/1.0 200 OK\r\n\r\n"}},
       false, 0},
      {"http lower-case status", PROXY_HTTP, "gw.example", "", "",
       {{"CONNECT gw.example:40000 HTTP/1.1\r\n\r\n", "http/1.1 200 connection established\r\n\r\n"}}, false, 0},
      {"http 407 after a 200 line", PROXY_HTTP, "gw.example", "", "",
       {{"CONNECT gw.example:40000 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nHTTP/1.1 407 Proxy Authentication\r\n\r\n"}},
       false, -36},
      {"http 403", PROXY_HTTP, "gw.example", "", "",
       {{"CONNECT gw.example:40000 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n\r\n"}}, false, -33},
      {"http one byte then closed", PROXY_HTTP, "gw.example", "", "",
       {{"CONNECT gw.example:40000 HTTP/1.1\r\n\r\n", "H"}}, true, -35},
      {"http closed without reply", PROXY_HTTP, "gw.example", "", "",
       {{"CONNECT gw.example:40000 HTTP/1.1\r\n\r\n", ""}}, true, -35},
      {"http credentials too long to send", PROXY_HTTP_AUTH, "gw.example", std::string(200, 'u'),
       std::string(100, 'p'), {}, false, -36},
  };
}

TEST(ProxyHandshake, SendsExactBytesAndJudgesTheReplies) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    testsrv::ScriptedProxy proxy(c.script, c.closeAfterScript);
    CSSocket socket;
    const int result =
        socket.ConnectViaProxy(c.host, 40000, c.type, "127.0.0.1", proxy.Port(), c.user.c_str(), c.password.c_str());
    EXPECT_EQ(result, c.expected);
    // The socket stays open exactly when the result is 0; after a failure the caller has nothing
    // to close.
    EXPECT_EQ(socket.m_hSocket != port::kInvalidSocket, c.expected == 0);
    // Closing first makes sure that no more bytes can follow when the proxy's record is compared.
    socket.Close();
    // Holds for the cases with an empty script too: a host name for SOCKS4 and overlong HTTP
    // credentials are refused only after the proxy was connected.
    EXPECT_TRUE(proxy.Accepted());
    EXPECT_EQ(proxy.Received(), Wire(c.script));
    // The handshake writes no trace of its own.
    for (const std::string& line : trace.Lines()) EXPECT_NE(line.find("Close ExitCode"), std::string::npos) << line;
  }
}

TEST(ProxyHandshake, TheTunnelCarriesDataAfterAStatusLineThatArrivesAlone) {
  // A proxy that answers with the bare status line and then relays at once.
  testsrv::Listener listener;
  CSSocket socket;
  std::thread proxy([&] {
    const int fd = listener.Accept(10000);
    std::string request;
    // Reads exactly the length of the request, so nothing of the later ping can be taken along
    // with it.
    testsrv::ReadExact(fd, &request, std::strlen("CONNECT gw.example:7000 HTTP/1.1\r\n\r\n"), 5000);
    // Ends after the status line, without the blank line that closes an HTTP header. The client
    // must take this as success, because the proxy sends nothing more until it has the ping.
    testsrv::WriteAll(fd, "HTTP/1.1 200 OK\r\n");
    std::string ping;
    testsrv::ReadExact(fd, &ping, 4, 5000);
    testsrv::WriteAll(fd, "pong");
    // Keeps the proxy's end open until the client has read its answer and closed.
    testsrv::ReadUntilClosed(fd, &ping, 5000);
    ::close(fd);
  });
  ASSERT_EQ(socket.ConnectViaProxy("gw.example", 7000, PROXY_HTTP, "127.0.0.1", listener.Port(), "", ""), 0);
  EXPECT_EQ(socket.Send("ping", 4), 4);
  char buffer[4] = {};
  EXPECT_EQ(socket.Receive(buffer, 4, 10), 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");
  // Comes before the join because the proxy thread is waiting for this close.
  socket.Close();
  proxy.join();
}

// Picks out socket writes only, so that connecting to the proxy still works while the fault is
// active.
bool FailEveryWrite(port::FaultOp op) { return op == port::FaultOp::kSocketWrite; }

// For SOCKS4, eight bytes at 150 ms take 1200 ms; for SOCKS5, the twelve bytes of both replies
// take 1800 ms. Both exceed the 600 ms limit set below, although no gap between two bytes comes
// near it.
TEST(ProxyHandshake, AProxyThatTricklesItsRepliesIsBoundedAsAWholeAndCanBeCancelled) {
  // Every reply complete, a byte each 150 ms: each read alone would be in
  // time, the negotiation as a whole is not.
  const struct {
    const char* name;
    int type;
    std::vector<Step> script;
    int expected;
  } cases[] = {
      {"socks4", PROXY_SOCKS4, {{kSocks4Request, Bytes({0, 90, 0, 0, 0, 0, 0, 0})}}, -28},
      {"socks5", PROXY_SOCKS5, {{kSocks5Greeting, Bytes({5, 0})}, {kSocks5ByAddress, kSocks5Ok}}, -28},
      // An HTTP reply is judged on what its first two reads bring.
      {"http", PROXY_HTTP, {{"CONNECT 10.1.2.3:40000 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n"}}, -33},
  };
  for (const auto& c : cases) {
    testsrv::ScriptedProxy proxy(c.script, false, 150);
    CSSocket socket;
    // One limit for the whole negotiation. If it started again with each read, the trickled
    // replies would all succeed.
    socket.m_nConnectTimeoutMs = 600;
    const auto start = std::chrono::steady_clock::now();
    const int r = socket.ConnectViaProxy("10.1.2.3", 40000, c.type, "127.0.0.1", proxy.Port(), "", "");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(r, 0) << c.name;
    EXPECT_EQ(r, c.expected) << c.name;
    // Leaves room above the 600 ms for a slow machine; the result code is what shows that the
    // negotiation was cut off.
    EXPECT_LT(ms, 1500) << c.name;
    EXPECT_EQ(socket.m_hSocket, port::kInvalidSocket) << c.name;
  }
  // A cancel event (a close or stop of the host) ends the negotiation at once.
  testsrv::ScriptedProxy proxy({{kSocks5Greeting, Bytes({5, 0})}, {kSocks5ByAddress, kSocks5Ok}}, false, 150);
  CSSocket socket;
  port::Event cancel(true, false);
  // The socket is given the event's address, so the event has to exist for as long as the connect
  // runs.
  socket.SetCancel(port::NetCancel{&cancel, nullptr});
  std::thread canceller([&] {
    // Long enough for the negotiation to be under way, and well before the 1800 ms its replies
    // would need.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.Set();
  });
  const auto start = std::chrono::steady_clock::now();
  // A cancelled negotiation gives the same code as one that ran out of time, so only the elapsed
  // time below tells them apart.
  EXPECT_EQ(socket.ConnectViaProxy("10.1.2.3", 40000, PROXY_SOCKS5, "127.0.0.1", proxy.Port(), "", ""), -28);
  canceller.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), 1000);
}

TEST(ProxyHandshake, RequestThatCannotBeSentGivesTheSendCodeOfItsProtocol) {
  const struct {
    int type;
    int expected;
  } cases[] = {{PROXY_SOCKS4, -27}, {PROXY_SOCKS5, -27}, {PROXY_SOCKS5_AUTH, -27}, {PROXY_HTTP, -34}, {PROXY_HTTP_AUTH, -34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    TraceCapture trace;
    testsrv::ScriptedProxy proxy({}, false);
    CSSocket socket;
    // Active only around the one call. The proxy has an empty script and so no reply to write that
    // the fault could hit.
    port::SetFaultHook(&FailEveryWrite);
    const int result = socket.ConnectViaProxy("10.1.2.3", 7000, c.type, "127.0.0.1", proxy.Port(), "u", "p");
    port::SetFaultHook(nullptr);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(socket.m_hSocket, port::kInvalidSocket);
    // Send's own trace is the only one.
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{"[ZRI] send  error ErrorCode " + std::to_string(ECONNRESET)});
    EXPECT_EQ(proxy.Received(), "");
  }
}

TEST(ProxyHandshake, ProxyThatRefusesTheConnectionGivesMinus26ForEveryType) {
  // A port on which nothing listens, so the loopback refuses the connection at once.
  const uint16_t closedPort = testsrv::FreePort();
  for (const int type : {PROXY_SOCKS4, PROXY_SOCKS5, PROXY_SOCKS5_AUTH, PROXY_HTTP, PROXY_HTTP_AUTH}) {
    SCOPED_TRACE(type);
    TraceCapture trace;
    CSSocket socket;
    EXPECT_EQ(socket.ConnectViaProxy("10.1.2.3", 7000, type, "127.0.0.1", closedPort, "u", "p"), -26);
    // The connect trace names the proxy.
    EXPECT_TRUE(trace.Has("[ZRI]connect to 127.0.0.1 : " + std::to_string(closedPort) + " fail [" + std::to_string(ECONNREFUSED) + "]"));
  }
}

TEST(ProxyHandshake, ProxyNameWithoutAddressGivesMinus24ForEveryType) {
  for (const int type : {PROXY_SOCKS4, PROXY_SOCKS5, PROXY_SOCKS5_AUTH, PROXY_HTTP, PROXY_HTTP_AUTH}) {
    SCOPED_TRACE(type);
    CSSocket socket;
    // Taking the names also clears the record, so that only lookups made by the call below are
    // counted.
    testsrv::TakeResolvedNames();
    // The code differs from the -26 of a proxy that has an address but cannot be connected.
    EXPECT_EQ(socket.ConnectViaProxy("gw.example", 7000, type, "proxy.invalid", 1080, "u", "p"), -24);
    // Only the proxy is looked up; the gateway's name goes to the proxy.
    EXPECT_EQ(testsrv::TakeResolvedNames(), std::vector<std::string>{"proxy.invalid"});
  }
}

TEST(ProxyHandshake, BrokenPreconditionsGiveMinus14WithoutTouchingTheNetwork) {
  // One character more than the 255 that the length byte of a SOCKS5 name can express.
  const std::string longHost(256, 'h');
  const struct {
    const char* name;
    const char* host;
    uint16_t port;
    int type;
    const char* proxyHost;
    uint16_t proxyPort;
    const char* user;
    const char* password;
  } cases[] = {
      {"no target host", nullptr, 7000, PROXY_SOCKS5, "127.0.0.1", 1080, "", ""},
      {"empty target host", "", 7000, PROXY_HTTP, "127.0.0.1", 1080, "", ""},
      {"target port 0", "gw", 0, PROXY_HTTP, "127.0.0.1", 1080, "", ""},
      {"direct without host", nullptr, 7000, PROXY_NONE, nullptr, 0, nullptr, nullptr},
      {"no proxy host", "gw", 7000, PROXY_SOCKS4, nullptr, 1080, "", ""},
      {"empty proxy host", "gw", 7000, PROXY_SOCKS5, "", 1080, "", ""},
      {"proxy port 0", "gw", 7000, PROXY_HTTP, "127.0.0.1", 0, "", ""},
      {"socks5 auth without user", "gw", 7000, PROXY_SOCKS5_AUTH, "127.0.0.1", 1080, nullptr, ""},
      {"http auth without password", "gw", 7000, PROXY_HTTP_AUTH, "127.0.0.1", 1080, "u", nullptr},
      {"target name longer than 255", longHost.c_str(), 7000, PROXY_SOCKS5, "127.0.0.1", 1080, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    CSSocket socket;
    testsrv::TakeResolvedNames();
    // The arguments are judged before any lookup or connect. The checks below show it: no name was
    // resolved, and there is no trace line, which a failed connect would have left.
    EXPECT_EQ(socket.ConnectViaProxy(c.host, c.port, c.type, c.proxyHost, c.proxyPort, c.user, c.password), -14);
    EXPECT_EQ(socket.m_hSocket, port::kInvalidSocket);
    EXPECT_TRUE(testsrv::TakeResolvedNames().empty());
    EXPECT_TRUE(trace.Lines().empty());
  }
}

// The values lie just below and just above the range, plus a negative one. The proxy arguments may
// be null here because no proxy is used.
TEST(ProxyHandshake, TypesOutsideOneToFiveConnectDirectly) {
  testsrv::EchoServer target;
  for (const int type : {0, 6, -1}) {
    SCOPED_TRACE(type);
    CSSocket socket;
    ASSERT_EQ(socket.ConnectViaProxy("127.0.0.1", target.Port(), type, nullptr, 0, nullptr, nullptr), 0);
    // The echo shows that the bytes reach the target itself, with no handshake in front of them.
    ASSERT_EQ(socket.Send("echo", 4), 4);
    char buffer[4] = {};
    ASSERT_EQ(socket.Receive(buffer, 4, 10), 4);
    EXPECT_EQ(std::string(buffer, 4), "echo");
  }
}

}  // namespace
