// ConnectViaProxy through real proxy servers started on 127.0.0.1: danted
// (SOCKS4, SOCKS5 without authentication), microsocks (SOCKS5 with user name
// and password) and tinyproxy (HTTP CONNECT, with and without Basic
// authorization). Each tunnel reaches a local echo server, and bytes go both
// ways through it.
#include <gtest/gtest.h>

#include <string>

#include "proxy_servers/LocalServers.h"
#include "proxy_servers/OfflineResolver.h"
#include "transport/Socket.h"

namespace {

struct Through {
  int type;
  const char* target;
  const char* user;
  const char* password;
  int expected;
};

// Connects through the proxy and, on success, checks the echo through it.
void ExpectTunnel(const testsrv::ProxyProcess& proxy, const testsrv::EchoServer& echo, const Through& t) {
  SCOPED_TRACE(testing::Message() << "type " << t.type << " target " << t.target << " user " << t.user);
  const size_t mentions = proxy.TargetMentions(echo.Port());
  CSSocket socket;
  const int result = socket.ConnectViaProxy(t.target, echo.Port(), t.type, "127.0.0.1", proxy.Port(), t.user,
                                            t.password);
  ASSERT_EQ(result, t.expected) << proxy.Log();
  if (t.expected != 0) {
    EXPECT_EQ(socket.m_hSocket, port::kInvalidSocket);
    return;
  }
  // More than one send piece, so the tunnel relays a split stream.
  std::string data(1500, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(socket.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  std::string back(data.size(), '\0');
  ASSERT_EQ(socket.Receive(back.data(), 1000, 30), 1000);
  ASSERT_EQ(socket.Receive(back.data() + 1000, 500, 30), 500);
  EXPECT_EQ(back, data);
  // The tunnel was the proxy's, not a direct connection.
  EXPECT_TRUE(proxy.WaitForTargetMentions(echo.Port(), mentions + 1, 5000)) << proxy.Log();
}

class RealProxy : public ::testing::Test {
 protected:
  void Require(const char* binary) {
    const std::string missing = testsrv::ProxyProcess::Missing(binary);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  testsrv::EchoServer m_echo;
  testsrv::ProxyProcess m_proxy;
};

TEST_F(RealProxy, DanteRelaysSocks4AndSocks5ByAddressAndByName) {
  Require("danted");
  ASSERT_TRUE(m_proxy.StartDante()) << m_proxy.Log();
  const Through cases[] = {
      {PROXY_SOCKS4, "127.0.0.1", "", "", 0},
      {PROXY_SOCKS4, "localhost", "", "", -25},
      {PROXY_SOCKS5, "127.0.0.1", "", "", 0},
      {PROXY_SOCKS5, "localhost", "", "", 0},
      // Offering both methods, the proxy picks "no authentication".
      {PROXY_SOCKS5_AUTH, "127.0.0.1", "user", "secret", 0},
  };
  for (const Through& t : cases) ExpectTunnel(m_proxy, m_echo, t);
}

TEST_F(RealProxy, DanteReportsATargetItCannotReach) {
  Require("danted");
  ASSERT_TRUE(m_proxy.StartDante()) << m_proxy.Log();
  const uint16_t closedPort = testsrv::FreePort();
  for (const int type : {PROXY_SOCKS4, PROXY_SOCKS5}) {
    SCOPED_TRACE(type);
    CSSocket socket;
    EXPECT_EQ(socket.ConnectViaProxy("127.0.0.1", closedPort, type, "127.0.0.1", m_proxy.Port(), "", ""), -3);
    EXPECT_EQ(socket.m_hSocket, port::kInvalidSocket);
  }
}

TEST_F(RealProxy, MicrosocksChecksUserNameAndPassword) {
  Require("microsocks");
  ASSERT_TRUE(m_proxy.StartMicrosocks("trader", "s3cret")) << m_proxy.Log();
  const Through cases[] = {
      {PROXY_SOCKS5_AUTH, "127.0.0.1", "trader", "s3cret", 0},
      {PROXY_SOCKS5_AUTH, "localhost", "trader", "s3cret", 0},
      {PROXY_SOCKS5_AUTH, "127.0.0.1", "trader", "wrong", -29},
      {PROXY_SOCKS5_AUTH, "127.0.0.1", "nobody", "s3cret", -29},
      // Without credentials on offer the proxy accepts no method.
      {PROXY_SOCKS5, "127.0.0.1", "", "", -26},
  };
  for (const Through& t : cases) ExpectTunnel(m_proxy, m_echo, t);
}

TEST_F(RealProxy, TinyproxyConnectsWithoutAuthorization) {
  Require("tinyproxy");
  ASSERT_TRUE(m_proxy.StartTinyproxy("", "")) << m_proxy.Log();
  const Through cases[] = {
      {PROXY_HTTP, "127.0.0.1", "", "", 0},
      {PROXY_HTTP, "localhost", "", "", 0},
      // An authorization line the proxy does not ask for is ignored.
      {PROXY_HTTP_AUTH, "127.0.0.1", "trader", "s3cret", 0},
  };
  for (const Through& t : cases) ExpectTunnel(m_proxy, m_echo, t);
}

TEST_F(RealProxy, TinyproxyWithBasicAuthorization) {
  Require("tinyproxy");
  ASSERT_TRUE(m_proxy.StartTinyproxy("trader", "s3cret")) << m_proxy.Log();
  const Through cases[] = {
      {PROXY_HTTP_AUTH, "127.0.0.1", "trader", "s3cret", 0},
      // No credentials: 407 Proxy Authentication Required.
      {PROXY_HTTP, "127.0.0.1", "", "", -36},
      // Wrong credentials: tinyproxy answers 401, which is neither 200 nor 407.
      {PROXY_HTTP_AUTH, "127.0.0.1", "trader", "wrong", -33},
  };
  for (const Through& t : cases) ExpectTunnel(m_proxy, m_echo, t);
}

}  // namespace
