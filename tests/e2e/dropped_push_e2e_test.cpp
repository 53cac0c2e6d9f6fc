// The count of pushed packets that a full push queue dropped, against the
// gateway emulator on 127.0.0.1: ZRI_GetDroppedPushCount for hosts of the
// interface core, its drop lines, and zri-client's line about it at its end
// (zri-client runs on libZRInterB2C.so).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ResultCodes.h"
#include "common/E2eSupport.h"
#include "port/Process.h"

namespace {

using e2e::TheRecorder;
using e2e::WaitUntil;

constexpr int kQueueSize = 4;
constexpr int kFunction = 12345;

// The drops the push queue's trace lines account for: one for each
// "deleted a element.", N for each "deleted N elements."; and how many
// such lines there were.
struct DropLines {
  int64_t nDropped = 0;
  size_t nLines = 0;
};

DropLines DropLinesTraced() {
  const std::string head = "[ZRI]Queue[推送队列] deleted ";
  DropLines lines;
  std::lock_guard<std::mutex> g(TheRecorder().lock);
  for (const std::string& line : TheRecorder().traces) {
    if (line.rfind(head, 0) != 0) continue;
    ++lines.nLines;
    const std::string rest = line.substr(head.size());
    lines.nDropped += rest == "a element." ? 1 : std::atoll(rest.c_str());
  }
  return lines;
}

class DroppedPushE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(TheRecorder().lock);
      TheRecorder().traces.clear();
    }
    gateway_ = std::make_unique<CGatewayEmulator>();
    std::string error;
    ASSERT_TRUE(gateway_->Start(&error)) << error;
    e2e::UseCompanyKey();
    EXPECT_EQ(ZRI_GetDroppedPushCount(), 0) << "before ZRI_Init";
    InterfaceConfig config = e2e::HostConfig();
    config.nPushQueueSize = kQueueSize;
    ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
    ASSERT_EQ(ZRI_Start(), ZRI_OK);
  }
  void TearDown() override {
    ZRI_Stop();
    ZRI_Cleanup();
    gateway_.reset();
    ResetCoreConfig();
  }

  int Open() {
    ConnectParams params = e2e::ParamsFor(gateway_->Port());
    return ZRI_Open(0, &params, 1257, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, -2);
  }

  static bool CountBecomes(int64_t count) {
    return WaitUntil([count] { return ZRI_GetDroppedPushCount() == count; }, 5000);
  }

  std::unique_ptr<CGatewayEmulator> gateway_;
  char answer_[8193] = {};
};

// A host that fetches nothing: every packet beyond the queue's places is
// dropped, the oldest first; the first drop is traced, the others counted,
// and the lines add up to the count.
TEST_F(DroppedPushE2E, AHostThatFetchesNothingLosesWhatTheQueueCannotHold) {
  ASSERT_EQ(Open(), ZRI_OK);
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 0);
  const uint64_t first = gateway_->PushNumbered(50, kFunction, true);
  ASSERT_TRUE(CountBecomes(50 - kQueueSize)) << ZRI_GetDroppedPushCount();
  EXPECT_EQ(ZRI_GetPushCount(), kQueueSize);
  EXPECT_TRUE(TheRecorder().HasTrace("[ZRI]Queue[推送队列] deleted a element."));
  char buffer[8193];
  int index = -1;
  int length = 0;
  ASSERT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, 1000), ZRI_OK);
  const std::string oldestKept = std::to_string(first + 50 - kQueueSize);
  EXPECT_EQ(std::string(buffer).rfind("B| | |13345|" + oldestKept + "|", 0), 0u) << buffer;
  ASSERT_EQ(ZRI_Cleanup(), ZRI_OK);
  const DropLines lines = DropLinesTraced();
  EXPECT_EQ(lines.nDropped, 50 - kQueueSize) << "every drop in one line, the rest written at the clean-up";
  EXPECT_LE(lines.nLines, 3u);
}

