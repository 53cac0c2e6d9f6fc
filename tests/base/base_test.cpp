#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cstdio>

#include "base/ResultCodes.h"
#include "base/Settings.h"
#include "base/Trace.h"
#include "base/Text.h"
#include "port/Env.h"

namespace {

TEST(Trim, RemovesOnlyBlanksTabsAndLineEnds) {
  struct Case {
    const char* text;
    const char* left;
    const char* right;
    const char* both;
  };
  const Case cases[] = {
      {"  abc  ", "abc  ", "  abc", "abc"},
      {"\t\r\n a b \n\r\t", "a b \n\r\t", "\t\r\n a b", "a b"},
      {" \t\r\n", "", "", ""},
      {"", "", "", ""},
      {"x", "x", "x", "x"},
      {"\vx\f", "\vx\f", "\vx\f", "\vx\f"},
      {" \x01 ", "\x01 ", " \x01", "\x01"},
  };
  for (const Case& c : cases) {
    char text[64];
    std::strcpy(text, c.text);
    EXPECT_EQ(TrimLeft(text), text);
    EXPECT_STREQ(text, c.left) << "TrimLeft of [" << c.text << "]";
    std::strcpy(text, c.text);
    EXPECT_EQ(TrimRight(text), text);
    EXPECT_STREQ(text, c.right) << "TrimRight of [" << c.text << "]";
    std::strcpy(text, c.text);
    EXPECT_EQ(Trim(text), text);
    EXPECT_STREQ(text, c.both) << "Trim of [" << c.text << "]";
  }
}

TEST(IsNonEmpty, TestsOnlyThePointerAndTheFirstByte) {
  EXPECT_FALSE(IsNonEmpty(nullptr));
  EXPECT_FALSE(IsNonEmpty(""));
  EXPECT_TRUE(IsNonEmpty(" "));
  EXPECT_TRUE(IsNonEmpty("not an address"));
}

struct MessageCase {
  int code;
  const char* message;  // compiled as GBK, like the library's table
};

TEST(ResultCodes, EveryCodeHasItsMessage) {
  const MessageCase cases[] = {
      {0, "[ZRI]成功."},
      {-2, "[ZRI]通讯超时."},
      {-3, "[ZRI]无法和服务器建立连接[C]，请检查服务器的IP和端口号."},
      {-13, "[ZRI]OEM错误."},
      {-22, "[ZRI]定义了回调函数，无法通过API接收推送数据."},
      {-36, "[ZRI]HTTP代理服务器密码校验失败，连接失败."},
      {-100, "[ZRI]系统错误，连接号越界，无法进行操操作."},
      {-1000, "[ZRI]检查到退出信号1."},
      {-1001, "[ZRI]检查到退出信号2."},
      {-1, "[ZRI]失败."},
      {-7, "[ZRI]失败."},
      {-37, "[ZRI]失败."},
      {5, "[ZRI]失败."},
      {-3001, "[ZRI]失败."},
  };
  for (const MessageCase& c : cases) {
    char buffer[256];
    EXPECT_EQ(ZRI_GetErrorMessage(c.code, buffer, sizeof(buffer)), c.code);
    EXPECT_STREQ(buffer, c.message) << "code " << c.code;
  }
}

TEST(ResultCodes, MessagesAreGbkBytes) {
  // "成功" in GBK is B3 C9 B9 A6.
  char buffer[32];
  ZRI_GetErrorMessage(0, buffer, sizeof(buffer));
  const unsigned char expected[] = {'[', 'Z', 'R', 'I', ']', 0xB3, 0xC9, 0xB9, 0xA6, '.', 0};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof(expected)), 0);
}

TEST(CopyText, BoundsAndFill) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof(buffer));
  CopyText("ab", buffer, 6);
  EXPECT_STREQ(buffer, "ab");
  for (int i = 2; i < 6; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  EXPECT_EQ(buffer[6], 'x');  // nothing written at or past size

  CopyText("abcdefgh", buffer, 4);
  EXPECT_STREQ(buffer, "abc");

  std::memset(buffer, 'x', sizeof(buffer));
  CopyText("abc", buffer, 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');

  std::memset(buffer, 'x', sizeof(buffer));
  CopyText("abc", buffer, 0);
  CopyText("abc", buffer, -5);
  EXPECT_EQ(buffer[0], 'x');
}

TEST(ResultCodes, ShortBufferGetsPrefix) {
  char buffer[8];
  EXPECT_EQ(ZRI_GetErrorMessage(-2, buffer, 6), -2);
  EXPECT_STREQ(buffer, "[ZRI]");
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(ZRI_GetErrorMessage(-2, buffer, 0), -2);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(ZRI_GetErrorMessage(-2, nullptr, 10), -2);
}

std::vector<std::string> g_lines;
void ZRI_CALLBACK CollectLine(const char* line) { g_lines.emplace_back(line); }

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentTraceOutput();
    g_lines.clear();
    SetTraceOutput(0, CollectLine);
  }
  void TearDown() override { SetTraceOutput(saved_.nLevel, saved_.pCallback); }
  TraceOutput saved_{};
};

