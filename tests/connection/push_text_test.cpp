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
#include "connection/slist.h"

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

}  // namespace
