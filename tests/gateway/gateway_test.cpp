// The gateway emulator driven by a raw client built from the library's codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "AnswerTable.h"
#include "GatewayEmulator.h"
#include "common/Wait.h"
#include "gateway/RawClient.h"

namespace {

// Upper bound for waits that should succeed; they return as soon as the event comes. Checks that
// nothing arrives pass 200 instead, because a read that finds silence has to sit out its whole
// timeout.
constexpr uint32_t kWaitMs = 5000;

// Fixture that gives each test a running gateway before its body starts. A test that needs other
// options calls StartGateway again, which replaces the gateway, so a client has to ask for Port()
// after that call.
class GatewayTest : public ::testing::Test {
 protected:
  // The assignment destroys a gateway started earlier. A failed ASSERT leaves only this function:
  // during SetUp gtest then skips the test body, but a body that calls this itself goes on
  // running.
  void StartGateway(GatewayOptions options = {}) {
    m_gateway = std::make_unique<CGatewayEmulator>(std::move(options));
    std::string error;
    ASSERT_TRUE(m_gateway->Start(&error)) << error;
    ASSERT_NE(m_gateway->Port(), 0);
  }
  void SetUp() override { StartGateway(); }

  // Connects, runs the handshake and the login; the login answer in *answer.
  void LogIn(RawClient& c, int protocol, const std::string& login, std::string* answer) {
    ASSERT_TRUE(c.Connect(m_gateway->Port()));
    // Protocol 0 is the plain text link: no handshake, no frames and no seq, so m_seq stays as it
    // is and the answer is whatever the next read returns.
    if (protocol == 0) {
      ASSERT_TRUE(c.SendText(login));
      *answer = c.RecvOnce(kWaitMs);
      return;
    }
    std::string hs;
    // Handshake and login take one seq each, so on a new fixture they are 1 and 2, and the
    // caller's first request is 3.
    ASSERT_TRUE(c.Handshake(protocol, ++m_seq, &hs));
    ASSERT_TRUE(c.SendFrame(3, ++m_seq, login));
    RawClient::Frame f;
    ASSERT_TRUE(c.RecvFrame(&f));
    ASSERT_TRUE(f.bHeaderValid && f.bDecoded);
    EXPECT_EQ(f.header.type, 0x83);
    // The login answer repeats the seq of the login frame, and that is how a client matches the
    // two.
    EXPECT_EQ(f.nSeq, m_seq);
    *answer = f.payload;
  }

  // Sends one request on a framed link and returns the very next frame's text. It skips nothing,
  // so a stray push, heartbeat reply or surplus answer shows up as a wrong text. EXPECT is used
  // since ASSERT cannot stand in a function that returns a value; the fixed "<no answer>" text
  // then fails the caller's comparison.
  std::string Request(RawClient& c, const std::string& text) {
    EXPECT_TRUE(c.SendFrame(3, ++m_seq, text));
    RawClient::Frame f;
    if (!c.RecvFrame(&f) || !f.bDecoded) return "<no answer>";
    EXPECT_EQ(f.nSeq, m_seq);
    return f.payload;
  }

  void ExpectNoViolations() {
    const auto v = m_gateway->Violations();
    EXPECT_TRUE(v.empty()) << "first violation: " << (v.empty() ? "" : v.front());
  }

  std::unique_ptr<CGatewayEmulator> m_gateway;
  // The last seq a client sent. All clients of a test share it, because the gateway notes a
  // violation when a new connection starts at or below the seqs of an earlier one.
  uint32_t m_seq = 0;
};

// Split at the bars and counted from 0, field 1 is 11, field 2 is 22, field 3 is the function
// 6011, and fields 6 and 7 are the user u1 and the password p1. Fields 1 and 2 come back in the
// answer, hence "A|11|22|Y|OK".
const char kLogin[] = "R|11|22|6011| |9|u1|p1";

using Clock = std::chrono::steady_clock;

// Returns fractions of a millisecond, which the tests with 1 ms limits need. The steady clock does
// not jump when the system time is set.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- handshake, login and answers for every protocol ----

class GatewayProtocolTest : public GatewayTest, public ::testing::WithParamInterface<int> {};

TEST_P(GatewayProtocolTest, HandshakeLoginAndAnswerRoundTrip) {
  const int protocol = GetParam();
  RawClient c;
  ASSERT_TRUE(c.Connect(m_gateway->Port()));
  std::string hs;
  ASSERT_TRUE(c.Handshake(protocol, 7, &hs));
  // 66 is 34 bytes followed by a 32-byte key; the cipher 2 test below cuts the key out at exactly
  // that place.
  EXPECT_GE(hs.size(), 66u);

  // The record as the gateway parsed it.
  ASSERT_TRUE(m_gateway->WaitForPackets(1, kWaitMs));
  // The wait above makes sure that a first record exists, since at() throws on an empty list.
  const GatewayPacket p = m_gateway->Packets().at(0);
  ASSERT_TRUE(p.bHandshake);
  EXPECT_TRUE(p.bDecoded);
  EXPECT_EQ(p.nType, 1);
  EXPECT_EQ(p.nSeq, 7u);
  // The protocol number less 1000 holds the cipher in its low byte and the compression above it.
  // For 1257 the difference is 257, or 0x101, giving cipher 1 and compression 1; for 1002 it is 2,
  // giving cipher 2 and compression 0.
  EXPECT_EQ(p.record.cipher, (protocol - 1000) & 0xFF);
  EXPECT_EQ(p.record.compress, (protocol - 1000) >> 8);
  EXPECT_EQ(p.record.module, "ZRINTER.DLL");
  EXPECT_EQ(p.record.tag1.substr(0, 7), "tag-one");
  // The field keeps its full width of 30 bytes, which is why the text above is compared by its
  // first 7 characters only.
  EXPECT_EQ(p.record.tag1.size(), 30u);
  EXPECT_EQ(p.record.dllId1, 1234);
  // A negative number shows that the sign survives the trip through the record.
  EXPECT_EQ(p.record.dllId2, -5);
  EXPECT_EQ(p.record.mac, "0A1B2C3D4E5F");
  EXPECT_EQ(p.record.ip, "127.0.0.1");
  EXPECT_EQ(p.record.user, "u1");
  EXPECT_EQ(p.record.password, "p1");
  EXPECT_TRUE(p.record.bTailZero);

  // Several exchanges, so that with cipher 1 the key chain of both directions
  // must advance in step, and with cipher 2 the handed-out key must be in use.
  m_seq = 7;
  // The handshake was sent with a literal 7, so m_seq is set to match it; the login then goes out
  // as 8 and the three requests as 9, 10 and 11.
  ASSERT_TRUE(c.SendFrame(3, ++m_seq, kLogin));
  RawClient::Frame f;
  ASSERT_TRUE(c.RecvFrame(&f));
  ASSERT_TRUE(f.bDecoded);
  EXPECT_EQ(f.payload, "A|11|22|Y|OK");
  for (int i = 0; i < 3; ++i) {
    // A different first field in each round keeps a repeated or late answer from passing as the
    // right one.
    const std::string f1 = std::to_string(100 + i);
    EXPECT_EQ(Request(c, "R|" + f1 + "|7|2001| |9|u1"), "A|" + f1 + "|7|2001|Y|OK");
  }
  const auto infos = m_gateway->Connections();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].nProtocol, protocol);
  EXPECT_TRUE(infos[0].bLoggedIn);
  ExpectNoViolations();
}

// Ciphers 0, 1 and 2, first with compression 0 (1000 to 1002) and then with compression 1 (1256 to
// 1258).
INSTANTIATE_TEST_SUITE_P(AllProtocols, GatewayProtocolTest, ::testing::Values(1000, 1001, 1002, 1256, 1257, 1258));

TEST_F(GatewayTest, CipherTwoHandshakeHandsOutAFreshKeyEachTime) {
  // A set drops duplicates, so two entries at the end mean that the two connections got different
  // keys.
  std::set<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    RawClient c;
    ASSERT_TRUE(c.Connect(m_gateway->Port()));
    std::string hs;
    ASSERT_TRUE(c.Handshake(1258, ++m_seq, &hs));
    // The key fills bytes 34 to 65 of the handshake answer. substr throws when the start lies
    // beyond the end, so this line relies on the handshake check above.
    const std::string key = hs.substr(34, 32);
    EXPECT_NE(key, std::string(32, '\0'));
    keys.insert(key);
    // The key from the answer is the one both sides now use.
    ASSERT_TRUE(c.SendFrame(3, ++m_seq, kLogin));
    RawClient::Frame f;
    ASSERT_TRUE(c.RecvFrame(&f));
    EXPECT_TRUE(f.bDecoded);
  }
  EXPECT_EQ(keys.size(), 2u);
  ExpectNoViolations();
}

