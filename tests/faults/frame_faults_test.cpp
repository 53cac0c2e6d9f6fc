// Frames that break the key chain or carry a cut compressed body, fed to the
// receive path as one read each: the link must end (-1) and nothing from the
// broken frame may reach a queue, while the frames before it were delivered.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ResultCodes.h"
#include "base/State.h"
#include "codec/des.h"
#include "codec/scomm.h"
#include "connection/PushQueue.h"
#include "connection/ReceiveThread.h"
#include "connection/spxsocket.h"
#include "support/CmdQueue.h"

namespace {

class FrameFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    DesInit(0);
    g_config = InterfaceConfig{};
    g_config.bPushEnabled = 1;
    g_config.nAnswerQueueSize = 16;
    connection_ = std::make_unique<CConnection>(0);
    connection_->m_nProtocol = 1257;
    for (int i = 0; i < 24; ++i) connection_->m_recvKey[i] = static_cast<uint8_t>(0x30 + i);
    std::memcpy(peerKey_, connection_->m_recvKey, sizeof(peerKey_));
    thread_ = std::make_unique<CReceiveThread>(connection_.get());
    pushQueue_ = std::make_unique<CCmdQueue>("push", -16);
    SetPushQueue(pushQueue_.get());
  }
  void TearDown() override {
    SetPushQueue(nullptr);
    thread_.reset();
    connection_.reset();
    g_config = InterfaceConfig{};
  }

  // An answer frame in the peer's key chain (the chain moves on).
  std::vector<uint8_t> Frame(const std::string& text) {
    PacketHeader header{};
    header.type = 0x83;
    header.flags = 0x09;
    header.cipher = 1;
    header.compress = 1;
    header.seq = 1;
    std::vector<uint8_t> out(kFrameBufferSize);
    int length = 0;
    CSComm::Encode(peerKey_, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), &header,
                   out.data(), &length);
    out.resize(static_cast<size_t>(length));
    return out;
  }
  int Feed(const std::vector<uint8_t>& bytes) {
    std::memcpy(thread_->m_szPacket, bytes.data(), bytes.size());
    return thread_->ProcessReceived(static_cast<int>(bytes.size()));
  }
  int Answers() { return connection_->m_pAnswerQueue->GetCount(); }

  std::unique_ptr<CConnection> connection_;
  std::unique_ptr<CReceiveThread> thread_;
  std::unique_ptr<CCmdQueue> pushQueue_;
  uint8_t peerKey_[kKeySlotSize] = {};
};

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
    thread_ = std::make_unique<CReceiveThread>(connection_.get());
    std::memcpy(connection_->m_recvKey, keyBefore, sizeof(keyBefore));
    EXPECT_EQ(Feed(bad), -1);
    EXPECT_EQ(Answers(), 0);
    EXPECT_EQ(pushQueue_->GetCount(), 0);
  }
}

}  // namespace
