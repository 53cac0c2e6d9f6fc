// GBK and UTF-8 conversion of the platform: whole texts both ways, and the
// exact stop at the first sequence that cannot be converted. Literals
// without prefix are GBK in this build; u8 literals are UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "port/Charset.h"

namespace {

using port::ConvertText;
using port::TextEncoding;

std::string Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

TEST(ConvertText, WholeTextsConvertBothWays) {
  struct Case {
    std::string gbk;
    std::string utf8;
  };
  const Case cases[] = {
      {"R|3|1|2002|螺纹钢2405|X|C001", Utf8(u8"R|3|1|2002|螺纹钢2405|X|C001")},
      {"[ZRI]通讯超时.", Utf8(u8"[ZRI]通讯超时.")},
      {"喆", Utf8(u8"喆")},  // in GBK, not in GB2312
      {"plain ascii", "plain ascii"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string utf8;
    EXPECT_EQ(ConvertText(TextEncoding::kGbk, TextEncoding::kUtf8, c.gbk, utf8), c.gbk.size()) << c.utf8;
    EXPECT_EQ(utf8, c.utf8);
    std::string gbk;
    EXPECT_EQ(ConvertText(TextEncoding::kUtf8, TextEncoding::kGbk, c.utf8, gbk), c.utf8.size()) << c.utf8;
    EXPECT_EQ(gbk, c.gbk);
  }
}

TEST(ConvertText, StopsAtTheFirstSequenceItCannotTake) {
  struct Case {
    const char* what;
    TextEncoding from;
    TextEncoding to;
    std::string in;
    size_t converted;
    std::string out;
  };
  const std::string lead = std::string("螺").substr(0, 1);
  const Case cases[] = {
      {"byte that starts no GBK character", TextEncoding::kGbk, TextEncoding::kUtf8, "A\xFF" "B", 1, "A"},
      {"GBK character cut off at the end", TextEncoding::kGbk, TextEncoding::kUtf8, "钢" + lead, 2, Utf8(u8"钢")},
      {"overlong UTF-8", TextEncoding::kUtf8, TextEncoding::kGbk, "ok\xC0\x80", 2, "ok"},
      {"UTF-8 cut off at the end", TextEncoding::kUtf8, TextEncoding::kGbk, "ok\xE8\x9E", 2, "ok"},
      {"character without a GBK form", TextEncoding::kUtf8, TextEncoding::kGbk, Utf8(u8"x\U0001F600y"), 1, "x"},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    EXPECT_EQ(ConvertText(c.from, c.to, c.in, out), c.converted) << c.what;
    EXPECT_EQ(out, "kept:" + c.out) << c.what;
  }
}

// From an encoding to itself the text is copied as it is, bytes that are
// not valid in it included: nothing reads it.
TEST(ConvertText, SameEncodingCopiesTheTextAsItIs) {
  for (const TextEncoding encoding : {TextEncoding::kGbk, TextEncoding::kUtf8}) {
    const std::string in = "A\xFF\xC0\x80" "B";
    std::string out = "kept:";
    EXPECT_EQ(ConvertText(encoding, encoding, in, out), in.size());
    EXPECT_EQ(out, "kept:" + in);
  }
}

}  // namespace
