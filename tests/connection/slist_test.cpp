#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection/FieldList.h"

namespace {

std::vector<std::string> Fields(const CSList& list) {
  std::vector<std::string> fields;
  for (int i = 0; i < list.m_nCount; ++i) fields.emplace_back(list.GetBuff(i));
  return fields;
}

std::string Joined(const CSList& list) {
  std::vector<char> out(static_cast<size_t>(list.JoinedSize()) + 16, 'x');
  EXPECT_TRUE(list.Join(out.data(), static_cast<int>(out.size())));
  return out.data();
}

TEST(CSList, SplitAndJoin) {
  struct Case {
    const char* text;
    std::vector<std::string> fields;
    const char* joined;
  };
  const Case cases[] = {
      {"R|||N|", {"R", " ", " ", "N", " "}, "R| | |N| "},
      {"B|||15007|", {"B", " ", " ", "15007", " "}, "B| | |15007| "},
      {"abc", {"abc"}, "abc"},
      {"", {" "}, " "},
      {"|", {" ", " "}, " | "},
      {"|a", {" ", "a"}, " |a"},
      {"a b|\t|c", {"a b", "\t", "c"}, "a b|\t|c"},
      {"A|1|2|3|x y|z", {"A", "1", "2", "3", "x y", "z"}, "A|1|2|3|x y|z"},
  };
  for (const Case& c : cases) {
    CSList list;
    ASSERT_TRUE(list.Split(c.text, '|')) << c.text;
    EXPECT_EQ(list.m_nCount, static_cast<int>(c.fields.size())) << c.text;
    EXPECT_EQ(Fields(list), c.fields) << c.text;
    EXPECT_EQ(Joined(list), c.joined) << c.text;
  }
}

TEST(CSList, SplitCutsBytesNotCharacters) {
  // "中" in GBK is D6 D0; a second byte equal to the delimiter would be cut
  // there too: delimiters are bytes.
  CSList list;
  ASSERT_TRUE(list.Split("\xD6\xD0|\x81|", '|'));
  EXPECT_EQ(Fields(list), (std::vector<std::string>{"\xD6\xD0", "\x81", " "}));
  ASSERT_TRUE(list.Split("a;b", ';'));
  EXPECT_EQ(Fields(list), (std::vector<std::string>{"a", "b"}));
}

TEST(CSList, SplitCutsLongFieldsTo4096Bytes) {
  const std::string big(5000, 'q');
  CSList list;
  ASSERT_TRUE(list.Split(big.c_str(), '|'));
  ASSERT_EQ(list.m_nCount, 1);
  EXPECT_EQ(std::string(list.GetBuff(0)), big.substr(0, 4096));
  const std::string text = "A|" + big + "|" + std::string(4096, 'r') + "|end";
  ASSERT_TRUE(list.Split(text.c_str(), '|'));
  EXPECT_EQ(Fields(list), (std::vector<std::string>{"A", big.substr(0, 4096), std::string(4096, 'r'), "end"}));
}

TEST(CSList, SplitReplacesTheWholeContent) {
  CSList list;
  ASSERT_TRUE(list.Split("a|b|c|d", '|'));
  ASSERT_TRUE(list.Split("x|y", '|'));
  EXPECT_EQ(Fields(list), (std::vector<std::string>{"x", "y"}));
  EXPECT_STREQ(list.GetBuff(2), " ");
  // Splitting one of its own fields works on a copy of it.
  ASSERT_TRUE(list.Split("p;q|r", '|'));
  ASSERT_TRUE(list.Split(list.GetBuff(0), ';'));
  EXPECT_EQ(Fields(list), (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(list.Split(nullptr, '|'));
  EXPECT_EQ(list.m_nCount, 0);
}

TEST(CSList, GetBuffOutOfRangeIsABlank) {
  CSList list;
  EXPECT_STREQ(list.GetBuff(0), " ");
  ASSERT_TRUE(list.Split("R|||N|", '|'));
  for (const int index : {-1, 5, 6, 1 << 30}) {
    ASSERT_NE(list.GetBuff(index), nullptr);
    EXPECT_STREQ(list.GetBuff(index), " ") << index;
  }
}

TEST(CSList, SetBuff) {
  struct Case {
    const char* text;
    const char* value;
    int index;
    const char* joined;
  };
  const Case cases[] = {
      {"R|||N|", "X", 4, "R| | |N|X"},
      {"R|||N|", "X", 5, "R| | |N| "},
      {"R|||N|", "X", -1, "R| | |N| "},
      {"a|b", "", 1, "a|"},
      {"a|b|c", "longer than before", 1, "a|longer than before|c"},
      {"abcdef|b", "x", 0, "x|b"},
  };
  for (const Case& c : cases) {
    CSList list;
    ASSERT_TRUE(list.Split(c.text, '|'));
    const int count = list.m_nCount;
    list.SetBuff(c.value, c.index);
    EXPECT_EQ(list.m_nCount, count);
    EXPECT_EQ(Joined(list), c.joined) << c.text << " [" << c.index << "] = " << c.value;
  }
}

TEST(CSList, SetBuffFromItsOwnFieldsAndBeyondTheInlineStorage) {
  CSList list;
  ASSERT_TRUE(list.Split("one|two|three", '|'));
  list.SetBuff(list.GetBuff(2), 0);
  EXPECT_EQ(Joined(list), "three|two|three");
  // Repeated growth moves the storage; earlier fields stay intact.
  const std::string big(3000, 'g');
  for (int round = 0; round < 8; ++round) list.SetBuff((big + std::to_string(round)).c_str(), 1);
  list.SetBuff(list.GetBuff(1), 2);
  EXPECT_EQ(Fields(list), (std::vector<std::string>{"three", big + "7", big + "7"}));
}

TEST(CSList, AddBuffAndClear) {
  CSList list;
  ASSERT_TRUE(list.AddBuff("first"));
  ASSERT_TRUE(list.AddBuff(""));
  ASSERT_TRUE(list.AddBuff("third"));
  EXPECT_EQ(list.m_nCount, 3);
  EXPECT_EQ(Joined(list), "first||third") << "AddBuff stores a text exactly";
  list.Clear();
  EXPECT_EQ(list.m_nCount, 0);
  EXPECT_EQ(Joined(list), "");
  EXPECT_STREQ(list.GetBuff(0), " ");
}

TEST(CSList, ManyFieldsAndLongTexts) {
  // More fields and bytes than the inline storage holds.
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string field = i % 7 == 0 ? "" : std::string(static_cast<size_t>(i % 40 + 1), static_cast<char>('a' + i % 26));
    expected.push_back(field.empty() ? " " : field);
    text += field;
    if (i < 999) text += '|';
  }
  CSList list;
  ASSERT_TRUE(list.Split(text.c_str(), '|'));
  EXPECT_EQ(Fields(list), expected);
  std::string rebuilt;
  for (size_t i = 0; i < expected.size(); ++i) rebuilt += (i > 0 ? "|" : "") + expected[i];
  EXPECT_EQ(Joined(list), rebuilt);
}

TEST(CSList, JoinNeverWritesPastItsCapacity) {
  CSList list;
  ASSERT_TRUE(list.Split("A|12|B", '|'));
  const std::string result = "A|12|B";
  ASSERT_EQ(list.JoinedSize(), static_cast<int>(result.size()) + 1);
  const std::string failure = "R|||N|CSList 类GetBuff 系统异常";
  struct Case {
    int capacity;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {static_cast<int>(result.size()) + 1, true, result},
      {static_cast<int>(result.size()), false, failure.substr(0, result.size() - 1)},
      {1, false, ""},
      {64, true, result},
  };
  for (const Case& c : cases) {
    std::vector<char> out(static_cast<size_t>(c.capacity) + 8, '#');
    EXPECT_EQ(list.Join(out.data(), c.capacity), c.ok) << c.capacity;
    EXPECT_EQ(std::string(out.data()), c.text) << c.capacity;
    for (size_t i = static_cast<size_t>(c.capacity); i < out.size(); ++i) {
      ASSERT_EQ(out[i], '#') << "byte " << i << " past capacity " << c.capacity;
    }
  }
  // A result that needs more room than the error text gets the whole text.
  const std::string big(100, 'w');
  ASSERT_TRUE(list.Split(big.c_str(), '|'));
  char out[64];
  EXPECT_FALSE(list.Join(out, sizeof(out)));
  EXPECT_EQ(std::string(out), failure);
  EXPECT_FALSE(list.Join(nullptr, 10));
  out[0] = '#';
  EXPECT_FALSE(list.Join(out, 0));
  EXPECT_EQ(out[0], '#');
}

}  // namespace
