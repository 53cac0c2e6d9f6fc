// Bad input from the host: null pointers, over-long texts, login commands of
// the wrong length, buffer sizes below 1, indexes other than 0 and calls in
// the wrong order. Each must give its result code, and a full open-request-
// push-close cycle must work right after it.
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZRInterB2C.h"
#include "base/ResultCodes.h"
#include "common/E2eSupport.h"

namespace {

// One row of a table: the call is a closure that RunTable runs later, so the locals it captures by
// reference must outlive the table's run.
struct BadCall {
  const char* name;
  std::function<int()> call;
  int expected;
};

// Gives each test a gateway emulator of its own and a core that is initialised and started but not
// open. Tests that stop or clean up the core bring it back with StartCore before they call
// ExpectUsable.
class BadHostInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateway comes first because the connection parameters are built from the port it got.
    gateway_ = std::make_unique<CGatewayEmulator>();
    std::string error;
    ASSERT_TRUE(gateway_->Start(&error)) << error;
    params_ = e2e::ParamsFor(gateway_->Port());
    StartCore();
  }
  void TearDown() override {
    // The results are ignored, since a test that failed half way may have left the core stopped or
    // cleaned up. The core goes down before the emulator it may still be connected to.
    ZRI_Stop();
    ZRI_Cleanup();
    gateway_.reset();
    ResetCoreConfig();
  }
  // Needs a core that is not initialised: ZRI_Init on a live one gives ZRI_ERR_ALREADY_INIT. A
  // failed ASSERT here leaves only this function, not its caller.
  void StartCore() {
    config_ = e2e::HostConfig();
    config_.nTraceLevel = 0;
    ASSERT_EQ(ZRI_Init(&config_), ZRI_OK);
    ASSERT_EQ(ZRI_Start(), ZRI_OK);
    e2e::UseCompanyKey();
  }
  int Open(const char* login = e2e::kLoginCmd) {
    return ZRI_Open(0, &params_, 1257, nullptr, 0, login, answer_, nullptr, 3000);
  }

  // Open, a request with its own answer, a pushed packet, close.
  void ExpectUsable(const std::string& after) {
    // Names the bad call in each failure below, as the same checks run after many different calls.
    SCOPED_TRACE("after " + after);
    ASSERT_EQ(Open(), ZRI_OK);
    ASSERT_EQ(ZRI_SendAndWait(0, 1, "R|77|5|2001||X|CUST001", reply_, nullptr, 3000), ZRI_OK);
    // rfind with position 0 is a test for a prefix. The 77 and 5 of the request must come back,
    // which shows that the answer belongs to this request and is not a leftover of an earlier one.
    EXPECT_EQ(std::string(reply_).rfind("A|77|5|", 0), 0u) << reply_;
    ASSERT_NE(gateway_->PushNumbered(1), 0u);
    int index = -1;
    int length = 0;
    char push[8193];
    ASSERT_EQ(ZRI_ReceivePush(&index, push, &length, nullptr, 3000), ZRI_OK);
    EXPECT_EQ(std::string(push).rfind("B| | |13345|", 0), 0u) << push;
    EXPECT_EQ(ZRI_Close(0), ZRI_OK);
  }

  // ExpectUsable closes what it opens, so each row after the first starts on a closed connection
  // of a started core, just like the first.
  void RunTable(const std::vector<BadCall>& table) {
    for (const auto& c : table) {
      EXPECT_EQ(c.call(), c.expected) << c.name;
      ExpectUsable(c.name);
      // An ASSERT inside ExpectUsable only returns from that helper. Without this check the
      // remaining rows would run on a connection in an unknown state.
      if (HasFatalFailure()) return;
    }
  }

  std::unique_ptr<CGatewayEmulator> gateway_;
  InterfaceConfig config_{};
  ConnectParams params_{};
  char answer_[8193] = {};
  char reply_[8192] = {};
};

