// The frame builder and the frame reader: the header values every frame
// carries, frames read back whole from any cut, the named errors, and the
// exact byte counts a driver that must not read past one frame is given.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/Des.h"
#include "codec/Frame.h"

namespace {

// Two ends of one link: the builder's send key and the reader's receive key
// start alike.
class FrameTest : public ::testing::Test {
 protected:
  // Also called inside tests to start over: it puts both keys back to 'a' to 'x' and replaces the
  // reader, which drops any bytes it held.
  void SetUp() override {
    DesInit(0);
    for (int i = 0; i < 24; ++i) sendKey_[i] = recvKey_[i] = static_cast<uint8_t>('a' + i);
    reader_ = std::make_unique<CFrameReader>(recvKey_);
  }
  std::vector<uint8_t> Build(const std::string& text, PacketType type = PacketType::kData, uint8_t cipher = 1,
                             uint8_t compress = 1) {
    // Under cipher 1 each call moves sendKey_ on to a new key, so the reader has to get frames in
    // the order they were built.
    std::vector<uint8_t> frame(kFrameBufferSize);
    int length = 0;
    EXPECT_TRUE(BuildFrame(sendKey_, FrameHeader(type, cipher, compress, 42),
                           reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), frame.data(),
                           &length));
    frame.resize(static_cast<size_t>(length));
    return frame;
  }
  CFrameReader::Status Next(std::string* text, PacketHeader* header = nullptr) {
    PacketHeader h;
    uint8_t payload[kFramePayloadCapacity];
    int length = -1;
    const CFrameReader::Status status = reader_->Next(&h, payload, &length);
    // length is used only for kFrame; the -1 it starts with would turn into a huge size_t.
    if (status == CFrameReader::Status::kFrame) *text = std::string(reinterpret_cast<char*>(payload), static_cast<size_t>(length));
    if (header != nullptr) *header = h;
    return status;
  }

  uint8_t sendKey_[kKeySlotSize] = {};
  uint8_t recvKey_[kKeySlotSize] = {};
  std::unique_ptr<CFrameReader> reader_;
};

TEST_F(FrameTest, HeadersCarryTheValuesOfThisSystem) {
  // mark is 0 for a heartbeat and 1 for the other types, while flags, option and the passed values
  // do not depend on the type.
  const struct {
    PacketType type;
    uint8_t byte;
    uint8_t mark;
  } cases[] = {{PacketType::kHandshake, 0x01, 1}, {PacketType::kHeartbeat, 0x02, 0}, {PacketType::kRequest, 0x03, 1},
               {PacketType::kHandshakeAnswer, 0x81, 1}, {PacketType::kHeartbeatReply, 0x82, 1}, {PacketType::kData, 0x83, 1}};
  for (const auto& c : cases) {
    const PacketHeader h = FrameHeader(c.type, 2, 1, 77);
    EXPECT_EQ(h.type, c.byte);
    EXPECT_EQ(h.flags, 0x09);
    EXPECT_EQ(h.option, 0);
    EXPECT_EQ(h.mark, c.mark);
    EXPECT_EQ(h.cipher, 2);
    EXPECT_EQ(h.compress, 1);
    EXPECT_EQ(uint32_t{h.seq}, 77u);  // by value: the packed field is not aligned for a reference
  }
  const PacketHeader beat = HeartbeatHeader(1, 1, 5);
  EXPECT_TRUE(CSComm::CheckHeader(&beat));
  EXPECT_EQ(beat.origLen, 0);
  EXPECT_EQ(beat.storedLen, 0);
  const PacketHeader reply = HeartbeatReplyTo(beat);
  EXPECT_EQ(reply.type, 0x82);
  EXPECT_TRUE(CSComm::CheckHeader(&reply));
  // Compares bytes 1 to 13, which is all but the type and the two CRC bytes: the reply echoes
  // mark, seq and lengths, and needs a new CRC because its type differs.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&reply) + 1, reinterpret_cast<const uint8_t*>(&beat) + 1, 13), 0);
}

TEST_F(FrameTest, ProtocolNumbersGiveTheirHeaderBytes) {
  const struct {
    int protocol;
    uint8_t cipher;
    uint8_t compress;
  } cases[] = {{1000, 0, 0}, {1001, 1, 0}, {1002, 2, 0}, {1256, 0, 1}, {1257, 1, 1}, {1258, 2, 1}};
  // The number is 1000 + cipher + 256 * compress: 1257 is 1000 + 1 + 256.
  for (const auto& c : cases) {
    EXPECT_TRUE(IsKnownProtocol(c.protocol));
    EXPECT_EQ(CipherOf(c.protocol), c.cipher);
    EXPECT_EQ(CompressionOf(c.protocol), c.compress);
    EXPECT_EQ(ProtocolOf(c.cipher, c.compress), c.protocol);
  }
  EXPECT_TRUE(IsKnownProtocol(0));
  // 999, 1003, 1255 and 1259 sit directly outside the two known runs, 1000 to 1002 and 1256 to
  // 1258.
  for (const int other : {1, 999, 1003, 1255, 1259, 2257}) EXPECT_FALSE(IsKnownProtocol(other)) << other;
}

