// Fails the Nth socket read, socket write, connect or log-file write of an
// open-request-push-close cycle through the exported functions, for N = 1, 2,
// ... until a cycle runs without reaching the Nth call; once for that call
// alone and once for it and every later one. Each run must end with result
// codes, and a clean cycle must succeed right after it.
//
// The gateway emulator runs in a child process so that the fault hook sees
// only the library's own calls.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "ZRInterB2C.h"
#include "base/ResultCodes.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "common/E2eSupport.h"
#include "export/LogSetup.h"
#include "port/FileSystem.h"
#include "port/Seams.h"

namespace {

using e2e::WaitUntil;

constexpr const char* kCompany = "Velvet Harbour Futures";
constexpr int kMaxN = 400;

std::atomic<int> g_targetOp{-1};
std::atomic<int> g_failAt{0};
std::atomic<bool> g_persistent{false};
std::atomic<int> g_calls{0};

bool FailNth(port::FaultOp op) {
  if (static_cast<int>(op) != g_targetOp.load()) return false;
  const int n = g_calls.fetch_add(1) + 1;
  return g_persistent ? n >= g_failAt : n == g_failAt;
}

void Arm(port::FaultOp op, int n, bool persistent) {
  g_failAt = n;
  g_persistent = persistent;
  g_calls = 0;
  g_targetOp = static_cast<int>(op);
}

void Disarm() { g_targetOp = -1; }

struct CycleResult {
  int open = 1, request = 1, pushCount = -1, push = 1, close = 1;
  std::string Text() const {
    return "open " + std::to_string(open) + " request " + std::to_string(request) + " pushes " +
           std::to_string(pushCount) + " push " + std::to_string(push) + " close " + std::to_string(close);
  }
};

const std::set<int> kCodesOfAFailedLink = {
    ZRI_OK,          ZRI_ERR_FAILED,        ZRI_ERR_TIMEOUT,   ZRI_ERR_CONNECT, ZRI_ERR_SEND,
    ZRI_ERR_RECEIVE, ZRI_ERR_HANDSHAKE,     ZRI_ERR_LOGIN,     ZRI_ERR_NOT_CONNECTED, ZRI_ERR_REFUSED,
    ZRI_ERR_SOCKET_CREATE, ZRI_ERR_CONNECT_TIMEOUT};

// A gateway emulator in a forked child that pushes a numbered packet every
// 20 ms. It ends when the parent closes the pipe (or dies), and at the latest
// after kChildLifeMs.
class GatewayProcess {
 public:
  static constexpr int kChildLifeMs = 290000;

  bool Start() {
    int toChild[2];
    int toParent[2];
    if (::pipe(toChild) != 0) return false;
    if (::pipe(toParent) != 0) return false;
    m_pid = ::fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      RunChild(toChild[0], toParent[1]);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    m_control = toChild[1];
    uint16_t port = 0;
    const bool got = ::read(toParent[0], &port, sizeof(port)) == static_cast<ssize_t>(sizeof(port));
    ::close(toParent[0]);
    m_port = got ? port : 0;
    return m_port != 0;
  }

  void Stop() {
    if (m_control >= 0) ::close(m_control);
    m_control = -1;
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  uint16_t Port() const { return m_port; }

 private:
  [[noreturn]] static void RunChild(int control, int reply) {
    GatewayOptions options;
    options.company = kCompany;
    options.bSeqGrowsAcrossConnections = false;
    CGatewayEmulator gateway(options);
    uint16_t port = 0;
    if (gateway.Start()) {
      port = gateway.Port();
      gateway.StartPushRate(50, kChildLifeMs / 20);
    }
    (void)!::write(reply, &port, sizeof(port));
    pollfd p{control, POLLIN, 0};
    ::poll(&p, 1, kChildLifeMs);  // readable (EOF) when the parent closes or dies
    gateway.Stop();
    ::_exit(0);
  }

  pid_t m_pid = -1;
  int m_control = -1;
  uint16_t m_port = 0;
};

class FailAtN : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A log file of this process alone, so that parallel runs do not share one.
    const std::string dir = std::string(ZRI_FAULT_LOG_DIR) + "/" + std::to_string(::getpid());
    port::CreateDirectoriesAlong((dir + "/").c_str());
    CopyText(dir.c_str(), g_settings.szLogDir, sizeof(g_settings.szLogDir));
    ASSERT_TRUE(LibraryLogAttach());
    s_gateway = new GatewayProcess;
    ASSERT_TRUE(s_gateway->Start());
    port::SetFaultHook(FailNth);
  }
  static void TearDownTestSuite() {
    port::SetFaultHook(nullptr);
    s_gateway->Stop();
    delete s_gateway;
    s_gateway = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(ZRI_InitSystem_B2C(), ZRI_OK);
    ASSERT_EQ(ZRI_Start_B2C(), ZRI_OK);
  }
  void TearDown() override {
    Disarm();
    ZRI_Close_B2C();
    ZRI_Stop_B2C();
    ZRI_CleanUp_B2C();
  }

