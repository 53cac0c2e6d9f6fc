// A request whose send fails on a logged-in link: the request gets -4, and
// the link must be taken as broken so that a re-login follows and later
// requests are answered again.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/ResultCodes.h"
#include "common/E2eSupport.h"
#include "port/Seams.h"

namespace {

using e2e::WaitUntil;

// Fails the socket writes of one thread (the test's), so that the emulator's
// and the receive thread's writes go through.
std::atomic<std::thread::id> g_failingThread{};

bool FailWritesOfOneThread(port::FaultOp op) {
  return op == port::FaultOp::kSocketWrite && std::this_thread::get_id() == g_failingThread.load();
}

class SendFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    port::SetFaultHook(FailWritesOfOneThread);
    gateway_ = std::make_unique<CGatewayEmulator>();
    std::string error;
    ASSERT_TRUE(gateway_->Start(&error)) << error;
    InterfaceConfig config = e2e::HostConfig();
    config.nTraceLevel = 1;
    config.nKeepAliveIdle = 1;
    config.nKeepAliveWait = 1;
    config.nKeepAliveMisses = 1;
    ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
    ASSERT_EQ(ZRI_Start(), ZRI_OK);
    e2e::UseCompanyKey();
    ConnectParams params = e2e::ParamsFor(gateway_->Port());
    char answer[8193];
    ASSERT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, e2e::kLoginCmd, answer, nullptr, -2), ZRI_OK);
  }
  void TearDown() override {
    g_failingThread = std::thread::id{};
    port::SetFaultHook(nullptr);
    ZRI_Close(0);
    ZRI_Stop();
    ZRI_Cleanup();
    gateway_.reset();
    ResetCoreConfig();
  }
  std::unique_ptr<CGatewayEmulator> gateway_;
};

TEST_F(SendFailure, FailedSendLeadsToRelogin) {
  const int logins = gateway_->LoginCount();
  g_failingThread = std::this_thread::get_id();
  EXPECT_EQ(ZRI_Send(0, "R|1|1|2001||X|CUST001"), ZRI_ERR_SEND);
  g_failingThread = std::thread::id{};
  EXPECT_TRUE(WaitUntil([&] { return gateway_->LoginCount() > logins && ZRI_GetStatus(0) == 5; }, 15000))
      << "status " << ZRI_GetStatus(0) << ", logins " << gateway_->LoginCount();
  char reply[8192] = {};
  EXPECT_EQ(ZRI_SendAndWait(0, 1, "R|2|2|2001||X|CUST001", reply, nullptr, 3000), ZRI_OK);
  EXPECT_STREQ(reply, "A|2|2|2001|Y|OK");
}

}  // namespace