TEST_F(TraceTest, LevelFilterAndTag) {
  ZRI_Trace(1, "hidden %d", 1);
  ZRI_Trace(0, "PushThread开始");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], std::string("[ZRI]") + "PushThread开始");
  SetTraceOutput(99, CollectLine);
  ZRI_Trace(1, "[%d]%s", 0, "%s%n not a format");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1], "[ZRI][0]%s%n not a format");
}

TEST_F(TraceTest, NoCallbackNoLine) {
  SetTraceOutput(99, nullptr);
  ZRI_Trace(0, "x");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(TraceTest, OverlongLineIsCutAndTerminated) {
  std::string big(20000, 'a');
  ZRI_Trace(0, "%s", big.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].size(), 10239u);
}

struct Pair {
  std::string key, value;
};
void CollectPair(const char* key, const char* value, void* ctx) {
  static_cast<std::vector<Pair>*>(ctx)->push_back({key, value});
}

TEST(Settings, ParsesKeyValueLines) {
  const std::string text =
      "# comment\n[ZRInter]\n DLL_ID1 = 12345 \r\nOrderType=9\nnoequals\n;x=y\n=empty\nLogDir=/tmp/a b\n";
  std::vector<Pair> pairs;
  ParseSettingsText(text.data(), text.size(), CollectPair, &pairs);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].key, "DLL_ID1");
  EXPECT_EQ(pairs[0].value, "12345");
  EXPECT_EQ(pairs[1].key, "OrderType");
  EXPECT_EQ(pairs[1].value, "9");
  EXPECT_EQ(pairs[2].value, "/tmp/a b");
}

TEST(Settings, ApplyBoundsEveryField) {
  ClientSettings s{};
  ApplySetting(s, "OrderType", "0123456789012345678901234");
  EXPECT_EQ(std::strlen(s.szOrderType), 19u);
  ApplySetting(s, "LogKey", "abcdefghij");  // ten letters: refused
  EXPECT_STREQ(s.szLogKey, "");
  ApplySetting(s, "LogKey", "abcdefghi");
  EXPECT_STREQ(s.szLogKey, "abcdefghi");
  ApplySetting(s, "Unknown", "1");
}

// The two microsecond settings take a plain number within their range; any
// other text keeps what was there.
TEST(Settings, MicrosecondSettingsKeepTheirValueOnBadText) {
  struct Case {
    const char* key;
    const char* value;
    int expected;
  };
  const Case cases[] = {
      {"SpinWaitUs", "0", 0},          {"SpinWaitUs", "100000", 100000}, {"SpinWaitUs", "100001", 7},
      {"SpinWaitUs", "-5", 7},         {"SpinWaitUs", "fast", 7},        {"PushWaitUs", "0", 0},
      {"PushWaitUs", "1000000", 1000000}, {"PushWaitUs", "1000001", 7}, {"PushWaitUs", "", 7},
      {"PushWaitUs", " 5", 7},
  };
  for (const Case& c : cases) {
    ClientSettings s{};
    s.nSpinWaitUs = 7;
    s.nPushWaitUs = 7;
    ApplySetting(s, c.key, c.value);
    const int got = std::strcmp(c.key, "SpinWaitUs") == 0 ? s.nSpinWaitUs : s.nPushWaitUs;
    EXPECT_EQ(got, c.expected) << c.key << "=" << c.value;
  }
}

TEST(Settings, EnvironmentWinsOverFile) {
  // A file of this test's own in the working directory (ctest runs each case by itself).
  const char path[] = "zri_settings_test.ini";
  FILE* file = std::fopen(path, "wb");
  ASSERT_NE(file, nullptr);
  const char text[] = "DLL_ID1=111\nDLL_ID2=222\nOrderType=5\n";
  ASSERT_EQ(std::fwrite(text, 1, sizeof(text) - 1, file), sizeof(text) - 1);
  std::fclose(file);
  port::SetEnvironmentValue("ZRINTER_INI", path);
  port::SetEnvironmentValue("DLL_ID2", "999");
  LoadClientSettings();
  EXPECT_STREQ(g_settings.szDllId1, "111");
  EXPECT_STREQ(g_settings.szDllId2, "999");
  EXPECT_STREQ(g_settings.szOrderType, "5");
  EXPECT_STREQ(g_settings.szLogKey, kDefaultLogKey);
  EXPECT_EQ(g_settings.nSpinWaitUs, kDefaultSpinWaitUs);
  EXPECT_EQ(g_settings.nPushWaitUs, kDefaultPushWaitUs);
  port::SetEnvironmentValue("ZRINTER_INI", nullptr);
  port::SetEnvironmentValue("DLL_ID2", nullptr);
  std::remove(path);
}

}  // namespace