// Nothing is open here, yet the send and receive rows expect ZRI_ERR_ARGUMENT and not
// ZRI_ERR_NOT_CONNECTED: pointers are checked before the connection state. In the same way
// ZRI_Init refuses the null record although the core is already initialised. ZRI_GetErrorMessage
// differs, as it returns the code it was given even without a buffer.
TEST_F(BadHostInput, NullPointersAreRefused) {
  int index = 0;
  int length = 0;
  char buffer[8193];
  RunTable({
      {"init without a record", [] { return ZRI_Init(nullptr); }, ZRI_ERR_ARGUMENT},
      {"open without parameters",
       [&] { return ZRI_Open(0, nullptr, 1257, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, 100); },
       ZRI_ERR_ARGUMENT},
      {"open without login command",
       [&] { return ZRI_Open(0, &params_, 1257, nullptr, 0, nullptr, answer_, nullptr, 100); }, ZRI_ERR_ARGUMENT},
      {"open without answer buffer",
       [&] { return ZRI_Open(0, &params_, 1257, nullptr, 0, e2e::kLoginCmd, nullptr, nullptr, 100); },
       ZRI_ERR_ARGUMENT},
      {"send without request", [] { return ZRI_Send(0, nullptr); }, ZRI_ERR_ARGUMENT},
      {"receive without index", [&] { return ZRI_ReceivePush(nullptr, buffer, &length, nullptr, 10); },
       ZRI_ERR_ARGUMENT},
      {"receive without buffer", [&] { return ZRI_ReceivePush(&index, nullptr, &length, nullptr, 10); },
       ZRI_ERR_ARGUMENT},
      {"receive without length", [&] { return ZRI_ReceivePush(&index, buffer, nullptr, nullptr, 10); },
       ZRI_ERR_ARGUMENT},
      {"message without buffer", [] { return ZRI_GetErrorMessage(ZRI_ERR_TIMEOUT, nullptr, 64); }, ZRI_ERR_TIMEOUT},
  });
}

TEST_F(BadHostInput, NullPointersWhileLoggedIn) {
  ASSERT_EQ(Open(), ZRI_OK);
  EXPECT_EQ(ZRI_Send(0, nullptr), ZRI_ERR_ARGUMENT);
  EXPECT_EQ(ZRI_SendAndWait(0, 1, nullptr, reply_, nullptr, 100), ZRI_ERR_ARGUMENT);
  EXPECT_EQ(ZRI_SendAndWait(0, 1, "R|1|1|2001||X|CUST001", nullptr, nullptr, 100), ZRI_ERR_ARGUMENT);
  // The refused calls must leave the connection open and closable.
  EXPECT_EQ(ZRI_Close(0), ZRI_OK);
  ExpectUsable("null pointers while logged in");
}

TEST_F(BadHostInput, LengthsOutsideTheLimits) {
  const std::string login8 = "R|1|6011";                    // 8 bytes
  // Login command, one separator and filler add up to 256: with a command of 40 bytes, 40 + 1 +
  // 215. The command must not exceed 255 bytes, or the unsigned subtraction wraps.
  const std::string login256 = std::string(e2e::kLoginCmd) + "|" + std::string(255 - std::strlen(e2e::kLoginCmd), 'p');
  ASSERT_EQ(login256.size(), 256u);
  // The third row has an acceptable length but carries 2001 where a login has its function number,
  // so content is checked as well as length.
  RunTable({
      {"login command of 8 bytes", [&] { return Open(login8.c_str()); }, ZRI_ERR_ARGUMENT},
      {"login command of 256 bytes", [&] { return Open(login256.c_str()); }, ZRI_ERR_ARGUMENT},
      {"login command that is no login", [&] { return Open("R|1|1|2001||X|CUST001|secret"); }, ZRI_ERR_ARGUMENT},
      {"no server entry", [&] {
         ConnectParams none{};
         return ZRI_Open(0, &none, 1257, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, 100);
       }, ZRI_ERR_ARGUMENT},
  });
  // Bad protocol numbers and CA key sizes are replaced, and the open goes on.
  const unsigned char key[16] = {1, 2, 3};
  // The key array has 16 bytes, so an open that believed 8193 or INT_MAX would read far past its
  // end.
  for (int size : {-1, 8193, INT_MAX}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ZRI_Open(0, &params_, 1257, key, size, e2e::kLoginCmd, answer_, nullptr, 3000), ZRI_OK);
    EXPECT_EQ(ZRI_Close(0), ZRI_OK);
  }
  EXPECT_EQ(ZRI_Open(0, &params_, 1003, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, 3000), ZRI_OK);
  // The last connection in the list is the one just opened. The gateway must have seen protocol 0
  // in place of the 1003 passed in.
  EXPECT_EQ(gateway_->Connections().back().nProtocol, 0);
  EXPECT_EQ(ZRI_Close(0), ZRI_OK);
  ExpectUsable("bad protocol and key sizes");
}

