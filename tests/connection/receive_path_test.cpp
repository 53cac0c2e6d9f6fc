// The receive path on bytes handed to it: reassembly across reads, several
// frames in one read, routing of answers and pushed packets, and the ways a
// link ends.
#include <cstring>
#include <string>
#include <vector>

#include "common/TraceCapture.h"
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
  EXPECT_EQ(thread_->HeldBytes(), 0);
}

TEST_F(ReceivePathTest, FrameSplitOverThreeReads) {
  const std::vector<uint8_t> bytes = Frame("A|1|2|Y|" + std::string(300, 'z'));
  const size_t a = 7, b = bytes.size() / 2;
  EXPECT_EQ(Feed(bytes, 0, a), 1);
  EXPECT_EQ(Feed(bytes, a, b - a), 1);
  EXPECT_EQ(Answers(), 0);
  EXPECT_EQ(Feed(bytes, b), 1);
  EXPECT_EQ(PopAnswer(), "A|1|2|Y|" + std::string(300, 'z'));
}

TEST_F(ReceivePathTest, AnAnswerEndsAtItsFirstZeroByte) {
  TraceCapture trace;
  // Behind the zero stands what would be a second answer for the next
  // request without a function number.
  EXPECT_EQ(Feed(Frame(std::string("A|1|2|Y|ok\0A|1|2|Y|phantom", 25))), 1);
  ASSERT_EQ(Answers(), 1);
  char text[8192];
  int length = 0;
  ASSERT_EQ(answers_->PopText(text, &length, nullptr, nullptr, 0), ZRI_OK);
  EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "A|1|2|Y|ok");
  EXPECT_EQ(Answers(), 0);
  EXPECT_TRUE(trace.Has("[ZRI][0]An answer holds a zero byte after 10 bytes: the 14 bytes behind it are dropped."));
  // An answer without a zero byte is queued whole, without a trace.
  EXPECT_EQ(Feed(Frame("A|3|4|Y|whole")), 1);
  EXPECT_EQ(PopAnswer(), "A|3|4|Y|whole");
  EXPECT_EQ(trace.Lines().size(), 1u);
}

TEST_F(ReceivePathTest, PushedPacketIsQueuedWithItsIndexAndRaisedWhenTaken) {
  link_.m_nIndex = 0x01020304;
  MakeThread();
  EXPECT_EQ(Feed(Frame("B|||12345|X")), 1);
  EXPECT_EQ(PopPushRecord(), std::string("B|||12345|X\0\x04\x03\x02\x01", 16));
  EXPECT_EQ(Feed(Frame("B|||12345|X")), 1);
  int32_t index = 0;
  EXPECT_EQ(PopPush(&index), "B| | |13345|X");
  EXPECT_EQ(index, 0x01020304);
}

