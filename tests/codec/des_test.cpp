/*
 * Checks the codec's DES against libcrypto and published answers, its CRC against a bit-by-bit
 * loop, and its random keys against a digit format and a numeric range. The DES calls share one
 * hidden key schedule: DesSetKey or a combined call fills it, and later block calls use whatever
 * it holds, so the order of calls inside a test matters. The fixture initialises DES before each
 * of its tests and does not shut it down; the lifecycle test does, and initialises it again before
 * it ends.
 */
#include "codec/Crc16.h"
#include "codec/Des.h"
#include "codec/RandomKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/ReferenceDes.h"

namespace {

class DesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DesInit(0), 0); }

  Block RandomBlock() {
    Block b;
    for (auto& byte : b) byte = static_cast<uint8_t>(m_random());
    return b;
  }

  // GoogleTest builds a new fixture for each test, so every test starts the same sequence and a
  // failing case number can be reproduced.
  std::mt19937 m_random{20261223};
};

Block FromHex(const char* hex) {
  Block b{};
  // Takes two digits per byte, so the text must hold at least 16: "3FA4..." starts with 0x3F,
  // 0xA4.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return b;
}

// Published standard-DES answers (FIPS 81 example, the NBS/NIST validation
// set and the classic worked example); through IP they must hold here too.
struct KnownAnswer {
  const char* key;
  const char* plain;
  const char* cipher;
};

constexpr KnownAnswer kKnownAnswers[] = {
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
    {"0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
};

TEST_F(DesTest, KnownAnswersHoldThroughInitialPermutation) {
  for (const auto& v : kKnownAnswers) {
    SCOPED_TRACE(v.key + std::string(" ") + v.plain);
    const Block key = FromHex(v.key);
    const Block plain = FromHex(v.plain);
    const Block cipher = FromHex(v.cipher);
    EXPECT_EQ(StandardDesEncrypt(key, plain), cipher);  // the reference itself
    // InverseInitialPermutation cancels the permutation put on the input, so what remains is IP of
    // the standard cipher text.
    EXPECT_EQ(CodecEncrypt(key, InitialPermutation(plain)), InitialPermutation(cipher));
    EXPECT_EQ(CodecDecrypt(key, InitialPermutation(cipher)), InitialPermutation(plain));
  }
}

TEST_F(DesTest, EqualsStandardDesConjugatedByInitialPermutation) {
  for (int i = 0; i < 3000; ++i) {
    const Block key = RandomBlock();
    const Block x = RandomBlock();
    ASSERT_EQ(CodecEncrypt(key, x), ReferenceEncrypt(key, x)) << "case " << i;
  }
}

TEST_F(DesTest, DiffersFromStandardDesOutput) {
  const KnownAnswer& v = kKnownAnswers[3];
  // Fed the same bytes without IP, the codec must not give the published answer; this would fail
  // if it turned into plain DES.
  EXPECT_NE(CodecEncrypt(FromHex(v.key), FromHex(v.plain)), FromHex(v.cipher));
}

TEST_F(DesTest, DecryptUndoesEncrypt) {
  for (int i = 0; i < 3000; ++i) {
    const Block key = RandomBlock();
    const Block x = RandomBlock();
    const Block y = CodecEncrypt(key, x);
    // Without this, an encrypt and a decrypt that both did nothing would pass the round trip.
    ASSERT_NE(y, x);
    ASSERT_EQ(CodecDecrypt(key, y), x) << "case " << i;
  }
}

TEST_F(DesTest, LowBitOfEveryKeyByteTakesNoPart) {
  for (int i = 0; i < 500; ++i) {
    const Block key = RandomBlock();
    Block other = key;
    const uint8_t flips = static_cast<uint8_t>(m_random());
    // Bit b of flips decides whether key byte b changes: 0x05 toggles the low bit of bytes 0 and 2
    // and leaves the others.
    for (int b = 0; b < 8; ++b) other[b] ^= (flips >> b) & 1;
    const Block x = RandomBlock();
    ASSERT_EQ(CodecEncrypt(key, x), CodecEncrypt(other, x));
  }
  // The key texts are decimal digits: '0' and '1' at one place act alike.
  const Block x = RandomBlock();
  EXPECT_EQ(CodecEncrypt(Block{'1', '0', '2', '3', '4', '5', '6', '7'}, x),
            CodecEncrypt(Block{'1', '1', '2', '3', '4', '5', '6', '7'}, x));
  // A higher bit does count.
  EXPECT_NE(CodecEncrypt(Block{'1', '0', '2', '3', '4', '5', '6', '7'}, x),
            CodecEncrypt(Block{'1', '2', '2', '3', '4', '5', '6', '7'}, x));
}

TEST_F(DesTest, ManyBlocksMatchOneBlockAtATime) {
  for (size_t count = 0; count <= 19; ++count) {
    SCOPED_TRACE(count);
    const Block key = RandomBlock();
    // Eight bytes more than the blocks need, so that a write past the last block shows; at count 0
    // nothing may change at all.
    std::vector<uint8_t> data(8 * count + 8);
    for (auto& byte : data) byte = static_cast<uint8_t>(m_random());
    const uint8_t guard = data[8 * count];

    std::vector<uint8_t> expected = data;
    // One key load serves the encryption here and the decryption further down, in both the single
    // and the block calls.
    DesSetKey(key.data());
    for (size_t i = 0; i < count; ++i) DesEncryptBlock(expected.data() + 8 * i);
    std::vector<uint8_t> actual = data;
    DesEncryptBlocks(actual.data(), count);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(actual[8 * count], guard);

    for (size_t i = 0; i < count; ++i) DesDecryptBlock(expected.data() + 8 * i);
    DesDecryptBlocks(actual.data(), count);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(actual, data);
  }
}

TEST_F(DesTest, KeyScheduleTogetherWithBlocksMatchesSeparateSteps) {
  for (size_t count = 0; count <= 19; ++count) {
    SCOPED_TRACE(count);
    const Block key = RandomBlock();
    const Block other = RandomBlock();
    std::vector<uint8_t> data(8 * count);
    for (auto& byte : data) byte = static_cast<uint8_t>(m_random());

    std::vector<uint8_t> expected = data;
    DesSetKey(key.data());
    for (size_t i = 0; i < count; ++i) DesEncryptBlock(expected.data() + 8 * i);

    DesSetKey(other.data());  // a stale schedule must not survive
    std::vector<uint8_t> actual = data;
    DesSetKeyAndEncryptBlocks(key.data(), actual.data(), count);
    EXPECT_EQ(actual, expected);
    // The schedule left behind is the key's, as after DesSetKey.
    const Block probe = RandomBlock();
    Block probed = probe;
    DesEncryptBlock(probed.data());
    EXPECT_EQ(probed, ReferenceEncrypt(key, probe));

    // Loads the other key again, so the decrypting call has to install the key itself.
    DesSetKey(other.data());
    DesSetKeyAndDecryptBlocks(key.data(), actual.data(), count);
    EXPECT_EQ(actual, data);
    probed = probe;
    // Encrypts although the last call decrypted: the schedule left behind must serve encryption
    // too.
    DesEncryptBlock(probed.data());
    EXPECT_EQ(probed, ReferenceEncrypt(key, probe));
  }
}

TEST(DesLifecycle, InitTwiceThenDoneOnce) {
  ASSERT_EQ(DesInit(0), 0);
  EXPECT_EQ(DesInit(0), 0);
  // Two DesInit calls are undone by one DesDone, so initialisation is not counted; the second
  // DesDone reports -1.
  EXPECT_EQ(DesDone(), 0);
  EXPECT_EQ(DesDone(), -1);
  ASSERT_EQ(DesInit(0), 0);
  const Block key{'1', '2', '3', '4', '5', '6', '7', '8'};
  const Block x{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(CodecEncrypt(key, x), ReferenceEncrypt(key, x));
}

// The CRC as the one-bit-at-a-time definition computes it (unswapped).
uint16_t BitwiseCrc(const uint8_t* data, size_t length) {
  uint16_t reg = 0;
  for (size_t i = 0; i < length; ++i) {
    reg ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // Byte 0x01 enters as 0x0100, reaches 0x8000 after seven shifts, and the eighth drops that
      // bit and leaves 0x1021.
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x1021) : static_cast<uint16_t>(reg << 1);
    }
  }
  return reg;
}

