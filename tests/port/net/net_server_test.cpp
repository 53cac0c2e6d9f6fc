// The listening side of loopback TCP, as the gateway emulator and the tests
// use it, on the platform's real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "port/Clock.h"
#include "port/Net.h"
#include "port/NetServer.h"

namespace {

using port::SocketHandle;

// Brackets the whole run: googletest calls SetUp before the first test and TearDown after the
// last, so the tests here can open sockets without starting the library themselves.
class SocketLibrary : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(port::NetStartup(nullptr, nullptr)); }
  void TearDown() override { port::NetCleanup(); }
};

// The variable exists for its initializer, which registers the environment before main runs the
// tests. Googletest takes ownership of the object, so nothing here deletes it.
const auto* const g_sockets = ::testing::AddGlobalTestEnvironment(new SocketLibrary);

uint32_t Loopback() {
  uint32_t addr = 0;
  port::NetParseDotted("127.0.0.1", &addr);
  return addr;
}

// Gives each test a listener of its own on a free loopback port; ConnectAndAccept adds a connected
// pair, m_client on the calling side and m_served on the accepting side.
class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which comes back in m_port; tests running side by
    // side do not collide on a fixed number.
    m_listener = port::NetListenLoopback(0, 4, &m_port);
    ASSERT_NE(m_listener, port::kInvalidSocket);
    ASSERT_NE(m_port, 0);
  }
  void TearDown() override {
    // Runs for every test, so NetClose also gets kInvalidSocket for handles a test never opened.
    port::NetClose(m_client);
    port::NetClose(m_served);
    port::NetClose(m_listener);
  }
  void ConnectAndAccept() {
    m_client = port::NetCreateTcp();
    // One thread can do both steps, because the system completes the connection in the listener's
    // queue before anyone accepts it.
    ASSERT_EQ(port::NetConnect(m_client, Loopback(), m_port, 3000), 0);
    m_served = port::NetAccept(m_listener, 5000, &m_peerAddr, &m_peerPort);
    ASSERT_NE(m_served, port::kInvalidSocket);
  }

  SocketHandle m_listener = port::kInvalidSocket;
  SocketHandle m_client = port::kInvalidSocket;
  SocketHandle m_served = port::kInvalidSocket;
  uint16_t m_port = 0;
  uint32_t m_peerAddr = 0;
  uint16_t m_peerPort = 0;
};

TEST_F(LoopbackServer, AcceptsAConnectionAndReportsThePeer) {
  ConnectAndAccept();
  EXPECT_EQ(m_peerAddr, Loopback());
  EXPECT_NE(m_peerPort, 0);
  // The peer's port is the one the system gave the client, not the port it connected to.
  EXPECT_NE(m_peerPort, m_port);
  ASSERT_EQ(port::NetSend(m_served, "ok", 2), 2);
  char buffer[4] = {};
  EXPECT_EQ(port::NetRecv(m_client, buffer, sizeof(buffer)), 2);
  EXPECT_EQ(std::string(buffer, 2), "ok");
}

TEST_F(LoopbackServer, AcceptWithoutAClientTimesOut) {
  EXPECT_EQ(port::NetAccept(m_listener, 50, nullptr, nullptr), port::kInvalidSocket);
}

TEST_F(LoopbackServer, ASecondListenerOnTheSamePortIsRefused) {
  uint16_t bound = 0;
  const SocketHandle second = port::NetListenLoopback(m_port, 4, &bound);
  EXPECT_EQ(second, port::kInvalidSocket);
  // Matters only if the second listener did open; its port is then given back.
  port::NetClose(second);
}

TEST_F(LoopbackServer, ShutdownWakesAThreadBlockedInReceive) {
  ConnectAndAccept();
  // Starts at 1, a value the final check rejects, so a result of 0 or less must come from NetRecv.
  std::atomic<int> received{1};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[4];
    received = port::NetRecv(m_served, buffer, sizeof(buffer));
    done = true;
  });
  port::SleepMs(50);  // let the reader block; the shutdown ends it either way
  // Shuts the connection down without closing the handle, so m_served stays valid for the reader
  // thread and for TearDown.
  port::NetShutdownBoth(m_served);
  reader.join();
  EXPECT_TRUE(done.load());
  // The woken call may report the end of the stream (0) or an error (negative); both are accepted.
  EXPECT_LE(received.load(), 0);
  // The peer sees the end of the stream.
  char buffer[4];
  // The wait limits the test to 5 seconds if the end of the stream never arrives, where a bare
  // receive could block.
  ASSERT_EQ(port::NetWaitReadable(m_client, 5000), 1);
  EXPECT_EQ(port::NetRecv(m_client, buffer, sizeof(buffer)), 0);
}

