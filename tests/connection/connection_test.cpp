// The connection object without a gateway: parameter checks, request
// preparation and answer matching, statuses and their notification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ResultCodes.h"
#include "common/TraceCapture.h"
#include "connection/Connection.h"
#include "connection/ReceiveThread.h"

namespace {

struct StatusChange {
  int index, from, to;
};
// The status callback is a plain function pointer with no context argument, so the changes land in
// a global that SetUp empties before each test.
std::vector<StatusChange> g_changes;
void ZRI_CALLBACK CollectStatus(int32_t index, int32_t from, int32_t to) { g_changes.push_back({index, from, to}); }

// Gives each test fresh options, an empty change list and its own trace capture. The connections
// are built in the tests themselves and take options_ as their configuration.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.nTimeout = 2000;
    options_.nAnswerQueueSize = 8;
    options_.pOnStatusChange = CollectStatus;
    // This is the value PrepareRequest puts into field 5 of a request, seen as the 9 in
    // "R|1001|7|2001| |9|C0001".
    std::strcpy(options_.szOrderType, "9");
    g_changes.clear();
  }

  // The other server entries stay zeroed, with an empty host, so entry 0 is the one usable server.
  static ConnectParams OneServer(const char* host) {
    ConnectParams p{};
    std::strcpy(p.servers[0].szHost, host);
    p.servers[0].nPort = 1;
    return p;
  }
  bool HasTrace(const std::string& needle) const { return traces_.HasPart(needle); }

  TraceCapture traces_;
  CLinkOptions options_;
};

// When accepted is false, user and password are not compared and stay empty.
struct LoginCase {
  const char* cmd;
  bool accepted;
  const char* user;
  const char* password;
};

TEST_F(ConnectionTest, LoginCommandCheckTakesUserAndPassword) {
  const std::string long25(25, 'u');
  const std::string cmd25 = "R|1|1|6011||X|" + long25 + "|pw";
  // Counting fields from 0, the user is field 6 and the password field 7 for 6011 and 5501, but
  // for 61 both sit one field later, so "ignored" is skipped. An empty user becomes a single
  // space, and a 25-character one is cut without disturbing the password after it.
  const LoginCase cases[] = {
      {"R|1|1|6011||X|CUST01|secret", true, "CUST01", "secret"},
      {"R|1|1|5501||X|CUST02|pw2", true, "CUST02", "pw2"},
      {"R|1|1|61||X|ignored|CUST03|pw3", true, "CUST03", "pw3"},
      {"R|1|1|6011||X||secret", true, " ", "secret"},
      {cmd25.c_str(), true, "uuuuuuuuuuuuuuuuuuu", "pw"},
      {"R|1|1|6012||X|CUST01|secret", false, "", ""},
      {"R|1|6011", false, "", ""},  // 8 bytes: too short
  };
  for (const LoginCase& c : cases) {
    CConnection connection(0, options_, nullptr);
    const bool ok = connection.SetOpenParams(OneServer("127.0.0.1"), 1257, nullptr, 0, c.cmd);
    EXPECT_EQ(ok, c.accepted) << c.cmd;
    if (c.accepted) {
      EXPECT_STREQ(connection.User(), c.user) << c.cmd;
      EXPECT_STREQ(connection.Password(), c.password) << c.cmd;
      EXPECT_STREQ(connection.LoginCommand(), c.cmd);
    }
  }
  // The prefix is 16 bytes, so 240 more make 256. The command is otherwise well formed, which
  // leaves its length as the reason for the refusal; the ASSERT keeps that arithmetic true if the
  // prefix is edited.
  const std::string cmd256 = "R|1|1|6011||X|U|" + std::string(240, 'p');
  ASSERT_EQ(cmd256.size(), 256u);
  CConnection connection(0, options_, nullptr);
  EXPECT_FALSE(connection.SetOpenParams(OneServer("h"), 1257, nullptr, 0, cmd256.c_str()));
  EXPECT_FALSE(connection.SetOpenParams(OneServer("h"), 1257, nullptr, 0, nullptr));
}

TEST_F(ConnectionTest, RefusedLoginCommandTraceHidesCredentials) {
  CConnection connection(0, options_, nullptr);
  EXPECT_FALSE(connection.SetOpenParams(OneServer("h"), 1257, nullptr, 0, "R|1|1|9999||X|USER7|SECRET7"));
  const std::vector<std::string> lines = traces_.Lines();
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // traced.
  ASSERT_FALSE(lines.empty());
  // The echoed command ends after field 5, just before the user and password. The loop below then
  // checks every captured line, not just this one.
  EXPECT_EQ(lines.back(), "[ZRI][0]szLoginCmd[R|1|1|9999||X] is not a Login Command.");
  for (const auto& t : lines) {
    EXPECT_EQ(t.find("USER7"), std::string::npos);
    EXPECT_EQ(t.find("SECRET7"), std::string::npos);
  }
}