TEST_F(GatewayTest, HandshakeFaultsCanBeScripted) {
  // One byte short of the full 66. The client has to reject the answer, yet it still hands out the
  // 65 bytes it received.
  m_gateway->SetHandshakeAnswerLength(65);
  RawClient c;
  ASSERT_TRUE(c.Connect(m_gateway->Port()));
  std::string hs;
  EXPECT_FALSE(c.Handshake(1257, 1, &hs));
  EXPECT_EQ(hs.size(), 65u);
  c.Close();

  // Back to the full length, so that the shifted seq is the one fault left in the second half.
  m_gateway->SetHandshakeAnswerLength(66);
  m_gateway->SetHandshakeSeqOffset(1);
  RawClient d;
  ASSERT_TRUE(d.Connect(m_gateway->Port()));
  // The record is sent as an ordinary frame instead of through Handshake(), so that the test can
  // look at the answer's header itself. Sent with seq 2 and an offset of 1, it is answered with
  // seq 3.
  ASSERT_TRUE(d.SendFrame(1, 2, RawClient::HandshakeRecord(1000, "u", "p")));
  RawClient::Frame f;
  ASSERT_TRUE(d.RecvFrame(&f));
  EXPECT_EQ(f.header.type, 0x81);
  EXPECT_EQ(f.nSeq, 3u);
}

TEST_F(GatewayTest, AnotherCompanyNameGivesKeysThatDoNotDecode) {
  RawClient c("Another Futures Company");
  ASSERT_TRUE(c.Connect(m_gateway->Port()));
  EXPECT_FALSE(c.Handshake(1001, 1, nullptr));
  // A handshake that cannot be decoded is still recorded, with bDecoded false, and also noted as a
  // violation.
  ASSERT_TRUE(m_gateway->WaitForPackets(1, kWaitMs));
  EXPECT_FALSE(m_gateway->Packets().at(0).bDecoded);
  EXPECT_FALSE(m_gateway->Violations().empty());
}

TEST_F(GatewayTest, RestrictedProtocolsRefuseOthers) {
  GatewayOptions o;
  o.protocols = {1257};
  // The list of protocols is handed over when the gateway is built, so the one started by SetUp
  // has to be replaced.
  StartGateway(o);
  RawClient c;
  ASSERT_TRUE(c.Connect(m_gateway->Port()));
  EXPECT_FALSE(c.Handshake(1001, 1, nullptr));
  // A protocol outside the list ends the connection, but the gateway keeps listening: the next
  // client gets through with 1257.
  EXPECT_TRUE(m_gateway->WaitForDisconnect(kWaitMs));
  RawClient d;
  ASSERT_TRUE(d.Connect(m_gateway->Port()));
  EXPECT_TRUE(d.Handshake(1257, 2, nullptr));
}

// ---- login decisions ----

TEST_F(GatewayTest, LoginCheckedAgainstUsersTable) {
  struct Case {
    const char* login;
    const char* expected;
  };
  // The function number decides where the user and password are read. In the last case 61 reads
  // fields 7 and 8, which hold "secret" and "x", so it is refused although alice and her password
  // stand one field earlier.
  const Case cases[] = {
      {"R|1|2|6011| | |alice|secret", "A|1|2|Y|OK"},         // fields 6, 7
      {"R|1|2|5501| | |alice|secret", "A|1|2|Y|OK"},         // fields 6, 7
      {"R|1|2|61| | | |alice|secret", "A|1|2|Y|OK"},         // fields 7, 8
      {"R|1|2|6011| | |alice|wrong", "A|1|2|N|ERROR"},
      {"R|1|2|6011| | |bob|secret", "A|1|2|N|ERROR"},
      {"R|1|2|61| | |alice|secret|x", "A|1|2|N|ERROR"},      // 61 reads fields 7, 8
  };
  // Without a table the gateway accepts the login of u1 that other tests send; from here on the
  // pair has to be in the table.
  m_gateway->SetUsers({{"alice", "secret"}});
  for (const Case& k : cases) {
    RawClient c;
    std::string answer;
    LogIn(c, 1257, k.login, &answer);
    EXPECT_EQ(answer, k.expected) << k.login;
  }
  // Refused logins count as well: all six cases are waited for, though three of them were answered
  // with N.
  EXPECT_TRUE(m_gateway->WaitForLogin(static_cast<int>(std::size(cases)), kWaitMs));
  ExpectNoViolations();
}

TEST_F(GatewayTest, LoginModesAndSeqZero) {
  m_gateway->SetLoginMode(GatewayLoginMode::kRejectAll);
  m_gateway->SetLoginTexts("welcome", "refused");
  RawClient c;
  ASSERT_TRUE(c.Connect(m_gateway->Port()));
  ASSERT_TRUE(c.Handshake(1001, ++m_seq, nullptr));
  // Set after the handshake has been answered, so only the login answer is left to carry the
  // changed seq.
  m_gateway->SetLoginSeqZero(true);
  ASSERT_TRUE(c.SendFrame(3, ++m_seq, kLogin));
  RawClient::Frame f;
  ASSERT_TRUE(c.RecvFrame(&f));
  // Zero in place of the login's own seq, which is why this test reads the frame itself: LogIn
  // would fail on the difference.
  EXPECT_EQ(f.nSeq, 0u);
  EXPECT_EQ(f.payload, "A|11|22|N|refused");
  // An answered login is not enough for this flag; a refused client stays logged out.
  EXPECT_FALSE(m_gateway->Connections().at(0).bLoggedIn);
}

TEST_F(GatewayTest, PlainFormLoginAndRequest) {
  RawClient c;
  std::string answer;
  LogIn(c, 0, kLogin, &answer);
  EXPECT_EQ(answer, "A|11|22|Y|OK");
  ASSERT_TRUE(c.SendText("R|5|6|3001|x"));
  // An ordinary answer repeats the function number after the two echoed fields, whereas the login
  // answer above goes straight on to Y.
  EXPECT_EQ(c.RecvOnce(kWaitMs), "A|5|6|3001|Y|OK");
  const auto packets = m_gateway->Packets();
  // Two records, the login and the request: a plain link has no handshake to record.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(packets[0].bPlain);
  EXPECT_EQ(packets[1].text, "R|5|6|3001|x");
  EXPECT_EQ(m_gateway->Connections().at(0).nProtocol, 0);
}

// ---- answer scripting ----

