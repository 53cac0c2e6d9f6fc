// Frames that break the key chain or carry a cut compressed body, fed to the
// receive path as one read each: the link must end (-1) and nothing from the
// broken frame may reach a queue, while the frames before it were delivered.
#include <cstring>
#include <string>
#include <vector>

#include "connection/ReceivePathRig.h"

namespace {

using FrameFaults = ReceivePathRig;

TEST_F(FrameFaults, FramesOutOfKeyChainOrderEndTheLink) {
  const auto first = Frame("A|1|1|Y|first");
  const auto second = Frame("A|2|2|Y|second");
  const auto third = Frame("A|3|3|Y|third");
  ASSERT_EQ(Feed(first), 1);
  EXPECT_EQ(Feed(third), -1);  // second skipped
  EXPECT_EQ(Answers(), 1);
}

TEST_F(FrameFaults, ReplayedFrameEndsTheLink) {
  const auto first = Frame("A|1|1|Y|first");
  ASSERT_EQ(Feed(first), 1);
  EXPECT_EQ(Feed(first), -1);
  EXPECT_EQ(Answers(), 1);
}

TEST_F(FrameFaults, CutCompressedBodyEndsTheLink) {
  // A long repetitive text compresses; cut its stored bytes and make the
  // header consistent again, so only the body is at fault.
  const std::string text = "A|9|9|Y|" + std::string(3000, 'z');
  uint8_t keyBefore[kKeySlotSize];
  std::memcpy(keyBefore, peerKey_, sizeof(keyBefore));
  auto frame = Frame(text);
  PacketHeader header;
  std::memcpy(&header, frame.data(), sizeof(header));
  ASSERT_LT(header.storedLen, header.origLen) << "the body was not compressed";
  for (int cut : {8, 16, 24}) {
    SCOPED_TRACE(cut);
    PacketHeader h = header;
    h.storedLen = static_cast<uint16_t>(h.storedLen - cut);
    CSComm::SetHeaderCrc(&h);
    std::vector<uint8_t> bad(frame.begin(), frame.end() - cut);
    std::memcpy(bad.data(), &h, sizeof(h));
    MakeThread();
    std::memcpy(recvKey_, keyBefore, sizeof(keyBefore));
    EXPECT_EQ(Feed(bad), -1);
    EXPECT_EQ(Answers(), 0);
    EXPECT_EQ(pushQueue_->GetCount(), 0);
  }
}

}  // namespace
