/*
 * Drives CSComm's encoder and decoder through whole frames, and checks the bytes against rebuilt
 * forms, libcrypto's DES and round trips. EncodeFrame has Encode fill in a header and lay down
 * header and body; DecodeFrame takes both back out of those bytes as a receiver would, checking
 * the header before the body. Each end keeps its current key in a KeySlot, which ciphers 1 and 3
 * overwrite with the key carried in the frame; under cipher 1 frames of one direction must be
 * decoded in the order they were encoded. Refused input must leave the slot as it was.
 */
#include "codec/PacketCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/ReferenceDes.h"
#include "codec/Crc16.h"
#include "codec/Des.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct KeySlot {
  uint8_t bytes[kKeySlotSize] = {};
  // A short text leaves zeros behind it; one as long as the slot fills it without a terminator, so
  // slots are compared with memcmp and read by count.
  explicit KeySlot(const char* text = "") { std::memcpy(bytes, text, std::min<size_t>(std::strlen(text), kKeySlotSize)); }
  bool operator==(const KeySlot& other) const { return std::memcmp(bytes, other.bytes, kKeySlotSize) == 0; }
  std::string First(size_t n) const { return std::string(reinterpret_cast<const char*>(bytes), n); }
};

// The 24-byte start key of both slots before the handshake.
constexpr const char* kInitialKey = "ABCDEFGHIJKLMNOPQRSTUVWX";

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

PacketHeader MakeHeader(uint8_t cipher, uint8_t compress, uint32_t seq = 0, uint8_t type = 3) {
  // The lengths and the CRC stay 0 here; Encode works them out and writes them into the header it
  // is given.
  PacketHeader h{};
  h.type = type;
  h.flags = 0x09;
  h.mark = 1;
  h.cipher = cipher;
  h.compress = compress;
  h.seq = seq;
  return h;
}

struct Frame {
  PacketHeader header;
  Bytes bytes;  // header and body as sent
  Bytes Body() const { return Bytes(bytes.begin() + 16, bytes.end()); }
};

Frame EncodeFrame(KeySlot& slot, const Bytes& payload, PacketHeader header) {
  Frame f;
  // Room for the 16-byte header, 2 CRC bytes, the longest key (24), the payload and the rounding:
  // "xyz" gets 69 bytes, of which cipher 1 uses 32.
  f.bytes.resize(16 + 2 + 24 + payload.size() + 24, 0xEE);
  int outLen = -1;
  // A null pointer with length 0 is a valid call and gives a frame of header alone.
  EXPECT_TRUE(CSComm::Encode(slot.bytes, payload.empty() ? nullptr : payload.data(), static_cast<int>(payload.size()),
                             &header, f.bytes.data(), &outLen));
  f.bytes.resize(static_cast<size_t>(outLen));
  f.header = header;
  PacketHeader onWire;
  std::memcpy(&onWire, f.bytes.data(), 16);
  EXPECT_EQ(std::memcmp(&onWire, &header, 16), 0) << "header handed back differs from the one sent";
  return f;
}

// Decodes a frame as a receiver does: header from the wire, body length from
// the header. Empty when Decode refuses it.
std::optional<std::string> DecodeBody(KeySlot& slot, PacketHeader header, Bytes body) {
  // One byte beyond origLen leaves room for the terminator; the 0x55 fill makes sure that a zero
  // found after the data was written by Decode.
  std::vector<char> out(std::max<int>(header.origLen, 1) + 1, '\x55');
  int outLen = -1;
  if (!CSComm::Decode(slot.bytes, body.data(), static_cast<int>(body.size()), &header,
                      reinterpret_cast<uint8_t*>(out.data()), &outLen)) {
    return std::nullopt;
  }
  EXPECT_EQ(out[static_cast<size_t>(outLen)], '\0');
  return std::string(out.data(), static_cast<size_t>(outLen));
}

std::optional<std::string> DecodeFrame(KeySlot& slot, const Frame& f) {
  PacketHeader header;
  std::memcpy(&header, f.bytes.data(), 16);
  // Must come first, since storedLen can size the body only if the header is sound.
  if (!CSComm::CheckHeader(&header)) return std::nullopt;
  Bytes body = f.Body();
  EXPECT_EQ(body.size(), static_cast<size_t>(CSComm::GetPadLength(header.cipher, header.storedLen)));
  return DecodeBody(slot, header, body);
}