TEST_F(FrameTest, FramesComeBackWholeFromReadsOfAnyCut) {
  std::vector<uint8_t> bytes = Build("A|1|2|Y|first");
  // A heartbeat is a header with no body, so its 16 raw bytes are a whole frame and read back as
  // an empty text.
  const std::vector<uint8_t> beat = [] {
    const PacketHeader h = HeartbeatHeader(1, 1, 9);
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    return std::vector<uint8_t>(p, p + sizeof(h));
  }();
  bytes.insert(bytes.end(), beat.begin(), beat.end());
  const std::vector<uint8_t> second = Build("B|||12345|" + std::string(3000, 'x'));
  bytes.insert(bytes.end(), second.begin(), second.end());
  for (const size_t cut : {size_t{1}, size_t{7}, size_t{16}, size_t{500}, bytes.size()}) {
    SCOPED_TRACE(cut);
    // Reading the first frame moves the receive key on, so each cut needs the start key again; the
    // bytes themselves were built once, from that key.
    SetUp();
    std::vector<std::string> texts;
    for (size_t at = 0; at < bytes.size(); at += cut) {
      ASSERT_EQ(reader_->Append(bytes.data() + at, static_cast<int>(std::min(cut, bytes.size() - at))),
                static_cast<int>(std::min(cut, bytes.size() - at)));
      // One append can complete several frames, all three in the last cut, so the reader is
      // drained before Compact; a partial frame has to survive Compact.
      std::string text;
      while (Next(&text) == CFrameReader::Status::kFrame) texts.push_back(text);
      reader_->Compact();
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"A|1|2|Y|first", "", "B|||12345|" + std::string(3000, 'x')}));
    EXPECT_EQ(reader_->Held(), 0);
  }
}

TEST_F(FrameTest, MissingGivesExactlyWhatTheNextFrameLacks) {
  const std::vector<uint8_t> frame = Build("A|5|5|Y|" + std::string(100, 'q'));
  // An empty reader asks for a header. Once that is held, the count comes from the lengths in it,
  // so a driver that follows it does not read into the following frame.
  EXPECT_EQ(reader_->Missing(), 16);
  reader_->Append(frame.data(), 10);
  EXPECT_EQ(reader_->Missing(), 6);
  PacketHeader peeked;
  EXPECT_FALSE(reader_->PeekHeader(&peeked));
  reader_->Append(frame.data() + 10, 6);
  ASSERT_TRUE(reader_->PeekHeader(&peeked));
  EXPECT_EQ(uint32_t{peeked.seq}, 42u);
  EXPECT_EQ(reader_->Missing(), static_cast<int>(frame.size()) - 16);
  reader_->Append(frame.data() + 16, static_cast<int>(frame.size()) - 16);
  // 0 means a whole frame is waiting, not that the reader is empty.
  EXPECT_EQ(reader_->Missing(), 0);
  std::string text;
  EXPECT_EQ(Next(&text), CFrameReader::Status::kFrame);
  EXPECT_EQ(text, "A|5|5|Y|" + std::string(100, 'q'));
}

TEST_F(FrameTest, BrokenInputGetsANamedStatus) {
  std::vector<uint8_t> badHeader = Build("A|1|1|Y");
  badHeader[14] ^= 0x55;
  std::vector<uint8_t> badBody = Build("A|1|1|Y|some text");
  badBody[20] ^= 0x55;
  PacketHeader longHeader = FrameHeader(PacketType::kData, 1, 0, 0);
  // The largest lengths CheckHeader accepts, with a valid CRC, so size is the sole ground for
  // refusal; kTooLong comes from the header alone, before a body byte arrives.
  longHeader.origLen = 8192;
  longHeader.storedLen = 16384;
  CSComm::SetHeaderCrc(&longHeader);
  std::vector<uint8_t> tooLong(sizeof(longHeader));
  std::memcpy(tooLong.data(), &longHeader, sizeof(longHeader));
  // The two cut cases hold a damaged byte as well, yet must report kIncomplete: nothing is judged
  // until the header, and then the body, is complete.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    CFrameReader::Status status;
  } cases[] = {
      {"a cut header", std::vector<uint8_t>(badHeader.begin(), badHeader.begin() + 15), CFrameReader::Status::kIncomplete},
      {"a cut body", std::vector<uint8_t>(badBody.begin(), badBody.end() - 1), CFrameReader::Status::kIncomplete},
      {"a header CRC", badHeader, CFrameReader::Status::kBadHeader},
      {"garbage", std::vector<uint8_t>(40, 0x7F), CFrameReader::Status::kBadHeader},
      {"more than the buffer", tooLong, CFrameReader::Status::kTooLong},
      {"a body CRC", badBody, CFrameReader::Status::kBadBody},
  };
  for (const auto& c : cases) {
    SetUp();
    reader_->Append(c.bytes.data(), static_cast<int>(c.bytes.size()));
    std::string text;
    EXPECT_EQ(Next(&text), c.status) << c.name;
  }
}

}  // namespace