TEST_F(BadHostInput, OverlongRequestIsRefusedUnsent) {
  ASSERT_EQ(Open(), ZRI_OK);
  // Taken after the login, so that only the two over-long requests could raise the count.
  const int before = gateway_->RequestCount();
  std::string request = "R|5|5|2001||X|CUST001|";
  // The 22 bytes of the head and 9000 of filler make a request of 9022 bytes.
  request.append(9000, 'q');
  EXPECT_EQ(ZRI_Send(0, request.c_str()), ZRI_ERR_ARGUMENT);
  EXPECT_EQ(ZRI_SendAndWait(0, 1, request.c_str(), reply_, nullptr, 500), ZRI_ERR_ARGUMENT);
  // The status read after both refusals shows that neither of them dropped the connection.
  EXPECT_EQ(ZRI_GetStatus(0), 5);
  EXPECT_EQ(ZRI_Close(0), ZRI_OK);
  EXPECT_EQ(gateway_->RequestCount(), before);
  ExpectUsable("an over-long request");
}

TEST_F(BadHostInput, MessageBufferSizesBelowOne) {
  for (int size : {0, -1, INT_MIN}) {
    SCOPED_TRACE(size);
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(ZRI_GetErrorMessage(ZRI_ERR_TIMEOUT, buffer, size), ZRI_ERR_TIMEOUT);
    EXPECT_EQ(ZRI_GetErrorMessage_B2C(ZRI_ERR_CUSTOMER, buffer, size), ZRI_ERR_CUSTOMER);
    // The buffer holds no terminator, so the string is built with an explicit length. All eight
    // bytes must be untouched.
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(8, 'x'));
  }
  // Size 1 is the smallest size that is written to, and it has room for the terminator only.
  char one[1] = {'x'};
  EXPECT_EQ(ZRI_GetErrorMessage(ZRI_ERR_TIMEOUT, one, 1), ZRI_ERR_TIMEOUT);
  EXPECT_EQ(one[0], '\0');
  ExpectUsable("message buffer sizes");
}

TEST_F(BadHostInput, IndexesOtherThanZero) {
  int length = 0;
  char buffer[8193];
  // Index 0 is not open either, but a bad index gives ZRI_ERR_INDEX and not ZRI_ERR_NOT_CONNECTED,
  // so the index is checked first. ZRI_GetStatus reports no error and gives 0.
  for (int bad : {1, 2, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ZRI_Open(bad, &params_, 1257, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, 100), ZRI_ERR_INDEX);
    EXPECT_EQ(ZRI_Close(bad), ZRI_ERR_INDEX);
    EXPECT_EQ(ZRI_Send(bad, "R|1|1|2001||X|CUST001"), ZRI_ERR_INDEX);
    EXPECT_EQ(ZRI_SendAndWait(bad, 1, "R|1|1|2001||X|CUST001", buffer, nullptr, 100), ZRI_ERR_INDEX);
    EXPECT_EQ(ZRI_GetStatus(bad), 0);
  }
  // Has to come before ExpectUsable, which makes a connection of its own.
  EXPECT_EQ(gateway_->ConnectionCount(), 0);
  (void)length;
  ExpectUsable("bad indexes");
}