uint16_t CrcHighFirst(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t Crc(const uint8_t* data, size_t n) {
  // CalcCrc16 returns the bytes swapped; swapping back, 0xC331 to 0x31C3, gives the value
  // CrcHighFirst reads from the wire.
  const uint16_t swapped = CalcCrc16(data, static_cast<uint16_t>(n));
  return static_cast<uint16_t>((swapped << 8) | (swapped >> 8));
}

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DesInit(0), 0); }
};

// ---- Frame layout ----------------------------------------------------------

struct LayoutCase {
  const char* name;
  std::string payload;
  uint8_t cipher, compress;
  int origLen;          // expected
  int storedLen;        // expected; -1: 2 + the LZO length
  int frameLen;         // expected; -1: 16 + storedLen rounded up to 8
  uint8_t compressAfter;
};

TEST_F(CodecTest, FrameLengthsAndFlags) {
  // Lengths include 2 CRC bytes and the carried key: "xyz" under cipher 1 has 2 + 8 + 3 = 13, is
  // padded to 16 and makes a 32-byte frame; "hello" under cipher 3 has 2 + 24 + 5 = 31, padded to
  // 48. An empty payload gets no CRC, key or body. compressAfter drops to 0 where LZO did not pay.
  const LayoutCase cases[] = {
      {"empty", "", 1, 1, 0, 0, 16, 1},
      {"abc plain", "abc", 0, 0, 5, 5, 21, 0},
      {"3 bytes cipher 1", "xyz", 1, 0, 13, 13, 32, 0},
      {"8 bytes cipher 2", "12345678", 2, 0, 10, 10, 32, 0},
      {"xyz does not shrink", "xyz", 0, 1, 5, 5, 21, 0},
      {"200 equal bytes, 1257", std::string(200, 'Q'), 1, 1, 210, -1, -1, 1},
      {"cipher 4 stays plain", "hello", 4, 0, 7, 7, 23, 0},
      {"cipher 3 padded to 24", "hello", 3, 0, 31, 31, 16 + 48, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeySlot slot(kInitialKey);
    const KeySlot before = slot;
    const Frame f = EncodeFrame(slot, ToBytes(c.payload), MakeHeader(c.cipher, c.compress));
    EXPECT_TRUE(CSComm::CheckHeader(&f.header));
    EXPECT_EQ(f.header.origLen, c.origLen);
    EXPECT_EQ(f.header.cipher, c.cipher);
    EXPECT_EQ(f.header.compress, c.compressAfter);
    if (c.storedLen >= 0) {
      EXPECT_EQ(f.header.storedLen, c.storedLen);
    } else {  // 2 + the LZO form of (the new key, the data)
      // Encode has already put the new key in the slot, and that same key leads the data it
      // compressed, so the input can be rebuilt from the slot.
      const std::string plain = slot.First(static_cast<size_t>(CSComm::GetKeyLength(c.cipher))) + c.payload;
      uint8_t lzo[512];
      const int r = CSComm::Compress(1, reinterpret_cast<const uint8_t*>(plain.data()),
                                     static_cast<uint32_t>(plain.size()), lzo, sizeof(lzo));
      EXPECT_EQ(f.header.storedLen, r + 2);
      EXPECT_LT(f.header.storedLen, 60);
    }
    const int frameLen = c.frameLen >= 0 ? c.frameLen : 16 + (f.header.storedLen + 7) / 8 * 8;
    EXPECT_EQ(static_cast<int>(f.bytes.size()), frameLen);
    const int k = CSComm::GetKeyLength(c.cipher);
    if (k == 0 || c.payload.empty()) {
      EXPECT_TRUE(slot == before);
    } else {
      // The new key is all digits and the start key all letters, so the two cannot be equal by
      // chance.
      EXPECT_FALSE(slot == before);
    }
  }
}

TEST_F(CodecTest, PlainFrameBytes) {
  KeySlot slot(kInitialKey);
  const Frame f = EncodeFrame(slot, ToBytes("abc"), MakeHeader(0, 0, 0x11223344));
  // 0x9DD6 is the CRC of "abc" alone; under cipher 0 no key comes between it and the data.
  const Bytes expectedBody = {0x9D, 0xD6, 'a', 'b', 'c'};
  EXPECT_EQ(f.Body(), expectedBody);
  // Header fields little-endian, header CRC high byte first.
  EXPECT_EQ(f.bytes[6], 5);
  EXPECT_EQ(f.bytes[7], 0);
  EXPECT_EQ(f.bytes[10], 0x44);
  EXPECT_EQ(f.bytes[13], 0x11);
  EXPECT_EQ(CrcHighFirst(&f.bytes[14]), Crc(f.bytes.data(), 14));
}

TEST_F(CodecTest, Cipher1BodyCarriesNextKeyAndUsesCurrentOne) {
  KeySlot slot(kInitialKey);
  const Frame f = EncodeFrame(slot, ToBytes("xyz"), MakeHeader(1, 0));
  // Decipher with the key that was in the slot before: CRC, 8 digits, data, fill.
  Bytes body = f.Body();
  ASSERT_EQ(body.size(), 16u);
  Block key;
  std::memcpy(key.data(), kInitialKey, 8);
  // Each 8-byte block is enciphered on its own, so one key and no chaining suffice to undo it.
  for (size_t i = 0; i < body.size(); i += 8) {
    Block b;
    std::copy_n(body.begin() + static_cast<long>(i), 8, b.begin());
    b = CodecDecrypt(key, b);
    std::copy(b.begin(), b.end(), body.begin() + static_cast<long>(i));
  }
  const std::string digits(body.begin() + 2, body.begin() + 10);
  // The digits in the body are the key for the next frame, already in the sender's slot when
  // Encode returns.
  EXPECT_EQ(slot.First(8), digits);
  EXPECT_EQ(digits[0], '1');
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(std::string(body.begin() + 10, body.begin() + 13), "xyz");
  EXPECT_EQ(Bytes(body.begin() + 13, body.end()), Bytes(3, 0));
  // The CRC covers 8 key digits and 3 data bytes, not the 3 zero bytes that fill the block.
  EXPECT_EQ(CrcHighFirst(body.data()), Crc(body.data() + 2, 11));
  // The rest of the slot is untouched.
  EXPECT_EQ(slot.First(24).substr(8), std::string(kInitialKey).substr(8));
}

TEST_F(CodecTest, Cipher2MasksWithSeqOnlyWhenNonZero) {
  // Seq 0 leaves the plain bytes as they are; the other value has four distinct bytes, so a wrong
  // byte order would show.
  for (uint32_t seq : {0u, 0xA1B2C3D4u}) {
    SCOPED_TRACE(seq);
    KeySlot slot(kInitialKey);
    const Frame f = EncodeFrame(slot, ToBytes("12345678"), MakeHeader(2, 0, seq));
    // Expected: (CRC, data, fill) XOR seq per little-endian group, then DES.
    Bytes plain = {0, 0, '1', '2', '3', '4', '5', '6', '7', '8', 0, 0, 0, 0, 0, 0};
    // Cipher 2 carries no key, so the CRC is over the 8 data bytes, taken before the mask goes on.
    const uint16_t crc = Crc(plain.data() + 2, 8);
    plain[0] = static_cast<uint8_t>(crc >> 8);
    plain[1] = static_cast<uint8_t>(crc);
    // The mask covers CRC, data and fill alike: for 0xA1B2C3D4 bytes 0 to 3 get D4, C3, B2, A1,
    // and byte 4 starts again with D4.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= static_cast<uint8_t>(seq >> (8 * (i % 4)));
    Block key;
    std::memcpy(key.data(), kInitialKey, 8);
    Bytes expected;
    for (size_t i = 0; i < plain.size(); i += 8) {
      Block b;
      std::copy_n(plain.begin() + static_cast<long>(i), 8, b.begin());
      const Block e = ReferenceEncrypt(key, b);
      expected.insert(expected.end(), e.begin(), e.end());
    }
    EXPECT_EQ(f.Body(), expected);
  }
}

TEST_F(CodecTest, CompressedFormUsedWhenShorterThanStoredLength) {
  // storedLen counts the two CRC bytes, so an LZO form of n + 1 bytes for n
  // input bytes is still taken, and one of n + 2 is not. Find inputs of both
  // kinds among short repetitive texts.
  std::optional<std::string> oneLonger, twoLonger;
  std::mt19937 random(3);
  for (int attempt = 0; attempt < 20000 && (!oneLonger || !twoLonger); ++attempt) {
    std::string s;
    const int len = 4 + static_cast<int>(random() % 40);
    for (int i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + random() % 3));
    uint8_t out[256];
    const int r = CSComm::Compress(1, reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), out,
                                   sizeof(out));
    if (r == len + 1 && !oneLonger) oneLonger = s;
    if (r == len + 2 && !twoLonger) twoLonger = s;
  }
  ASSERT_TRUE(oneLonger.has_value());
  ASSERT_TRUE(twoLonger.has_value());

  KeySlot slot;
  Frame f = EncodeFrame(slot, ToBytes(*oneLonger), MakeHeader(0, 1));
  EXPECT_EQ(f.header.compress, 1);
  EXPECT_EQ(f.header.origLen, oneLonger->size() + 2);
  // For 20 input bytes the plain form stores 22: an LZO form of 21 is less and is taken, giving
  // storedLen 23, one more than origLen.
  EXPECT_EQ(f.header.storedLen, oneLonger->size() + 3);
  EXPECT_EQ(DecodeFrame(slot, f), *oneLonger);

  f = EncodeFrame(slot, ToBytes(*twoLonger), MakeHeader(0, 1));
  EXPECT_EQ(f.header.compress, 0);
  EXPECT_EQ(f.header.storedLen, twoLonger->size() + 2);
  EXPECT_EQ(DecodeFrame(slot, f), *twoLonger);
}