  CycleResult Cycle() {
    CycleResult r;
    r.open = ZRI_Open_B2C(kCompany, "127.0.0.1", s_gateway->Port(), 0, "", 0, "", "", e2e::kLoginCmd, answer_);
    r.request = ZRI_SendToServer_B2C("R|41|7|2001||X|CUST001", reply_);
    if (r.request == ZRI_OK && std::string(reply_).rfind("A|41|7|", 0) != 0) r.request = 999;  // not its answer
    WaitUntil([] { return ZRI_CheckPushDataArrival_B2C() > 0 || ZRI_GetConnectionStatus_B2C() != 5; }, 2000);
    r.pushCount = ZRI_CheckPushDataArrival_B2C();
    if (r.pushCount > 0) {
      char data[8192];
      int length = 0;
      r.push = ZRI_ReceivePushData_B2C(data, &length);
      if (r.push == ZRI_OK && std::string(data).rfind("B| | |13345|", 0) != 0) r.push = 999;
    }
    r.close = ZRI_Close_B2C();
    return r;
  }

  // Checks that every step of a faulty cycle ended with a code of its own.
  void ExpectKnownCodes(const CycleResult& r) {
    EXPECT_TRUE(kCodesOfAFailedLink.count(r.open)) << r.Text();
    EXPECT_TRUE(kCodesOfAFailedLink.count(r.request)) << r.Text();
    EXPECT_TRUE(r.push == 1 || kCodesOfAFailedLink.count(r.push)) << r.Text();
    EXPECT_EQ(r.close, ZRI_OK) << r.Text();
  }

  void ExpectCleanCycle(const std::string& after) {
    const CycleResult r = Cycle();
    EXPECT_EQ(r.open, ZRI_OK) << after << ": " << r.Text();
    EXPECT_EQ(r.request, ZRI_OK) << after << ": " << r.Text();
    EXPECT_EQ(r.push, ZRI_OK) << after << ": " << r.Text();
    EXPECT_EQ(r.close, ZRI_OK) << after << ": " << r.Text();
  }

  void RunLoop(port::FaultOp op, const char* name, bool persistent) {
    ExpectCleanCycle("before the loop");
    int n = 1;
    for (; n <= kMaxN; ++n) {
      SCOPED_TRACE(std::string(name) + (persistent ? " from call " : " call ") + std::to_string(n));
      Arm(op, n, persistent);
      const CycleResult r = Cycle();
      const bool reached = g_calls.load() >= n;
      Disarm();
      ExpectKnownCodes(r);
      std::printf("  %s %s %d: %s\n", name, persistent ? "from" : "at", n, r.Text().c_str());
      // The receive thread may still be re-logging in; wait for it to settle.
      ASSERT_TRUE(WaitUntil([] { return ZRI_GetConnectionStatus_B2C() == 2; }, 5000));
      ExpectCleanCycle("after the fault");
      if (::testing::Test::HasFailure()) return;
      if (!reached) break;
    }
    EXPECT_LE(n, kMaxN) << name << ": the cycle still reached the failing call";
    std::printf("%s %s: %d runs until the cycle no longer reached the call\n", name,
                persistent ? "persistent" : "transient", n);
  }

  static GatewayProcess* s_gateway;
  char answer_[8193] = {};
  char reply_[8192] = {};
};

GatewayProcess* FailAtN::s_gateway = nullptr;

struct OpCase {
  port::FaultOp op;
  const char* name;
};

void PrintTo(const OpCase& c, std::ostream* out) { *out << c.name; }

class FailAtNEach : public FailAtN, public ::testing::WithParamInterface<OpCase> {};

TEST_P(FailAtNEach, Transient) { RunLoop(GetParam().op, GetParam().name, false); }
TEST_P(FailAtNEach, Persistent) { RunLoop(GetParam().op, GetParam().name, true); }

INSTANTIATE_TEST_SUITE_P(Ops, FailAtNEach,
                         ::testing::Values(OpCase{port::FaultOp::kSocketRead, "SocketRead"},
                                           OpCase{port::FaultOp::kSocketWrite, "SocketWrite"},
                                           OpCase{port::FaultOp::kConnect, "Connect"},
                                           OpCase{port::FaultOp::kFileWrite, "FileWrite"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
