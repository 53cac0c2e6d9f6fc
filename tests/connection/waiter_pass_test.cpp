// The pass of a host thread that waits for its answer (CLinkReader::
// WaiterPass) on a real loopback socket: it stops at its answer and leaves
// the frames behind it to the receive thread, which the last waiter to
// leave wakes; an end of the link it finds is kept for that thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ResultCodes.h"
#include "codec/Des.h"
#include "codec/Frame.h"
#include "connection/LinkReader.h"
#include "connection/PushText.h"
#include "port/Net.h"
#include "port/NetServer.h"
#include "port/Sync.h"
#include "support/CmdQueue.h"
#include "support/WorkerThread.h"

namespace {

class SocketLibrary : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(port::NetStartup(nullptr, nullptr)); }
  void TearDown() override { port::NetCleanup(); }
};
const auto* const g_sockets = ::testing::AddGlobalTestEnvironment(new SocketLibrary);

// The client end of a loopback connection as a logged-in framed link: it
// reads without waiting and records the heartbeats it answers.
class CLoopbackLink final : public IReceiveLink {
 public:
  explicit CLoopbackLink(port::SocketHandle socket) : m_socket(socket) {}
  ~CLoopbackLink() { port::NetClose(m_socket); }
  CLoopbackLink(const CLoopbackLink&) = delete;
  CLoopbackLink& operator=(const CLoopbackLink&) = delete;

  int LinkIndex() const override { return 0; }
  const char* LinkName() const override { return "loopback"; }
  bool IsFramed() const override { return true; }
  bool IsSocketOpen() const override { return m_socket != port::kInvalidSocket; }
  port::SocketHandle LinkSocket() const override { return m_socket; }
  int ReadAvailable(char* buffer, uint32_t capacity) override {
    const int n = port::NetRecv(m_socket, buffer, static_cast<int>(capacity));
    if (n > 0) {
      buffer[n] = '\0';
      return n;
    }
    if (n < 0 && port::NetClassify(port::NetLastError()) == port::NetErrorKind::kWouldBlock) return 0;
    return -1;
  }
  void BeginWatched() override {}
  void EndWatchedAndClose() override {}
  void SetLinkStatus(int) override {}
  int SendHeartbeat() override { return 1; }
  int ReplyHeartbeat(const PacketHeader& received) override {
    const uint32_t seq = received.seq;  // the header is packed: no reference into it
    m_replies.push_back(seq);
    return 1;
  }
  bool Relogin() override { return false; }

  std::vector<uint32_t> m_replies;

 private:
  port::SocketHandle m_socket;
};

// A receive thread's waits that no command interrupts.
class CNoCommands final : public CLinkReader::IRoomWaits {
 public:
  port::Waitable* Interrupt() override { return &m_never; }
  bool GoOnAfterInterrupt() override { return true; }

 private:
  port::Event m_never{true, false, false};
};

class WaiterPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DesInit(0);
    for (int i = 0; i < kKeySlotSize; ++i) recvKey_[i] = static_cast<uint8_t>('a' + i);
    std::memcpy(peerKey_, recvKey_, sizeof(peerKey_));
    listener_ = port::NetListenLoopback(0, 1, &port_);
    ASSERT_NE(listener_, port::kInvalidSocket);
    const port::SocketHandle client = port::NetCreateTcp();
    uint32_t loopback = 0;
    ASSERT_TRUE(port::NetParseDotted("127.0.0.1", &loopback));
    ASSERT_EQ(port::NetConnect(client, loopback, port_, 3000), 0);
    link_ = std::make_unique<CLoopbackLink>(client);
    peer_ = port::NetAccept(listener_, 3000, nullptr, nullptr);
    ASSERT_NE(peer_, port::kInvalidSocket);
    reader_ = std::make_unique<CLinkReader>(*link_, options_, recvKey_, answers_, &pushes_);
    int error = 0;
    ASSERT_TRUE(reader_->BeginWatch(&error)) << error;
    // The first pass is told to read what already came: take that hand
    // signal now, so that the tests see only their own.
    ASSERT_EQ(reader_->Pass(waits_).nResult, 1);
  }
  void TearDown() override {
    if (reader_) reader_->EndWatch();
    reader_.reset();
    link_.reset();
    port::NetClose(peer_);
    port::NetClose(listener_);
  }

  // The gateway's frame carrying text, in its key chain.
  std::vector<uint8_t> Frame(const std::string& text) {
    std::vector<uint8_t> out(kFrameBufferSize);
    int length = 0;
    EXPECT_TRUE(BuildFrame(peerKey_, FrameHeader(PacketType::kData, 1, 1, 7),
                           reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), out.data(),
                           &length));
    out.resize(static_cast<size_t>(length));
    return out;
  }
  // The frames of texts in one write, and a bounded wait until the link
  // has them to read.
  void SendTogether(const std::vector<std::string>& texts) {
    std::vector<uint8_t> bytes;
    for (const std::string& text : texts) {
      const std::vector<uint8_t> frame = Frame(text);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    SendRaw(bytes);
  }
  void SendRaw(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(port::NetSend(peer_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    ASSERT_EQ(port::NetWaitReadable(link_->LinkSocket(), 3000), 1);
  }
  bool ResumeSignalled() { return WaitEvents(0, &reader_->ResumeEvent(), nullptr) == ZRI_ERR_EVENT1; }
  std::string PopAnswer() {
    char buffer[8193];
    int length = 0;
    if (answers_.Pop(buffer, &length, nullptr, nullptr, 0) != ZRI_OK) return "<none>";
    return std::string(buffer, static_cast<size_t>(length));
  }
  std::string PopPush() {
    char record[8193];
    int length = 0;
    if (pushes_.Pop(record, &length, nullptr, nullptr, 0) != ZRI_OK) return "<none>";
    char text[kPushTextMax + 1];
    int32_t from = -1;
    const int textLength = ReadPushRecord(record, length, text, &from);
    return std::string(text, static_cast<size_t>(textLength));
  }

  uint8_t recvKey_[kKeySlotSize] = {};
  uint8_t peerKey_[kKeySlotSize] = {};
  port::SocketHandle listener_ = port::kInvalidSocket;
  port::SocketHandle peer_ = port::kInvalidSocket;
  uint16_t port_ = 0;
  CLinkOptions options_;
  CCmdQueue answers_{"answers", 16};
  CCmdQueue pushes_{"push", -16};
  CNoCommands waits_;
  std::unique_ptr<CLoopbackLink> link_;
  std::unique_ptr<CLinkReader> reader_;
};

// Frames behind the waiter's answer stay held for the receive thread: the
// socket's event says so, and the last waiter to leave wakes the thread,
// whose pass then takes them though the socket has nothing new.
TEST_F(WaiterPassTest, FramesHeldBehindTheAnswerAreLeftToTheReceiveThread) {
  {
    const CSocketWaiter first(*reader_);
    {
      const CSocketWaiter second(*reader_);
      SendTogether({"B|||12345|1|before", "A|1|2|Y|answer", "B|||12345|2|behind", "A|3|4|Y|next"});
      EXPECT_EQ(reader_->WaiterPass(), CLinkReader::WaiterResult::kProgress);
      EXPECT_EQ(PopAnswer(), "A|1|2|Y|answer");
      EXPECT_EQ(answers_.GetCount(), 0) << "the pass ends with its answer";
      EXPECT_EQ(PopPush(), "B| | |13345|1|before");
      EXPECT_EQ(pushes_.GetCount(), 0);
      EXPECT_GT(reader_->HeldBytes(), 0);
      EXPECT_TRUE(reader_->SocketEvent().SignalledByHand());
    }
    EXPECT_FALSE(ResumeSignalled()) << "a waiter is still on the socket";
  }
  EXPECT_TRUE(ResumeSignalled()) << "the last waiter left frames held";
  const CLinkReader::PassResult pass = reader_->Pass(waits_);
  EXPECT_EQ(pass.found, CLinkReader::PassResult::Found::kData);
  EXPECT_EQ(pass.nResult, 1);
  EXPECT_EQ(PopPush(), "B| | |13345|2|behind");
  EXPECT_EQ(PopAnswer(), "A|3|4|Y|next");
  EXPECT_EQ(reader_->HeldBytes(), 0);
  EXPECT_EQ(reader_->TakeWaiterEnd(), 0);
}

// A gateway heartbeat the waiter reads is answered in its pass, and the
// pass counts as traffic for the keep-alive.
TEST_F(WaiterPassTest, AHeartbeatAWaiterReadsIsAnsweredAndCountsAsTraffic) {
  const CSocketWaiter waiter(*reader_);
  const uint32_t reads = reader_->WaiterReads();
  const PacketHeader heartbeat = HeartbeatHeader(1, 1, 41);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&heartbeat);
  SendRaw(std::vector<uint8_t>(bytes, bytes + sizeof(heartbeat)));
  EXPECT_EQ(reader_->WaiterPass(), CLinkReader::WaiterResult::kProgress);
  EXPECT_EQ(link_->m_replies, std::vector<uint32_t>{41});
  EXPECT_EQ(reader_->WaiterReads(), reads + 1);
  EXPECT_EQ(answers_.GetCount(), 0);
}

// The end of the link a waiter's pass finds is kept, once, for the receive
// thread, which is woken for it; until it is taken no waiter reads on.
TEST_F(WaiterPassTest, AnEndAWaiterFindsIsLeftToTheReceiveThread) {
  enum class Fault { kPeerCloses, kGarbage, kNeitherAnswerNorPush, kEndOfService, kEndOfServiceBeforeAnswer };
  const struct {
    const char* name;
    Fault fault;
    int end;
    const char* push;  // the record queued, if any
  } cases[] = {
      {"peer closes", Fault::kPeerCloses, -1, nullptr},
      {"garbage", Fault::kGarbage, -1, nullptr},
      {"neither answer nor push", Fault::kNeitherAnswerNorPush, -1, nullptr},
      {"end of service", Fault::kEndOfService, CLinkReader::kEndOfService, "B| | |16007|0|ended"},
      {"end of service ahead of an answer", Fault::kEndOfServiceBeforeAnswer, CLinkReader::kEndOfService,
       "B| | |16007|0|ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const CSocketWaiter waiter(*reader_);
    switch (c.fault) {
      case Fault::kPeerCloses:
        port::NetClose(peer_);
        peer_ = port::kInvalidSocket;
        ASSERT_EQ(port::NetWaitReadable(link_->LinkSocket(), 3000), 1);
        break;
      case Fault::kGarbage: SendRaw(std::vector<uint8_t>(64, 0xEE)); break;
      case Fault::kNeitherAnswerNorPush: SendTogether({"Z|1|1|neither"}); break;
      case Fault::kEndOfService: SendTogether({"B|||15007|0|ended"}); break;
      case Fault::kEndOfServiceBeforeAnswer: SendTogether({"B|||15007|0|ended", "A|1|2|Y|late"}); break;
    }
    EXPECT_EQ(reader_->WaiterPass(), CLinkReader::WaiterResult::kLeftToThread);
    EXPECT_TRUE(ResumeSignalled());
    EXPECT_EQ(reader_->WaiterPass(), CLinkReader::WaiterResult::kLeftToThread) << "a second waiter reads on";
    EXPECT_EQ(reader_->TakeWaiterEnd(), c.end);
    EXPECT_EQ(reader_->TakeWaiterEnd(), 0);
    EXPECT_EQ(answers_.GetCount(), 0);
    EXPECT_EQ(PopPush(), c.push != nullptr ? c.push : "<none>");
  }
}

}  // namespace
