// The host's form of a pushed packet's text, built in one pass: checked on
// fixed cases and against a rebuild through the field list (split, raise
// field 3, join, cut) on random texts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/Text.h"
#include "connection/PushText.h"
#include "connection/FieldList.h"

namespace {

std::string Rebuild(const std::string& text, int maxLength = kPushTextMax) {
  std::vector<char> out(static_cast<size_t>(maxLength) + 1, 'x');
  const int length = RebuildPushText(text.c_str(), out.data(), maxLength);
  EXPECT_EQ(out[static_cast<size_t>(length)], '\0');
  EXPECT_EQ(std::strlen(out.data()), static_cast<size_t>(length));
  return std::string(out.data(), static_cast<size_t>(length));
}

// The same result the long way: the field list, then a cut.
std::string RebuildThroughFieldList(const std::string& text, int maxLength) {
  CSList list;
  list.Split(text.c_str(), '|', kPushTextMax);
  const std::string raised = std::to_string(static_cast<long long>(ParseDecimal(list.GetBuff(3))) + 1000);
  list.SetBuff(raised.c_str(), 3);
  std::vector<char> joined(static_cast<size_t>(list.JoinedSize()));
  list.Join(joined.data(), static_cast<int>(joined.size()));
  return std::string(joined.data(), ::strnlen(joined.data(), static_cast<size_t>(maxLength)));
}

TEST(RebuildPushText, FixedCases) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"B|||12345|X", "B| | |13345|X"},
      {"B|||15007|bye", "B| | |16007|bye"},
      {"B|1|2|3", "B|1|2|1003"},
      {"B|1|2|", "B|1|2|1000"},
      {"B|1|2||", "B|1|2|1000| "},
      {"B|1|2| 42 |z", "B|1|2|1042|z"},
      {"B|1|2|-2000|z", "B|1|2|-1000|z"},
      {"B|1|2|+7x|z", "B|1|2|1007|z"},
      {"B|1|2|2147483647", "B|1|2|2147484647"},
      {"B|1|2|99999999999", "B|1|2|2147484647"},
      {"B|1|2|-99999999999", "B|1|2|-2147482648"},
      {"B||", "B| | "},
      {"B", "B"},
      {"", " "},
      {"|||", " | | |1000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rebuild(c.text), c.expected) << c.text;
}

TEST(RebuildPushText, CutToTheLimit) {
  // Empty fields grow by a byte each: a text of bars doubles.
  const std::string bars(kPushTextMax, '|');
  const std::string rebuilt = Rebuild(bars);
  EXPECT_EQ(rebuilt.size(), static_cast<size_t>(kPushTextMax));
  EXPECT_EQ(rebuilt, RebuildThroughFieldList(bars, kPushTextMax));
  EXPECT_EQ(Rebuild("B|||12345|abcdef", 8), "B| | |13");
  EXPECT_EQ(Rebuild("B|||12345|abcdef", 0), "");
}

TEST(RebuildPushText, MatchesTheFieldListOnRandomTexts) {
  std::mt19937 random(20261223);
  // Delimiters often (many empty fields) and rarely (long runs without
  // one, copied many bytes at a time), with cuts anywhere.
  const std::string alphabets[] = {"||||  0123456789+-Bx\t", "|" + std::string("0123456789 +-Bxyz.,:;") + "abcdefghij"};
  for (const std::string& alphabet : alphabets) {
    for (int round = 0; round < 3000; ++round) {
      const size_t size = round % 10 == 0 ? random() % 9000 : random() % 80;
      std::string text(size, ' ');
      for (char& c : text) c = alphabet[random() % alphabet.size()];
      if (text.size() > static_cast<size_t>(kPushTextMax)) text.resize(kPushTextMax);
      const int maxLength = round % 3 == 0 ? static_cast<int>(random() % 64) : kPushTextMax;
      ASSERT_EQ(Rebuild(text, maxLength), RebuildThroughFieldList(text, maxLength)) << '"' << text << '"';
    }
  }
}

// A record as the receive thread queues it and the text and index a taker
// reads back from it.
TEST(PushRecord, QueuedRawAndReadInTheHostsForm) {
  struct Case {
    const char* name;
    std::string text;
    int32_t index;
    int recordLength;  // as MakePushRecord gives it
    std::string read;  // the host's text
  };
  const std::string longText = "B|||7|" + std::string(9000, 'q');
  const Case cases[] = {
      {"plain", "B|||12345|X", 0, 16, "B| | |13345|X"},
      {"index in little-endian order", "B|1|2|3", -2, 12, "B|1|2|1003"},
      {"cut to the longest text", longText, 7, kPushTextMax + 5, "B| | |1007|" + std::string(kPushTextMax - 11, 'q')},
      {"text ends at a zero byte", std::string("B|||1|ab\0cd", 11), 1, 16, "B| | |1001|ab"},
  };
  for (const Case& c : cases) {
    std::vector<char> record(kPushRecordMax + 1, 'x');
    const int length = MakePushRecord(c.text.data(), static_cast<int>(c.text.size()), c.index, record.data());
    EXPECT_EQ(length, c.recordLength) << c.name;
    EXPECT_EQ(record[static_cast<size_t>(length - 5)], '\0') << c.name;
    char text[kPushTextMax + 1];
    int32_t index = 12345;
    const int textLength = ReadPushRecord(record.data(), length, text, &index);
    EXPECT_EQ(std::string(text, static_cast<size_t>(textLength)), c.read) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
}

TEST(PushRecord, ShortOrUnterminatedRecordsReadSafely) {
  char text[kPushTextMax + 1];
  int32_t index = 99;
  char shortRecord[] = "B|1";
  EXPECT_EQ(ReadPushRecord(shortRecord, 3, text, &index), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(index, 0);
  // No zero byte before the index: the text stops where it should have
  // stood, and does not run into the index.
  char unterminated[] = "B|1|2|37\x05\x00\x00\x00";
  EXPECT_EQ(ReadPushRecord(unterminated, 12, text, &index), 10);
  EXPECT_STREQ(text, "B|1|2|1003");
  EXPECT_EQ(index, 5);
}

}  // namespace