// Walks the core through its states in order: started but closed, stopped, cleaned up. Each block
// relies on the state the one before it left, so the blocks cannot be reordered.
TEST_F(BadHostInput, CallsInTheWrongOrder) {
  int index = 0;
  int length = 0;
  char buffer[8193];
  // Started, not open.
  EXPECT_EQ(ZRI_Send(0, "R|1|1|2001||X|CUST001"), ZRI_ERR_NOT_CONNECTED);
  EXPECT_EQ(ZRI_SendAndWait(0, 1, "R|1|1|2001||X|CUST001", buffer, nullptr, 100), ZRI_ERR_NOT_CONNECTED);
  EXPECT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, 100), ZRI_ERR_NOT_CONNECTED);
  // Closing what was never opened succeeds while the core is started. The same call gives
  // ZRI_ERR_FAILED once it is stopped and ZRI_ERR_NOT_INIT after cleanup.
  EXPECT_EQ(ZRI_Close(0), ZRI_OK);
  EXPECT_EQ(ZRI_Init(&config_), ZRI_ERR_ALREADY_INIT);
  EXPECT_EQ(ZRI_Start(), ZRI_ERR_ALREADY_STARTED);  // also stops
  // Succeeds only because the refused start above has stopped the core; a third start would
  // otherwise be refused too.
  EXPECT_EQ(ZRI_Start(), ZRI_OK);
  ExpectUsable("send before open");

  // Initialised, not started.
  ASSERT_EQ(ZRI_Stop(), ZRI_OK);
  EXPECT_EQ(ZRI_Stop(), ZRI_ERR_STOP);
  EXPECT_EQ(Open(), ZRI_ERR_START);
  EXPECT_EQ(ZRI_Send(0, "R|1|1|2001||X|CUST001"), ZRI_ERR_NOT_CONNECTED);
  EXPECT_EQ(ZRI_Close(0), ZRI_ERR_FAILED);
  ASSERT_EQ(ZRI_Start(), ZRI_OK);
  ExpectUsable("open before start");

  // Cleanup while open and started, then every call before init.
  ASSERT_EQ(Open(), ZRI_OK);
  // Cleanup needs neither a close nor a stop before it.
  EXPECT_EQ(ZRI_Cleanup(), ZRI_OK);
  EXPECT_EQ(ZRI_GetStatus(0), 0);
  EXPECT_EQ(ZRI_GetPushCount(), 0);
  EXPECT_EQ(ZRI_Start(), ZRI_ERR_NOT_INIT);
  EXPECT_EQ(Open(), ZRI_ERR_NOT_INIT);
  EXPECT_EQ(ZRI_Close(0), ZRI_ERR_NOT_INIT);
  EXPECT_EQ(ZRI_Send(0, "R|1|1|2001||X|CUST001"), ZRI_ERR_NOT_INIT);
  // Differs from its neighbours: ZRI_SendAndWait answers ZRI_ERR_FAILED before init where the
  // others answer ZRI_ERR_NOT_INIT.
  EXPECT_EQ(ZRI_SendAndWait(0, 1, "R|1|1|2001||X|CUST001", buffer, nullptr, 100), ZRI_ERR_FAILED);
  EXPECT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, 100), ZRI_ERR_NOT_INIT);
  // A second cleanup, with nothing left to clean up, still succeeds.
  EXPECT_EQ(ZRI_Cleanup(), ZRI_OK);
  StartCore();
  ExpectUsable("cleanup while started");
}