TEST_F(GatewayTest, AnswerTemplatesAndModes) {
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  // A number in braces stands for that field of the request, counted from 0. For the request
  // below, {3} is 3001 and {6} is C9, and the gateway itself puts "A|1|2|" in front.
  m_gateway->SetAnswer(3001, "{3}|{6}|quote");
  EXPECT_EQ(Request(c, "R|1|2|3001| | |C9"), "A|1|2|3001|C9|quote");
  // Used for functions that have no answer of their own, such as 4444; 3001 keeps its template.
  m_gateway->SetDefaultAnswer("Y|{9}");
  EXPECT_EQ(Request(c, "R|1|2|4444"), "A|1|2|Y| ");  // a missing field reads " "

  // In this mode fixed values replace the echoed fields 1 and 2, while the template is still
  // filled in from the request.
  m_gateway->SetAnswerMode(GatewayAnswerMode::kWildcard);
  EXPECT_EQ(Request(c, "R|1|2|3001"), "A|1919750603503|00|3001| |quote");

  m_gateway->SetAnswerMode(GatewayAnswerMode::kNormal);
  // Each request is now preceded by two answers whose first field is X1 in place of the request's
  // own.
  m_gateway->SetNonMatchingBefore(2);
  // Sent directly because Request reads a single frame and three are due here.
  ASSERT_TRUE(c.SendFrame(3, ++m_seq, "R|1|2|3001"));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    RawClient::Frame f;
    ASSERT_TRUE(c.RecvFrame(&f));
    got.push_back(f.payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A|X1|2|3001| |quote", "A|X1|2|3001| |quote", "A|1|2|3001| |quote"}));

  // Must be cleared first, or the next Request would return one of the X1 answers.
  m_gateway->SetNonMatchingBefore(0);
  m_gateway->SetAnswerDelay(50);
  EXPECT_EQ(Request(c, "R|3|4|3001"), "A|3|4|3001| |quote");
  ExpectNoViolations();
}

TEST_F(GatewayTest, OneMillisecondAnswerDelayIsNotRoundedUpToTheTick) {
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  m_gateway->SetAnswerDelay(1);
  std::vector<double> roundTrips;
  // With 21 samples the median is a real sample, the one at index 10 when sorted. Each Request
  // waits for its answer, so the round trips do not overlap.
  for (int i = 0; i < 21; ++i) {
    const std::string f1 = std::to_string(i);
    const auto sent = Clock::now();
    ASSERT_EQ(Request(c, "R|" + f1 + "|2|3001"), "A|" + f1 + "|2|3001|Y|OK");
    roundTrips.push_back(MsSince(sent));
  }
  // The lower bound has to hold for every sample, since no amount of machine load can make an
  // answer come early.
  for (double ms : roundTrips) EXPECT_GE(ms, 1.0) << "answered before its delay";
  // Puts the median at index 10 without sorting the rest. Judging the median keeps a few slow
  // rounds on a busy machine from failing the test.
  std::nth_element(roundTrips.begin(), roundTrips.begin() + 10, roundTrips.end());
  // Waiting out the session's 20 ms socket tick would give about 20 ms.
  EXPECT_LT(roundTrips[10], 10.0) << "median round trip in ms";
}

// A gateway whose answers wait random times, with every drawn delay reported.
class GatewayDelayTest : public GatewayTest {
 protected:
  // The bounds are inclusive: a drawn delay may be exactly 2 or exactly 30.
  static constexpr int kMinMs = 2;
  static constexpr int kMaxMs = 30;
  static constexpr int kRequests = 12;

  // Sends kRequests requests at once to a new gateway seeded with seed;
  // checks that the answers come in request order, none before its delay,
  // and returns the delays drawn.
  std::vector<int> RunPipelined(uint32_t seed) {
    // Shared with the callback, because the gateway holds that callback in m_gateway and lives on
    // after this function returns. A reference to a local list would then dangle.
    auto events = std::make_shared<Events>();
    GatewayOptions o;
    o.bVerbose = true;
    o.onEvent = [events](const std::string& line) {
      int ms = 0;
      // sscanf returns how many values it stored, and %*d skips the connection number without
      // storing it. A result of 1 therefore marks a delay line; other event lines are ignored.
      if (std::sscanf(line.c_str(), "answer on connection %*d delayed %d ms", &ms) != 1) return;
      std::lock_guard<std::mutex> lock(events->m);
      events->delays.push_back(ms);
    };
    StartGateway(o);
    // Set before the login, yet the login answer draws no delay: the list must end up with exactly
    // one entry per request.
    m_gateway->SetAnswerDelayRange(kMinMs, kMaxMs, seed);
    RawClient c;
    std::string answer;
    LogIn(c, 1001, kLogin, &answer);
    // The seq of the first request in the burst. In the first run of a test the login ends at 2,
    // so the twelve answers must carry 3 to 14.
    const uint32_t firstSeq = m_seq + 1;
    std::vector<uint8_t> burst;
    for (int i = 0; i < kRequests; ++i) {
      // Frames must be built in the order they are sent, because cipher 1 derives each key from
      // the frames before it.
      const auto frame = c.BuildFrame(3, ++m_seq, "R|" + std::to_string(i) + "|2|3001");
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // Taken before the write. Taken after it, a measured time could come out shorter than the
    // delay the gateway really kept.
    const auto sent = Clock::now();
    EXPECT_TRUE(c.SendRaw(burst.data(), burst.size()));
    std::vector<double> arrivals;
    for (int i = 0; i < kRequests; ++i) {
      RawClient::Frame f;
      // Leaves the loop instead of asserting, as this function returns a value; the comparison of
      // the two sizes below then reports the missing answers.
      if (!c.RecvFrame(&f)) break;
      arrivals.push_back(MsSince(sent));
      EXPECT_EQ(f.nSeq, firstSeq + static_cast<uint32_t>(i));
      EXPECT_EQ(f.payload, "A|" + std::to_string(i) + "|2|3001|Y|OK") << "answers keep the request order";
    }
    std::lock_guard<std::mutex> lock(events->m);
    EXPECT_EQ(arrivals.size(), events->delays.size());
    // Stops at the shorter list, so that a missing answer or delay gives a failed check above and
    // not a read past the end.
    for (size_t i = 0; i < std::min(arrivals.size(), events->delays.size()); ++i) {
      EXPECT_GE(arrivals[i], events->delays[i]) << "answer " << i;
    }
    // The copy for the caller is made before the lock is released, so the callback cannot change
    // the list halfway through.
    return events->delays;
  }

  // The drawn delays with their lock: the gateway's callback appends while the test reads.
  struct Events {
    std::mutex m;
    std::vector<int> delays;
  };
};

TEST_F(GatewayDelayTest, RandomDelaysFollowTheSeedAndKeepTheRequestOrder) {
  const std::vector<int> first = RunPipelined(7);
  ASSERT_EQ(first.size(), static_cast<size_t>(kRequests));
  for (int ms : first) {
    EXPECT_GE(ms, kMinMs);
    EXPECT_LE(ms, kMaxMs);
  }
  EXPECT_GT(std::set<int>(first.begin(), first.end()).size(), 1u) << "the delays vary";
  // Every run starts a new gateway, so the drawing begins again at the seed and has to give the
  // same twelve numbers.
  EXPECT_EQ(RunPipelined(7), first) << "the same seed, the same delays";
  EXPECT_NE(RunPipelined(8), first);
}

TEST_F(GatewayTest, AnswerPartsCopiesAndNonMatchingAnswersComeInOrder) {
  struct Case {
    int nProtocol, nParts, nCopies, nNonMatching, nDelayMs;
    std::vector<std::string> expected;
  };
  const std::string ok = "A|1|2|3001|Y|OK";
  const std::string other = "A|X1|2|3001|Y|OK";
  // Each expected list is in wire order. In the 2 parts, 2 copies, 1 non-matching case the X1
  // answer comes first, copied but not split, then part 1/2 twice, then part 2/2 twice: six frames
  // in all.
  const Case cases[] = {
      {1001, 3, 1, 0, 0, {ok + "|1/3", ok + "|2/3", ok + "|3/3"}},
      {1001, 1, 3, 0, 0, {ok, ok, ok}},  // cipher 1 chains keys: each copy is encoded anew
      {1257, 2, 2, 1, 5, {other, other, ok + "|1/2", ok + "|1/2", ok + "|2/2", ok + "|2/2"}},
      {1258, 2, 1, 0, 5, {ok + "|1/2", ok + "|2/2"}},
  };
  for (const Case& k : cases) {
    const std::string name = "protocol " + std::to_string(k.nProtocol) + " parts " + std::to_string(k.nParts) +
                             " copies " + std::to_string(k.nCopies);
    // Set before the login on purpose, to show that parts, copies and non-matching answers leave
    // the login answer alone.
    m_gateway->SetAnswerParts(k.nParts);
    m_gateway->SetAnswerCopies(k.nCopies);
    m_gateway->SetNonMatchingBefore(k.nNonMatching);
    m_gateway->SetAnswerDelay(k.nDelayMs);
    RawClient c;
    std::string answer;
    LogIn(c, k.nProtocol, kLogin, &answer);
    EXPECT_EQ(answer, "A|11|22|Y|OK") << name << ": the login is answered once, as always";
    ASSERT_TRUE(c.SendFrame(3, ++m_seq, "R|1|2|3001"));
    for (size_t i = 0; i < k.expected.size(); ++i) {
      RawClient::Frame f;
      ASSERT_TRUE(c.RecvFrame(&f)) << name << ", frame " << i;
      EXPECT_TRUE(f.bDecoded) << name << ", frame " << i;
      // Non-matching answers carry the request's seq too, so it is their first field alone that
      // tells them apart.
      EXPECT_EQ(f.nSeq, m_seq) << name << ", frame " << i;
      EXPECT_EQ(f.payload, k.expected[i]) << name << ", frame " << i;
    }
    // Back to one plain answer. Any frame left over from the case would now be read as the answer
    // to the last request and fail the comparison.
    m_gateway->SetAnswerParts(1);
    m_gateway->SetAnswerCopies(1);
    m_gateway->SetNonMatchingBefore(0);
    m_gateway->SetAnswerDelay(0);
    EXPECT_EQ(Request(c, "R|3|4|3001"), "A|3|4|3001|Y|OK") << name << ": nothing more came";
  }
  ExpectNoViolations();
}

// A function's rule: its own delay and parts, and pushes written right after
// its answers (with fields of the request); other functions keep the
// emulator's settings.
TEST_F(GatewayTest, FunctionRulesGiveDelayPartsAndThePushesAfterTheAnswer) {
  // {1} is the first field of the request, so R|7|2|3001 yields ORD-7. The rule's pushes below are
  // filled in the same way, which ties them to the order they report.
  m_gateway->SetAnswer(3001, "{3}|Y|ORD-{1}");
  GatewayFunctionRule rule;
  rule.nDelayMs = 5;
  rule.nParts = 2;
  rule.pushesAfter = {"B|||3101|ORD-{1}|fill 1", "B|||3101|ORD-{1}|fill 2"};
  m_gateway->SetFunctionRule(3001, rule);
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  ASSERT_TRUE(c.SendFrame(3, ++m_seq, "R|7|2|3001"));
  const std::string expected[] = {"A|7|2|3001|Y|ORD-7|1/2", "A|7|2|3001|Y|ORD-7|2/2", "B|||3101|ORD-7|fill 1",
                                  "B|||3101|ORD-7|fill 2"};
  for (size_t i = 0; i < std::size(expected); ++i) {
    RawClient::Frame f;
    ASSERT_TRUE(c.RecvFrame(&f)) << "frame " << i;
    EXPECT_TRUE(f.bDecoded) << "frame " << i;
    EXPECT_EQ(f.payload, expected[i]) << "frame " << i;
    // Frames 0 and 1 are the two parts of the answer. The pushes that follow belong to no request,
    // so their seq is not compared.
    if (i < 2) {
      EXPECT_EQ(f.nSeq, m_seq) << "an answer carries the request's seq";
    }
  }
  EXPECT_EQ(m_gateway->PushedCount(), 2u);
  EXPECT_EQ(Request(c, "R|8|2|3002"), "A|8|2|3002|Y|OK") << "another function: at once, whole, nothing pushed";
  ExpectNoViolations();
}

// Unanswered heartbeats: requests are still answered.
TEST_F(GatewayTest, HeartbeatsCanGoUnansweredWhileRequestsAreAnswered) {
  RawClient c;
  std::string answer;
  LogIn(c, 1258, kLogin, &answer);
  m_gateway->SetHeartbeatsUnanswered(true);
  // Type 2 is a heartbeat, sent as a bare header without a body.
  ASSERT_TRUE(c.SendHeader(2, 41));
  EXPECT_EQ(Request(c, "R|1|2|3001"), "A|1|2|3001|Y|OK") << "the next frame is the answer, not a heartbeat reply";
  EXPECT_EQ(m_gateway->HeartbeatsAnswered(), 0);
  m_gateway->SetHeartbeatsUnanswered(false);
  ASSERT_TRUE(c.SendHeader(2, 42));
  RawClient::Frame f;
  ASSERT_TRUE(c.RecvFrame(&f));
  EXPECT_EQ(f.header.type, 0x82);
  // Seq 42 and not 41: the heartbeat that was ignored earlier is not answered late.
  EXPECT_EQ(f.nSeq, 42u);
}

TEST_F(GatewayTest, DelayedPartsOnAPlainLinkGoOutInOneWrite) {
  RawClient c;
  std::string answer;
  LogIn(c, 0, kLogin, &answer);
  m_gateway->SetAnswerParts(3);
  m_gateway->SetAnswerDelay(5);
  ASSERT_TRUE(c.SendText("R|5|6|3001"));
  // A plain link has no frame borders, so a single read that returns all three parts end to end
  // shows that they were written together and not one after each delay.
  EXPECT_EQ(c.RecvOnce(kWaitMs), "A|5|6|3001|Y|OK|1/3A|5|6|3001|Y|OK|2/3A|5|6|3001|Y|OK|3/3");
}

TEST_F(GatewayTest, PushesAroundAnAnswerShareItsWrite) {
  RawClient c;
  std::string answer;
  LogIn(c, 0, kLogin, &answer);
  EXPECT_EQ(answer, "A|11|22|Y|OK") << "no pushes around the login answer";
  // One push before each answer and two after it, all with function number 777.
  m_gateway->SetPushesAroundAnswers(1, 2, 777);
  ASSERT_TRUE(c.SendText("R|5|6|3001"));
  // The running number counts across the answer: 1 in front of it, 2 and 3 behind it.
  EXPECT_EQ(c.RecvOnce(kWaitMs), "B|||777|1|pushA|5|6|3001|Y|OKB|||777|2|pushB|||777|3|push");
  EXPECT_TRUE(WaitUntil([&] { return m_gateway->PushedCount() == 3u; }, kWaitMs)) << "counted after the write";
  m_gateway->SetPushesAroundAnswers(0, 0);
  // PushNumbered returns the number of its first push. Three were used around the answer, so this
  // one is 4, though it goes out under another function number.
  EXPECT_EQ(m_gateway->PushNumbered(1), 4u) << "numbered pushes go on numbering";
  EXPECT_EQ(c.RecvOnce(kWaitMs), "B|||12345|4|push");
  ExpectNoViolations();
}

TEST_F(GatewayTest, PushesAndAnswerTemplatesCarryEveryByte) {
  const std::string unsolicited = "A|7|8|3001|Y|nobody asked";
  // The length is given because a string built from the literal alone would end at the zero byte:
  // 10 characters, the zero and "tail" make 15. The template below has 4, 1 and 4, which is 9.
  const std::string withZero("B|||3001|a\0tail", 15);
  const std::string answerTemplate("Y|ok\0tail", 9);
  m_gateway->SetAnswer(3001, answerTemplate);
  for (int protocol : {0, 1001, 1257}) {
    RawClient c;
    std::string answer;
    LogIn(c, protocol, kLogin, &answer);
    // The next text: a frame's payload, or as many bytes as expected of a plain link.
    RawClient::Frame f;
    // A plain link does not show where a text ends, so the caller says how many bytes to expect.
    // Resizing to the count really received makes a short read differ from the expected text.
    const auto next = [&](size_t size) -> std::string {
      if (protocol != 0) return c.RecvFrame(&f) ? f.payload : "<no frame>";
      std::string text(size, '?');
      text.resize(c.RecvExact(reinterpret_cast<uint8_t*>(text.data()), size, kWaitMs));
      return text;
    };
    // A template without {3} leaves the function number out of the answer, so the template follows
    // the two echoed fields directly.
    const std::string expected = "A|1|2|" + answerTemplate;
    ASSERT_TRUE(protocol == 0 ? c.SendText("R|1|2|3001") : c.SendFrame(3, ++m_seq, "R|1|2|3001"));
    EXPECT_EQ(next(expected.size()), expected) << protocol;
    for (const std::string& text : {unsolicited, withZero}) {
      ASSERT_TRUE(m_gateway->Push(text));
      EXPECT_EQ(next(text.size()), text) << protocol;
      // A plain link has no header, and f would still hold its initial contents.
      if (protocol == 0) continue;
      EXPECT_EQ(f.header.type, 0x83);
      // The length before compression: CRC, key field and every text byte.
      EXPECT_EQ(static_cast<size_t>(f.header.origLen), 2 + 8 + text.size()) << protocol;
    }
  }
}

TEST_F(GatewayTest, NeverAnsweredRequestIsStillRecorded) {
  RawClient c;
  std::string answer;
  LogIn(c, 1001, kLogin, &answer);
  m_gateway->SetAnswerMode(GatewayAnswerMode::kNever);
  ASSERT_TRUE(c.SendFrame(3, ++m_seq, "R|1|2|3001"));
  // Makes sure the gateway has taken in the request before the silence is measured; otherwise the
  // empty read could just mean that it was early.
  ASSERT_TRUE(m_gateway->WaitForRequests(1, kWaitMs));
  EXPECT_EQ(c.RecvOnce(200), "");
  // Not answering a request leaves the key chain intact for what follows.
  m_gateway->SetAnswerMode(GatewayAnswerMode::kNormal);
  EXPECT_EQ(Request(c, "R|5|6|3001"), "A|5|6|3001|Y|OK");
}

TEST_F(GatewayTest, LoginAnswerCanBeWithheld) {
  // A negative delay means that no answer is sent at all.
  m_gateway->SetLoginDelay(-1);
  RawClient c;
  ASSERT_TRUE(c.Connect(m_gateway->Port()));
  ASSERT_TRUE(c.Handshake(1000, 1, nullptr));
  ASSERT_TRUE(c.SendFrame(3, 2, kLogin));
  // The login counts even when its answer is held back.
  ASSERT_TRUE(m_gateway->WaitForLogin(1, kWaitMs));
  EXPECT_EQ(c.RecvOnce(200), "");
}

// ---- heartbeats ----

TEST_F(GatewayTest, ClientHeartbeatAnsweredWithSameSeq) {
  RawClient c;
  std::string answer;
  LogIn(c, 1258, kLogin, &answer);
  ASSERT_TRUE(c.SendHeader(2, 41));
  RawClient::Frame f;
  ASSERT_TRUE(c.RecvFrame(&f));
  EXPECT_TRUE(f.bHeaderValid);  // crc recomputed for the new type
  EXPECT_EQ(f.header.type, 0x82);
  EXPECT_EQ(f.nSeq, 41u);
  EXPECT_EQ(f.header.cipher, 2);
  EXPECT_EQ(f.header.mark, 0);
  EXPECT_EQ(m_gateway->HeartbeatsAnswered(), 1);

  // A heartbeat whose seq does not grow is answered but noted.
  ASSERT_TRUE(c.SendHeader(2, 41));
  ASSERT_TRUE(c.RecvFrame(&f));
  EXPECT_EQ(m_gateway->Violations().size(), 1u);
}

TEST_F(GatewayTest, RecordLimitKeepsTheNewestAndViolationsAreStillCounted) {
  GatewayOptions o;
  // Room for three records, while this client sends seven frames: the handshake, the login and
  // five heartbeats.
  o.nRecordLimit = 3;
  StartGateway(o);
  RawClient c;
  std::string answer;
  LogIn(c, 1001, kLogin, &answer);
  // The second and third 7 do not grow, which makes two violations. The three newest records are
  // then exactly the three sevens.
  for (uint32_t seq : {5u, 6u, 7u, 7u, 7u}) {
    ASSERT_TRUE(c.SendHeader(2, seq));
    RawClient::Frame reply;
    ASSERT_TRUE(c.RecvFrame(&reply));
  }
  ASSERT_TRUE(m_gateway->WaitForViolations(2, kWaitMs));
  std::vector<uint32_t> seqs;
  for (const auto& p : m_gateway->Packets()) seqs.push_back(p.nSeq);
  EXPECT_EQ(seqs, (std::vector<uint32_t>{7, 7, 7}));
  m_gateway->ClearViolations();
  EXPECT_TRUE(m_gateway->Violations().empty());
  // Clearing empties the list but not the total, so a long run can drop its texts and still know
  // how many there were.
  EXPECT_EQ(m_gateway->ViolationCount(), 2u);
}

TEST_F(GatewayTest, OwnHeartbeatsAndTheClientsReplies) {
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  uint32_t seq1 = 0, seq2 = 0;
  ASSERT_TRUE(m_gateway->SendHeartbeat(&seq1));
  ASSERT_TRUE(m_gateway->SendHeartbeat(&seq2));
  // The gateway numbers its own heartbeats one after another.
  EXPECT_EQ(seq2, seq1 + 1);
  for (uint32_t expected : {seq1, seq2}) {
    RawClient::Frame f;
    ASSERT_TRUE(c.RecvFrame(&f));
    ASSERT_TRUE(f.bHeaderValid);
    EXPECT_EQ(f.header.type, 2);
    EXPECT_EQ(f.nSeq, expected);
    EXPECT_EQ(static_cast<int>(f.header.storedLen), 0);
    // The reply is the received header with its type changed. With a stored length of 0 there is
    // no body, so these 16 bytes are the whole frame.
    PacketHeader reply = f.header;
    reply.type = 0x82;
    // The type is covered by the header checksum, so this has to come after the change above, or
    // the gateway would see an invalid header.
    CSComm::SetHeaderCrc(&reply);
    ASSERT_TRUE(c.SendRaw(&reply, sizeof(reply)));
  }
  ASSERT_TRUE(m_gateway->WaitForHeartbeatReplies(2, kWaitMs));
  EXPECT_EQ(m_gateway->HeartbeatReplies(), (std::vector<uint32_t>{seq1, seq2}));
  ExpectNoViolations();

  // A reply to a heartbeat never sent is a protocol error.
  ASSERT_TRUE(c.SendHeader(0x82, 999));
  // The unexpected reply still counts as the third one, which gives the test something to wait for
  // before it looks at the violations.
  ASSERT_TRUE(m_gateway->WaitForHeartbeatReplies(3, kWaitMs));
  EXPECT_EQ(m_gateway->Violations().size(), 1u);
}

TEST_F(GatewayTest, PeriodicHeartbeats) {
  RawClient c;
  std::string answer;
  LogIn(c, 1000, kLogin, &answer);
  // Switched on after the login, so that no heartbeat can arrive where LogIn expects the login
  // answer.
  m_gateway->SetHeartbeatEvery(20);
  RawClient::Frame f1, f2;
  ASSERT_TRUE(c.RecvFrame(&f1));
  ASSERT_TRUE(c.RecvFrame(&f2));
  m_gateway->SetHeartbeatEvery(0);
  EXPECT_EQ(f1.header.type, 2);
  EXPECT_EQ(f2.header.type, 2);
  EXPECT_EQ(f2.nSeq, f1.nSeq + 1);
}

// ---- pushes ----

class GatewayPushTest : public GatewayTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(GatewayPushTest, NumberedPushesArriveInOrder) {
  const auto [protocol, coalesce] = GetParam();
  RawClient c;
  std::string answer;
  LogIn(c, protocol, kLogin, &answer);
  constexpr int kCount = 40;
  // The last argument pads each text to 300 bytes. That is why the check below compares the
  // numbered beginning and the total size, not the whole text.
  const uint64_t first = m_gateway->PushNumbered(kCount, 12345, coalesce, 300);
  ASSERT_EQ(first, 1u);
  for (int i = 0; i < kCount; ++i) {
    RawClient::Frame f;
    ASSERT_TRUE(c.RecvFrame(&f));
    ASSERT_TRUE(f.bDecoded) << "push " << i;
    EXPECT_EQ(f.header.type, 0x83);
    // The numbers run from 1 to 40, so the last push begins "B|||12345|40|push".
    const std::string prefix = "B|||12345|" + std::to_string(first + static_cast<uint64_t>(i)) + "|push";
    EXPECT_EQ(f.payload.substr(0, prefix.size()), prefix);
    EXPECT_EQ(f.payload.size(), 300u);
  }
  EXPECT_EQ(m_gateway->PushedCount(), static_cast<uint64_t>(kCount));
  // The next burst goes on numbering.
  EXPECT_EQ(m_gateway->PushNumbered(1), first + kCount);
}

// Three protocols, each with pushes written one by one and together, which makes six runs.
INSTANTIATE_TEST_SUITE_P(Forms, GatewayPushTest,
                         ::testing::Combine(::testing::Values(1001, 1257, 1258), ::testing::Bool()));

TEST_F(GatewayTest, PushesAndEndOfServiceOnPlainLink) {
  RawClient c;
  std::string answer;
  LogIn(c, 0, kLogin, &answer);
  ASSERT_TRUE(m_gateway->Push("B|||3001|quote"));
  EXPECT_EQ(c.RecvOnce(kWaitMs), "B|||3001|quote");
  ASSERT_TRUE(m_gateway->PushEndOfService());
  // Only the ten characters up to and including the bar after 15007 are compared; the wording
  // behind them is left open.
  EXPECT_EQ(c.RecvOnce(kWaitMs).substr(0, 10), "B|||15007|");
}

TEST_F(GatewayTest, PushRateStopsAtItsCount) {
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  // Up to 500 pushes a second, ending by itself after 5.
  m_gateway->StartPushRate(500, 5);
  for (int i = 0; i < 5; ++i) {
    RawClient::Frame f;
    ASSERT_TRUE(c.RecvFrame(&f));
    EXPECT_TRUE(f.bDecoded);
  }
  m_gateway->StopPushRate();
  EXPECT_EQ(m_gateway->PushedCount(), 5u);
}

class GatewayFloodTest : public GatewayTest, public ::testing::WithParamInterface<std::tuple<int, std::string>> {};

TEST_P(GatewayFloodTest, HighPushRateKeepsTheCountTheSerialsAndTheSeqs) {
  const auto& [protocol, text] = GetParam();
  RawClient c;
  std::string answer;
  LogIn(c, protocol, kLogin, &answer);
  constexpr int kCount = 3000;
  m_gateway->StartPushRate(200000, kCount, 12345, text);
  uint32_t firstSeq = 0;
  for (int i = 0; i < kCount; ++i) {
    RawClient::Frame f;
    ASSERT_TRUE(c.RecvFrame(&f)) << "push " << i;
    ASSERT_TRUE(f.bDecoded) << "push " << i;
    // The starting seq is taken from the first push, so the test depends only on each later one
    // being exactly one higher.
    if (i == 0) firstSeq = f.nSeq;
    EXPECT_EQ(f.nSeq, firstSeq + static_cast<uint32_t>(i));
    // Pushes are numbered from 1 while i counts from 0. A given text is repeated unchanged and has
    // no number to check.
    EXPECT_EQ(f.payload, text.empty() ? gateway::NumberedPushText(12345, static_cast<uint64_t>(i) + 1, 0) : text);
  }
  m_gateway->StopPushRate();  // the loop has ended by itself: this joins it
  EXPECT_EQ(m_gateway->PushedCount(), static_cast<uint64_t>(kCount));
  EXPECT_EQ(c.RecvOnce(200), "") << "no push beyond the count";
  // Pushes of a given text use up no numbers, so the first numbered one after them is 1; after a
  // numbered flood it is 3001.
  EXPECT_EQ(m_gateway->PushNumbered(1), text.empty() ? kCount + 1u : 1u) << "numbered pushes go on numbering";
}

INSTANTIATE_TEST_SUITE_P(Forms, GatewayFloodTest,
                         ::testing::Combine(::testing::Values(1001, 1257), ::testing::Values("", "B|||777|flood")));

TEST_F(GatewayTest, StopPushRateEndsAFloodAtOnce) {
  RawClient c;
  std::string answer;
  LogIn(c, 1000, kLogin, &answer);
  // A billion pushes cannot finish within the test, so it must be StopPushRate that ends the loop.
  m_gateway->StartPushRate(1000000, 1000000000);
  RawClient::Frame f;
  // One received push proves that the flood is running before the stop is timed.
  ASSERT_TRUE(c.RecvFrame(&f));
  // Keep reading, so that no write waits for room.
  std::atomic<bool> bDone{false};
  // The short timeout lets the thread look at bDone again soon, even once the pushes have ended.
  std::thread drain([&] {
    while (!bDone) c.RecvOnce(20);
  });
  const auto start = Clock::now();
  m_gateway->StopPushRate();
  const double ms = MsSince(start);
  const uint64_t pushed = m_gateway->PushedCount();
  bDone = true;
  // Must happen before the test returns, since the thread uses c and bDone by reference. The
  // checks come after it, when nothing else touches the client.
  drain.join();
  EXPECT_LT(ms, 2000.0);
  EXPECT_GT(pushed, 0u);
  EXPECT_EQ(m_gateway->PushedCount(), pushed) << "nothing pushed after the stop";
}

TEST_F(GatewayTest, NothingToPushWithoutAClient) {
  EXPECT_FALSE(m_gateway->Push("B|||1|x"));
  // Zero can mean failure here because the numbering starts at 1.
  EXPECT_EQ(m_gateway->PushNumbered(3), 0u);
  EXPECT_FALSE(m_gateway->SendHeartbeat());
  EXPECT_FALSE(m_gateway->DropLink());
}

// ---- faults seen by the client ----

TEST_F(GatewayTest, DropMidFrameLeavesHalfAFrame) {
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  ASSERT_TRUE(m_gateway->DropMidFrame());
  uint8_t header[16];
  ASSERT_EQ(c.RecvExact(header, 16, kWaitMs), 16u);
  PacketHeader h;
  // Copied instead of cast, because a byte array need not have the alignment that the header type
  // requires.
  std::memcpy(&h, header, 16);
  ASSERT_TRUE(CSComm::CheckHeader(&h));
  // The number of body bytes on the wire depends on the cipher as well as on the stored length, so
  // it has to be computed and not read from the header.
  const size_t body = static_cast<size_t>(CSComm::GetPadLength(h.cipher, h.storedLen));
  std::vector<uint8_t> rest(body);
  const size_t got = c.RecvExact(rest.data(), body, kWaitMs);
  EXPECT_LT(got, body);
  EXPECT_TRUE(m_gateway->WaitForDisconnect(kWaitMs));
}

TEST_F(GatewayTest, DropLinkClosesAndNextConnectionIsServed) {
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  ASSERT_TRUE(m_gateway->DropLink());
  EXPECT_TRUE(c.PeerClosed(kWaitMs));
  RawClient d;
  LogIn(d, 1257, kLogin, &answer);
  EXPECT_EQ(answer, "A|11|22|Y|OK");
  // The count is of all connections so far, including the one that was dropped.
  EXPECT_EQ(m_gateway->ConnectionCount(), 2);
  ExpectNoViolations();
}

TEST_F(GatewayTest, DamagedFramesFailTheClientsChecks) {
  struct Case {
    const char* name;
    std::function<bool(CGatewayEmulator&)> fault;
    bool bHeaderValid;
  };
  // The flag tells which check must catch the damage. With a broken body checksum the header is
  // still valid and only the decoding fails.
  const Case cases[] = {
      {"garbage", [](CGatewayEmulator& g) { return g.SendGarbage(64); }, false},
      {"header crc", [](CGatewayEmulator& g) { return g.SendBadCrc(false); }, false},
      {"body crc", [](CGatewayEmulator& g) { return g.SendBadCrc(true); }, true},
  };
  for (const Case& k : cases) {
    // A new connection for each case, as the damaged bytes leave the previous stream unfit for
    // further frames.
    RawClient c;
    std::string answer;
    LogIn(c, 1257, kLogin, &answer);
    ASSERT_TRUE(k.fault(*m_gateway)) << k.name;
    RawClient::Frame f;
    // True means only that a frame's bytes were read; whether they make sense is told by the two
    // flags checked next.
    ASSERT_TRUE(c.RecvFrame(&f)) << k.name;
    EXPECT_EQ(f.bHeaderValid, k.bHeaderValid) << k.name;
    EXPECT_FALSE(f.bDecoded) << k.name;
  }
}

TEST_F(GatewayTest, OverlongFrameExceedsTheReassemblyBuffer) {
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  ASSERT_TRUE(m_gateway->SendOverlong());
  PacketHeader h;
  ASSERT_EQ(c.RecvExact(reinterpret_cast<uint8_t*>(&h), 16, kWaitMs), 16u);
  ASSERT_TRUE(CSComm::CheckHeader(&h));
  // Only the header is read: its length alone shows that header and padded body together would
  // pass 16384 bytes.
  EXPECT_GT(16 + CSComm::GetPadLength(h.cipher, h.storedLen), 16384);
}

TEST_F(GatewayTest, SilentGatewayAnswersNothing) {
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  m_gateway->SetSilent(true);
  ASSERT_TRUE(c.SendHeader(2, 1));
  ASSERT_TRUE(c.SendFrame(3, ++m_seq, "R|1|2|3001"));
  // The heartbeat went out ahead of the request on the same stream, so once the request is
  // recorded, the heartbeat has arrived too.
  ASSERT_TRUE(m_gateway->WaitForRequests(1, kWaitMs));
  EXPECT_EQ(c.RecvOnce(200), "");
  EXPECT_EQ(m_gateway->HeartbeatsAnswered(), 0);
}

TEST_F(GatewayTest, RefusedThenAcceptedConnections) {
  m_gateway->SetConnectPolicy(GatewayConnectPolicy::kRefuse);
  RawClient c;
  // The emulator accepts and resets at once: the reset can reach the
  // client before its connect has reported, which then fails; otherwise
  // the connect succeeds and the close follows.
  if (c.Connect(m_gateway->Port())) {
    EXPECT_TRUE(c.PeerClosed(kWaitMs));
  }
  ASSERT_TRUE(m_gateway->WaitForConnection(1, kWaitMs));
  EXPECT_EQ(m_gateway->ConnectionCount(), 1);

  // Unlike a refused connection, an ignored one opens normally and stays open, but what the client
  // sends gets no answer and no client counts as connected.
  m_gateway->SetConnectPolicy(GatewayConnectPolicy::kIgnore);
  RawClient d;
  ASSERT_TRUE(d.Connect(m_gateway->Port()));
  ASSERT_TRUE(d.SendFrame(1, 1, RawClient::HandshakeRecord(1000, "u", "p")));
  EXPECT_EQ(d.RecvOnce(200), "");
  EXPECT_FALSE(m_gateway->ClientConnected());

  m_gateway->SetConnectPolicy(GatewayConnectPolicy::kAccept);
  RawClient e;
  std::string answer;
  LogIn(e, 1001, kLogin, &answer);
  EXPECT_EQ(answer, "A|11|22|Y|OK");
  // The refused, the ignored and the accepted connection all count, which makes three.
  EXPECT_TRUE(m_gateway->WaitForConnection(3, kWaitMs));
}

TEST_F(GatewayTest, ClosedPortRefusesConnectsUntilReopened) {
  m_gateway->SetConnectPolicy(GatewayConnectPolicy::kClosed);
  RawClient refused;
  EXPECT_FALSE(refused.Connect(m_gateway->Port()));
  // Nothing was accepted, so nothing is counted, whereas a refused connection is accepted first
  // and does count.
  EXPECT_EQ(m_gateway->ConnectionCount(), 0);
  m_gateway->SetConnectPolicy(GatewayConnectPolicy::kAccept);
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  EXPECT_EQ(answer, "A|11|22|Y|OK");
}

TEST_F(GatewayTest, LoginAnswerGoesOutBeforeTheLoginIsCounted) {
  // A test that pushes as soon as it sees the login must not get its push
  // in front of the login answer, which the client waits for by seq.
  for (int i = 1; i <= 10; ++i) {
    RawClient c;
    ASSERT_TRUE(c.Connect(m_gateway->Port()));
    ASSERT_TRUE(c.Handshake(1257, ++m_seq, nullptr));
    ASSERT_TRUE(c.SendFrame(3, ++m_seq, kLogin));
    ASSERT_TRUE(m_gateway->WaitForLogin(i, kWaitMs));
    ASSERT_NE(m_gateway->PushNumbered(1), 0u);
    RawClient::Frame first;
    ASSERT_TRUE(c.RecvFrame(&first));
    EXPECT_EQ(first.payload, "A|11|22|Y|OK") << "connection " << i;
  }
}

TEST_F(GatewayTest, NothingIsPushedBeforeTheLoginAnswer) {
  // Between the handshake and the login answer the client reads the login
  // answer as its next frame: a push in between would fail its login.
  m_gateway->SetLoginDelay(100);
  RawClient c;
  ASSERT_TRUE(c.Connect(m_gateway->Port()));
  ASSERT_TRUE(c.Handshake(1257, ++m_seq, nullptr));
  EXPECT_EQ(m_gateway->PushNumbered(1), 0u) << "handshaken, no login yet";
  ASSERT_TRUE(c.SendFrame(3, ++m_seq, kLogin));
  ASSERT_TRUE(m_gateway->WaitForLogin(1, kWaitMs));
  EXPECT_EQ(m_gateway->PushNumbered(1), 0u) << "login seen, its answer not yet out";
  RawClient::Frame first;
  // The pushes tried too early were turned down, not queued: the login answer is the next frame,
  // and only the push made after it follows.
  ASSERT_TRUE(c.RecvFrame(&first));
  EXPECT_EQ(first.payload, "A|11|22|Y|OK");
  EXPECT_NE(m_gateway->PushNumbered(1), 0u) << "after the login answer";
  RawClient::Frame push;
  ASSERT_TRUE(c.RecvFrame(&push));
  // rfind with position 0 looks at the start of the text only, so this asks whether it begins with
  // "B|||".
  EXPECT_EQ(push.payload.rfind("B|||", 0), 0u) << push.payload;
}

TEST_F(GatewayTest, DropEveryEndsEachLoggedInClient) {
  m_gateway->SetDropEvery(30);
  for (int i = 0; i < 2; ++i) {
    RawClient c;
    std::string answer;
    LogIn(c, 1000, kLogin, &answer);
    EXPECT_TRUE(c.PeerClosed(kWaitMs));
  }
}

// ---- trickled writes ----

TEST_F(GatewayTest, TrickledPartsArriveWholeInManyReads) {
  constexpr size_t kStages = 3;  // handshake answer, login answer, answer
  // The order matches the stages, so the index of the slowed part is also the index of its entry
  // in reads.
  const GatewayTricklePart parts[kStages] = {GatewayTricklePart::kHandshakeAnswer, GatewayTricklePart::kLoginAnswer,
                                             GatewayTricklePart::kAnswers};
  for (size_t trickled = 0; trickled < kStages; ++trickled) {
    for (int protocol : {1001, 1257, 1258}) {
      const std::string name = "part " + std::to_string(trickled) + ", protocol " + std::to_string(protocol);
      StartGateway();
      // Six bytes at a time with 5 ms between them, for this one part; the other two are written
      // at once.
      m_gateway->SetTrickle(parts[trickled], 6, 5);
      m_gateway->SetAnswerParts(2);
      RawClient c;
      ASSERT_TRUE(c.Connect(m_gateway->Port()));
      size_t reads[kStages] = {};
      ASSERT_TRUE(c.Handshake(protocol, ++m_seq, nullptr)) << name;
      // Takes the count and sets it back to zero, so that each stage is charged with its own reads
      // alone.
      reads[0] = std::exchange(c.m_nReads, 0);
      ASSERT_TRUE(c.SendFrame(3, ++m_seq, kLogin));
      RawClient::Frame f;
      ASSERT_TRUE(c.RecvFrame(&f)) << name;
      EXPECT_EQ(f.payload, "A|11|22|Y|OK") << name;
      reads[1] = std::exchange(c.m_nReads, 0);
      ASSERT_TRUE(c.SendFrame(3, ++m_seq, "R|1|2|3001"));
      for (const char* part : {"1/2", "2/2"}) {
        ASSERT_TRUE(c.RecvFrame(&f)) << name;
        EXPECT_EQ(f.payload, std::string("A|1|2|3001|Y|OK|") + part) << name;
      }
      reads[2] = std::exchange(c.m_nReads, 0);
      for (size_t stage = 0; stage < kStages; ++stage) {
        // A frame written at once takes two reads on the loopback: its header and its body.
        const size_t atOnce = stage == 2 ? 4 : 2;
        if (stage == trickled) {
          EXPECT_GT(reads[stage], atOnce) << name;
        } else {
          EXPECT_EQ(reads[stage], atOnce) << name << ", stage " << stage;
        }
      }
      ExpectNoViolations();
    }
  }
}

TEST_F(GatewayTest, TrickleEndsOnStopDropLinkAndTheClientsClose) {
  struct Case {
    const char* name;
    std::function<bool(CGatewayEmulator&, RawClient&)> end;
  };
  // Each case breaks off a running trickle in a different way, and each has to return promptly
  // instead of waiting for the remaining bytes.
  const Case cases[] = {
      {"Stop", [](CGatewayEmulator& g, RawClient&) { g.Stop(); return true; }},
      {"DropLink", [](CGatewayEmulator& g, RawClient& c) { return g.DropLink() && c.PeerClosed(2000); }},
      {"client closes", [](CGatewayEmulator& g, RawClient& c) { c.Close(); return g.WaitForDisconnect(2000); }},
  };
  for (const Case& k : cases) {
    StartGateway();
    RawClient c;
    std::string answer;
    LogIn(c, 1257, kLogin, &answer);
    m_gateway->SetTrickle(GatewayTricklePart::kAnswers, 1, 1000);  // most of a minute for one answer
    ASSERT_TRUE(c.SendFrame(3, ++m_seq, "R|1|2|3001"));
    uint8_t first = 0;
    // Receiving one byte proves that the trickle has begun; the next is a second away, so the end
    // falls in the middle of the frame.
    ASSERT_EQ(c.RecvExact(&first, 1, kWaitMs), 1u) << k.name;
    const auto start = Clock::now();
    EXPECT_TRUE(k.end(*m_gateway, c)) << k.name;
    EXPECT_LT(MsSince(start), 2000.0) << k.name;
  }
}

TEST_F(GatewayTest, TrickledFrameIsNotCutByHeartbeatsPushesOrTheNextRequest) {
  RawClient c;
  std::string answer;
  LogIn(c, 1257, kLogin, &answer);
  m_gateway->SetTrickle(GatewayTricklePart::kAnswers, 4, 3);
  ASSERT_TRUE(c.SendFrame(3, ++m_seq, "R|1|2|3001"));
  // Counted under the send lock that the trickle then holds: what follows waits for it.
  ASSERT_TRUE(m_gateway->WaitForRequests(1, kWaitMs));
  ASSERT_TRUE(c.SendFrame(3, ++m_seq, "R|3|4|3001"));  // read while the trickle runs, answered after it
  uint32_t heartbeatSeq = 0;
  ASSERT_TRUE(m_gateway->SendHeartbeat(&heartbeatSeq));
  ASSERT_NE(m_gateway->PushNumbered(1), 0u);
  std::vector<std::string> rest;
  RawClient::Frame f;
  ASSERT_TRUE(c.RecvFrame(&f));
  ASSERT_TRUE(f.bHeaderValid && f.bDecoded);
  EXPECT_EQ(f.payload, "A|1|2|3001|Y|OK");
  // The heartbeat, the push and the second answer all wait for the same send lock, and which gets
  // it first is not fixed. They are therefore collected, sorted and compared as a group.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.RecvFrame(&f)) << i;
    ASSERT_TRUE(f.bHeaderValid && f.bDecoded) << i;
    // A heartbeat has no text, so its seq is turned into one for the comparison.
    rest.push_back(f.header.type == 2 ? "heartbeat " + std::to_string(f.nSeq) : f.payload);
  }
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"A|3|4|3001|Y|OK", "B|||12345|1|push", "heartbeat " + std::to_string(heartbeatSeq)}));
  EXPECT_EQ(m_gateway->RequestCount(), 2);
  ExpectNoViolations();
}

