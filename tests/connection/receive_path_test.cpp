// The receive path on bytes handed to it: reassembly across reads, several
// frames in one read, routing of answers and pushed packets, and the ways a
// link ends.
#include <cstring>
#include <string>
#include <vector>

#include "connection/ReceivePathRig.h"

namespace {

using ReceivePathTest = ReceivePathRig;

TEST_F(ReceivePathTest, TwoFramesInOneRead) {
  std::vector<uint8_t> bytes = Frame("A|1|2|Y|first");
  const std::vector<uint8_t> second = Frame("A|3|4|Y|second");
  bytes.insert(bytes.end(), second.begin(), second.end());
  EXPECT_EQ(Feed(bytes), 1);
  EXPECT_EQ(PopAnswer(), "A|1|2|Y|first");
  EXPECT_EQ(PopAnswer(), "A|3|4|Y|second");
  EXPECT_EQ(thread_->m_nRecvLen, 0);
}

TEST_F(ReceivePathTest, FrameSplitOverThreeReads) {
  const std::vector<uint8_t> bytes = Frame("A|1|2|Y|" + std::string(300, 'z'));
  const size_t a = 7, b = bytes.size() / 2;
  EXPECT_EQ(Feed(bytes, 0, a), 1);
  EXPECT_EQ(Feed(bytes, a, b - a), 1);
  EXPECT_EQ(connection_->m_pAnswerQueue->GetCount(), 0);
  EXPECT_EQ(Feed(bytes, b), 1);
  EXPECT_EQ(PopAnswer(), "A|1|2|Y|" + std::string(300, 'z'));
}

TEST_F(ReceivePathTest, PushedPacketIsRaisedAndTrailed) {
  EXPECT_EQ(Feed(Frame("B|||12345|X")), 1);
  char buffer[8193];
  int length = 0;
  ASSERT_EQ(pushQueue_->Pop(buffer, &length, nullptr, nullptr, 0), ZRI_OK);
  ASSERT_EQ(length, 18);
  EXPECT_EQ(std::string(buffer, 13), "B| | |13345|X");
  EXPECT_EQ(std::memcmp(buffer + 13, "\0\0\0\0\0", 5), 0);
}

TEST_F(ReceivePathTest, PushedFieldsLongerThanAFieldArriveWhole) {
  const std::string field(6000, 'w');
  EXPECT_EQ(Feed(Frame("B|||12345|" + field)), 1);
  char buffer[8193];
  int length = 0;
  ASSERT_EQ(pushQueue_->Pop(buffer, &length, nullptr, nullptr, 0), ZRI_OK);
  EXPECT_EQ(std::string(buffer), "B| | |13345|" + field);
  EXPECT_EQ(length, static_cast<int>(12 + field.size() + 5));
}

TEST_F(ReceivePathTest, FramesBehindAHeartbeatAreTakenAtOnce) {
  std::vector<uint8_t> bytes = Heartbeat(9);
  const std::vector<uint8_t> answer = Frame("A|1|2|Y");
  bytes.insert(bytes.end(), answer.begin(), answer.end());
  EXPECT_EQ(Feed(bytes), 1);  // the reply cannot go out (no socket); the answer is still queued
  EXPECT_EQ(PopAnswer(), "A|1|2|Y");
}

TEST_F(ReceivePathTest, BadDataEndsTheLink) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> badCrc = Frame("A|1|2|Y");
  badCrc[14] ^= 0x55;
  std::vector<uint8_t> handshakeType = Frame("A|1|2|Y", 0x81);
  const Case cases[] = {
      {"header crc", badCrc},
      {"wrong type", handshakeType},
      {"neither A nor B", Frame("R|1|2|3")},
      {"garbage", std::vector<uint8_t>(40, 0x7F)},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(Feed(c.bytes), -1) << c.name;
  }
}

TEST_F(ReceivePathTest, OverlongDataEndsTheLink) {
  // 8200 bytes of an unfinished frame wait; a further read of 8192 bytes
  // would pass the reassembly buffer.
  std::vector<uint8_t> big = Frame(std::string(8000, 'q'));
  PacketHeader header;
  std::memcpy(&header, big.data(), sizeof(header));
  std::vector<uint8_t> filler(8200, 0);
  std::memcpy(filler.data(), big.data(), 16);
  // Announce a long stored body so the frame stays unfinished.
  header.compress = 0;
  header.origLen = 8192;
  header.storedLen = 16000;
  CSComm::SetHeaderCrc(&header);
  std::memcpy(filler.data(), &header, sizeof(header));
  EXPECT_EQ(Feed(filler, 0, 4096), 1);
  EXPECT_EQ(Feed(filler, 4096, 4104), 1);
  EXPECT_EQ(thread_->m_nRecvLen, 8200);
  std::vector<uint8_t> more(8192, 0);
  EXPECT_EQ(Feed(more), -1);
}

TEST_F(ReceivePathTest, EndOfServicePacketEndsWithoutRelogin) {
  EXPECT_EQ(Feed(Frame("B|||15007|bye")), -2);
  char buffer[8193];
  int length = 0;
  ASSERT_EQ(pushQueue_->Pop(buffer, &length, nullptr, nullptr, 0), ZRI_OK);
  EXPECT_EQ(std::string(buffer), "B| | |16007|bye");
}

TEST_F(ReceivePathTest, KeyChainFollowsEveryFrame) {
  for (int i = 0; i < 50; ++i) {
    const std::string text = "A|" + std::to_string(i) + "|0|Y";
    ASSERT_EQ(Feed(Frame(text)), 1) << i;
    ASSERT_EQ(PopAnswer(), text);
  }
  EXPECT_EQ(std::memcmp(connection_->m_recvKey, peerKey_, 8), 0);
}

}  // namespace