TEST_F(ConnectionTest, ProtocolAndCaKeyAreNormalised) {
  struct Case {
    // An unsupported protocol does not fail the call: 1003 and -1 are replaced by 0 and
    // SetOpenParams still returns true.
    int protocol, expected;
  } cases[] = {{0, 0}, {1000, 1000}, {1256, 1256}, {1257, 1257}, {1258, 1258}, {1003, 0}, {-1, 0}};
  for (const Case& c : cases) {
    CConnection connection(0, options_, nullptr);
    ASSERT_TRUE(connection.SetOpenParams(OneServer("h"), c.protocol, nullptr, 0, "R|1|1|6011||X|U|P"));
    EXPECT_EQ(connection.Protocol(), c.expected) << c.protocol;
  }
  EXPECT_TRUE(HasTrace("不支持的通讯协议[1003]"));
  // The buffer really holds 8193 bytes, so the oversized case passes a size that matches its
  // memory.
  std::vector<uint8_t> key(8193, 0x5A);
  struct SizeCase {
    // 8192 is the largest size kept. A size of 8193 or -1 becomes 0 and, as with the protocol, the
    // call still succeeds.
    int size, expected;
  } sizes[] = {{8192, 8192}, {8193, 0}, {-1, 0}, {0, 0}};
  for (const SizeCase& c : sizes) {
    CConnection connection(0, options_, nullptr);
    ASSERT_TRUE(connection.SetOpenParams(OneServer("h"), 1257, key.data(), c.size, "R|1|1|6011||X|U|P"));
    EXPECT_EQ(connection.CaKeySize(), c.expected) << c.size;
  }
  EXPECT_TRUE(HasTrace("CA_KeySize[8193] is out of range, reset to 0."));
}

TEST_F(ConnectionTest, ConnectParamsProxyAndServerEntries) {
  struct Case {
    int type;
    const char* host;
    const char* user;
    // The type expected after normalisation: 2 with a user name becomes 3, while a user of blanks
    // counts as none and leaves 2. Type 4 is kept as it is, and an empty proxy host turns any of
    // the listed types into 0.
    int expected;
  } cases[] = {
      {2, "proxy", "alice", 3}, {2, "proxy", "   ", 2}, {4, "proxy", "alice", 4},
      {5, "", "alice", 0},      {1, "", "", 0},
  };
  for (const Case& c : cases) {
    CConnection connection(0, options_, nullptr);
    ConnectParams p = OneServer("gw");
    p.nProxyType = c.type;
    p.nProxyPort = 1080;
    std::strcpy(p.szProxyHost, c.host);
    std::strcpy(p.szProxyUser, c.user);
    ASSERT_TRUE(connection.SetConnectParams(p));
    EXPECT_EQ(connection.Params().nProxyType, c.expected) << c.type << " " << c.host << " '" << c.user << "'";
  }
  CConnection connection(0, options_, nullptr);
  ConnectParams empty{};
  EXPECT_FALSE(connection.SetConnectParams(empty));
  EXPECT_TRUE(HasTrace("没有一个可以使用的服务器的ip地址."));
  // One usable entry is enough, and it need not be the first. Entry 0 has a port but no host, so
  // its port is reset to 0, while entry 2 keeps its place and its port 9.
  ConnectParams onlyTwo{};
  onlyTwo.servers[0].nPort = 7;
  std::strcpy(onlyTwo.servers[2].szHost, "gw3");
  onlyTwo.servers[2].nPort = 9;
  ASSERT_TRUE(connection.SetConnectParams(onlyTwo));
  EXPECT_EQ(connection.Params().servers[0].nPort, 0);
  EXPECT_EQ(connection.Params().servers[2].nPort, 9);
}