// ---- what the emulator notices in the client's frames ----

TEST_F(GatewayTest, ClientProtocolErrorsAreRecorded) {
  struct Case {
    const char* name;
    // The seq is passed by reference to m_seq, so the numbers a case uses up stay used and the
    // next connection does not break the rule across connections.
    std::function<void(RawClient&, uint32_t&)> send;
    const char* needle;
  };
  const Case cases[] = {
      {"seq does not grow",
       [](RawClient& c, uint32_t& seq) { c.SendFrame(3, seq, "R|1|2|3001"); },
       "does not grow"},
      {"broken key chain",
       [](RawClient& c, uint32_t& seq) {
         c.BuildFrame(3, ++seq, "lost");  // a frame never sent: the chain moves on
         // The client's key has already moved past the frame that was not sent, while the
         // gateway's has not, so this one arrives under a key the gateway does not expect.
         c.SendFrame(3, ++seq, "R|1|2|3001");
       },
       "does not decode"},
      {"wrong mark",
       [](RawClient& c, uint32_t& seq) {
         // The last argument sets the mark to 0 in place of the usual one; the rest of the frame
         // is in order.
         const auto frame = c.BuildFrame(3, ++seq, "R|1|2|3001", 0);
         c.SendRaw(frame.data(), frame.size());
       },
       "mark"},
      {"bad header",
       [](RawClient& c, uint32_t&) {
         const uint8_t junk[16] = {3, 0x09, 0, 1, 1, 1, 9, 0, 9, 0, 1, 0, 0, 0, 0, 0};
         c.SendRaw(junk, sizeof(junk));
       },
       "invalid frame header"},
  };
  for (const Case& k : cases) {
    // Removes what the previous case left behind, so that the wait below is for this case's own
    // violation.
    m_gateway->ClearViolations();
    RawClient c;
    std::string answer;
    // Protocol 1001 has cipher 1, whose chained keys the second case needs.
    LogIn(c, 1001, kLogin, &answer);
    k.send(c, m_seq);
    ASSERT_TRUE(m_gateway->WaitForViolations(1, kWaitMs)) << k.name;
    const auto v = m_gateway->Violations();
    // Searches the whole list, since a faulty frame may give more than one line.
    const bool seen = std::any_of(v.begin(), v.end(), [&](const std::string& line) {
      return line.find(k.needle) != std::string::npos;
    });
    EXPECT_TRUE(seen) << k.name;
  }
}

