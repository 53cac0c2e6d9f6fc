// The log file format at the byte level, and the clock cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LogTestSupport.h"
#include "base/Settings.h"
#include "support/LogClock.h"
#include "support/LogFormat.h"

namespace {

using namespace logtest;

// The zero counts as the twelfth salt byte: sizeof(kSalt) is 12 and fills header bytes 28 to 39,
// while the rest of the header is XORed with the 11 characters only.
constexpr char kSalt[] = "ABCDEFGHIJK";  // 11 characters and the zero

// A header that passes CheckLogHeader: nDataEnd 1234 lies between nDataStart 560 and nFileSize
// 20480. The tests below start from it and spoil single fields.
LogFileHeader SampleHeader() {
  LogFileHeader header{};
  header.nVersion = 100;
  header.nTypeCount = 2;
  std::memcpy(header.szMagic, kLogMagic, sizeof(header.szMagic));
  std::memcpy(header.szKind, kLogKind, sizeof(header.szKind));
  std::memcpy(header.szSalt, kSalt, sizeof(kSalt));
  header.nDataStart = 560;
  header.nDataEnd = 1234;
  header.nFileSize = 20480;
  header.nRecordCount = 7;
  header.nPackageCount = 0;
  // Decoding switches each type on, also the entries past nTypeCount, so all flags must be 1 here
  // for the byte comparison of the round trip to hold.
  for (LogTypeEntry& entry : header.aTypes) entry.nEnabled = 1;
  header.aTypes[0] = LogTypeEntry{0, "first", 1};
  header.aTypes[1] = LogTypeEntry{11, "second", 1};
  return header;
}

// The salt index runs with the header offset and does not restart after the salt field: offset 27
// uses kSalt[5] and offset 40 uses kSalt[7]. The salt itself is XORed with the key, counted from
// the field's start; at offset 39 the salt byte is zero, so the stored byte is simply key byte 11
// % 9 = 2.
TEST(LogFormat, HeaderIsStoredXoredWithSaltAndSaltWithKey) {
  const LogFileHeader plain = SampleHeader();
  uint8_t stored[kLogHeaderSize];
  EncodeLogHeader(plain, kDefaultLogKey, stored);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&plain);
  for (int i = 0; i < kLogHeaderSize; ++i) {
    if (i >= 28 && i < 40) {
      const uint8_t saltByte = static_cast<uint8_t>(kSalt[i - 28]);  // includes the zero at 39
      EXPECT_EQ(stored[i], saltByte ^ static_cast<uint8_t>(kDefaultLogKey[(i - 28) % 9])) << "offset " << i;
    } else {
      EXPECT_EQ(stored[i], bytes[i] ^ static_cast<uint8_t>(kSalt[i % 11])) << "offset " << i;
    }
  }
}

TEST(LogFormat, HeaderDecodesBackAndEnablesEveryType) {
  LogFileHeader plain = SampleHeader();
  plain.aTypes[1].nEnabled = 0;  // stored flags are not used
  uint8_t stored[kLogHeaderSize];
  EncodeLogHeader(plain, "abcdefghi", stored);
  LogFileHeader decoded{};
  ASSERT_TRUE(DecodeLogHeader(stored, "abcdefghi", decoded));
  // The flag stored as 0 must come back as 1, so the expected header is changed before the whole
  // structs are compared.
  plain.aTypes[1].nEnabled = 1;
  EXPECT_EQ(std::memcmp(&decoded, &plain, sizeof(plain)), 0);
  EXPECT_EQ(CheckLogHeader(decoded), LogHeaderCheck::kOk);
}