TEST_F(ConnectionTest, PortsAndProxyTypesOutsideTheirRangeAreRefused) {
  // Each would otherwise connect elsewhere than asked: a port cut to 16
  // bits, or an unknown proxy type that goes straight to the gateway.
  const struct {
    int serverPort;
    int proxyType;
    const char* proxyHost;
    int proxyPort;
    bool accepted;
    // Null for the accepted cases, which have no trace to look for.
    const char* trace;
  } cases[] = {
      {9000, 0, "", 0, true, nullptr},
      {65535, 1, "proxy", 1, true, nullptr},
      {0, 0, "", 0, false, "server port 0 is not one of 1 to 65535."},
      {65536 + 9000, 0, "", 0, false, "server port 74536 is not one of 1 to 65535."},
      {-1, 0, "", 0, false, "server port -1 is not one of 1 to 65535."},
      {9000, 6, "proxy", 1080, false, "proxy type 6 is not one of 0 to 5."},
      {9000, -1, "proxy", 1080, false, "proxy type -1 is not one of 0 to 5."},
      {9000, 6, "", 1080, true, nullptr},  // no proxy host: no proxy, whatever the type
      {9000, 4, "proxy", 65536 + 8080, false, "proxy port 73616 is not one of 1 to 65535."},
      {9000, 2, "proxy", 0, false, "proxy port 0 is not one of 1 to 65535."},
  };
  for (const auto& c : cases) {
    CConnection connection(0, options_, nullptr);
    ConnectParams p = OneServer("gw");
    // 65536 + 9000 is 74536, which cut to 16 bits would be the valid port 9000; the check
    // therefore has to see the full int.
    p.servers[0].nPort = c.serverPort;
    p.nProxyType = c.proxyType;
    std::strcpy(p.szProxyHost, c.proxyHost);
    p.nProxyPort = c.proxyPort;
    EXPECT_EQ(connection.SetConnectParams(p), c.accepted) << c.serverPort << " " << c.proxyType << " " << c.proxyPort;
    if (c.trace != nullptr) {
      // The capture keeps the lines of earlier cases too, so each refused case needs a text of its
      // own, here made distinct by the number in it.
      EXPECT_TRUE(HasTrace(c.trace)) << c.trace;
    }
  }
}

TEST_F(ConnectionTest, PrepareRequestRewritesFieldFiveAndRemembersMatchValues) {
  CConnection connection(0, options_, nullptr);
  char text[8192];
  int length = 0;
  // Fields count from 0: the empty field 4 is filled with a space and field 5, "X", is replaced by
  // the order type. Fields 1 and 2 are remembered as the pair an answer must carry.
  ASSERT_TRUE(connection.PrepareRequest("R|1001|7|2001||X|C0001", text, &length));
  EXPECT_STREQ(text, "R|1001|7|2001| |9|C0001");
  EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
  EXPECT_STREQ(connection.CurrentMatchValues().szSeq1, "1001");
  EXPECT_STREQ(connection.CurrentMatchValues().szSeq2, "7");
  EXPECT_STREQ(connection.CurrentMatchValues().szAltSeq1, "");

  // No function number: only the alternative values change.
  char second[8192];
  // Field 3 is empty here, so 55 and 66 go to the alternative pair and 1001 and 7 stay in force.
  // The remembered values are trimmed, while the text that is sent keeps its blanks.
  ASSERT_TRUE(connection.PrepareRequest("R| 55 |66||", second, &length));
  EXPECT_STREQ(second, "R| 55 |66| | ");  // four fields: no field 5
  EXPECT_STREQ(connection.CurrentMatchValues().szSeq1, "1001");
  EXPECT_STREQ(connection.CurrentMatchValues().szAltSeq1, "55");
  EXPECT_STREQ(connection.CurrentMatchValues().szAltSeq2, "66");

  // An answer matches on fields 1 and 2 together, trimmed and compared whole: 1001 with 8 fails,
  // and so does 55 with 6 against the stored 66. Either remembered pair will do, the first field
  // may be "a" as well as "A", and an answer without field 2 is refused.
  struct MatchCase {
    const char* answer;
    bool match;
  } cases[] = {
      {"A| 1001 |7|Y", true}, {"A|55|66|Y", true},   {"A|1919750603503|00|Y", true},
      {"A|1001|8|Y", false},  {"A|1001|7 |x", true}, {"A|1001", false},
      {"a|1001|7", true},     {"A|55|6|Y", false},
  };
  for (const MatchCase& c : cases) EXPECT_EQ(connection.MatchAnswer(c.answer), c.match) << c.answer;
}

// With no request prepared there are no values to compare, so even an empty answer is let through.
TEST_F(ConnectionTest, EverythingMatchesBeforeAFramedRequest) {
  CConnection connection(0, options_, nullptr);
  EXPECT_TRUE(connection.MatchAnswer("anything"));
  EXPECT_TRUE(connection.MatchAnswer(""));
}