TEST_F(GatewayTest, DamagedHandshakeHeaderIsAProtocolErrorNotALogin) {
  RawClient c;
  ASSERT_TRUE(c.Connect(m_gateway->Port()));
  auto frame = c.BuildFrame(1, 1, RawClient::HandshakeRecord(1001, "u", "p"));
  // XOR with 0xFF flips all eight bits, so the byte is sure to differ from the right checksum
  // whatever it was.
  frame[14] ^= 0xFF;  // header CRC
  ASSERT_TRUE(c.SendRaw(frame.data(), frame.size()));
  EXPECT_TRUE(c.PeerClosed(kWaitMs));
  ASSERT_TRUE(m_gateway->WaitForViolations(1, kWaitMs));
  EXPECT_NE(m_gateway->Violations().at(0).find("invalid frame header"), std::string::npos);
  EXPECT_EQ(m_gateway->LoginCount(), 0);
}

TEST_F(GatewayTest, SeqMustGrowAcrossConnections) {
  RawClient c;
  std::string answer;
  LogIn(c, 1001, kLogin, &answer);
  c.Close();
  // The next handshake then has seq 1, although the earlier connection already reached 2. The
  // gateway notes this but still serves the client, so LogIn succeeds.
  m_seq = 0;  // a client that starts counting again on its next connection
  RawClient d;
  LogIn(d, 1001, kLogin, &answer);
  const auto v = m_gateway->Violations();
  ASSERT_FALSE(v.empty());
  EXPECT_NE(v.front().find("earlier connection"), std::string::npos);
}