// XOR over zero bytes leaves the key stream itself, which makes the expected texts readable. With
// the 16-character key the stream starts again after 12 bytes, so bytes 12 and 13 are "ab" and not
// "mn".
TEST(LogFormat, XorUsesAtMostTwelveKeyBytes) {
  struct Case {
    const char* key;
    int length;
    bool ok;
    std::string expected;  // data was all zero bytes
  };
  const Case cases[] = {
      {"ab", 5, true, "ababa"},
      {"abcdefghijklmnop", 14, true, "abcdefghijklab"},
      {"", 4, false, std::string(4, '\0')},
      {"ab", 0, false, std::string(4, '\0')},
  };
  for (const Case& c : cases) {
    char data[16] = {};
    EXPECT_EQ(LogXorBytes(data, c.length, c.key), c.ok) << c.key;
    // Compares expected.size() bytes and not c.length, so that a refused call with length 0 is
    // still seen to leave the data untouched.
    EXPECT_EQ(std::string(data, c.expected.size()), c.expected) << c.key;
  }
  EXPECT_FALSE(LogXorBytes(nullptr, 4, "ab"));
}

TEST(LogFormat, HeaderChecks) {
  struct Case {
    const char* name;
    void (*change)(LogFileHeader&);
    LogHeaderCheck expected;
  };
  const Case cases[] = {
      {"sound", [](LogFileHeader&) {}, LogHeaderCheck::kOk},
      {"version", [](LogFileHeader& h) { h.nVersion = 101; }, LogHeaderCheck::kBadData},
      {"data start", [](LogFileHeader& h) { h.nDataStart = 561; }, LogHeaderCheck::kBadData},
      {"data end past size", [](LogFileHeader& h) { h.nDataEnd = h.nFileSize + 1; }, LogHeaderCheck::kBadData},
      {"data end inside header", [](LogFileHeader& h) { h.nDataEnd = 559; }, LogHeaderCheck::kBadData},
      {"magic", [](LogFileHeader& h) { h.szMagic[0] = 'X'; }, LogHeaderCheck::kNotLogFile},
      {"kind", [](LogFileHeader& h) { h.szKind[11] = 'X'; }, LogHeaderCheck::kNotLogFile},
      {"sizes before magic",
       [](LogFileHeader& h) {
         // With both the version and the magic wrong the answer is kBadData, which pins the order
         // of the checks: numbers first, then the magic.
         h.nVersion = 1;
         h.szMagic[0] = 'X';
       },
       LogHeaderCheck::kBadData},
  };
  for (const Case& c : cases) {
    // A fresh header for each case, so that only this case's change decides the result.
    LogFileHeader header = SampleHeader();
    c.change(header);
    EXPECT_EQ(CheckLogHeader(header), c.expected) << c.name;
  }
}

// A zeroed header must count as damage and not as a log written with another key. Its salt bytes
// decode to the key's own bytes, since 0 ^ k = k, and these then decode the zero body into
// something other than version 100.
TEST(LogFormat, ZeroHeaderIsBadData) {
  const uint8_t zeros[kLogHeaderSize] = {};
  LogFileHeader header{};
  DecodeLogHeader(zeros, kDefaultLogKey, header);
  EXPECT_NE(header.nVersion, 100);
  EXPECT_EQ(CheckLogHeader(header), LogHeaderCheck::kBadData);
  EXPECT_FALSE(LogHeaderWrittenWithOtherKey(zeros, kDefaultLogKey));
}

TEST(LogFormat, OtherKeyIsRecognised) {
  uint8_t stored[kLogHeaderSize];
  EncodeLogHeader(SampleHeader(), "abcdefghi", stored);
  EXPECT_FALSE(LogHeaderWrittenWithOtherKey(stored, "abcdefghi"));
  EXPECT_TRUE(LogHeaderWrittenWithOtherKey(stored, "zyxwvutsr"));
  LogFileHeader decoded{};
  DecodeLogHeader(stored, "zyxwvutsr", decoded);
  EXPECT_NE(CheckLogHeader(decoded), LogHeaderCheck::kOk);
}

