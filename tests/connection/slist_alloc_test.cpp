// Heap use of the field list: splitting and rebuilding a packet of typical
// size allocates nothing; only texts beyond the inline storage spill.
#include <gtest/gtest.h>

#include <string>

#include "common/AllocCounter.h"
#include "connection/FieldList.h"

namespace {

std::string PacketText(int fields, int fieldLength) {
  std::string text = "A|1|2|15007";
  // Fields whose index divides by three are empty, so a split also meets blanks: with 6 fields of
  // 10 bytes, 4 and 5 are filled, and field 6 would be the first empty one.
  for (int i = 4; i < fields; ++i) text += "|" + std::string(static_cast<size_t>(i % 3 == 0 ? 0 : fieldLength), 'v');
  return text;
}

TEST(CSListHeap, TypicalPacketsAllocateNothing) {
  struct Case {
    int fields;
    int fieldLength;
  };
  for (const Case c : {Case{6, 10}, Case{300, 20}, Case{40, 200}}) {
    const std::string text = PacketText(c.fields, c.fieldLength);
    ASSERT_LE(text.size(), 8192u);
    static char out[9000];
    // Counting starts after the text is built, so the string's own heap use stays out, and the
    // inner block puts the list's destruction inside it.
    alloc_counter::Counting counting;
    {
      CSList list;
      ASSERT_TRUE(list.Split(text.c_str(), '|'));
      list.SetBuff("16007", 3);
      // These 39 bytes outgrow field 4 in the first two cases (10 and 20 bytes) but not in the
      // third (200).
      list.SetBuff("a field longer than the one it replaces", 4);
      ASSERT_TRUE(list.Join(out, sizeof(out)));
    }
    EXPECT_EQ(counting.Allocations(), 0) << c.fields << " fields of " << c.fieldLength;
  }
}

TEST(CSListHeap, LargeTextsSpillAndStillSplit) {
  const std::string text = PacketText(2000, 30);
  long allocations = 0;
  {
    alloc_counter::Counting counting;
    CSList list;
    ASSERT_TRUE(list.Split(text.c_str(), '|'));
    // Read before the checks below, whose 30-byte string may itself allocate.
    allocations = counting.Allocations();
    EXPECT_EQ(list.m_nCount, 2000);
    EXPECT_STREQ(list.GetBuff(1999), std::string(30, 'v').c_str());
  }
  EXPECT_GT(allocations, 0);
  EXPECT_LE(allocations, 2) << "one reservation for the bytes and one for the fields";
}

}  // namespace
