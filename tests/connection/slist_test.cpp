/*
 * Checks the splitting, editing and joining of delimited packet texts, first on the CSList field
 * list and then on FieldOf and RewriteFields, which take the text itself. A typical case splits a
 * text, changes a field and joins the list, and small helpers turn the outcome into strings that
 * can be compared. The field list then serves as the reference: the random test demands the same
 * fields, numbers and rewritten texts from both ways. Splitting turns an empty field into one
 * blank, so a joined text can be longer than its source, and many expected values rest on that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/Text.h"
#include "connection/FieldList.h"

namespace {

// Copies the fields out, so the result stays valid when a later Split or SetBuff changes the
// list's storage.
std::vector<std::string> Fields(const CSList& list) {
  std::vector<std::string> fields;
  for (int i = 0; i < list.m_nCount; ++i) fields.emplace_back(list.GetBuff(i));
  return fields;
}

std::string Joined(const CSList& list) {
  // JoinedSize already counts the terminator; the 16 bytes on top are slack, so this helper does
  // not test the exact limit. JoinNeverWritesPastItsCapacity does.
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
  // A text with n delimiters gives n + 1 fields, also when it ends in one: "R|||N|" has four bars
  // and five fields, the last a blank. By the same rule the empty text is one blank field, not an
  // empty list.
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
  // The bar is byte 0x7C, which GBK also allows as a second byte after 0x81. The field still ends
  // behind 0x81, and the nothing after the bar becomes a blank.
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
  // The bytes beyond 4096 are dropped and do not start another field: the 5000-byte field loses
  // 904 and "end" is still field 3. A field of exactly 4096 bytes stays whole.
  const std::string text = "A|" + big + "|" + std::string(4096, 'r') + "|end";
  ASSERT_TRUE(list.Split(text.c_str(), '|'));
  EXPECT_EQ(Fields(list), (std::vector<std::string>{"A", big.substr(0, 4096), std::string(4096, 'r'), "end"}));
}

TEST(CSList, SplitReplacesTheWholeContent) {
  CSList list;
  ASSERT_TRUE(list.Split("a|b|c|d", '|'));
  ASSERT_TRUE(list.Split("x|y", '|'));
  EXPECT_EQ(Fields(list), (std::vector<std::string>{"x", "y"}));
  // Index 2 held "c" after the first split; now it lies past the count of 2 and must not show the
  // old text.
  EXPECT_STREQ(list.GetBuff(2), " ");
  // Splitting one of its own fields works on a copy of it.
  ASSERT_TRUE(list.Split("p;q|r", '|'));
  ASSERT_TRUE(list.Split(list.GetBuff(0), ';'));
  EXPECT_EQ(Fields(list), (std::vector<std::string>{"p", "q"}));
  // A null text is refused, yet the old content goes too: the count falls from 2 to 0.
  EXPECT_FALSE(list.Split(nullptr, '|'));
  EXPECT_EQ(list.m_nCount, 0);
}

TEST(CSList, GetBuffOutOfRangeIsABlank) {
  CSList list;
  EXPECT_STREQ(list.GetBuff(0), " ");
  ASSERT_TRUE(list.Split("R|||N|", '|'));
  // The five fields have indexes 0 to 4, so 5 is the first one outside. The huge index would point
  // far beyond the storage if it were used before the range check.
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
  // An index outside the list changes nothing and adds no field: 5 is refused for a list of five.
  // An empty value is stored as empty, unlike in Split, so "a|b" becomes "a|" without a blank.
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
  // The source points into the list that is being changed, so its bytes have to survive the write.
  list.SetBuff(list.GetBuff(2), 0);
  EXPECT_EQ(Joined(list), "three|two|three");
  // Repeated growth moves the storage; earlier fields stay intact.
  const std::string big(3000, 'g');
  // Each value has 3001 bytes, and field 0 must still read "three" after all eight rounds.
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
  // A cleared list joins to nothing, while the split of an empty text joins to one blank.
  EXPECT_EQ(Joined(list), "");
  EXPECT_STREQ(list.GetBuff(0), " ");
}

TEST(CSList, ManyFieldsAndLongTexts) {
  // More fields and bytes than the inline storage holds.
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    // Lengths run from 1 to 40 and the letter changes with the index, so a shifted or mixed-up
    // field shows: field 15 is sixteen times 'p', field 14 is empty.
    const std::string field = i % 7 == 0 ? "" : std::string(static_cast<size_t>(i % 40 + 1), static_cast<char>('a' + i % 26));
    expected.push_back(field.empty() ? " " : field);
    text += field;
    // No bar follows the last field, which would otherwise add a blank field 1000.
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
  // The result has 6 bytes and needs 7 with its terminator. With 6, Join fails and leaves the
  // error text cut to 5 bytes, "R|||N"; with 1 there is room for the terminator alone.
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
  // With a capacity of 0 not even a terminator may be written, so the marker has to stay.
  out[0] = '#';
  EXPECT_FALSE(list.Join(out, 0));
  EXPECT_EQ(out[0], '#');
}

// The one-scan readers and the rewrite give what a Split gives: on fixed
// cases, then against the field list on random texts.

// Split, SetBuff(replacement, index) and Join the long way; "" when the
// join does not fit.
std::string RewrittenThroughFieldList(const std::string& text, int index, const char* replacement, int capacity) {
  CSList list;
  list.Split(text.c_str(), '|');
  list.SetBuff(replacement, index);
  // At least one byte is reserved, so that Join gets a real buffer even for capacity 0; the
  // capacity passed on is still 0.
  std::vector<char> out(static_cast<size_t>(capacity > 0 ? capacity : 1), 'x');
  return list.Join(out.data(), capacity) ? std::string(out.data()) : std::string();
}

std::string Rewritten(const std::string& text, int index, const char* replacement, int capacity) {
  std::vector<char> out(static_cast<size_t>(capacity) + 16, '#');
  int length = -1;
  if (!RewriteFields(text.c_str(), index, replacement, out.data(), capacity, &length)) {
    // After a refusal the bytes inside the capacity are left unchecked, since part of the result
    // may stand there; those behind it must be untouched.
    for (size_t i = static_cast<size_t>(capacity > 0 ? capacity : 0); i < out.size(); ++i) {
      EXPECT_EQ(out[i], '#') << "byte " << i << " past capacity " << capacity << " for \"" << text << '"';
    }
    return std::string();
  }
  EXPECT_EQ(std::strlen(out.data()), static_cast<size_t>(length)) << text;
  return out.data();
}

TEST(FieldScan, FieldOfAndRewriteOnFixedCases) {
  struct Case {
    const char* text;
    const char* field3;  // FieldOf(text, 3)
    const char* rewritten;  // field 5 replaced by "9"
  };
  // Field 5 is replaced if the text has one, even an empty one: "a|b|c|d|e|" ends in "9", while
  // "a|b|c|d|e" stops at field 4 and stays as it is. Other empty fields become blanks on the way.
  const Case cases[] = {
      {"R|1001|7|2001||X|C0001", "2001", "R|1001|7|2001| |9|C0001"},
      {"R| 55 |66||", " ", "R| 55 |66| | "},
      {"", " ", " "},
      {"|", " ", " | "},
      {"||||||", " ", " | | | | |9| "},
      {"a|b|c|d|e|f", "d", "a|b|c|d|e|9"},
      {"a|b|c|d|e|", "d", "a|b|c|d|e|9"},
      {"a|b|c|d||", "d", "a|b|c|d| |9"},
      {"a|b|c|d|e", "d", "a|b|c|d|e"},
      {"|b||d|e|f||h|", "d", " |b| |d|e|9| |h| "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldOf(c.text, 3), c.field3) << c.text;
    EXPECT_EQ(Rewritten(c.text, 5, "9", 8192), c.rewritten) << c.text;
    EXPECT_EQ(Rewritten(c.text, 5, "9", 8192), RewrittenThroughFieldList(c.text, 5, "9", 8192)) << c.text;
  }
  EXPECT_EQ(FieldOf("a|b", 7), " ");
  EXPECT_EQ(FieldOf("a|b", -1), " ");
  EXPECT_EQ(FieldOf(nullptr, 0), " ");
  // A replacement is written as it is, an empty one too.
  EXPECT_EQ(Rewritten("a|b|c|d|e|f|g", 5, "", 64), "a|b|c|d|e||g");
  // A bar in the replacement is not escaped, so splitting the result gives eight fields where the
  // source had seven.
  EXPECT_EQ(Rewritten("a|b|c|d|e|f|g", 5, "x|y", 64), "a|b|c|d|e|x|y|g");
  EXPECT_EQ(Rewritten("a||c", 0, "z", 64), "z| |c");
  // Fields cut as Split cuts them; the number parse sees the cut field.
  const std::string zeros = "R|1|2|" + std::string(CSList::kFieldMax, '0') + "7|x";
  EXPECT_EQ(FieldOf(zeros.c_str(), 3).size(), static_cast<size_t>(CSList::kFieldMax));
  EXPECT_EQ(ParseDecimalField(FieldOf(zeros.c_str(), 3)), 0);
  EXPECT_EQ(ParseDecimalField(FieldOf("R|1|2| 42 |x", 3)), 42);
  EXPECT_EQ(ParseDecimalField(FieldOf("R|1|2||x", 3)), 0);
  EXPECT_EQ(ParseDecimalField(FieldOf("R|1|2|-5", 3)), -5);
}

TEST(FieldScan, RewriteRefusesWhatDoesNotFitAndWritesNothingPastItsCapacity) {
  const std::string text = "a||b|c|d|e|f";  // "a| |b|c|d|X|f": 13 bytes and the terminator
  EXPECT_EQ(Rewritten(text, 5, "X", 14), "a| |b|c|d|X|f");
  // 13 holds the text but not its terminator, so it is refused like the smaller ones.
  for (int capacity : {13, 12, 11, 6, 5, 1, 0}) EXPECT_EQ(Rewritten(text, 5, "X", capacity), "") << capacity;
  EXPECT_EQ(Rewritten("a|", 5, "X", 4), "a| ");
  EXPECT_EQ(Rewritten("a|", 5, "X", 3), "");  // the empty last field's " " does not fit
  int length = 0;
  char out[8];
  EXPECT_FALSE(RewriteFields(nullptr, 5, "X", out, sizeof(out), &length));
  EXPECT_FALSE(RewriteFields("a", 5, "X", nullptr, 8, &length));
}

TEST(FieldScan, MatchesTheFieldListOnRandomTexts) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20261226);
  // Delimiters often (many empty fields) and rarely (long fields copied
  // many bytes at a time); fields of up to 4096 bytes.
  const std::string alphabets[] = {"||||  0123456789+-Rx\t", "|" + std::string("0123456789 +-Rxyz.,:;") + "abcdefghij",
                                   "|" + std::string(40, 'q')};
  const char* const replacements[] = {"", "9", "ab|cd"};
  for (const std::string& alphabet : alphabets) {
    for (int round = 0; round < 2000; ++round) {
      const size_t size = round % 10 == 0 ? random() % 9000 : random() % 80;
      std::string text(size, ' ');
      for (char& c : text) c = alphabet[random() % alphabet.size()];
      CSList list;
      list.Split(text.c_str(), '|');
      // Short texts often have fewer than nine fields, so this also compares the blank given for
      // an index past the end.
      for (int index = 0; index < 9; ++index) {
        ASSERT_EQ(FieldOf(text.c_str(), index), list.GetBuff(index)) << index << " of \"" << text << '"';
        ASSERT_EQ(ParseDecimalField(FieldOf(text.c_str(), index)), ParseDecimal(list.GetBuff(index))) << text;
      }
      bool overlong = false;
      // Split has already cut the fields, so a length of 4096 is the sign that one may have lost
      // bytes; a field of exactly that length is skipped as well.
      for (int i = 0; i < list.m_nCount; ++i) overlong = overlong || std::strlen(list.GetBuff(i)) >= 4096;
      if (overlong) continue;  // a rewrite is given texts without such fields
      const int index = static_cast<int>(random() % 8);
      const char* const replacement = replacements[random() % 3];
      // Every fourth round takes a capacity from 0 to 99, so that results which do not fit are
      // compared too; both helpers return "" for those.
      const int capacity = round % 4 == 0 ? static_cast<int>(random() % 100) : 8192;
      ASSERT_EQ(Rewritten(text, index, replacement, capacity),
                RewrittenThroughFieldList(text, index, replacement, capacity))
          << index << " " << capacity << " \"" << text << '"';
    }
  }
}

}  // namespace