TEST(LogFormat, TimestampText) {
  char text[kLogTimestampSize];
  FormatLogTimestamp(2024, 3, 5, 1, 2, 3, text);
  EXPECT_STREQ(text, "20240305 01:02:03");
  FormatLogTimestamp(999, 12, 31, 23, 59, 59, text);
  EXPECT_STREQ(text, "09991231 23:59:59");
}

// ---- Clock cache -------------------------------------------------------------

class LogClockTest : public LogDirTest {};

// The first Now() reads 10:20:30 from the calendar. 4500 ticks later the time is 34.5 seconds past
// the minute, so 34 and 35 both pass.
TEST_F(LogClockTest, AdvancesByTicksWithinTenSeconds) {
  CLogClock clock;
  LogClockTime t = clock.Now();
  EXPECT_EQ(t.nHour * 3600 + t.nMinute * 60 + t.nSecond, 10 * 3600 + 20 * 60 + 30);
  // The calendar moves on, but within 10 seconds of ticks the cache answers.
  {
    std::lock_guard<std::mutex> guard(g_calendarLock);
    // Hour 3 is a marker: an answer with hour 10 came from the cache, one with hour 3 from the
    // calendar.
    g_calendar.nHour = 3;
  }
  g_tick.fetch_add(4500);
  t = clock.Now();
  EXPECT_EQ(t.nHour, 10);
  EXPECT_EQ(t.nMinute, 20);
  EXPECT_GE(t.nSecond, 34);
  EXPECT_LE(t.nSecond, 35);
  // Ten seconds after the last re-reading the calendar is read again.
  g_tick.fetch_add(6000);
  // 4500 + 6000 = 10500 ticks since the first reading, past the ten seconds.
  t = clock.Now();
  EXPECT_EQ(t.nHour, 3);
}

TEST_F(LogClockTest, CarriesSecondsIntoMinutesAndHours) {
  SetCalendar(2024, 3, 5, 10, 59, 58);
  CLogClock clock;
  // Fills the cache at the present tick. Without this call the Now() after the step would be the
  // first reading and return 10:59:58 unchanged.
  clock.Now();
  g_tick.fetch_add(3000);
  // 10:59:58 plus 3 seconds is 11:00:01. The calendar still says 10:59:58, so hour 11 can only
  // come from the carry.
  const LogClockTime t = clock.Now();
  EXPECT_EQ(t.nHour, 11);
  EXPECT_EQ(t.nMinute, 0);
  EXPECT_GE(t.nSecond, 1);
  EXPECT_LE(t.nSecond, 2);
  EXPECT_EQ(t.nDay, 5);
}

// Both steps, 3000 and 0x2000 = 8192 ticks, stay below ten seconds, so the age of the cache alone
// would not cause a new reading. In the first case 23:59:58 plus 3 seconds passes midnight; in the
// second 0xFFFFF000 + 0x2000 wraps to 0x1000.
TEST_F(LogClockTest, RereadsWhenDayEndsOrTicksWrap) {
  struct Case {
    const char* name;
    uint32_t startTick;
    uint32_t step;
  };
  const Case cases[] = {
      {"hour passes 23", 5000, 3000},
      {"tick counter wraps", 0xFFFFF000u, 0x2000u},
  };
  for (const Case& c : cases) {
    g_tick.store(c.startTick);
    {
      std::lock_guard<std::mutex> guard(g_calendarLock);
      g_calendar = port::CalendarTime{2024, 3, 5, 2, 23, 59, 58};
    }
    CLogClock clock;
    clock.Now();
    {
      std::lock_guard<std::mutex> guard(g_calendarLock);
      g_calendar = port::CalendarTime{2024, 3, 6, 3, 0, 0, 1};
    }
    g_tick.fetch_add(c.step);
    const LogClockTime t = clock.Now();
    EXPECT_EQ(t.nDay, 6) << c.name;
    EXPECT_EQ(t.nHour, 0) << c.name;
  }
}

}  // namespace
