// The interface core's lifecycle and common checks, without a gateway.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZRInterM.h"
#include "base/ResultCodes.h"
#include "common/HostConfig.h"
#include "common/TraceCapture.h"
#include "common/Wait.h"
#include "core/CoreState.h"
#include "support/CmdQueue.h"

namespace {

// Drives the exported calls in one process and compares their result codes, the status numbers and
// the core's own copy of the configuration, read through CoreConfig(). Status 0 means there is no
// connection object to ask, 1 that it is initialised and 2 that it is started. The core is shared
// by the whole process, so each test fills a record from Defaults() and hands it to ZRI_Init, and
// the fixture's teardown brings the core back for the next test.
InterfaceConfig Defaults() { return test_config::HostConfig(1000, TraceCapture::Callback()); }

class CoreTest : public ::testing::Test {
 protected:
  // Runs after each test in whatever state that left the core, so the results are ignored:
  // ZRI_Stop gives an error when nothing was started. The disabled flag has to go too, or the next
  // test's ZRI_Init would be refused.
  void TearDown() override {
    ZRI_Stop();
    ZRI_Cleanup();
    ResetCoreConfig();
    SetCoreDisabled(false);
  }

  // Destroyed only after TearDown, so it still exists while ZRI_Stop and ZRI_Cleanup run.
  TraceCapture traces_;
};

TEST_F(CoreTest, RecordSizeAndConnectionCountAreChecked) {
  // 100 and 724 are the smallest and largest accepted sizes, 99 and 725 the first ones outside.
  // The last two rows keep a good size, so that only the connection count can cause the refusal.
  struct Case {
    int size, connections, expected;
  } cases[] = {
      {99, 1, ZRI_ERR_ARGUMENT}, {725, 1, ZRI_ERR_ARGUMENT}, {1000, 1, ZRI_ERR_ARGUMENT},
      {100, 1, ZRI_OK},          {724, 1, ZRI_OK},           {200, 1, ZRI_OK},
      {sizeof(InterfaceConfig), 0, ZRI_ERR_ARGUMENT},        {sizeof(InterfaceConfig), 2, ZRI_ERR_ARGUMENT},
  };
  for (const Case& c : cases) {
    // A record as large as the biggest accepted size, so that every copy stays inside it.
    std::vector<unsigned char> record(800, 0);
    InterfaceConfig config = Defaults();
    config.nSize = c.size;
    config.nConnections = c.connections;
    std::memcpy(record.data(), &config, sizeof(config));
    // Size 1000 has to be refused before anything is copied by it, as the record holds only 800
    // bytes.
    EXPECT_EQ(ZRI_Init(reinterpret_cast<InterfaceConfig*>(record.data())), c.expected) << c.size << "/" << c.connections;
    // An accepted case left initialised could give the next one ZRI_ERR_ALREADY_INIT instead of
    // its own result.
    ZRI_Cleanup();
    ResetCoreConfig();
  }
  EXPECT_EQ(ZRI_Init(nullptr), ZRI_ERR_ARGUMENT);
}

TEST_F(CoreTest, ShortRecordLeavesTheRestUncopied) {
  InterfaceConfig config = Defaults();
  // Ends the record before the trace callback and the connection count, so both stay zero in the
  // core's copy although config holds a callback.
  config.nSize = 100;
  ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
  EXPECT_EQ(CoreConfig().pOnTrace, nullptr);
  EXPECT_EQ(CoreConfig().nConnections, 0);  // no connection object is made
  EXPECT_EQ(ZRI_GetStatus(0), 0);
  EXPECT_EQ(ZRI_Start(), ZRI_OK);
}

void ZRI_CALLBACK IgnorePush(int, const char*, int) {}

// A record that stops short of the connection count makes no connection
// object; the push thread still starts. Starting again neither waits for
// that thread nor starts a second one, and initialising again keeps the
// queue it waits on alive until the clean-up (AddressSanitizer checks).
TEST_F(CoreTest, WithoutAConnectionStartAndInitCanBeRepeated) {
  std::vector<unsigned char> record(sizeof(InterfaceConfig), 0);
  InterfaceConfig config = Defaults();
  config.pOnReadPushData = IgnorePush;
  // Ends the record exactly where the connection count begins. The fields before it are still
  // copied, among them the trace callback that the wait for the push thread's trace depends on.
  config.nSize = static_cast<int32_t>(offsetof(InterfaceConfig, nConnections));
  ASSERT_GE(config.nSize, 100);
  std::memcpy(record.data(), &config, sizeof(config));
  const auto* shortRecord = reinterpret_cast<const InterfaceConfig*>(record.data());
  ASSERT_EQ(ZRI_Init(shortRecord), ZRI_OK);
  ASSERT_EQ(CoreConfig().nConnections, 0);
  EXPECT_EQ(ZRI_Start(), ZRI_OK);
  // The push thread waits on the first queue before anything else happens.
  ASSERT_TRUE(WaitUntil([this] { return traces_.HasPart("PushThread开始"); }));
  // The trace shows that the thread runs, not yet that it waits; the pause gives it time to reach
  // the queue.
  port::SleepMs(50);
  EXPECT_EQ(ZRI_Start(), ZRI_OK);
  CCmdQueue* const first = CorePushQueue();
  ASSERT_EQ(ZRI_Init(shortRecord), ZRI_OK);
  // The first queue is still alive here, so its address cannot have been reused and a different
  // pointer proves a new queue.
  EXPECT_NE(CorePushQueue(), first);
  EXPECT_EQ(ZRI_Stop(), ZRI_OK);
  EXPECT_EQ(ZRI_Cleanup(), ZRI_OK);
}

TEST_F(CoreTest, NormalisesTheCopy) {
  InterfaceConfig config = Defaults();
  config.nTraceLevel = -4;
  // An idle time of 0 is expected to zero the wait and the misses in the copy as well.
  config.nKeepAliveIdle = 0;
  config.nPushQueueSize = -10;
  config.nAnswerQueueSize = -10;
  // Fills the array without a terminating zero; the copy must end the text itself, which leaves 29
  // characters.
  std::memset(config.szClientTag1, 'T', sizeof(config.szClientTag1));
  ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
  EXPECT_EQ(CoreConfig().nTraceLevel, 0);
  EXPECT_EQ(CoreConfig().nKeepAliveIdle, 0);
  EXPECT_EQ(CoreConfig().nKeepAliveWait, 0);
  EXPECT_EQ(CoreConfig().nKeepAliveMisses, 0);
  EXPECT_EQ(CoreConfig().nPushQueueSize, 10);
  EXPECT_EQ(CoreConfig().nAnswerQueueSize, 10);
  EXPECT_EQ(std::strlen(CoreConfig().szClientTag1), 29u);
  ASSERT_NE(CorePushQueue(), nullptr);
  // The queue was made with the size as given, -10, while the copy of the configuration holds 10.
  EXPECT_EQ(CorePushQueue()->m_nCapacity, -10);
  EXPECT_EQ(ZRI_Init(&config), ZRI_ERR_ALREADY_INIT);
}

TEST_F(CoreTest, SmallestQueueSizesBecomeTheLargest) {
  InterfaceConfig config = Defaults();
  // Turning the sign, as for -10, would overflow here: 2147483648 does not fit in 32 bits, so the
  // copy takes INT32_MAX.
  config.nPushQueueSize = INT32_MIN;
  config.nAnswerQueueSize = INT32_MIN;
  ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
  EXPECT_EQ(CoreConfig().nPushQueueSize, INT32_MAX);
  EXPECT_EQ(CoreConfig().nAnswerQueueSize, INT32_MAX);
  ASSERT_NE(CorePushQueue(), nullptr);
  EXPECT_EQ(CorePushQueue()->m_nCapacity, -1024);
}

TEST_F(CoreTest, StartStopOrder) {
  InterfaceConfig config = Defaults();
  ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
  EXPECT_EQ(ZRI_GetStatus(0), 1);
  // Stopping before a start is an error but leaves the core initialised, so the start below still
  // works.
  EXPECT_EQ(ZRI_Stop(), ZRI_ERR_STOP);
  EXPECT_EQ(ZRI_Start(), ZRI_OK);
  EXPECT_EQ(ZRI_GetStatus(0), 2);
  EXPECT_EQ(ZRI_Start(), ZRI_ERR_ALREADY_STARTED);
  EXPECT_EQ(ZRI_GetStatus(0), 1);  // the failed start stopped everything
  EXPECT_EQ(ZRI_Cleanup(), ZRI_OK);
  EXPECT_EQ(ZRI_Cleanup(), ZRI_OK);
  EXPECT_EQ(ZRI_GetStatus(0), 0);
  EXPECT_EQ(ZRI_Start(), ZRI_ERR_NOT_INIT);
}

TEST_F(CoreTest, CallsBeforeInitAndWithBadIndexes) {
  char buffer[8193];
  int length = 0;
  int index = 0;
  ConnectParams params{};
  EXPECT_EQ(ZRI_GetStatus(0), 0);
  EXPECT_EQ(ZRI_GetPushCount(), 0);
  InterfaceConfig config = Defaults();
  ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
  // With one connection only index 0 exists; 1 and -1 are its nearest neighbours on either side.
  for (int bad : {1, -1}) {
    EXPECT_EQ(ZRI_Open(bad, &params, 1257, nullptr, 0, "x", buffer, nullptr, -2), ZRI_ERR_INDEX);
    EXPECT_EQ(ZRI_Close(bad), ZRI_ERR_INDEX);
    EXPECT_EQ(ZRI_Send(bad, "x"), ZRI_ERR_INDEX);
    EXPECT_EQ(ZRI_SendAndWait(bad, 0, "x", buffer, nullptr, -2), ZRI_ERR_INDEX);
    // The status call has no error code for a bad index and answers 0, as before the
    // initialisation.
    EXPECT_EQ(ZRI_GetStatus(bad), 0);
  }
  EXPECT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, "R|1|1|6011||X|U|P", buffer, nullptr, 100), ZRI_ERR_START);
  ASSERT_EQ(ZRI_Start(), ZRI_OK);
  EXPECT_EQ(ZRI_Send(0, "R|1|2|3"), ZRI_ERR_NOT_CONNECTED);
  EXPECT_EQ(ZRI_SendAndWait(0, 1, "R|1|2|3", buffer, nullptr, 100), ZRI_ERR_NOT_CONNECTED);
  EXPECT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, 100), ZRI_ERR_NOT_CONNECTED);
  EXPECT_EQ(ZRI_Open(0, nullptr, 1257, nullptr, 0, "x", buffer, nullptr, -2), ZRI_ERR_ARGUMENT);
  // The same call gave ZRI_ERR_START before the start, so the state is checked ahead of the empty
  // parameters.
  EXPECT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, "R|1|1|6011||X|U|P", buffer, nullptr, 100), ZRI_ERR_ARGUMENT);
  // Nothing is connected, yet the null request is what gets reported: arguments are checked before
  // the connection.
  EXPECT_EQ(ZRI_Send(0, nullptr), ZRI_ERR_ARGUMENT);
  EXPECT_EQ(ZRI_ReceivePush(nullptr, buffer, &length, nullptr, 100), ZRI_ERR_ARGUMENT);
}

TEST_F(CoreTest, DisabledRefusesEveryCall) {
  SetCoreDisabled(true);
  InterfaceConfig config = Defaults();
  char buffer[8193];
  int length = 0;
  int index = 0;
  EXPECT_EQ(ZRI_Init(&config), ZRI_ERR_DISABLED);
  EXPECT_EQ(ZRI_Start(), ZRI_ERR_DISABLED);
  EXPECT_EQ(ZRI_Stop(), ZRI_ERR_DISABLED);
  EXPECT_EQ(ZRI_Send(0, "x"), ZRI_ERR_DISABLED);
  EXPECT_EQ(ZRI_SendAndWait(0, 0, "x", buffer, nullptr, -2), ZRI_ERR_DISABLED);
  EXPECT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, -2), ZRI_ERR_DISABLED);
  // The count and the status answer 0 rather than an error code, and the clean-up still succeeds
  // while disabled.
  EXPECT_EQ(ZRI_GetPushCount(), 0);
  EXPECT_EQ(ZRI_GetStatus(0), 0);
  EXPECT_EQ(ZRI_Cleanup(), ZRI_OK);
}

}  // namespace