TEST_F(CodecTest, EncodeRefusesPayloadBeyondSixteenBitLengths) {
  KeySlot slot(kInitialKey);
  const KeySlot before = slot;
  // 65526 bytes: with 2 CRC and 8 key bytes origLen would be 65536, one more than 16 bits hold.
  const Bytes payload(65535 - 2 - 8 + 1, 'a');
  Bytes out(payload.size() + 64);
  PacketHeader h = MakeHeader(1, 1);
  int outLen = -1;
  EXPECT_FALSE(CSComm::Encode(slot.bytes, payload.data(), static_cast<int>(payload.size()), &h, out.data(), &outLen));
  // A refusal must not move the key on, or the receiver, who got no frame, would fall out of step.
  EXPECT_TRUE(slot == before);
  // One byte less still fits the fields.
  EXPECT_TRUE(CSComm::Encode(slot.bytes, payload.data(), static_cast<int>(payload.size()) - 1, &h, out.data(), &outLen));
  // The limit is the field's width; CheckHeader accepts far less, up to 8192.
  EXPECT_EQ(h.origLen, 65535);
}

// ---- Round trips and the key chain -----------------------------------------

struct Link {
  // clientSend runs in step with gatewayRecv, and gatewaySend with clientRecv; the two directions
  // are separate key chains with the same start.
  KeySlot clientSend{kInitialKey}, clientRecv{kInitialKey};
  KeySlot gatewaySend{kInitialKey}, gatewayRecv{kInitialKey};
};

