// The exported functions log in to the gateway emulator through real proxy
// servers on 127.0.0.1 and exchange a request over the tunnel: danted for
// SOCKS4 and SOCKS5, microsocks for SOCKS5 with user name and password,
// tinyproxy for HTTP CONNECT with and without Basic authorization.
#include <gtest/gtest.h>

#include <string>

#include "ZRInterB2C.h"
#include "base/ResultCodes.h"
#include "common/B2cFixture.h"
#include "proxy_servers/LocalServers.h"
#include "transport/Socket.h"

namespace {

constexpr const char* kCompany = e2e::kB2cCompany;
constexpr const char* kLogin = "R|1|1|6011||X|CUST001|secret";

class ProxyE2E : public e2e::B2cFixture {
 protected:
  void Require(const char* binary) {
    const std::string missing = testsrv::ProxyProcess::Missing(binary);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  int Open(const char* host, int type, const char* user, const char* password) {
    return ZRI_Open_B2C(kCompany, host, gateway_->Port(), type, "127.0.0.1", m_proxy.Port(), user, password,
                        kLogin, m_answer);
  }
  // Logs in through the proxy, checks the answer, sends one request and
  // reads its answer over the same tunnel.
  void ExpectSession(const char* host, int type, const char* user, const char* password) {
    SCOPED_TRACE(testing::Message() << "type " << type << " host " << host);
    const size_t mentions = m_proxy.TargetMentions(gateway_->Port());
    ASSERT_EQ(Open(host, type, user, password), ZRI_OK) << m_proxy.Log();
    // The link went through the proxy, not around it.
    EXPECT_TRUE(m_proxy.WaitForTargetMentions(gateway_->Port(), mentions + 1, 5000)) << m_proxy.Log();
    EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 5);
    EXPECT_NE(std::string(m_answer).find("|Y|"), std::string::npos) << m_answer;
    char reply[8192] = {};
    ASSERT_EQ(ZRI_SendToServer_B2C("R|900|1|2001||X|CUST001", reply), ZRI_OK);
    EXPECT_EQ(std::string(reply).rfind("A|900|1|", 0), 0u) << reply;
    EXPECT_EQ(ZRI_Close_B2C(), ZRI_OK);
    EXPECT_TRUE(gateway_->Violations().empty());
  }

  testsrv::ProxyProcess m_proxy;
  char m_answer[8193] = {};
};

TEST_F(ProxyE2E, ThroughDanteBySocks4AndSocks5) {
  Require("danted");
  ASSERT_TRUE(m_proxy.StartDante()) << m_proxy.Log();
  ExpectSession("127.0.0.1", PROXY_SOCKS4, "", "");
  ExpectSession("127.0.0.1", PROXY_SOCKS5, "", "");
  ExpectSession("localhost", PROXY_SOCKS5, "", "");
  // SOCKS4 cannot carry a gateway name.
  EXPECT_EQ(Open("localhost", PROXY_SOCKS4, "", ""), ZRI_ERR_SOCKS_NO_NAME);
  EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 2);
}

TEST_F(ProxyE2E, ThroughMicrosocksWithUserNameAndPassword) {
  Require("microsocks");
  ASSERT_TRUE(m_proxy.StartMicrosocks("trader", "s3cret")) << m_proxy.Log();
  ExpectSession("127.0.0.1", PROXY_SOCKS5_AUTH, "trader", "s3cret");
  // Type 2 with a user name offers the credentials as well.
  ExpectSession("127.0.0.1", PROXY_SOCKS5, "trader", "s3cret");
  EXPECT_EQ(Open("127.0.0.1", PROXY_SOCKS5_AUTH, "trader", "wrong"), ZRI_ERR_SOCKS_AUTH);
  EXPECT_EQ(Open("127.0.0.1", PROXY_SOCKS5, "", ""), ZRI_ERR_SOCKS_CONNECT);
  EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 2);
}

TEST_F(ProxyE2E, ThroughTinyproxyWithoutAuthorization) {
  Require("tinyproxy");
  ASSERT_TRUE(m_proxy.StartTinyproxy("", "")) << m_proxy.Log();
  ExpectSession("127.0.0.1", PROXY_HTTP, "", "");
  ExpectSession("localhost", PROXY_HTTP, "", "");
}

TEST_F(ProxyE2E, ThroughTinyproxyWithBasicAuthorization) {
  Require("tinyproxy");
  ASSERT_TRUE(m_proxy.StartTinyproxy("trader", "s3cret")) << m_proxy.Log();
  ExpectSession("127.0.0.1", PROXY_HTTP_AUTH, "trader", "s3cret");
  EXPECT_EQ(Open("127.0.0.1", PROXY_HTTP, "", ""), ZRI_ERR_HTTP_AUTH);
  EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 2);
}

}  // namespace
