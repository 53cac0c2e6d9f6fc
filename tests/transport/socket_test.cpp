// CSSocket against real loopback peers: connecting and its failures, sends
// cut into pieces and retried while the system would block, exact reads with
// a wait, and the state after every failure.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "common/TraceCapture.h"
#include "port/Clock.h"
#include "port/Seams.h"
#include "proxy_servers/LocalServers.h"
#include "proxy_servers/OfflineResolver.h"
#include "transport/Socket.h"

namespace {

// Globals because the hook is installed as a plain function pointer, and atomic because some tests
// run Send on a second thread.
std::atomic<int> g_writes{0};
std::atomic<bool> g_failWrites{false};

// Returning true makes the write fail. Operations other than socket writes are neither counted nor
// disturbed.
bool CountingHook(port::FaultOp op) {
  if (op != port::FaultOp::kSocketWrite) return false;
  ++g_writes;
  return g_failWrites.load();
}

// The pattern repeats every 53 bytes, and 534 leaves a rest of 4 when divided by 53. Full send
// pieces therefore start at shifted letters, and a swapped or repeated piece shows up in the
// comparison.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('A' + i % 53);
  return data;
}

// A CSSocket connected to a peer descriptor that the test drives.
class SocketTest : public ::testing::Test {
 protected:
  // The globals outlive each test, so they are reset before the hook is put in place.
  void SetUp() override {
    g_writes = 0;
    g_failWrites = false;
    port::SetFaultHook(&CountingHook);
  }
  // The hook must go, or it would stay active in tests outside this fixture. The peer is a bare
  // descriptor with no owner to close it.
  void TearDown() override {
    port::SetFaultHook(nullptr);
    if (m_peer >= 0) ::close(m_peer);
  }
  // Connecting before accepting works on one thread, since the system completes the handshake for
  // a listening socket. A failed ASSERT leaves only this helper, not the test that called it.
  void ConnectPair() {
    ASSERT_EQ(m_socket.Connect("127.0.0.1", m_listener.Port()), 0);
    m_peer = m_listener.Accept(5000);
    ASSERT_GE(m_peer, 0);
  }
  void PeerSends(const std::string& data) { ASSERT_TRUE(testsrv::WriteAll(m_peer, data)); }
  size_t FillSendPath();

  // Declared first and so destroyed last, after the socket.
  TraceCapture m_trace;
  testsrv::Listener m_listener;
  CSSocket m_socket;
  int m_peer = -1;
};

TEST_F(SocketTest, SendOfNothingReturnsOneWithoutTouchingTheSystem) {
  ConnectPair();
  // The 1 is not a byte count. It is the answer for an empty send on an open socket; a closed one
  // gives -1 even for length 0.
  EXPECT_EQ(m_socket.Send("x", 0), 1);
  EXPECT_EQ(g_writes.load(), 0);
}

TEST_F(SocketTest, SendCutsTheBufferIntoPiecesOfAtMost534Bytes) {
  ConnectPair();
  const std::string data = Pattern(1200);
  EXPECT_EQ(m_socket.Send(data.data(), static_cast<int>(data.size())), 1200);
  EXPECT_EQ(g_writes.load(), 3);  // 534 + 534 + 132
  std::string got;
  ASSERT_TRUE(testsrv::ReadExact(m_peer, &got, data.size(), 5000));
  EXPECT_EQ(got, data);
}

TEST_F(SocketTest, SendFailureTracesAndClosesTheSocket) {
  ConnectPair();
  // Set only after connecting. The three bytes fit one piece, so the very first write fails.
  g_failWrites = true;
  EXPECT_EQ(m_socket.Send("abc", 3), -1);
  EXPECT_EQ(m_socket.m_hSocket, port::kInvalidSocket);
  EXPECT_TRUE(m_trace.Has("[ZRI] send  error ErrorCode " + std::to_string(ECONNRESET)));
}