TEST_F(ConnectionTest, PrepareRequestRefusesTextThatDoesNotFit) {
  CConnection connection(0, options_, nullptr);
  // 8000 bytes of '|' become 8001 fields " ": far beyond 8191 bytes.
  std::string request(8000, '|');
  std::vector<char> text(8192);
  int length = 0;
  EXPECT_FALSE(connection.PrepareRequest(request.c_str(), text.data(), &length));
  // Even on refusal the reported length must stay inside the 8192-byte buffer.
  EXPECT_LT(length, 8192);
}

TEST_F(ConnectionTest, StatusLifecycleAndNotReadyEvent) {
  CConnection connection(0, options_, nullptr);
  EXPECT_EQ(connection.Status(), kStatusCreated);
  EXPECT_TRUE(connection.NotReadyEvent().IsSet());
  // Closing or stopping before Start is refused and leaves the status as it was.
  EXPECT_EQ(connection.CloseConnection(), ZRI_ERR_FAILED);
  EXPECT_EQ(connection.Status(), kStatusCreated);
  EXPECT_EQ(connection.Stop(), ZRI_ERR_STOP);
  EXPECT_EQ(connection.Start(), ZRI_OK);
  EXPECT_EQ(connection.Status(), kStatusStarted);
  EXPECT_EQ(connection.Start(), ZRI_ERR_ALREADY_STARTED);
  // Sets the status directly in place of a login, since there is no gateway. Being logged in is
  // what clears the not-ready event.
  connection.SetStatus(kStatusLoggedIn, false);
  EXPECT_FALSE(connection.NotReadyEvent().IsSet());
  // Closing goes back to started, not to created, and sets the not-ready event again; Stop is what
  // returns the object to created.
  EXPECT_EQ(connection.CloseConnection(), ZRI_OK);
  EXPECT_EQ(connection.Status(), kStatusStarted);
  EXPECT_TRUE(connection.NotReadyEvent().IsSet());
  EXPECT_EQ(connection.Stop(), ZRI_OK);
  EXPECT_EQ(connection.Status(), kStatusCreated);
  EXPECT_EQ(connection.Stop(), ZRI_ERR_STOP);
  // Start, login, close and stop each change the status, which makes four. That the first entry is
  // 1 to 2 also shows that the refused calls before Start reported nothing.
  ASSERT_GE(g_changes.size(), 4u);
  EXPECT_EQ(g_changes[0].from, 1);
  EXPECT_EQ(g_changes[0].to, 2);
  EXPECT_TRUE(HasTrace("ReceiveThread[0]开始"));
  // There is no wait after Stop, so the thread's exit line must already be traced when Stop
  // returns.
  EXPECT_TRUE(HasTrace("ReceiveThread[0]正常退出"));
}

TEST_F(ConnectionTest, ForcedStatusIsReportedEvenWhenUnchanged) {
  CConnection connection(0, options_, nullptr);
  connection.SetStatus(6, false);
  connection.SetStatus(6, false);
  connection.SetStatus(6, true);
  // The first call reports the change to 6, the second changes nothing and is silent, and the
  // third is forced and reports 6 to 6.
  ASSERT_EQ(g_changes.size(), 2u);
  EXPECT_EQ(g_changes[1].from, 6);
  EXPECT_EQ(g_changes[1].to, 6);
}

TEST_F(ConnectionTest, OpenBeforeStartReportsOnlyItsGuard) {
  CConnection connection(0, options_, nullptr);
  char answer[kLoginAnswerSize];
  EXPECT_EQ(connection.Open(OneServer("127.0.0.1"), 1257, nullptr, 0, "R|1|1|6011||X|U|P", answer, nullptr,
                            nullptr, 100),
            ZRI_ERR_START);
  // The refused Open still notifies the host once, with 1 to 1: a report without a change of
  // status.
  ASSERT_EQ(g_changes.size(), 1u);
  EXPECT_EQ(g_changes[0].from, 1);
  EXPECT_EQ(g_changes[0].to, 1);
}

TEST_F(ConnectionTest, SendDataNeedsTheLogin) {
  CConnection connection(0, options_, nullptr);
  // Handshaken is not yet logged in, so both send functions must still refuse.
  connection.SetStatus(kStatusHandshaken, false);
  EXPECT_EQ(connection.SendData("R|1|2|3"), -1);
  EXPECT_TRUE(HasTrace("[0]SendData on Closed Socket"));
  EXPECT_EQ(connection.SendBuffer("x", 1), -1);
  EXPECT_TRUE(HasTrace("[0]SendBuffer on Closed Socket"));
  // A null buffer yields 0 rather than -1 although the link is not logged in, so that check comes
  // ahead of the status check.
  EXPECT_EQ(connection.SendBuffer(nullptr, 5), 0);
}

}  // namespace