std::string RandomPayload(std::mt19937& random) {
  static const std::string words[] = {"A|", "B|", "123|", "IF2612|", "买入|", "0.5|", "||", "ABCDEFGH"};
  const size_t target = 1 + random() % 3000;
  std::string s;
  while (s.size() < target) s += words[random() % 8];
  // About one payload in four turns into random bytes, zeros included, which LZO can rarely
  // shrink; this takes the uncompressed way out under compress 1.
  if (random() % 4 == 0) {
    for (auto& c : s) c = static_cast<char>(random());
  }
  // Whole words are added up to the target, so the length ends at 3007 or less and this cap on
  // payload plus 8 key bytes does not cut it.
  s.resize(std::min<size_t>(s.size(), 8191 - 8));
  return s;
}

TEST_F(CodecTest, EveryProtocolRoundTripsAChainOfMessagesBothWays) {
  for (int protocol : {1000, 1001, 1002, 1256, 1257, 1258}) {
    SCOPED_TRACE(protocol);
    const uint8_t cipher = static_cast<uint8_t>((protocol - 1000) & 0xFF);
    const uint8_t compress = static_cast<uint8_t>(((protocol - 1000) >> 8) & 0xFF);
    Link link;
    if (cipher == 2) {  // the handshake answer's fixed 32-byte key
      for (KeySlot* s : {&link.clientSend, &link.clientRecv, &link.gatewaySend, &link.gatewayRecv}) {
        *s = KeySlot("0123456789abcdefghijklmnopqrstuv");
      }
    }
    const KeySlot start = link.clientSend;
    std::mt19937 random(static_cast<uint32_t>(protocol));
    for (uint32_t i = 0; i < 100; ++i) {
      const std::string request = RandomPayload(random);
      const Frame up = EncodeFrame(link.clientSend, ToBytes(request), MakeHeader(cipher, compress, i * 7919u, 3));
      ASSERT_EQ(DecodeFrame(link.gatewayRecv, up), request) << "request " << i;
      ASSERT_TRUE(link.gatewayRecv == link.clientSend);

      const std::string answer = RandomPayload(random);
      const Frame down = EncodeFrame(link.gatewaySend, ToBytes(answer), MakeHeader(cipher, compress, i, 0x83));
      ASSERT_EQ(DecodeFrame(link.clientRecv, down), answer) << "answer " << i;
      ASSERT_TRUE(link.clientRecv == link.gatewaySend);
    }
    // Cipher 1 alone replaces the key here; 0 and 2 keep the start key through all 100 messages.
    EXPECT_EQ(link.clientSend == start, cipher != 1);
    EXPECT_EQ(link.gatewaySend == start, cipher != 1);
  }
}