TEST_F(ReceivePathTest, PushedFieldsLongerThanAFieldArriveWhole) {
  const std::string field(6000, 'w');
  EXPECT_EQ(Feed(Frame("B|||12345|" + field)), 1);
  EXPECT_EQ(PopPush(), "B| | |13345|" + field);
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
  std::vector<uint8_t> handshakeType = Frame("A|1|2|Y", PacketType::kHandshakeAnswer);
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

TEST_F(ReceivePathTest, FrameLongerThanTheBufferEndsTheLinkWithATrace) {
  // A sound header announcing more body bytes than the reassembly buffer
  // can hold ends the link as soon as it is seen.
  PacketHeader header = FrameHeader(PacketType::kData, 1, 0, 0);
  header.origLen = 8192;
  header.storedLen = 16384;
  CSComm::SetHeaderCrc(&header);
  std::vector<uint8_t> bytes(sizeof(header) + 100, 'A');
  std::memcpy(bytes.data(), &header, sizeof(header));
  TraceCapture traces;
  EXPECT_EQ(Feed(bytes), -1);
  EXPECT_EQ(traces.Lines(), std::vector<std::string>{"[ZRI][0]收到了一个超长的数据包"});
}

TEST_F(ReceivePathTest, LongestFramesArriveWholeInReadsOfAnyCut) {
  // Frames of the longest text (8192 data bytes with the 10-byte key field
  // of cipher 1), uncompressible, back to back: a read may end anywhere,
  // also with most of a frame waiting in the buffer.
  std::string texts[3];
  uint32_t state = 7;
  for (std::string& text : texts) {
    text = "A|1|2|Y|";
    while (text.size() < 8182) {
      state = state * 1103515245u + 12345u;
      text += static_cast<char>('!' + (state >> 16) % 90);
    }
  }
  for (const size_t cut : {8192u, 8199u, 4000u}) {
    SetUp();
    std::vector<uint8_t> bytes;
    for (const std::string& text : texts) {
      const std::vector<uint8_t> frame = Frame(text);
      ASSERT_GT(frame.size(), 8200u);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    for (size_t from = 0; from < bytes.size(); from += cut) ASSERT_EQ(Feed(bytes, from, cut), 1) << cut;
    for (const std::string& text : texts) EXPECT_EQ(PopAnswer(), text) << cut;
  }
}

TEST_F(ReceivePathTest, PushesOfOneReadKeepTheirOrderAroundAnswers) {
  std::vector<uint8_t> bytes;
  const char* texts[] = {"B|||100|first", "A|1|2|Y|answer", "B|||101|second"};
  for (const char* text : texts) {
    const std::vector<uint8_t> frame = Frame(text);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(Feed(bytes), 1);
  EXPECT_EQ(PopAnswer(), "A|1|2|Y|answer");
  EXPECT_EQ(PopPush(), "B| | |1100|first");
  EXPECT_EQ(PopPush(), "B| | |1101|second");
}

TEST_F(ReceivePathTest, ManyPushesInOneReadLeaveTheNewestInAnOverwriteQueue) {
  // 40 pushed packets in one read into the rig's 16-place overwrite queue:
  // the newest 16 stay, in order, and each of the others is a drop.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 40; ++i) {
    const std::vector<uint8_t> frame = Frame("B|||" + std::to_string(i) + "|p");
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(Feed(bytes), 1);
  EXPECT_EQ(pushQueue_->GetDroppedCount(), 24);
  for (int i = 24; i < 40; ++i) EXPECT_EQ(PopPush(), "B| | |" + std::to_string(1000 + i) + "|p") << i;
  EXPECT_EQ(pushQueue_->GetCount(), 0);
}

TEST_F(ReceivePathTest, EndOfServicePacketEndsWithoutRelogin) {
  EXPECT_EQ(Feed(Frame("B|||15007|bye")), -2);
  EXPECT_EQ(PopPush(), "B| | |16007|bye");
}

TEST_F(ReceivePathTest, CommandWhileAPushWaitsForRoomIsHandedBack) {
  // A blocking push queue with no room: the receive thread waits for room
  // and takes a command that comes meanwhile. A park command leaves the
  // packets behind and is handed back, also when the packet ends the
  // service, so that the command is carried out and acknowledged.
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"pushed packet", "B|||12345|X"},
      {"end of service", "B|||15007|bye"},
  };
  for (const Case& c : cases) {
    SetUp();
    auto full = std::make_unique<CCmdQueue>("push", 1);
    ASSERT_EQ(full->Push("old", 3, nullptr, nullptr, 0), ZRI_OK);
    MakeThread(full.get());
    thread_->Post(ReceiveCommand::kPark);
    EXPECT_EQ(Feed(Frame(c.text)), CReceiveThread::kCommandPending) << c.what;
    EXPECT_EQ(full->GetCount(), 1) << c.what;
  }
}

TEST_F(ReceivePathTest, KeyChainFollowsEveryFrame) {
  for (int i = 0; i < 50; ++i) {
    const std::string text = "A|" + std::to_string(i) + "|0|Y";
    ASSERT_EQ(Feed(Frame(text)), 1) << i;
    ASSERT_EQ(PopAnswer(), text);
  }
  EXPECT_EQ(std::memcmp(recvKey_, peerKey_, 8), 0);
}

}  // namespace