// Fixed small buffers on both ends: the system cannot grow them while the
// test waits, so a full send path stays full until the peer reads. Returns
// the bytes the path took before the system refused more.
size_t SocketTest::FillSendPath() {
  const int small = 8192;
  // Set on the listener before connecting, because an accepted socket inherits the receive buffer
  // size from it.
  EXPECT_EQ(::setsockopt(m_listener.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  ConnectPair();
  EXPECT_EQ(::setsockopt(static_cast<int>(m_socket.m_hSocket), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  // Without this the filling loop would block inside the system once the path is full, instead of
  // getting the refusal that ends it.
  EXPECT_TRUE(port::NetSetNonBlocking(m_socket.m_hSocket, true));
  const std::string filler = Pattern(CSSocket::kMaxSendSize);
  size_t prefilled = 0;
  // The round limit keeps the loop finite should the path never fill.
  for (int i = 0; i < 20000; ++i) {
    // Writes below CSSocket::Send, which would wait for room where the loop needs to see the
    // refusal.
    const int n = port::NetSend(m_socket.m_hSocket, filler.data(), static_cast<int>(filler.size()));
    if (n < 0) {
      EXPECT_EQ(port::NetClassify(port::NetLastError()), port::NetErrorKind::kWouldBlock);
      break;
    }
    // Partial sends are counted by what was really taken, since callers use the sum as the exact
    // offset where their own payload begins.
    prefilled += static_cast<size_t>(n);
  }
  EXPECT_GT(prefilled, 0u);
  return prefilled;
}

TEST_F(SocketTest, SendWaitsWhileTheSendPathIsFullUntilThePeerReads) {
  const size_t prefilled = FillSendPath();
  // More than any buffer of the path holds: the send must wait for the peer.
  const std::string payload = Pattern(1 << 20);
  // 0 stands for "not returned yet": success gives the payload size and failure gives -1.
  std::atomic<int> result{0};
  std::thread sender([&] { result = m_socket.Send(payload.data(), static_cast<int>(payload.size())); });
  port::SleepMs(200);
  EXPECT_EQ(result.load(), 0);  // neither failed nor done while the peer reads nothing

  std::string got;
  const bool read = testsrv::ReadExact(m_peer, &got, prefilled + payload.size(), 20000);
  // Joined before the ASSERT, because returning early with a joinable thread would terminate the
  // program.
  sender.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(result.load(), static_cast<int>(payload.size()));
  // The filler comes out first, so the payload starts at prefilled. Equality shows that no piece
  // was lost or sent twice across the waits.
  EXPECT_EQ(got.substr(prefilled), payload);
  EXPECT_TRUE(m_trace.Lines().empty());
}

TEST_F(SocketTest, SendToAPeerThatNeverReadsGivesUpAtItsBoundAndClosesTheSocket) {
  FillSendPath();
  // The path is already full, so the wait for room starts almost at once and the time taken is
  // close to this bound.
  m_socket.m_nSendTimeoutMs = 300;
  const std::string payload = Pattern(1 << 20);
  const uint64_t start = port::GetRealTickMicros();
  EXPECT_EQ(m_socket.Send(payload.data(), static_cast<int>(payload.size())), -1);
  const uint64_t tookMs = (port::GetRealTickMicros() - start) / 1000;
  // The lower limit leaves 10 ms of slack for timer differences; the upper one is wide so that a
  // loaded machine does not fail the test.
  EXPECT_GE(tookMs, 290u);
  EXPECT_LT(tookMs, 5000u);
  EXPECT_EQ(m_socket.m_hSocket, port::kInvalidSocket);
  EXPECT_TRUE(m_trace.Has("[ZRI] send gave up: the peer took nothing in time"));
}

TEST_F(SocketTest, ACancelEventEndsASendThatWaitsForRoom) {
  FillSendPath();
  port::Event cancel(true, false);
  m_socket.SetCancel(port::NetCancel{&cancel, nullptr});
  const std::string payload = Pattern(1 << 20);
  std::atomic<int> result{0};
  std::thread sender([&] { result = m_socket.Send(payload.data(), static_cast<int>(payload.size())); });
  port::SleepMs(100);
  // Still 0, so the send really is waiting when the event is set, and the time measured from here
  // is its reaction alone.
  EXPECT_EQ(result.load(), 0);
  const uint64_t start = port::GetRealTickMicros();
  cancel.Set();
  sender.join();
  EXPECT_LT((port::GetRealTickMicros() - start) / 1000, 2000u);
  EXPECT_EQ(result.load(), -1);
  // A cancelled send and a timed-out one both return -1 and close up in the log alone: the trace
  // text tells them apart.
  EXPECT_TRUE(m_trace.Has("[ZRI] send gave up: the link is being closed"));
}

TEST_F(SocketTest, ReceiveAcceptsUpTo4096BytesAndRefusesMoreWithTheFrameTrace) {
  ConnectPair();
  const std::string data = Pattern(4096);
  PeerSends(data);
  // One byte more than the limit, so the buffer really has the room that the second call claims.
  std::string buffer(4097, '\0');
  EXPECT_EQ(m_socket.Receive(buffer.data(), 4096, 5), 4096);
  EXPECT_EQ(buffer.substr(0, 4096), data);
  EXPECT_TRUE(m_trace.Lines().empty());

  // All sent bytes have been read by now, so the result follows from the size asked for and not
  // from data on the link. Unlike a wait that runs out, this refusal closes the socket.
  EXPECT_EQ(m_socket.Receive(buffer.data(), 4097, 5), -1);
  EXPECT_EQ(m_socket.m_hSocket, port::kInvalidSocket);
  EXPECT_TRUE(m_trace.Has("[ZRI]数据包桢太大"));
}

TEST_F(SocketTest, ReceiveWaitThatRunsOutReturnsZeroAndKeepsTheSocket) {
  ConnectPair();
  char buffer[4] = {};
  // 0 means nothing came in time and the caller may try again; -1 means that the socket is gone.
  EXPECT_EQ(m_socket.Receive(buffer, 4, 1), 0);
  ASSERT_NE(m_socket.m_hSocket, port::kInvalidSocket);
  // The same socket still reads what arrives later.
  PeerSends("abcd");
  EXPECT_EQ(m_socket.Receive(buffer, 4, 5), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_TRUE(m_trace.Lines().empty());
}

TEST_F(SocketTest, ReceiveWithoutWaitCollectsPiecesUntilTheCountIsComplete) {
  // A wait of 0 is not a poll: the call blocks until the whole count is there. The writer
  // therefore needs its own thread.
  ConnectPair();
  std::thread writer([this] {
    testsrv::WriteAll(m_peer, "12");
    port::SleepMs(50);  // a second segment
    testsrv::WriteAll(m_peer, "345");
  });
  char buffer[5] = {};
  EXPECT_EQ(m_socket.Receive(buffer, 5, 0), 5);
  writer.join();
  EXPECT_EQ(std::string(buffer, 5), "12345");
}

// The peer-closed line is a level-1 trace: written at level 1, not at level 0.
TEST(SocketPeerClose, ReceiveWhenThePeerClosesTracesAtLevelOneAndCloses) {
  // Each level gets a new capture, listener and socket, because the first pass leaves its socket
  // closed.
  for (const int level : {0, 1}) {
    SCOPED_TRACE(level);
    TraceCapture trace(level);
    testsrv::Listener listener;
    CSSocket socket;
    ASSERT_EQ(socket.Connect("127.0.0.1", listener.Port()), 0);
    const int peer = listener.Accept(5000);
    ASSERT_GE(peer, 0);
    // Two of the four requested bytes arrive before the end of the stream. The partial data is not
    // reported: the result is -1, not 2.
    testsrv::WriteAll(peer, "ab");
    ::close(peer);
    char buffer[4] = {};
    EXPECT_EQ(socket.Receive(buffer, 4, 5), -1);
    EXPECT_EQ(socket.m_hSocket, port::kInvalidSocket);
    EXPECT_EQ(trace.Has("[ZRI] Close ExitCode 0 !"), level == 1);
  }
}

TEST_F(SocketTest, CloseIsHarmlessTwiceAndLeavesSendAndReceiveFailing) {
  ConnectPair();
  // Eight bytes include the terminator. The name is set only to show that Close clears the whole
  // array, which is why the full size is compared below.
  std::memcpy(m_socket.m_szName, "gateway", 8);
  m_socket.Close();
  EXPECT_EQ(m_socket.m_hSocket, port::kInvalidSocket);
  EXPECT_EQ(std::string(m_socket.m_szName, sizeof(m_socket.m_szName)), std::string(sizeof(m_socket.m_szName), '\0'));
  m_socket.Close();
  char buffer[4] = {};
  EXPECT_EQ(m_socket.Send("abc", 3), -1);
  // The closed state is checked before the shortcut for empty sends, which would have returned 1.
  EXPECT_EQ(m_socket.Send("abc", 0), -1);
  EXPECT_EQ(m_socket.Receive(buffer, 4, 1), -1);
  EXPECT_EQ(g_writes.load(), 0);
  EXPECT_TRUE(m_trace.Lines().empty());
  // The peer sees the connection end.
  std::string rest;
  testsrv::ReadUntilClosed(m_peer, &rest, 5000);
  EXPECT_TRUE(rest.empty());
}

TEST(SocketLifetime, DestroyingAnOpenSocketClosesIt) {
  testsrv::Listener listener;
  int peer = -1;
  {
    // The inner block ends the life of the socket while the peer descriptor stays open to observe
    // the close.
    CSSocket socket;
    ASSERT_EQ(socket.Connect("127.0.0.1", listener.Port()), 0);
    peer = listener.Accept(5000);
    ASSERT_GE(peer, 0);
  }
  // End of stream, not a time-out: the descriptor was closed.
  char byte = 0;
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
  ::close(peer);
}

TEST(SocketConnect, RefusedPortGivesMinus30WithOneTraceAndKeepsTheSocket) {
  TraceCapture trace;
  const uint16_t port = testsrv::FreePort();
  CSSocket socket;
  EXPECT_EQ(socket.Connect("127.0.0.1", port), -30);
  // A failed connect keeps its descriptor, unlike a failed send or receive. It is released by
  // Close, by the next Connect or by the destructor.
  EXPECT_NE(socket.m_hSocket, port::kInvalidSocket);
  const auto lines = trace.Lines();
  // Fatal, because the next check reads the first line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[ZRI]connect to 127.0.0.1 : " + std::to_string(port) + " fail [" + std::to_string(ECONNREFUSED) + "]");
}

TEST(SocketConnect, ConnectThatOutlastsItsBoundGivesMinus31) {
  TraceCapture trace;
  // A listener whose accept queue is full drops further connection requests.
  testsrv::Listener listener(0);
  int fillers[4];
  for (int& fd : fillers) {
    fd = static_cast<int>(port::NetCreateTcp());
    // Non-blocking, so each filler request is started without waiting; those that find the queue
    // full would otherwise hold up the test. Their results do not matter.
    ASSERT_TRUE(port::NetSetNonBlocking(fd, true));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listener.Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  }
  CSSocket socket;
  socket.m_nConnectTimeoutMs = 300;
  // -31 tells a time-out from the -30 of a refused port, and the trace carries ETIMEDOUT in place
  // of ECONNREFUSED.
  EXPECT_EQ(socket.Connect("127.0.0.1", listener.Port()), -31);
  EXPECT_TRUE(trace.Has("[ZRI]connect to 127.0.0.1 : " + std::to_string(listener.Port()) + " fail [" +
                        std::to_string(ETIMEDOUT) + "]"));
  for (const int fd : fillers) ::close(fd);
}

TEST(SocketConnect, NameWithoutAddressGivesMinus24WithoutTraceAndKeepsTheSocket) {
  TraceCapture trace;
  CSSocket socket;
  // Names under ".invalid" are reserved and never resolve. The failure shows in the return code
  // alone, without the trace that a refused or timed-out connect writes.
  EXPECT_EQ(socket.Connect("no-such-gateway.invalid", 7000), -24);
  EXPECT_NE(socket.m_hSocket, port::kInvalidSocket);
  EXPECT_TRUE(trace.Lines().empty());
}

TEST(SocketConnect, DottedHostIsNeverLookedUpAndANameIs) {
  testsrv::Listener listener;
  CSSocket socket;
  // Discards names recorded earlier, so the next check sees only what this connect looked up.
  testsrv::TakeResolvedNames();
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.Port()), 0);
  EXPECT_TRUE(testsrv::TakeResolvedNames().empty());
  ASSERT_EQ(socket.Connect("localhost", listener.Port()), 0);
  EXPECT_EQ(testsrv::TakeResolvedNames(), std::vector<std::string>{"localhost"});
}

TEST(SocketConnect, ConnectClosesTheSocketOfAnEarlierAttempt) {
  testsrv::Listener listener;
  CSSocket socket;
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.Port()), 0);
  // Accepted before the second connect, so this descriptor surely belongs to the first connection.
  const int first = listener.Accept(5000);
  ASSERT_GE(first, 0);
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.Port()), 0);
  char byte = 0;
  // 0 is the end of the stream: the second Connect closed the first descriptor instead of leaking
  // it.
  EXPECT_EQ(::recv(first, &byte, 1, 0), 0);
  ::close(first);
}

}  // namespace