TEST(NetErrorText, GivesTheSystemTextOfAnErrorNumber) {
  const SocketHandle s = port::NetCreateTcp();
  uint16_t closedPort = 0;
  {
    // Listening and closing at once yields a port number that was free a moment ago and has no
    // listener now, so the connect below is expected to fail.
    const SocketHandle gone = port::NetListenLoopback(0, 1, &closedPort);
    port::NetClose(gone);
  }
  const int error = port::NetConnect(s, Loopback(), closedPort, 5000);
  port::NetClose(s);
  ASSERT_NE(error, 0);
  char text[256];
  port::NetErrorText(error, text, sizeof(text));
  const std::string shown(text);
  EXPECT_FALSE(shown.empty());
  // System messages can end in a line break, as on Windows; the text has to come without one to
  // fit into a log line.
  EXPECT_EQ(shown.find_first_of("\r\n"), std::string::npos);
}

}  // namespace

// Gateway and proxy addresses are told from names as inet_addr tells them.
TEST(NetParseDotted, ReadsTheFormsInetAddrReads) {
  struct Case {
    const char* text;
    bool dotted;
    const char* address;  // as NetFormatAddress writes it
  };
  const Case cases[] = {
      {"192.168.10.7", true, "192.168.10.7"},
      {"127.1", true, "127.0.0.1"},
      {"1.2.3", true, "1.2.0.3"},
      {"0x7f.0.0.1", true, "127.0.0.1"},
      {"010.0.0.1", true, "8.0.0.1"},
      {"2130706433", true, "127.0.0.1"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", false, ""},  // inet_addr's no-address value
      {"256.0.0.1", false, ""},
      {"gateway.invalid", false, ""},
      {"1.2.3.4.5", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    uint32_t addr = 0;
    EXPECT_EQ(port::NetParseDotted(c.text, &addr), c.dotted) << '"' << c.text << '"';
    if (!c.dotted) continue;
    // 16 bytes hold the longest address, 15 characters, and the terminator.
    char text[16];
    port::NetFormatAddress(addr, text, sizeof(text));
    EXPECT_STREQ(text, c.address) << '"' << c.text << '"';
  }
  uint32_t addr = 0;
  EXPECT_FALSE(port::NetParseDotted(nullptr, &addr));
}

// The text is cut to the buffer, always terminated, and nothing past the
// buffer is written.
TEST(NetFormatAddress, CutsTheTextToTheBuffer) {
  uint32_t addr = 0;
  ASSERT_TRUE(port::NetParseDotted("192.168.10.7", &addr));
  struct Case {
    int capacity;
    const char* text;
  };
  // The address has 12 characters, so 13 is the smallest capacity that holds it whole; 12 leaves
  // room for 11 and drops the 7, and 1 leaves room for the terminator only.
  for (const Case c : {Case{16, "192.168.10.7"}, Case{13, "192.168.10.7"}, Case{12, "192.168.10."}, Case{5, "192."},
                       Case{1, ""}}) {
    // Larger than the largest capacity tried and filled with x, so the byte just behind the
    // capacity exists and shows any write past the limit.
    char buffer[20];
    std::memset(buffer, 'x', sizeof(buffer));
    port::NetFormatAddress(addr, buffer, c.capacity);
    EXPECT_STREQ(buffer, c.text) << "capacity " << c.capacity;
    EXPECT_EQ(buffer[c.capacity], 'x') << "capacity " << c.capacity;
  }
  char untouched[4] = {'x', 'x', 'x', '\0'};
  // With capacity 0 not even a terminator may be written.
  port::NetFormatAddress(addr, untouched, 0);
  EXPECT_STREQ(untouched, "xxx");
  port::NetFormatAddress(addr, nullptr, 16);  // nothing to write into: no crash
}