// ---- the answer-table file ----

TEST(AnswerTableTest, ParsesLinesAndReportsBadOnes) {
  std::map<int, std::string> table;
  std::vector<std::string> errors;
  gateway::ParseAnswerTable("# quotes\n3001|{3}|Y|quote\r\n\n  \n4001|N|bad|x\nxyz|1\n5001\n3001|Y|again", &table, &errors);
  EXPECT_EQ(table, (std::map<int, std::string>{{3001, "Y|again"}, {4001, "N|bad|x"}}));
  EXPECT_EQ(errors, (std::vector<std::string>{"line 6: expected <function>|<answer>", "line 7: expected <function>|<answer>"}));
}

TEST(AnswerTableTest, TemplateEscapesGiveZeroBytesAndBackslashes) {
  struct Case {
    std::string text, expected;
  };
  // C++ escapes come on top of the template's own: "\\\\0" in the source is two backslashes and a
  // 0 in the text. Pairs are taken from the left, so the first backslash escapes the second and
  // the 0 stays a plain character.
  const Case cases[] = {
      {"Y|a\\0b", std::string("Y|a\0b", 5)},
      {"\\0\\0", std::string(2, '\0')},
      {"\\\\0", "\\0"},                 // an escaped backslash, then a plain 0
      {"\\\\\\0", std::string("\\\0", 2)},
      {"C:\\dir\\n\\", "C:\\dir\\n\\"},  // other backslashes stand for themselves
      {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(gateway::UnescapeTemplate(k.text), k.expected) << k.text;
}

}  // namespace
