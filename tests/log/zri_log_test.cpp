// zri-log run as users run it, on files the library's log writer made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "base/PacketLog.h"
#include "support/LogFile.h"
#include "support/LogFormat.h"

namespace {

using namespace logtest;

// UTF-8 text for comparing with the tool's output (plain literals are GBK here).

std::string Quote(const std::string& arg) {
  // Wraps one argument for the shell. Nothing is special between single quotes, so only the quote
  // itself needs work: it closes the quoted part, adds an escaped quote and opens a new part. The
  // argument it's becomes 'it'\''s', and an empty argument becomes '' and still counts as one.
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The bytes are taken over by range rather than as a C string, so a NUL in the tool's output stays
// in the text.
std::string ReadText(const fs::path& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A final newline adds no empty last line: "a\nb\n" gives two lines and empty text gives none. The
// size checks in the tests can therefore count one line for each header line or record printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Result of one finished run. exitCode is -1 when the tool did not exit by itself, for example
// after a signal, so such a run matches none of the codes 0, 1 and 2 the tests expect.
struct ToolRun {
  int exitCode;
  std::string out;
  std::string err;
};

// Fixture that ties the writer to the reader: MakeFile leaves a log open in m_log with its header
// flushed, and Tool then runs the program on the path MakeFile returned. Tests may go on writing
// through m_log, but have to flush the header again before the next run.
class ZriLogTest : public LogDirTest {
 protected:
  // Runs zri-log with args (and an environment prefix such as "LogKey=x").
  ToolRun Tool(const std::vector<std::string>& args, const std::string& env = "") {
    // Both variables are removed first so that the developer's own settings cannot change a
    // result; env comes after that and can set LogKey again. It goes in unquoted, so that the
    // shell passes NAME=value as a word of its own, and must therefore hold no spaces or shell
    // characters.
    std::string command = "env -u ZRINTER_INI -u LogKey " + env + " " + Quote(ZRI_LOG_PATH);
    for (const std::string& arg : args) command += " " + Quote(arg);
    const fs::path out = m_dir / "tool.out", err = m_dir / "tool.err";
    command += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
    // Blocks until the tool has ended, so both output files are complete when they are read below.
    // Each run overwrites the two files of the run before.
    const int status = std::system(command.c_str());
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
  }

  // The open log file of 5 March with the given lines after the start record.
  fs::path MakeFile(const std::vector<std::string>& lines, const char* key = nullptr) {
    // The new log replaces the one held from an earlier call. Without a key the file gets the
    // built-in one, which ChangeHeader relies on.
    m_log = MakeLog(key);
    EXPECT_TRUE(m_log->Open(nullptr));
    // The line goes through "%s" so that a percent sign in a test text is not taken as a format.
    for (const std::string& line : lines) EXPECT_TRUE(m_log->WriteText(0, "%s", line.c_str()));
    // The log stays open, so the header has to be written out here for the tool to find the
    // current data end in the file.
    EXPECT_TRUE(m_log->FlushHeader());
    return Dated("20240305");
  }

  // Keeps the log open after MakeFile returns; the packet test appends to it and the damage test
  // closes it between cases.
  std::unique_ptr<CLogFile> m_log;
};

TEST_F(ZriLogTest, PrintsHeaderSummaryAndRecordsInUtf8) {
  // Sizes behind the expected summary: a text record takes 22 bytes plus its GBK text. The start
  // record has 10 text bytes and runs from 560 to 592, the first line has 12 and ends at 626, the
  // second has 9 and ends at 657.
  const fs::path file = MakeFile({"你好 gateway", "two\nlines"});
  const ToolRun run = Tool({file.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  // Three header lines and three records. The newline inside the last text is printed as backslash
  // and n, so a record never spreads over two lines here.
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[0], "File " + file.string());
  EXPECT_EQ(lines[1], "Version 100, 3 records (0 package records), data 560 to 657 of 10240 bytes");
  EXPECT_EQ(lines[2], U8(u8"Types: 0=日志系统日志 1=CPACK包日志 11=日志系统数据日志"));
  EXPECT_EQ(lines[3], U8(u8"20240305 10:20:30 [日志系统日志] 启动日志。"));
  EXPECT_EQ(lines[4], U8(u8"20240305 10:20:30 [日志系统日志] 你好 gateway"));
  EXPECT_EQ(lines[5], U8(u8"20240305 10:20:30 [日志系统日志] two\\nlines"));
}

TEST_F(ZriLogTest, ControlBytesAreShownAsEscapesButTabs) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x01c" would be
  // the one byte 0x1C, and "\x7Fd" would not fit a byte.
  const fs::path file = MakeFile({"a\rb\x01" "c\x7F" "d\te"});
  const ToolRun run = Tool({file.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[4], U8(u8"20240305 10:20:30 [日志系统日志] a\\rb\\x01c\\x7Fd\te"));
}

TEST_F(ZriLogTest, RawKeepsGbkBytes) {
  const fs::path file = MakeFile({"你好"});
  const ToolRun run = Tool({"--raw", file.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 5u);
  // The whole line is compared in GBK, the type title included, so --raw must leave the title
  // unconverted as well as the text.
  EXPECT_EQ(lines[4], std::string("20240305 10:20:30 [日志系统日志] 你好"));  // GBK literals
}

TEST_F(ZriLogTest, JsonGivesOneObjectPerRecordWithEscapes) {
  const fs::path file = MakeFile({"quote \" back \\ tab\t nl\n 你"});
  // The zone is fixed because the JSON time carries an offset from UTC, which would otherwise
  // depend on the machine.
  const ToolRun run = Tool({"--json", file.string()}, "TZ=Asia/Shanghai");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  // Two records give two lines: with --json the three header lines are left out, so each line can
  // be parsed by itself.
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], "{\"file\":\"" + file.string() + U8(u8"\",\"offset\":560,\"type\":0,\"title\":\"日志系统日志\","
                                                          u8"\"kind\":\"trace\",\"time\":\"2024-03-05T10:20:30+08:00\",\"text\":\"启动日志。\"}"));
  EXPECT_EQ(lines[1], "{\"file\":\"" + file.string() +
                          U8(u8"\",\"offset\":592,\"type\":0,\"title\":\"日志系统日志\",\"kind\":\"trace\",\"time\":\"2024-03-05T10:20:30+08:00\","
                             u8"\"text\":\"quote \\\" back \\\\ tab\\t nl\\n 你\"}"));
}

// The packets of the LogPackets setting among the trace lines: their own
// time to the microsecond, kind and connection; --kind keeps the kinds asked
// for, --json gives kind and connection; a package record of another layout
// is shown as a package.
TEST_F(ZriLogTest, PacketRecordsAmongTraceLinesAndTheirKinds) {
  const fs::path file = MakeFile({"before"});
  // Writes a package record whose field holds kind, connection index and time, the last argument
  // before the buffer being microseconds: 1234 is shown as .001234. The text goes in with its
  // length, so it may contain NUL bytes.
  const auto package = [this](PacketKind kind, int index, const std::string& text) {
    char field[kPacketFieldSize];
    FormatPacketField(kind, index, 2024, 3, 5, 10, 20, 30, 1234, field);
    EXPECT_TRUE(m_log->WritePackage(kLogTypePackage, field, text.data(), static_cast<int>(text.size())));
  };
  package(PacketKind::kRequest, 0, "R|2|1|2001| |7|CUST001|你");
  package(PacketKind::kAnswer, 0, "A|2|1|2001|Y|OK");
  EXPECT_TRUE(m_log->WriteText(0, "%s", "between"));
  package(PacketKind::kPush, 1, std::string("B|||12345|1\0z", 13));
  // The array has the full field size and the language fills the rest with zeros, so WritePackage
  // gets a whole field that just does not parse as a packet.
  char foreign[kLogPackageFieldSize] = "not a packet";
  EXPECT_TRUE(m_log->WritePackage(kLogTypePackage, foreign, "x", 1));
  // MakeFile flushed the header before these records were added, so it is flushed again to take
  // them in.
  EXPECT_TRUE(m_log->FlushHeader());

  ToolRun run = Tool({file.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 10u) << run.out;
  // Seven records: the start record, two trace lines and four packages. The 431 data bytes are 32
  // + 28 + 29 for the text records and, for the packages, four times 72 plus 54 bytes of text.
  EXPECT_EQ(lines[1], "Version 100, 7 records (4 package records), data 560 to 991 of 10240 bytes");
  EXPECT_EQ(lines[4], U8(u8"20240305 10:20:30 [日志系统日志] before"));
  EXPECT_EQ(lines[5], U8(u8"20240305 10:20:30.001234 [CPACK包日志] request 0: R|2|1|2001| |7|CUST001|你"));
  EXPECT_EQ(lines[6], U8(u8"20240305 10:20:30.001234 [CPACK包日志] answer 0: A|2|1|2001|Y|OK"));
  EXPECT_EQ(lines[7], U8(u8"20240305 10:20:30 [日志系统日志] between"));
  EXPECT_EQ(lines[8], U8(u8"20240305 10:20:30.001234 [CPACK包日志] push 1: B|||12345|1\\x00z"));
  // Only the beginning is compared. The time has whole seconds here, since the field yields no
  // packet time.
  EXPECT_EQ(lines[9].rfind(U8(u8"20240305 10:20:30 [CPACK包日志] not a packet"), 0), 0u) << lines[9];

  struct Case {
    const char* kinds;
    std::vector<size_t> shown;  // lines of the full run, after the three header lines
  };
  const Case cases[] = {
      {"request,answer", {5, 6}},
      {"push", {8}},
      {"trace", {3, 4, 7}},
      {"package", {9}},
      {"login", {}},
  };
  // lines must keep the output of the full run until this loop is done, as each filtered run is
  // compared with it. The three header lines are printed whatever the filter.
  for (const Case& c : cases) {
    run = Tool({"--kind", c.kinds, file.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> some = Lines(run.out);
    ASSERT_EQ(some.size(), 3 + c.shown.size()) << c.kinds << "\n" << run.out;
    for (size_t i = 0; i < c.shown.size(); ++i) EXPECT_EQ(some[3 + i], lines[c.shown[i]]) << c.kinds;
  }
  // One unknown name spoils the whole list, even after a valid one, and the message quotes just
  // that name.
  run = Tool({"--kind", "answer,pushes", file.string()});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("not \"pushes\""), std::string::npos) << run.err;

  run = Tool({"--json", "--kind", "push", file.string()}, "TZ=Asia/Shanghai");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_NE(lines[0].find(U8(u8"\"title\":\"CPACK包日志\",\"kind\":\"push\",\"connection\":1,"
                              u8"\"time\":\"2024-03-05T10:20:30.001234+08:00\",\"text\":\"B|||12345|1\\u0000z\"}")),
            std::string::npos)
      << lines[0];
}

// Times carry the offset from UTC that held at that moment where the file
// is read: daylight saving included, west of UTC negative.
TEST_F(ZriLogTest, JsonTimesCarryTheUtcOffsetOfTheirMoment) {
  // With no lines given, the start record is the only one, so the time searched for below can come
  // from that record alone.
  const fs::path file = MakeFile({});
  struct Case {
    const char* zone;
    const char* time;
  };
  // The clock time stays 10:20:30 in all zones and only the offset changes: the file holds local
  // time without a zone. Kolkata checks an offset that is not whole hours.
  const Case cases[] = {
      {"TZ=UTC", "2024-03-05T10:20:30+00:00"},
      {"TZ=America/New_York", "2024-03-05T10:20:30-05:00"},  // before the switch to summer time
      {"TZ=Asia/Kolkata", "2024-03-05T10:20:30+05:30"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Tool({"--json", file.string()}, c.zone);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("\"time\":\"") + c.time + "\""), std::string::npos) << c.zone << run.out;
  }
}

TEST_F(ZriLogTest, KeyComesFromOptionOrSetting) {
  const fs::path file = MakeFile({"secret"}, "abcdefghi");
  struct Case {
    std::vector<std::string> args;
    std::string env;
    int exitCode;
  };
  // The second and last cases differ only in the environment. The last one depends on Tool
  // removing an inherited LogKey.
  const Case cases[] = {
      {{"--key", "abcdefghi", file.string()}, "", 0},
      {{file.string()}, "LogKey=abcdefghi", 0},
      {{"--key", "abcdefghi", file.string()}, "LogKey=zyxwvutsr", 0},  // the option wins
      {{file.string()}, "", 1},                                        // built-in key: wrong
  };
  for (const Case& c : cases) {
    const ToolRun run = Tool(c.args, c.env);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.env << " " << run.err;
    if (c.exitCode == 0) {
      EXPECT_NE(run.out.find("secret"), std::string::npos);
    } else {
      // A wrong key has to be named as such and not be reported as a damaged header.
      EXPECT_NE(run.err.find("different LogKey"), std::string::npos) << run.err;
    }
  }
}

// Changes the stored header of file (built-in key).
void ChangeHeader(const fs::path& file, void (*change)(LogFileHeader&)) {
  std::vector<uint8_t> bytes = ReadBytes(file);
  LogFileHeader header{};
  DecodeLogHeader(bytes.data(), kDefaultLogKey, header);
  change(header);
  EncodeLogHeader(header, kDefaultLogKey, bytes.data());
  WriteBytes(file, bytes);
}

// Flips bits in the stored bytes, without decoding them. The position is not checked, so at must
// lie inside the file.
void FlipByte(const fs::path& file, size_t at, uint8_t bit) {
  std::vector<uint8_t> bytes = ReadBytes(file);
  bytes[at] ^= bit;
  WriteBytes(file, bytes);
}

// Each file has records at 560 (start), 592 ("second record") and 627
// ("third record"); data end 661.
TEST_F(ZriLogTest, DamagedFilesAreReadUpToTheFaultWhichIsNamedWithItsOffset) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& file);
    const char* what;   // on standard error
    const char* where;  // on standard error too
    size_t recordsPrinted;
  };
  // Header faults come first and print no record. The later cases leave the header readable, so
  // the records in front of the fault must still appear. A flip may hit the middle of a field
  // while the message gives the field's start: byte 3 is reported as offset 2, and byte 598 as the
  // timestamp at 596.
  const Case cases[] = {
      {"missing", [](const fs::path& f) { fs::remove(f); }, "cannot open", "cannot open", 0},
      {"a directory", [](const fs::path& f) { fs::remove(f); fs::create_directory(f); }, "cannot open", "cannot open",
       0},
      {"300 bytes", [](const fs::path& f) { fs::resize_file(f, 300); }, "file shorter than its header",
       "300 bytes, a header takes 560", 0},
      {"zero header", [](const fs::path& f) { WriteBytes(f, std::vector<uint8_t>(10240, 0)); },
       "damaged log header: version", "at offset 0, not 100", 0},
      {"a flipped byte in the version", [](const fs::path& f) { FlipByte(f, 0, 0x01); }, "damaged log header: version",
       "at offset 0, not 100", 0},
      {"a flipped byte in the magic", [](const fs::path& f) { FlipByte(f, 5, 0x01); }, "not a log file",
       "offsets 4 to 27", 0},
      {"a flipped byte in the salt", [](const fs::path& f) { FlipByte(f, 30, 0x01); }, "damaged log header: salt",
       "offset 30", 0},
      {"type count outside the table", [](const fs::path& f) { FlipByte(f, 3, 0x80); },
       "damaged log header: type count", "at offset 2", 0},
      {"file size not whole blocks", [](const fs::path& f) { FlipByte(f, 48, 0x01); },
       "damaged log header: file size", "at offset 48, not a multiple of 10240", 0},
      {"cut inside the second record", [](const fs::path& f) { fs::resize_file(f, 600); }, "data end beyond the file",
       "the record at offset 592 is cut", 1},
      {"cut behind the third record, data end past the end",
       [](const fs::path& f) {
         // The file now ends exactly behind the third record, 627 + 34 = 661, so all three are
         // whole and only the header's claim of 700 is wrong. The cut comes first because
         // ChangeHeader writes back the size it read.
         fs::resize_file(f, 661);
         ChangeHeader(f, [](LogFileHeader& h) { h.nDataEnd = 700; });
       },
       "data end beyond the file: the header puts it at 700, the file has 661 bytes", "the record at offset 661", 3},
      {"data end and file size past the end",
       [](const fs::path& f) { ChangeHeader(f, [](LogFileHeader& h) { h.nDataEnd = 15000; h.nFileSize = 20480; }); },
       "data end beyond the file: the header puts it at 15000, the file has 10240 bytes",
       "the record at offset 661 has the length 0", 3},
      {"a damaged timestamp", [](const fs::path& f) { FlipByte(f, 592 + 6, 0x40); }, "damaged record at offset 592",
       "timestamp at offset 596", 1},
      {"a record length past the data end",
       [](const fs::path& f) {
         std::vector<uint8_t> bytes = ReadBytes(f);
         // Sets the high byte of the length: 34 + 256 = 290. The record would then end at 917,
         // past the data end 661, and the two records before it are still printed.
         bytes[627 + 1] = 0x01;  // 34 becomes 290
         WriteBytes(f, bytes);
       },
       "damaged record at offset 627", "runs past the data end 661", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = MakeFile({"second record", "third record"});
    c.damage(file);
    const ToolRun run = Tool({file.string()});
    EXPECT_EQ(run.exitCode, 1);
    const std::vector<std::string> errors = Lines(run.err);
    // One fault gives one message; follow-on errors from the same damage would fail here.
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_EQ(errors[0].rfind("zri-log: " + file.string() + ": ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.what), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.where), std::string::npos) << errors[0];
    std::vector<std::string> printed;
    for (const std::string& line : Lines(run.out)) {
      // Record lines begin with the date, which tells them from the File, Version and Types lines.
      if (line.rfind("20240305 ", 0) == 0) printed.push_back(line);
    }
    EXPECT_EQ(printed.size(), c.recordsPrinted);
    if (c.recordsPrinted > 0) {
      // The text stops before a plural s, so it fits both "(1 record" and "(3 records".
      EXPECT_NE(errors[0].find("(" + std::to_string(c.recordsPrinted) + " record"), std::string::npos) << errors[0];
      // The last line printed must be the record just before the fault: the third, the second or,
      // with one record, the start record.
      EXPECT_NE(printed.back().find(c.recordsPrinted == 3 ? "third record" : c.recordsPrinted == 2 ? "second record"
                                                                                                  : U8(u8"启动日志。")),
                std::string::npos)
          << printed.back();
    }
    // The log is closed before its path is removed, because the next case makes the same dated
    // file again. remove_all also copes with the cases that left a directory or nothing there.
    m_log.reset();
    fs::remove_all(file);
  }
}

TEST_F(ZriLogTest, OtherFilesAreStillReadAfterABadOne) {
  const fs::path good = MakeFile({"good"});
  // The missing file is named first, so the good one is reached only if the tool goes on; the exit
  // code still tells of the failure.
  const ToolRun run = Tool({(m_dir / "missing.zrl").string(), good.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("good"), std::string::npos);
}

TEST_F(ZriLogTest, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // A file that cannot be opened gives 1, so the 2 expected with the name x shows that options are
  // judged before the file is touched. 4294967396 is 2^32 + 100 and would pass as 100 if cut to 32
  // bits; the longer number does not fit 64 bits either.
  const Case cases[] = {
      {{}, 2},
      {{"--raw", "--json", "x"}, 2},
      {{"--follow", "a", "b"}, 2},
      {{"--key"}, 2},
      {{"--key", "toolongkey", "x"}, 2},
      {{"--bogus", "x"}, 2},
      {{"--follow-timeout", "5", "x"}, 2},
      {{"--follow", "--follow-timeout", "4294967396", "x"}, 2},
      {{"--follow", "--follow-timeout", "99999999999999999999999", "x"}, 2},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << (c.args.empty() ? "" : c.args[0]);
    if (c.exitCode == 2) {
      EXPECT_FALSE(run.err.empty());
    }
  }
  // Help is looked for on standard output, while usage errors have to write to standard error.
  const ToolRun help = Tool({"--help"});
  for (const char* option : {"--key", "--raw", "--json", "--follow", "--follow-timeout"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

TEST_F(ZriLogTest, FollowPrintsAppendedRecords) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  ASSERT_TRUE(log->WriteText(0, "before"));
  ASSERT_TRUE(log->FlushHeader());
  const std::string command = "env -u ZRINTER_INI -u LogKey " + Quote(ZRI_LOG_PATH) +
                              " --json --follow --follow-timeout 4000 " + Quote(Dated("20240305").string());
  // A pipe is used instead of Tool, which returns only after the program has ended; here the test
  // has to write while the program runs.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char buffer[4096];
  // The records already there come first; then the test appends three.
  while (lines.size() < 2 && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) lines.emplace_back(buffer);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(log->WriteText(0, "appended %d", i));
    // Flushed after each record, so that the header in the file moves on step by step while the
    // tool is watching.
    ASSERT_TRUE(log->FlushHeader());
  }
  // The tool ends by itself at its time-out; it must have printed the three by then.
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) lines.emplace_back(buffer);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Two old records and three new ones, each once. The check is fatal because the indexes up to 4
  // are used below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find("\"text\":\"before\""), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(lines[static_cast<size_t>(2 + i)].find("\"text\":\"appended " + std::to_string(i) + "\""),
              std::string::npos)
        << lines[static_cast<size_t>(2 + i)];
  }
}

}  // namespace