TEST_F(CodecTest, LostFrameBreaksTheChain) {
  Link link;
  const Frame first = EncodeFrame(link.clientSend, ToBytes("first"), MakeHeader(1, 1, 1));
  // Enciphered with the key that travelled inside first, which the receiver does not have.
  const Frame second = EncodeFrame(link.clientSend, ToBytes("second"), MakeHeader(1, 1, 2));
  (void)first;  // lost on the way
  const KeySlot before = link.gatewayRecv;
  EXPECT_EQ(DecodeFrame(link.gatewayRecv, second), std::nullopt);
  EXPECT_TRUE(link.gatewayRecv == before);
}

TEST_F(CodecTest, Cipher3FrameReadsBack) {
  KeySlot send(kInitialKey), recv(kInitialKey);
  for (int i = 0; i < 5; ++i) {
    // Payloads of 1, 38, 75, 112 and 149 bytes; the first gives 2 + 24 + 1 = 27 stored bytes in a
    // body of 48.
    const std::string payload(static_cast<size_t>(1 + i * 37), static_cast<char>('a' + i));
    const Frame f = EncodeFrame(send, ToBytes(payload), MakeHeader(3, 0));
    EXPECT_EQ(f.bytes.size(), 16u + static_cast<size_t>(CSComm::GetPadLength(3, f.header.storedLen)));
    ASSERT_EQ(DecodeFrame(recv, f), payload);
    EXPECT_TRUE(send == recv);
    EXPECT_EQ(send.First(24).find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST_F(CodecTest, ConcurrentLinksStayCorrect) {
  // Each thread its own link; the process-wide DES schedule and LZO work area
  // are shared and must be serialised by the codec.
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves; each thread writes its own int and needs
  // no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      Link link;
      std::mt19937 random(static_cast<uint32_t>(100 + t));
      for (int i = 0; i < 150; ++i) {
        const std::string payload = RandomPayload(random);
        PacketHeader h = MakeHeader(1, 1, static_cast<uint32_t>(i));
        uint8_t frame[16 + 2 + 24 + 8192 + 24];
        int frameLen = 0;
        CSComm::Encode(link.clientSend.bytes, reinterpret_cast<const uint8_t*>(payload.data()),
                       static_cast<int>(payload.size()), &h, frame, &frameLen);
        char out[8200];
        int outLen = 0;
        if (!CSComm::Decode(link.gatewayRecv.bytes, frame + 16, frameLen - 16, &h, reinterpret_cast<uint8_t*>(out),
                            &outLen) ||
            std::string(out, static_cast<size_t>(outLen)) != payload) {
          // After one failure the two slots may differ, so further frames would say nothing new
          // and the thread stops.
          ++failures[static_cast<size_t>(t)];
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- Decode refusals ---------------------------------------------------------

TEST_F(CodecTest, DecodeRefusesInconsistentLengths) {
  KeySlot send(kInitialKey);
  const Frame f = EncodeFrame(send, ToBytes("payload"), MakeHeader(1, 0));  // storedLen 17, body 24
  struct Case {
    const char* name;
    int bodyLen;
    int origLen;
    int storedLen;
  };
  const int o = f.header.origLen, s = f.header.storedLen;
  // An origLen of 10 is 2 + 8 and leaves no data; a storedLen of 2 with an 8-byte body agrees on
  // rounding, so the body length alone cannot refuse it.
  const Case cases[] = {
      {"body not the rounded storedLen", 23, o, s},
      {"body longer than rounded", 32, o, s},
      {"empty body", 0, o, s},
      {"origLen only CRC and key", 24, 10, s},
      {"storedLen only the CRC", 8, o, 2},
      {"origLen does not match", 24, o + 1, s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeySlot recv(kInitialKey);
    PacketHeader h = f.header;
    h.origLen = static_cast<uint16_t>(c.origLen);
    h.storedLen = static_cast<uint16_t>(c.storedLen);
    Bytes body = f.Body();
    body.resize(static_cast<size_t>(c.bodyLen), 0);
    // DecodeBody skips CheckHeader, whose CRC no longer fits in some rows, so the refusal is
    // Decode's own.
    EXPECT_EQ(DecodeBody(recv, h, body), std::nullopt);
    EXPECT_TRUE(recv == KeySlot(kInitialKey));
  }
  KeySlot recv(kInitialKey);
  EXPECT_EQ(DecodeBody(recv, f.header, f.Body()), "payload");
}

TEST_F(CodecTest, CorruptedBodyByteFailsAndKeepsReceiveKey) {
  for (uint8_t cipher : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    KeySlot send(kInitialKey);
    const Frame f = EncodeFrame(send, ToBytes("A|1|2|1001|some answer text|"), MakeHeader(cipher, 1, 77));
    for (size_t i = 0; i < f.Body().size(); ++i) {
      Bytes body = f.Body();
      // One flipped bit: under cipher 0 it stays one bit of the CRC or stored bytes, under DES it
      // scrambles its whole 8-byte block, so fill bytes count too.
      body[i] ^= 0x20;
      KeySlot recv(kInitialKey);
      EXPECT_EQ(DecodeBody(recv, f.header, body), std::nullopt) << "byte " << i;
      EXPECT_TRUE(recv == KeySlot(kInitialKey));
    }
  }
}

// A cipher-0 frame around hand-made LZO bytes, with a correct body CRC.
std::pair<PacketHeader, Bytes> FrameAroundStoredBytes(const Bytes& stored, int origLen) {
  PacketHeader h = MakeHeader(0, 1);
  // Given apart from the bytes, so that a caller can claim a length the stream does not have.
  h.origLen = static_cast<uint16_t>(origLen);
  h.storedLen = static_cast<uint16_t>(stored.size() + 2);
  CSComm::SetHeaderCrc(&h);
  Bytes body(2);
  body.insert(body.end(), stored.begin(), stored.end());
  const uint16_t crc = Crc(stored.data(), stored.size());
  body[0] = static_cast<uint8_t>(crc >> 8);
  body[1] = static_cast<uint8_t>(crc);
  return {h, body};
}

Bytes LzoOf(const Bytes& data) {
  // The usual worst-case bound for LZO output, n + n / 16 + 64 + 3: 304 bytes get 390.
  Bytes out(data.size() + data.size() / 16 + 67);
  const int r = CSComm::Compress(1, data.data(), static_cast<uint32_t>(data.size()), out.data(),
                                 static_cast<uint32_t>(out.size()));
  EXPECT_GT(r, 0);
  // A failed call gives -1, which would become a huge size; max turns it into an empty result.
  out.resize(static_cast<size_t>(std::max(r, 0)));
  return out;
}

TEST_F(CodecTest, LyingOrTruncatedLzoStreamsNeverOverrun) {
  const Bytes huge(20000, 'z');  // expands past the 16382-byte rebuild area
  const Bytes text = ToBytes(std::string(300, 'k') + "tail");
  const Bytes hugeLzo = LzoOf(huge);
  Bytes truncated = LzoOf(text);
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* name;
    Bytes stored;
    int origLen;
  };
  // The true origLen of text is 304 + 2 = 306; the last row claims 307. 8192 is the most the
  // header check lets through, so the oversized stream gets as far as Decode.
  const Case cases[] = {
      {"expands beyond the work buffer", hugeLzo, 8192},
      {"truncated stream", truncated, static_cast<int>(text.size()) + 2},
      {"garbage", ToBytes("\x11\x00\x00\xFF\xFF\xFF\x7F"), 100},
      {"valid stream, origLen lies", LzoOf(text), static_cast<int>(text.size()) + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [h, body] = FrameAroundStoredBytes(c.stored, c.origLen);
    ASSERT_TRUE(CSComm::CheckHeader(&h));
    KeySlot recv;
    EXPECT_EQ(DecodeBody(recv, h, body), std::nullopt);
  }
  // Stored bytes that are not LZO at all, but whose length matches origLen,
  // are taken as they are.
  auto [h, body] = FrameAroundStoredBytes(ToBytes("not lzo"), 9);
  KeySlot recv;
  // origLen 9 is 7 bytes and 2 for the CRC, equal to storedLen; that match decides, although the
  // header says compressed.
  EXPECT_EQ(DecodeBody(recv, h, body), "not lzo");
}

TEST(CodecLzo, DecompressStopsAtCapacity) {
  const Bytes data(5000, 'r');
  const Bytes lzo = LzoOf(data);
  // The last 16 bytes lie beyond the capacity passed in and must keep 0xA5.
  Bytes out(4000 + 16, 0xA5);
  EXPECT_EQ(CSComm::Decompress(1, lzo.data(), static_cast<uint32_t>(lzo.size()), out.data(), 4000), -1);
  EXPECT_EQ(Bytes(out.begin() + 4000, out.end()), Bytes(16, 0xA5));
  out.assign(5000, 0);
  EXPECT_EQ(CSComm::Decompress(1, lzo.data(), static_cast<uint32_t>(lzo.size()), out.data(), 5000), 5000);
  EXPECT_EQ(out, data);
}

TEST(CodecLzo, CompressNeverWritesPastCapacity) {
  // Incompressible input grows under LZO; a buffer as large as the input
  // must not be overrun.
  std::mt19937 random(11);
  Bytes data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  Bytes out(1000 + 64, 0xA5);
  EXPECT_EQ(CSComm::Compress(1, data.data(), 1000, out.data(), 1000), -1);
  EXPECT_EQ(Bytes(out.begin() + 1000, out.end()), Bytes(64, 0xA5));
  // With room for the growth it succeeds and decompresses back.
  out.assign(1200, 0);
  const int r = CSComm::Compress(1, data.data(), 1000, out.data(), 1200);
  // Proves the input does grow, which is why a capacity of 1000 was refused.
  ASSERT_GT(r, 1000);
  Bytes back(1000);
  back.resize(1200);
  // The result is the length found in the stream, 1000, not the capacity of 1200.
  EXPECT_EQ(CSComm::Decompress(1, out.data(), static_cast<uint32_t>(r), back.data(), 1200), 1000);
  back.resize(1000);
  EXPECT_EQ(back, data);
}

TEST(CodecLzo, MethodAndCapacityChecks) {
  const Bytes data = ToBytes("some data some data some data");
  Bytes out(100);
  const auto n = static_cast<uint32_t>(data.size());
  // An unknown method returns 0 and too little room returns -1, so a caller can tell them apart.
  EXPECT_EQ(CSComm::Compress(0, data.data(), n, out.data(), 100), 0);
  EXPECT_EQ(CSComm::Compress(2, data.data(), n, out.data(), 100), 0);
  EXPECT_EQ(CSComm::Decompress(0, data.data(), n, out.data(), 100), 0);
  EXPECT_EQ(CSComm::Compress(1, data.data(), n, out.data(), n - 1), -1);
  EXPECT_EQ(CSComm::Decompress(1, data.data(), n, out.data(), n - 1), -1);
}

// ---- Encrypt / Decrypt -------------------------------------------------------

TEST_F(CodecTest, EncryptMatchesBlockByBlockForm) {
  std::mt19937 random(5);
  const uint8_t key[8] = {'1', '8', '3', '0', '0', '4', '2', '9'};
  for (int length = 1; length <= 100; ++length) {
    // The 8 extra bytes take the fill and show overruns: at length 13 bytes 13 to 15 must become
    // zero and 16 to 20 keep their random values.
    Bytes data(static_cast<size_t>(length) + 8);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    Bytes expected = data;
    const int n = (length + 7) / 8 * 8;
    std::fill(expected.begin() + length, expected.begin() + n, 0);
    DesSetKey(key);
    for (int i = 0; i < n; i += 8) DesEncryptBlock(expected.data() + i);

    Bytes actual = data;
    ASSERT_EQ(CSComm::Encrypt(1, key, actual.data(), length, 0), n);
    ASSERT_EQ(actual, expected) << length;
    // Decrypt takes the padded length and returns it too; it does not strip the fill, so data is
    // zeroed at the same place before comparing.
    ASSERT_EQ(CSComm::Decrypt(1, key, actual.data(), n, 0), n);
    std::fill(data.begin() + length, data.begin() + n, 0);
    ASSERT_EQ(actual, data) << length;
  }
}

TEST_F(CodecTest, OtherCiphersLeaveBytesAlone) {
  const uint8_t key[8] = {};
  for (uint8_t cipher : {0, 3, 4, 5, 255}) {
    Bytes data = ToBytes("0123456789");
    const Bytes original = data;
    // The length stays 7 even for cipher 3, which GetPadLength would round to 24, and a nonzero
    // seq is not mixed in.
    EXPECT_EQ(CSComm::Encrypt(cipher, key, data.data(), 7, 0x12345678), 7);
    EXPECT_EQ(CSComm::Decrypt(cipher, key, data.data(), 7, 0x12345678), 7);
    EXPECT_EQ(data, original);
  }
}

TEST(CodecLengths, PadAndKeyLengths) {
  struct Case {
    uint8_t cipher;
    int length, pad, key;
  };
  // Whole multiples are not padded further, 0 stays 0, and the key length depends on the cipher
  // alone: 25 under cipher 3 becomes 48, 8193 under cipher 2 becomes 8200.
  const Case cases[] = {{0, 13, 13, 0}, {1, 13, 16, 8}, {1, 16, 16, 8}, {2, 1, 8, 0},   {3, 25, 48, 24},
                        {3, 24, 24, 24}, {4, 13, 13, 0}, {9, 13, 13, 0}, {1, 0, 0, 8},  {2, 8193, 8200, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(CSComm::GetPadLength(c.cipher, c.length), c.pad) << int{c.cipher} << " " << c.length;
    EXPECT_EQ(CSComm::GetKeyLength(c.cipher), c.key) << int{c.cipher};
  }
}

// ---- Header check ------------------------------------------------------------

TEST(CodecHeader, CheckHeaderRules) {
  struct Case {
    const char* name;
    void (*change)(PacketHeader&);
    bool valid;
  };
  const Case cases[] = {
      {"as sent", [](PacketHeader&) {}, true},
      {"flags 0x09", [](PacketHeader& h) { h.flags = 0x09; }, true},
      {"flags 0x02", [](PacketHeader& h) { h.flags = 0x02; }, false},
      {"storedLen 0 with origLen 5", [](PacketHeader& h) { h.storedLen = 0; h.origLen = 5; }, false},
      {"both lengths 0", [](PacketHeader& h) { h.storedLen = 0; h.origLen = 0; }, true},
      {"origLen 8192", [](PacketHeader& h) { h.origLen = 8192; }, true},
      {"origLen 8193", [](PacketHeader& h) { h.origLen = 8193; }, false},
      {"storedLen 16384", [](PacketHeader& h) { h.storedLen = 16384; }, true},
      {"storedLen 16385", [](PacketHeader& h) { h.storedLen = 16385; }, false},
      {"cipher 4", [](PacketHeader& h) { h.cipher = 4; }, true},
      {"cipher 5", [](PacketHeader& h) { h.cipher = 5; }, false},
      {"type 0x85", [](PacketHeader& h) { h.type = 0x85; }, false},
      {"type 0", [](PacketHeader& h) { h.type = 0; }, false},
      {"type 4", [](PacketHeader& h) { h.type = 4; }, true},
      {"type 0x84", [](PacketHeader& h) { h.type = 0x84; }, true},
      {"option 1", [](PacketHeader& h) { h.option = 1; }, true},
      {"option 2", [](PacketHeader& h) { h.option = 2; }, false},
      {"compress 2", [](PacketHeader& h) { h.compress = 2; }, false},
      {"mark and seq free", [](PacketHeader& h) { h.mark = 0xFF; h.seq = 0xFFFFFFFF; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketHeader h = MakeHeader(1, 1, 42, 0x83);
    h.origLen = 100;
    h.storedLen = 60;
    c.change(h);
    // Comes after the change, so that a false result is due to the rule in question and not to a
    // stale CRC.
    CSComm::SetHeaderCrc(&h);
    EXPECT_EQ(CSComm::CheckHeader(&h), c.valid);
    if (c.valid) {
      for (int byte = 0; byte < 16; ++byte) {  // any changed byte breaks the CRC
        PacketHeader bad = h;
        reinterpret_cast<uint8_t*>(&bad)[byte] ^= 0x01;
        EXPECT_FALSE(CSComm::CheckHeader(&bad)) << "byte " << byte;
      }
    }
  }
}

}  // namespace