// Bytes of the CRC as a little-endian store lays them down.
std::array<uint8_t, 2> StoredCrc(const void* data, size_t length) {
  const uint16_t crc = CalcCrc16(static_cast<const uint8_t*>(data), static_cast<uint16_t>(length));
  std::array<uint8_t, 2> bytes;
  std::memcpy(bytes.data(), &crc, 2);
  return bytes;
}

TEST(Crc16, StoredHighByteFirst) {
  struct Case {
    const char* text;
    uint8_t first, second;
  };
  // "123456789" has CRC 0x31C3; CalcCrc16 returns it swapped as 0xC331, which a little-endian
  // store lays down as 31 C3.
  const Case cases[] = {{"123456789", 0x31, 0xC3}, {"abc", 0x9D, 0xD6}, {"", 0x00, 0x00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = StoredCrc(c.text, std::strlen(c.text));
    EXPECT_EQ(bytes[0], c.first);
    EXPECT_EQ(bytes[1], c.second);
  }
  EXPECT_EQ(CalcCrc16(nullptr, 0), 0);
}

TEST(Crc16, MatchesBitwiseDefinition) {
  std::mt19937 random(7);
  std::vector<uint8_t> data(9000);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  for (size_t length : {1u, 2u, 13u, 255u, 256u, 8192u, 9000u}) {
    const uint16_t expected = BitwiseCrc(data.data(), length);
    EXPECT_EQ(CalcCrc16(data.data(), static_cast<uint16_t>(length)),
              static_cast<uint16_t>((expected << 8) | (expected >> 8)))
        << length;
  }
}

TEST(RandomKey, EightDigitsInRangeAndVaried) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string key = MakeRandomKey();
    ASSERT_EQ(key.size(), 8u);
    for (char c : key) ASSERT_TRUE(c >= '0' && c <= '9') << key;
    // The digit check above keeps std::stol from throwing; the range also fixes the first digit as
    // 1.
    const long value = std::stol(key);
    ASSERT_GE(value, 10000000);
    ASSERT_LE(value, 18999998);
    // With 10000 draws, about 10000 * 10000 / 2 / 9000000, or 5 to 6, repeats are expected, far
    // below the 99 that still pass.
    seen.insert(key);
  }
  // 10000 draws from 9 million values: a handful of repeats at most.
  EXPECT_GT(seen.size(), 9900u);
}

}  // namespace
