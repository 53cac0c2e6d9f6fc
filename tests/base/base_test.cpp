/*
 * Checks the base routines one by one: trimming and copying text, result messages, trace lines,
 * client settings and the fields of the packet log. Settings tests write a file, name it in the
 * environment, have it read, and compare the values, where each came from and the warnings. Trace
 * tests replace the trace callback with one that gathers lines in a global list. The trace output
 * and the environment belong to the whole process, so the two fixtures put them back after each
 * test. Packet log fields are written into a buffer and parsed back from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <cstdio>

#include "base/PacketLog.h"
#include "base/ResultCodes.h"
#include "base/Settings.h"
#include "base/Trace.h"
#include "base/Text.h"
#include "port/Env.h"

namespace {

// Only blank, tab, CR and LF are trimmed. The \v and \f row guards against a change to isspace,
// which would remove those two as well, and the \x01 row against trimming all control characters.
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
    // The functions edit the buffer in place, so each of the three starts from a new copy of the
    // case.
    std::strcpy(text, c.text);
    // The returned pointer must be the buffer itself: text behind leading blanks is moved to the
    // front, not pointed at.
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

// A single blank counts as non-empty, because nothing is trimmed and the content is not judged.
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

// Codes such as -7, -37, 5 and -3001 have no text of their own and get the general failure
// message. The code passed in comes back unchanged, known or not.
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
  // Spelled out as bytes because the string comparisons above would still pass if test and library
  // were both compiled in another character set. The final 0 brings the terminator into the
  // comparison.
  const unsigned char expected[] = {'[', 'Z', 'R', 'I', ']', 0xB3, 0xC9, 0xB9, 0xA6, '.', 0};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof(expected)), 0);
}

TEST(CopyText, BoundsAndFill) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof(buffer));
  // With size 6 the two letters go to 0 and 1, and the rest up to index 5 is filled with zeros,
  // not just the one terminator.
  CopyText("ab", buffer, 6);
  EXPECT_STREQ(buffer, "ab");
  for (int i = 2; i < 6; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  EXPECT_EQ(buffer[6], 'x');  // nothing written at or past size

  // Size 4 leaves room for three characters and the terminator.
  CopyText("abcdefgh", buffer, 4);
  EXPECT_STREQ(buffer, "abc");

  std::memset(buffer, 'x', sizeof(buffer));
  CopyText("abc", buffer, 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');

  std::memset(buffer, 'x', sizeof(buffer));
  // A size of zero or less must write nothing, not even a terminator. The negative size also
  // catches a conversion to unsigned, which would make it huge.
  CopyText("abc", buffer, 0);
  CopyText("abc", buffer, -5);
  EXPECT_EQ(buffer[0], 'x');
}

TEST(ResultCodes, ShortBufferGetsPrefix) {
  char buffer[8];
  // "[ZRI]" is five characters, so with its terminator it fills a size of 6 exactly.
  EXPECT_EQ(ZRI_GetErrorMessage(-2, buffer, 6), -2);
  EXPECT_STREQ(buffer, "[ZRI]");
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(ZRI_GetErrorMessage(-2, buffer, 0), -2);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(ZRI_GetErrorMessage(-2, nullptr, 10), -2);
}

// Global because the trace callback receives the line alone, with no context pointer through which
// a test could pass its own list.
std::vector<std::string> g_lines;
// Copies the line, so the tests do not depend on how long the caller's buffer lives.
void ZRI_CALLBACK CollectLine(const char* line) { g_lines.emplace_back(line); }

// Saves the trace output in force and puts it back afterwards, so that no later test in the
// process writes into g_lines. Tests start at level 0 with an empty list.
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

// At level 0 a line of level 1 is dropped; at 99 it passes.
TEST_F(TraceTest, LevelFilterAndTag) {
  ZRI_Trace(1, "hidden %d", 1);
  ZRI_Trace(0, "PushThread开始");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], std::string("[ZRI]") + "PushThread开始");
  SetTraceOutput(99, CollectLine);
  // The %s%n arrives as an argument and must come out as plain text. Formatting the finished line
  // a second time would act on it.
  ZRI_Trace(1, "[%d]%s", 0, "%s%n not a format");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1], "[ZRI][0]%s%n not a format");
}

// Level 99 would let the line through, so it is the null callback alone that keeps it out.
TEST_F(TraceTest, NoCallbackNoLine) {
  SetTraceOutput(99, nullptr);
  ZRI_Trace(0, "x");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(TraceTest, OverlongLineIsCutAndTerminated) {
  std::string big(20000, 'a');
  ZRI_Trace(0, "%s", big.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  // 10239 characters and the terminator make 10240 bytes. The five characters of the "[ZRI]" tag
  // count too, so 10234 of the 20000 letters remain.
  EXPECT_EQ(g_lines[0].size(), 10239u);
}

struct Pair {
  std::string key, value;
  int line;
};
void CollectPair(const char* key, const char* value, int line, void* ctx) {
  // A null key marks a line that is no setting, with its text in value. Key and value are copied
  // into strings, so the parser's buffers need not outlive the call.
  static_cast<std::vector<Pair>*>(ctx)->push_back({key != nullptr ? key : "<none>", value, line});
}

TEST(Settings, ParsesKeyValueLinesAndReportsTheOthers) {
  const std::string text =
      "# comment\n[ZRInter]\n DLL_ID1 = 12345 \r\nOrderType=9\nnoequals\n;x=y\n=empty\nLogDir=/tmp/a b\n\n";
  std::vector<Pair> pairs;
  ParseSettingsText(text.data(), text.size(), CollectPair, &pairs);
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0].key, "DLL_ID1");
  // The blanks around the value and the CR before the line end are gone.
  EXPECT_EQ(pairs[0].value, "12345");
  EXPECT_EQ(pairs[0].line, 3);
  EXPECT_EQ(pairs[1].key, "OrderType");
  EXPECT_EQ(pairs[1].value, "9");
  EXPECT_EQ(pairs[2].key, "<none>");  // no '=': not a setting
  EXPECT_EQ(pairs[2].value, "noequals");
  EXPECT_EQ(pairs[2].line, 5);
  EXPECT_EQ(pairs[3].key, "<none>");  // nothing before '='
  // Only the ends are trimmed; the blank inside the path stays.
  EXPECT_EQ(pairs[4].value, "/tmp/a b");
  EXPECT_EQ(pairs[4].line, 8);
}

// Loads the settings from a file of this test's own, named by ZRINTER_INI,
// with the environment variables given (null: removed).
class SettingsFile : public ::testing::Test {
 protected:
  // Environment values win over the file, so one left behind would change the result of the next
  // test in this process. Every known key is therefore removed, whether the test set it or not.
  void TearDown() override {
    port::SetEnvironmentValue("ZRINTER_INI", nullptr);
    for (const SettingDef& def : kSettingDefs) port::SetEnvironmentValue(def.pszKey, nullptr);
    std::remove(m_path.c_str());
  }
  // Writes the text to the test's file and reads the settings through it. Variables the test set
  // beforehand stay in force, which the environment test relies on. A failed ASSERT returns from
  // Load only, and the test goes on.
  void Load(const std::string& text) {
    FILE* file = std::fopen(m_path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    // Closed before the read, as the text may still be in the stream's buffer until then.
    std::fclose(file);
    port::SetEnvironmentValue("ZRINTER_INI", m_path.c_str());
    ReadClientSettings("", settings, report);
  }
  std::vector<std::string> Warnings() const {
    // Only the first nWarnings entries of the array are filled.
    return std::vector<std::string>(report.aWarnings, report.aWarnings + report.nWarnings);
  }
  // A file of the working directory, named after the case: ctest runs the
  // cases of this program at once, in one directory.
  const std::string m_path =
      std::string("zri_settings_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
  ClientSettings settings{};
  SettingsReport report{};
};

TEST_F(SettingsFile, KeysMatchWithoutRegardToCase) {
  Load("logdir=/tmp/zri\nORDERTYPE=7\ndll_id1=4711\nspinwaitus=0\n");
  EXPECT_STREQ(settings.szLogDir, "/tmp/zri");
  EXPECT_STREQ(settings.szOrderType, "7");
  EXPECT_STREQ(settings.szDllId1, "4711");
  EXPECT_EQ(settings.nSpinWaitUs, 0);
  // front() is evaluated only when the expectation fails, and then there is a warning to show.
  EXPECT_TRUE(Warnings().empty()) << Warnings().front();
  EXPECT_TRUE(report.bFileRead);
  // The origins are indexed by setting, and FindSetting turns the key's name into that index.
  // PushWaitUs is not in the file and so must be marked as a default.
  EXPECT_EQ(report.origins[FindSetting("LogDir")].source, SettingSource::kFile);
  EXPECT_EQ(report.origins[FindSetting("LogDir")].nLine, 1);
  EXPECT_EQ(report.origins[FindSetting("PushWaitUs")].source, SettingSource::kDefault);
}

// Each bad line of a settings file gives one warning, naming the file and
// the line, and leaves the setting as it was (cut, for OrderType).
TEST_F(SettingsFile, EveryBadLineGivesOneWarningAndKeepsTheDefault) {
  struct Case {
    const char* line;
    const char* warning;  // a part of the one warning
    const char* key;      // the setting that must keep its default, or null
  };
  // Many rows sit just past a limit: 100001 where 100000 is the highest, 2147483648 one above the
  // largest int, a LogKey of 10 characters where 9 fit, an OrderType of 20 where 19 fit. "12ab"
  // and "1e3" begin with digits, so a parser that stops at the first odd character would take
  // them.
  const Case cases[] = {
      {"LogDirectory=/tmp", "line 1: unknown key \"LogDirectory\": left out (the keys are DLL_ID1,", nullptr},
      {"SpinWaitUs=abc", "line 1: SpinWaitUs \"abc\" is not a whole number from 0 to 100000", "SpinWaitUs"},
      {"SpinWaitUs=100001", "SpinWaitUs \"100001\" is not a whole number from 0 to 100000", "SpinWaitUs"},
      {"SpinWaitUs=", "SpinWaitUs \"\" is not a whole number", "SpinWaitUs"},
      {"PushWaitUs=-1", "PushWaitUs \"-1\" is not a whole number from 0 to 1000000", "PushWaitUs"},
      {"PushWaitUs=1e3", "PushWaitUs \"1e3\" is not a whole number", "PushWaitUs"},
      {"DLL_ID1=12ab", "DLL_ID1 \"12ab\" is not a whole number from -2147483648 to 2147483647", "DLL_ID1"},
      {"DLL_ID2=2147483648", "DLL_ID2 \"2147483648\" is not a whole number", "DLL_ID2"},
      {"LogKey=abcdefghij", "LogKey of 10 characters is ignored: it takes 1 to 9, the built-in key stays", "LogKey"},
      {"LogKey=", "LogKey of 0 characters is ignored", "LogKey"},
      {"OrderType=01234567890123456789", "OrderType \"01234567890123456789\" is longer than 19 characters: cut",
       nullptr},
      {"LogDir=/x/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "is longer than 259 characters: left out", "LogDir"},
      {"OrderType 9", "line 1: \"OrderType 9\" is not a key=value line: left out", nullptr},
  };
  const ClientSettings defaults = DefaultClientSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Load(std::string(c.line) + "\n");
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    // The warning starts with the file's path, so a user can tell which file to correct.
    EXPECT_EQ(warnings[0].rfind(m_path, 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    if (c.key != nullptr) {
      char value[300], expected[300];
      // Comparing the formatted text lets one check serve number and text settings alike.
      FormatSettingValue(settings, FindSetting(c.key), value, sizeof(value));
      FormatSettingValue(defaults, FindSetting(c.key), expected, sizeof(expected));
      EXPECT_STREQ(value, expected);
      EXPECT_EQ(report.origins[FindSetting(c.key)].source, SettingSource::kDefault);
    }
  }
  // An earlier case did set a cut OrderType. That it is empty now shows that each read starts from
  // the defaults and not from the values of the last one.
  EXPECT_STREQ(settings.szOrderType, "");  // the last file had no OrderType
}

TEST_F(SettingsFile, ACutOrderTypeKeepsItsFirst19Characters) {
  Load("OrderType=01234567890123456789\n");
  // The 20th character, the final 9, is dropped.
  EXPECT_STREQ(settings.szOrderType, "0123456789012345678");
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsOneWarning) {
  struct Case {
    const char* named;
    const char* warning;
  };
  const Case cases[] = {
      {"no-such-settings.ini", "the settings file named by ZRINTER_INI, no-such-settings.ini cannot be read ("},
      {".", "the settings file named by ZRINTER_INI, . cannot be read ("},  // a directory
  };
  // Then the system's reason, in its own words, and what follows.
  const std::regex reason(R"(cannot be read \([^)]+\): its settings are left out$)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    port::SetEnvironmentValue("ZRINTER_INI", c.named);
    ReadClientSettings("", settings, report);
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    EXPECT_TRUE(std::regex_search(warnings[0], reason)) << warnings[0];
    EXPECT_FALSE(report.bFileRead);
  }
  // No file beside the library is no fault: nobody asked for one.
  port::SetEnvironmentValue("ZRINTER_INI", nullptr);
  ReadClientSettings("/nonexistent-dir/", settings, report);
  EXPECT_EQ(report.nWarnings, 0);
}

TEST_F(SettingsFile, EnvironmentWinsOverFileAndIsCheckedAlike) {
  // Set before Load, because Load reads the settings as soon as the file is written.
  port::SetEnvironmentValue("DLL_ID2", "999");
  port::SetEnvironmentValue("SpinWaitUs", "fast");
  Load("DLL_ID1=111\nDLL_ID2=222\nOrderType=5\nSpinWaitUs=50\n");
  EXPECT_STREQ(settings.szDllId1, "111");
  // The file says 222 and the environment 999: the environment wins. DLL_ID1 is only in the file,
  // so 111 stands.
  EXPECT_STREQ(settings.szDllId2, "999");
  EXPECT_STREQ(settings.szOrderType, "5");
  EXPECT_STREQ(settings.szLogKey, kDefaultLogKey);
  EXPECT_EQ(settings.nSpinWaitUs, 50);  // the file's: the environment's is no number
  EXPECT_EQ(settings.nPushWaitUs, kDefaultPushWaitUs);
  EXPECT_EQ(report.origins[FindSetting("DLL_ID2")].source, SettingSource::kEnvironment);
  EXPECT_EQ(report.origins[FindSetting("SpinWaitUs")].source, SettingSource::kFile);
  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // The warning names the variable in place of a file and line.
  EXPECT_EQ(warnings[0], "environment variable SpinWaitUs: SpinWaitUs \"fast\" is not a whole number from 0 to 100000: left out");
}

TEST_F(SettingsFile, WarningsBeyondTheRoomAreCountedAndAnnouncedOnce) {
  std::string text;
  // Each line has an unknown key and gives one warning, three more than the report can hold. The
  // first ones are kept and the rest only counted.
  for (int i = 0; i < kMaxSettingWarnings + 3; ++i) text += "Bad" + std::to_string(i) + "=1\n";
  Load(text);
  EXPECT_EQ(report.nWarnings, kMaxSettingWarnings);
  EXPECT_EQ(report.nWarningsLost, 3);
  std::vector<std::string> lines;
  const auto collect = [](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
  AnnounceSettingsWarnings(report, collect, &lines);
  // The second call must add nothing: the list stays at the stored warnings plus one closing line
  // with the number lost.
  AnnounceSettingsWarnings(report, collect, &lines);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kMaxSettingWarnings + 1));
  EXPECT_EQ(lines[0].rfind("SETTINGS : " + m_path + " line 1: unknown key \"Bad0\"", 0), 0u) << lines[0];
  EXPECT_EQ(lines.back(), "SETTINGS : 3 further warnings left out");
}

}  // namespace

// The packet log's own parts: the login password masked, the record field
// written and read back.
TEST(PacketLog, LoginPasswordIsMasked) {
  struct Case {
    const char* login;
    const char* masked;
  };
  // The password is the eighth field for 6011 and 5501 but the ninth for 61, which has a seat
  // before the customer; a blank before 61 makes no difference. An empty password becomes three
  // stars too, so its length never shows, while a login that ends before that field stays as it
  // is.
  const Case cases[] = {
      {"R|1|1|6011||X|CUST001|secret", "R|1|1|6011||X|CUST001|***"},
      {"R|1|1|5501||X|CUST001|secret|more", "R|1|1|5501||X|CUST001|***|more"},
      {"R|1|1|61||X|SEAT|CUST001|secret", "R|1|1|61||X|SEAT|CUST001|***"},
      {"R|1|1| 61||X|SEAT|CUST001|secret|", "R|1|1| 61||X|SEAT|CUST001|***|"},
      {"R|1|1|6011||X|CUST001|", "R|1|1|6011||X|CUST001|***"},
      {"R|1|1|6011||X|CUST001", "R|1|1|6011||X|CUST001"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[64];
    const int length = MaskLoginPassword(c.login, static_cast<int>(std::strlen(c.login)), out, sizeof(out));
    EXPECT_STREQ(out, c.masked) << c.login;
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.masked)));
  }
  char small[12];
  // Twelve bytes hold 11 characters and the terminator. The result is the length written, not the
  // length the whole masked text would have had.
  EXPECT_EQ(MaskLoginPassword(cases[0].login, 28, small, sizeof(small)), 11) << "cut, terminated";
  EXPECT_STREQ(small, "R|1|1|6011|");
}

TEST(PacketLog, FieldIsWrittenAndReadBack) {
  char field[kPacketFieldSize];
  FormatPacketField(PacketKind::kRequest, 3, 2026, 12, 26, 9, 5, 7, 42, field);
  // The microseconds are padded to six digits, so 42 becomes 000042.
  EXPECT_STREQ(field, "request 3 20261226 09:05:07.000042");
  // field was never initialised, so zeros up to its end prove that the whole field is written and
  // no stray bytes of memory remain in it.
  for (size_t i = std::strlen(field); i < sizeof(field); ++i) EXPECT_EQ(field[i], '\0') << i;
  PacketFieldView view{};
  ASSERT_TRUE(ParsePacketField(field, kPacketFieldSize, &view));
  EXPECT_EQ(view.kind, PacketKind::kRequest);
  EXPECT_EQ(view.nIndex, 3);
  EXPECT_STREQ(view.szTime, "20261226 09:05:07.000042");
  for (const PacketKind kind : {PacketKind::kLogin, PacketKind::kAnswer, PacketKind::kPush}) {
    // 999999 is the largest microsecond value and still fits its six digits.
    FormatPacketField(kind, 0, 2026, 1, 2, 3, 4, 5, 999999, field);
    ASSERT_TRUE(ParsePacketField(field, kPacketFieldSize, &view)) << field;
    EXPECT_EQ(view.kind, kind);
  }
  // Another writer's package records are not taken for packets.
  const char* const others[] = {"", "pushed 0 20261226 09:05:07.000042", "push 0 20261226 09:05:07",
                                "push x 20261226 09:05:07.000042", "push 0 2026122 09:05:07.000042"};
  for (const char* other : others) {
    char bytes[kPacketFieldSize] = {};
    // Copying at most one byte less than the field into a zeroed array keeps a terminator, so
    // these are refused for their content.
    std::strncpy(bytes, other, sizeof(bytes) - 1);
    EXPECT_FALSE(ParsePacketField(bytes, kPacketFieldSize, &view)) << other;
  }
  char full[kPacketFieldSize];
  std::memset(full, 'a', sizeof(full));
  EXPECT_FALSE(ParsePacketField(full, kPacketFieldSize, &view)) << "no zero byte in the field";
  // field still holds the valid push field of the loop above, so the length alone is the reason
  // for the refusal.
  EXPECT_FALSE(ParsePacketField(field, kPacketFieldSize - 1, &view)) << "shorter than a field";
}