TEST_F(BadHostInput, ExportedCallsWithBadArguments) {
  // The fixture has started the core through the plain calls. It is taken down first so that the
  // _B2C calls do the whole cycle themselves.
  ZRI_Stop();
  ZRI_Cleanup();
  ASSERT_EQ(ZRI_InitSystem_B2C(), ZRI_OK);
  ASSERT_EQ(ZRI_Start_B2C(), ZRI_OK);
  // These texts are refused at exactly these lengths: 100 bytes for the proxy user and password,
  // 20 for the proxy host.
  const std::string longUser(100, 'u');
  const std::string host20(20, '1');
  int length = 0;
  char data[8192];
  const std::vector<BadCall> table = {
      {"send before open", [&] { return ZRI_SendToServer_B2C("R|1|1|2001||X|CUST001", reply_); },
       ZRI_ERR_CUSTOMER},
      {"push before open", [&] { return ZRI_ReceivePushData_B2C(data, &length); }, ZRI_ERR_NOT_CONNECTED},
      {"null login", [&] {
         return ZRI_Open_B2C(e2e::kCompany, "127.0.0.1", gateway_->Port(), 0, "", 0, "", "", nullptr, answer_);
       }, ZRI_ERR_ARGUMENT},
      {"null answer buffer", [&] {
         return ZRI_Open_B2C(e2e::kCompany, "127.0.0.1", gateway_->Port(), 0, "", 0, "", "", e2e::kLoginCmd,
                             nullptr);
       }, ZRI_ERR_ARGUMENT},
      {"null host", [&] {
         return ZRI_Open_B2C(e2e::kCompany, nullptr, gateway_->Port(), 0, "", 0, "", "", e2e::kLoginCmd, answer_);
       }, ZRI_ERR_ARGUMENT},
      {"proxy host of 20 bytes", [&] {
         return ZRI_Open_B2C(e2e::kCompany, "127.0.0.1", gateway_->Port(), 1, host20.c_str(), 1080, "", "",
                             e2e::kLoginCmd, answer_);
       }, ZRI_ERR_ARGUMENT},
      {"proxy user of 100 bytes", [&] {
         return ZRI_Open_B2C(e2e::kCompany, "127.0.0.1", gateway_->Port(), 3, "127.0.0.1", 1080, longUser.c_str(),
                             "pw", e2e::kLoginCmd, answer_);
       }, ZRI_ERR_ARGUMENT},
      {"proxy password of 100 bytes", [&] {
         return ZRI_Open_B2C(e2e::kCompany, "127.0.0.1", gateway_->Port(), 3, "127.0.0.1", 1080, "user",
                             longUser.c_str(), e2e::kLoginCmd, answer_);
       }, ZRI_ERR_ARGUMENT},
      {"push with null length", [&] { return ZRI_ReceivePushData_B2C(data, nullptr); }, ZRI_ERR_ARGUMENT},
      {"request with null answer", [&] { return ZRI_SendToServer_B2C("R|1|1|2001||X|CUST001", nullptr); },
       ZRI_ERR_ARGUMENT},
  };
  // Each pass closes its connection again, so the last two rows also run while closed. They expect
  // ZRI_ERR_ARGUMENT where the first two rows, with good pointers, get a state error: here too the
  // pointers are checked first.
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
    // This ASSERT stands in the test body and ends the test at once, so no flag has to be checked
    // as in RunTable.
    ASSERT_EQ(ZRI_Open_B2C(e2e::kCompany, "127.0.0.1", gateway_->Port(), 0, "", 0, "", "", e2e::kLoginCmd, answer_),
              ZRI_OK);
    ASSERT_EQ(ZRI_SendToServer_B2C("R|8|3|2001||X|CUST001", reply_), ZRI_OK);
    EXPECT_EQ(std::string(reply_).rfind("A|8|3|", 0), 0u) << reply_;
    EXPECT_EQ(ZRI_Close_B2C(), ZRI_OK);
  }
  ZRI_Stop_B2C();
  ZRI_CleanUp_B2C();
  // Leaves the core as SetUp did, started through the plain calls.
  StartCore();
}

}  // namespace