// The count covers the time since the last successful open: a close keeps
// it, a failed open too, the next successful one starts it from 0.
TEST_F(DroppedPushE2E, TheCountRestartsAtEachSuccessfulOpen) {
  ASSERT_EQ(Open(), ZRI_OK);
  gateway_->PushNumbered(20, kFunction, true);
  ASSERT_TRUE(CountBecomes(20 - kQueueSize)) << ZRI_GetDroppedPushCount();
  ASSERT_EQ(ZRI_Close(0), ZRI_OK);
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 20 - kQueueSize) << "after the close";
  gateway_->SetConnectPolicy(GatewayConnectPolicy::kClosed);
  EXPECT_NE(Open(), ZRI_OK);
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 20 - kQueueSize) << "after a failed open";
  gateway_->SetConnectPolicy(GatewayConnectPolicy::kAccept);
  ASSERT_EQ(Open(), ZRI_OK);
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 0) << "after the next open";
  // The packets kept from before still fill the queue.
  gateway_->PushNumbered(6, kFunction, true);
  EXPECT_TRUE(CountBecomes(6)) << ZRI_GetDroppedPushCount();
}

// Without an interface, or with the library disabled, the count is 0; a new
// interface starts from 0.
TEST_F(DroppedPushE2E, NoCountWithoutAnInterfaceOrWhenDisabled) {
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 0) << "initialised, not opened";
  ASSERT_EQ(Open(), ZRI_OK);
  gateway_->PushNumbered(10, kFunction, true);
  ASSERT_TRUE(CountBecomes(10 - kQueueSize)) << ZRI_GetDroppedPushCount();
  SetCoreDisabled(true);
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 0) << "disabled";
  SetCoreDisabled(false);
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 10 - kQueueSize);
  ASSERT_EQ(ZRI_Stop(), ZRI_OK);
  ASSERT_EQ(ZRI_Cleanup(), ZRI_OK);
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 0) << "after the clean-up";
  InterfaceConfig config = e2e::HostConfig();
  config.nPushQueueSize = kQueueSize;
  ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 0) << "a new interface";
}

#if defined(ZRI_CLIENT_PATH)

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// zri-client against the emulator: while it lingers, the emulator pushes a
// burst; at its end the client says on standard error how many of them the
// full push queue (64 places) dropped, and nothing when none was.
TEST_F(DroppedPushE2E, ZriClientTellsTheDropsAtItsEnd) {
  struct Case {
    const char* what;
    bool bNoPush;
    int pushes;
    std::string expectedLine;  // empty: no line about dropped packets
  };
  const Case cases[] = {
      {"fetching none", true, 200,
       "zri-client: 136 pushed packets were dropped because the push queue was full (--no-push fetches none)"},
      {"fetching all", false, 10, ""},
  };
  // The client's log file and output, beside the test, removed at the end.
  const std::filesystem::path dir = std::filesystem::current_path() / "dropped_push_e2e";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string logDir = "LogDir=" + dir.string();
  const char* const setEnv[] = {logDir.c_str(), nullptr};
  const std::string port = std::to_string(gateway_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int loginsBefore = gateway_->LoginCount();
    const std::string out = (dir / "stdout.txt").string();
    const std::string err = (dir / "stderr.txt").string();
    std::vector<const char*> argv = {ZRI_CLIENT_PATH, "--port", port.c_str(), "--company", e2e::kCompany,
                                     "--login", e2e::kLoginCmd, "--request", "R|2|1|2001||X|CUST001",
                                     "--linger", "3000"};
    if (c.bNoPush) argv.push_back("--no-push");
    const std::string wanted = std::to_string(c.pushes);
    if (!c.bNoPush) {
      argv.push_back("--pushes");
      argv.push_back(wanted.c_str());
    }
    argv.push_back(nullptr);
    port::ProcessOptions options;
    options.argv = argv.data();
    options.setEnv = setEnv;
    options.stdoutPath = out.c_str();
    options.stderrPath = err.c_str();
    int exitCode = port::kProcessNotStarted;
    std::thread client([&] { exitCode = port::RunProcess(options, 60000); });
    if (gateway_->WaitForLogin(loginsBefore + 1, 30000)) gateway_->PushNumbered(c.pushes, kFunction, true);
    client.join();
    EXPECT_EQ(exitCode, 0) << ReadFile(err);
    const std::string errors = ReadFile(err);
    if (c.expectedLine.empty()) {
      EXPECT_EQ(errors.find("dropped"), std::string::npos) << errors;
      EXPECT_NE(ReadFile(out).find("pushed packets shown: " + wanted), std::string::npos) << ReadFile(out);
    } else {
      EXPECT_NE(errors.find(c.expectedLine + "\n"), std::string::npos) << errors;
    }
  }
  std::filesystem::remove_all(dir);
}

#endif

}  // namespace
