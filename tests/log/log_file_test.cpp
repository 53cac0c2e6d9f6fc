// CLogFile against real files in a temporary directory, on a driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "base/Settings.h"
#include "port/Seams.h"
#include "support/LogFile.h"
#include "support/LogFormat.h"

namespace {

using namespace logtest;

// Texts the log writes itself (this file is compiled as GBK, like the library).
const std::string kStartText = "启动日志。";
// Five characters, ten bytes in GBK. The closing record therefore takes 32 bytes in the file: 2
// for the length, 2 for the type, 18 for the timestamp and 10 for the text. The sizes and offsets
// expected by the tests rest on this.
const std::string kCloseText = "关闭日志。";

// Reads a 16-bit number with its low byte first: the bytes 30 and 0 give 30. The caller makes sure
// that at + 1 lies inside the vector.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Every test starts in an empty directory with the clock at 5 March 2024, 10:20:30, which is why
// the day's file is Dated("20240305") throughout. The fixtures for damaged and held files build on
// this class.
class LogFileTest : public LogDirTest {};

// A fault hook that fails file writes only; opening, locking and renaming still work. The hook is
// global, so a test has to set it back to nullptr before it expects a write to succeed.
bool FailFileWrites(port::FaultOp op) { return op == port::FaultOp::kFileWrite; }

// Pins the layout of the file byte by byte without using the reader, so that a mistake shared by
// writer and reader would still show.
TEST_F(LogFileTest, FreshStartCreatesDatedFileWithStartRecord) {
  auto log = MakeLog();
  // The name is settled by SetFileName from the driven clock, before any file is opened.
  EXPECT_EQ(fs::path(log->FileName()), Dated("20240305"));
  ASSERT_TRUE(log->Open(nullptr));
  EXPECT_EQ(log->Mode(), 1);
  // The header takes 560 bytes and the start record 32, so the data ends at 592. The file is laid
  // out at once as one block of 10240 bytes.
  EXPECT_EQ(log->Header().nDataEnd, 592u);
  EXPECT_EQ(log->Header().nRecordCount, 1u);
  EXPECT_EQ(log->Header().nFileSize, 10240u);

  // The start record, decoded by hand: length, then type, timestamp and text
  // XORed with the salt from index 0.
  const std::vector<uint8_t> bytes = ReadBytes(Dated("20240305"));
  ASSERT_EQ(bytes.size(), 10240u);
  // Guards the encoding of this source: five characters are 10 bytes in GBK but would be 15 in
  // UTF-8, and the numbers below would no longer fit.
  ASSERT_EQ(kStartText.size(), 10u);
  // The length field is stored plain and does not count its own two bytes: 2 for the type, 18 for
  // the timestamp and 10 for the text give 30.
  EXPECT_EQ(U16(bytes, 560), 30);
  const char* salt = log->Header().szSalt;
  ASSERT_EQ(std::strlen(salt), 11u);
  std::string plain;
  // The salt repeats every 11 bytes and starts anew with each record, so byte i of the record body
  // is paired with salt[i % 11]; byte 11 meets salt[0] again.
  for (size_t i = 0; i < 30; ++i) plain += static_cast<char>(bytes[562 + i] ^ static_cast<uint8_t>(salt[i % 11]));
  EXPECT_EQ(plain.substr(0, 2), std::string("\0\0", 2));
  // The timestamp field is 17 characters and a closing zero byte. The length 18 is given so that
  // the string keeps that zero.
  EXPECT_EQ(plain.substr(2, 18), std::string("20240305 10:20:30\0", 18));
  EXPECT_EQ(plain.substr(20), kStartText);
  // The unused rest of the block must be zero. ASSERT stops at the first wrong byte instead of
  // reporting up to 9648 of them.
  for (size_t i = 592; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "offset " << i;

  // The header on disk carries the same salt.
  const LogFileHeader disk = DiskHeader(Dated("20240305"));
  EXPECT_EQ(std::memcmp(disk.szSalt, salt, kLogSaltSize), 0);
  EXPECT_EQ(disk.nTypeCount, 3);
  EXPECT_STREQ(disk.aTypes[0].szTitle, "日志系统日志");
  EXPECT_EQ(int{disk.aTypes[1].nId}, 1);
  EXPECT_STREQ(disk.aTypes[1].szTitle, "CPACK包日志");
  EXPECT_EQ(int{disk.aTypes[2].nId}, 11);
  EXPECT_STREQ(disk.aTypes[2].szTitle, "日志系统数据日志");
}

// Close has to add its own record and bring the header on disk up to date in the same step, as the
// header may have lagged behind the writes before.
TEST_F(LogFileTest, CloseEndsWithClosingRecordAndCurrentHeader) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  ASSERT_TRUE(log->WriteText(0, "line %d", 1));
  ASSERT_TRUE(log->WriteText(11, "%s", "data line"));
  log->Close();

  const fs::path file = Dated("20240305");
  const std::vector<Record> records = ReadRecords(file);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].text, kStartText);
  EXPECT_EQ(records[1].text, "line 1");
  EXPECT_EQ(records[2].nType, 11);
  EXPECT_EQ(records[3].text, kCloseText);
  const LogFileHeader disk = DiskHeader(file);
  EXPECT_EQ(disk.nFileSize, fs::file_size(file));
  EXPECT_EQ(disk.nRecordCount, 4u);
  // The 22 bytes are the length, type and timestamp in front of the text. Here the records start
  // at 560, 592, 620 and 651, and the last one ends at 651 + 22 + 10 = 683.
  EXPECT_EQ(disk.nDataEnd, records[3].nOffset + 22 + kCloseText.size());
  // A closed log refuses a write with false; it does not open the file again by itself.
  EXPECT_FALSE(log->WriteText(0, "after close"));
}

// A package record is its 50-byte field and its data (zero bytes kept),
// counted in nPackageCount; only package types take one, and the text
// writer still refuses them.
TEST_F(LogFileTest, PackageRecordsCarryTheirFieldAndAreCounted) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  // The array is longer than the text, so the language fills the rest with zeros. All of its bytes
  // are compared below, not only the visible part.
  char field[kLogPackageFieldSize] = "answer 0 20240305 10:20:30.000001";
  // The length 12 is given because the data holds a zero byte: 7 characters, the zero and "tail".
  // Without it the string would end after "Y".
  const std::string data("A|1|1|Y\0tail", 12);
  ASSERT_TRUE(log->WritePackage(kLogTypePackage, field, data.data(), static_cast<int>(data.size())));
  ASSERT_TRUE(log->WritePackage(kLogTypePackage, field, nullptr, 0)) << "a field alone";
  for (const int16_t notPackage : {int16_t{0}, int16_t{11}, int16_t{-1}}) {
    EXPECT_FALSE(log->WritePackage(notPackage, field, data.data(), 4)) << notPackage;
  }
  EXPECT_FALSE(log->WriteText(kLogTypePackage, "%s", "text as a package"));
  // With the field in front, this is more than a record can hold. The write still succeeds, and
  // the data is cut so that field and data together come to kLogMaxData.
  const std::string longest(kLogMaxData, 'x');
  ASSERT_TRUE(log->WritePackage(kLogTypePackage, field, longest.data(), static_cast<int>(longest.size())));
  log->Close();

  const fs::path file = Dated("20240305");
  const std::vector<Record> records = ReadRecords(file);
  // The start record, three package records and the closing record. The refused calls left nothing
  // behind, neither here nor in the counts checked below.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1].nType, kLogTypePackage);
  EXPECT_EQ(records[1].text, std::string(field, sizeof(field)) + data);
  EXPECT_EQ(records[2].text, std::string(field, sizeof(field)));
  EXPECT_EQ(records[3].text.size(), static_cast<size_t>(kLogMaxData)) << "cut to what a record holds";
  EXPECT_EQ(DiskHeader(file).nPackageCount, 3u);
  EXPECT_EQ(DiskHeader(file).nRecordCount, 5u);
}

TEST_F(LogFileTest, OpensAgainAfterClose) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  // Opening an open log is refused and does no harm to it: the Close that follows still writes a
  // normal closing record.
  EXPECT_FALSE(log->Open(nullptr)) << "already open";
  log->Close();
  ASSERT_TRUE(log->Open(nullptr));
  EXPECT_TRUE(log->WriteText(0, "after reopening"));
  log->Close();
  const std::vector<Record> records = ReadRecords(Dated("20240305"));
  // Both runs are in the one file: start, close, start, the text and close. The second Open
  // appends after the first closing record.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[2].text, kStartText);
  EXPECT_EQ(records[3].text, "after reopening");
}

TEST_F(LogFileTest, RestartOnSameDayAppendsWithItsOwnSalt) {
  auto first = MakeLog();
  ASSERT_TRUE(first->Open(nullptr));
  ASSERT_TRUE(first->WriteText(0, "first run"));
  first->Close();
  const LogFileHeader before = DiskHeader(Dated("20240305"));
  // An old dated file is left alone: only a new file starts the clean-up.
  WriteBytes(Dated("20240101"), {1, 2, 3});

  auto second = MakeLog();
  ASSERT_TRUE(second->Open(nullptr));
  // The second log takes over the salt stored in the file. The header has room for one salt only,
  // so with a new one the records of the first run could no longer be decoded.
  EXPECT_EQ(std::memcmp(second->Header().szSalt, before.szSalt, kLogSaltSize), 0);
  ASSERT_TRUE(second->WriteText(0, "second run"));
  second->Close();

  const std::vector<Record> records = ReadRecords(Dated("20240305"));
  std::vector<std::string> texts;
  for (const Record& r : records) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{kStartText, "first run", kCloseText, kStartText, "second run", kCloseText}));
  // The new start record begins exactly where the first run ended. With "first run" of 9 bytes
  // that is 592 + 31 + 32 = 655.
  EXPECT_EQ(records[3].nOffset, before.nDataEnd);
  EXPECT_TRUE(fs::exists(Dated("20240101")));
}

TEST_F(LogFileTest, GrowsWhenFreeSpaceIsNotAboveRecordSize) {
  struct Case {
    size_t textLength;
    uint32_t fileSize;
    size_t storedLength;
  };
  // Free space in a fresh file is 10240 - 592 = 9648: a record needs more.
  const Case cases[] = {
      {9625, 10240, 9625},
      {9626, 20480, 9626},
      {12000, 20480, 10239},  // the formatted text is cut at 10239 bytes
  };
  // Each case needs a fresh file, because the free space of 9648 bytes holds only behind a lone
  // start record. A text of 9625 makes a record of 9647 and fits; 9626 makes 9648, which is not
  // below the free space, so a second block is added.
  for (const Case& c : cases) {
    const fs::path file = Dated("20240305");
    fs::remove(file);
    auto log = MakeLog();
    ASSERT_TRUE(log->Open(nullptr));
    const std::string text(c.textLength, 'x');
    ASSERT_TRUE(log->WriteText(0, "%s", text.c_str()));
    EXPECT_EQ(log->Header().nFileSize, c.fileSize) << c.textLength;
    EXPECT_EQ(fs::file_size(file), c.fileSize) << c.textLength;
    log->Close();
    const std::vector<Record> records = ReadRecords(file);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].text, text.substr(0, c.storedLength));
    // Checked again after Close because the closing record can itself cause growth. In the first
    // case the data ends at 592 + 9647 = 10239, which leaves one byte for a record of 32.
    EXPECT_EQ(DiskHeader(file).nFileSize, fs::file_size(file));
  }
}

// The clean-up must recognise its own files by the exact form of their names. A name that differs
// in the slightest way belongs to somebody else and has to survive.
TEST_F(LogFileTest, DateChangeStartsNextFileAndDeletesOnlyOldDatedFiles) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  ASSERT_TRUE(log->WriteText(0, "before midnight"));
  // After midnight on 6 March 2024 the cut-off is 5 February (30 days).
  // Files set aside from a damaged day file age out with their day.
  // So do the further files of a day (written while another process held
  // the day's own file) and the files set aside from them.
  const char* removed[] = {"ZRInterB2C20240204.zrl", "ZRInterB2C20231231.zrl", "ZRInterB2C20240204.zrl.damaged-1",
                           "ZRInterB2C20231231.zrl.damaged-12", "ZRInterB2C20240204-2.zrl",
                           "ZRInterB2C20231231-99.zrl", "ZRInterB2C20240204-17.zrl.damaged-3"};
  const char* kept[] = {"ZRInterB2C20240205.zrl",  "ZRInterB2C20240210.zrl", "ZRInterB2C2024020.zrl",
                        "ZRInterB2C2024020x.zrl",  "ZRInterB2C20240101.txt", "Other20240101.zrl",
                        "ZRInterB2C20240101.zrl.1", "zrinterb2c20240101.zrl",
                        "ZRInterB2C20240205.zrl.damaged-1", "ZRInterB2C20240306.zrl.damaged-1",
                        "ZRInterB2C20240204.zrl.damaged-", "ZRInterB2C20240204.zrl.damaged-1x",
                        "ZRInterB2C20240204.zrl.damaged1", "ZRInterB2C20240204.txt.damaged-1",
                        "ZRInterB2C20240205-2.zrl", "ZRInterB2C20240305-2.zrl", "ZRInterB2C20240306-3.zrl",
                        "ZRInterB2C20240306-2.zrl.damaged-1", "ZRInterB2C20240204-1.zrl", "ZRInterB2C20240204-02.zrl",
                        "ZRInterB2C20240204-100.zrl", "ZRInterB2C20240204-.zrl", "ZRInterB2C20240204-2x.zrl",
                        "ZRInterB2C20240204-2.txt", "ZRInterB2C20240204-2.zrl.damaged-"};
  // The content is a single byte, so the files are no valid logs. The clean-up is expected to go
  // by the names alone.
  for (const char* name : removed) WriteBytes(m_dir / name, {1});
  for (const char* name : kept) WriteBytes(m_dir / name, {1});
  // A directory whose name looks like an old day file. It is older than the cut-off and must stay
  // all the same.
  fs::create_directory(m_dir / "ZRInterB2C20231130.zrl");

  // Moving the calendar does nothing to the log yet. The switch to the next file happens inside
  // the next write, which sees the new date.
  SetCalendar(2024, 3, 6, 0, 0, 5);
  ASSERT_TRUE(log->WriteText(0, "after midnight"));
  // The header is not written to disk at every record, so it is flushed here before the test reads
  // it from the file.
  log->FlushHeader();
  EXPECT_EQ(fs::path(log->FileName()), Dated("20240306"));

  const std::vector<Record> old = ReadRecords(Dated("20240305"));
  // A change of day is not the end of a run: the old file gets no closing record and the new one
  // no start record, so "after midnight" stands directly behind the header at 560.
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[1].text, "before midnight");
  const LogFileHeader oldHeader = DiskHeader(Dated("20240305"));
  EXPECT_EQ(oldHeader.nRecordCount, 2u);
  EXPECT_EQ(oldHeader.nDataEnd, old[1].nOffset + 22 + old[1].text.size());

  const std::vector<Record> next = ReadRecords(Dated("20240306"));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].text, "after midnight");
  EXPECT_EQ(next[0].timestamp, "20240306 00:00:05");
  EXPECT_EQ(next[0].nOffset, 560u);
  const LogFileHeader nextHeader = DiskHeader(Dated("20240306"));
  EXPECT_EQ(nextHeader.nRecordCount, 1u);
  EXPECT_EQ(nextHeader.nFileSize, 10240u);
  // The log keeps its salt when it makes the next day's file.
  EXPECT_EQ(std::memcmp(nextHeader.szSalt, oldHeader.szSalt, kLogSaltSize), 0);

  for (const char* name : removed) EXPECT_FALSE(fs::exists(m_dir / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(m_dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(m_dir / "ZRInterB2C20231130.zrl"));
  EXPECT_TRUE(fs::exists(Dated("20240305")));
}

TEST_F(LogFileTest, DateChangeAppendsToValidFileOfTheNewDay) {
  // A file of 6 March exists already (the clock was set back, or another run).
  SetCalendar(2024, 3, 6, 8, 0, 0);
  {
    auto earlier = MakeLog();
    ASSERT_TRUE(earlier->Open(nullptr));
    ASSERT_TRUE(earlier->WriteText(0, "kept line"));
  }
  // Turns the clock back to the evening before, so that the next log begins on 5 March and meets
  // the existing file of 6 March at its change of day.
  SetCalendar(2024, 3, 5, 23, 59, 50);
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  SetCalendar(2024, 3, 6, 8, 30, 0);
  ASSERT_TRUE(log->WriteText(0, "appended line"));
  log->Close();

  std::vector<std::string> texts;
  for (const Record& r : ReadRecords(Dated("20240306"))) texts.push_back(r.text);
  // The first closing record comes from the destructor of the earlier log. The switch adds no
  // start record, so the appended line follows it directly.
  EXPECT_EQ(texts, (std::vector<std::string>{kStartText, "kept line", kCloseText, "appended line", kCloseText}));
}

// A failed change of day must not end logging. The lines written meanwhile are lost, but each
// further write tries to make the file again.
TEST_F(LogFileTest, NextDayFileThatCannotBeMadeIsTriedAgainAtEachWrite) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  fs::create_directory(Dated("20240306"));  // the name is taken by a directory
  SetCalendar(2024, 3, 6, 0, 0, 1);
  EXPECT_FALSE(log->WriteText(0, "lost"));
  EXPECT_FALSE(log->HasFile());
  EXPECT_FALSE(log->WriteText(0, "lost too"));
  EXPECT_EQ(DiskHeader(Dated("20240305")).nRecordCount, 1u);  // the old header was written

  fs::remove(Dated("20240306"));  // the fault passes
  // The clock is not moved here: the retry happens because the log has no file, not because the
  // date has changed once more.
  EXPECT_TRUE(log->WriteText(0, "kept"));
  log->Close();
  std::vector<std::string> texts;
  for (const Record& r : ReadRecords(Dated("20240306"))) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"kept", kCloseText}));
  EXPECT_FALSE(log->WriteText(0, "after close"));
}

// A 10240-byte file whose header carries the given magic and data end.
std::vector<uint8_t> FileWithHeader(const char* magic, uint32_t dataEnd, const char* key = kDefaultLogKey) {
  // Only the header carries data. With dataEnd at 560, equal to the data start, the file is a
  // valid log without records; a greater value claims records that are not there.
  LogFileHeader h{};
  h.nVersion = 100;
  std::memcpy(h.szMagic, magic, std::strlen(magic) + 1);
  std::memcpy(h.szKind, kLogKind, 12);
  // 11 characters and the closing zero fill the 12 bytes of the salt field.
  std::memcpy(h.szSalt, "0123456789a", 12);
  h.nDataStart = 560;
  h.nDataEnd = dataEnd;
  h.nFileSize = 10240;
  std::vector<uint8_t> bytes(10240, 0);
  // The key scrambles the header as it is stored, so a key other than the default gives a file
  // that is sound but unreadable for a log using the built-in key.
  EncodeLogHeader(h, key, bytes.data());
  return bytes;
}

// Opened to be read (not the library's own log), a damaged file is refused
// and left as it is.
TEST_F(LogFileTest, ReadOnlyOpenRefusesDamagedOrForeignFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> (*make)();
    const char8_t* message;  // as standard error shows it: UTF-8
  };
  const Case cases[] = {
      {"560 zero bytes", [] { return std::vector<uint8_t>(560, 0); }, u8"日志文件数据错误！"},
      {"shorter than a header", [] { return std::vector<uint8_t>(100, 0); }, u8"日志文件数据错误！"},
      {"data end past file size", [] { return FileWithHeader(kLogMagic, 20000); }, u8"日志文件数据错误！"},
      {"other magic", [] { return FileWithHeader("Elsewhere", 560); }, u8"不是Velmaris公司的日志文件！"},
  };
  // Open with a path reads that file; Open(nullptr), used for the library's own log, would set a
  // damaged file aside and start a new one. These cases make sure that the first way changes
  // nothing on disk.
  for (const Case& c : cases) {
    const fs::path file = Dated("20240305");
    const std::vector<uint8_t> content = c.make();
    WriteBytes(file, content);
    auto log = MakeLog();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(log->Open(file.string().c_str())) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(OnStandardError(c.message)), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(log->Mode(), 0) << c.name;
    EXPECT_FALSE(log->WriteText(0, "nothing")) << c.name;
    // Destroyed before the comparison, since the destructor closes the log and could write to the
    // file as well.
    log.reset();
    EXPECT_EQ(ReadBytes(file), content) << c.name << ": the refused file was changed";
  }
}

// ---- Damaged files of the day ------------------------------------------------

const std::string kSetAsidePrefix = "[ZRI]LOG FILE SET ASIDE : ";

// The header of a stored file, changed by change and stored again.
std::vector<uint8_t> WithHeader(std::vector<uint8_t> bytes, void (*change)(LogFileHeader&)) {
  // Decodes and encodes with the built-in key, so it fits only files written with that key. The
  // records behind the header are not touched.
  LogFileHeader header{};
  DecodeLogHeader(bytes.data(), kDefaultLogKey, header);
  change(header);
  EncodeLogHeader(header, kDefaultLogKey, bytes.data());
  return bytes;
}

// Takes the bytes by value, so a case can start from the sound file without changing it for the
// next case. The bit must not be 0, or the copy would equal the original.
std::vector<uint8_t> Flipped(std::vector<uint8_t> bytes, size_t at, uint8_t bit = 0x01) {
  bytes[at] ^= bit;
  return bytes;
}

// Drops the end of the file. A size above the present one would add zero bytes instead, so callers
// pass a smaller one.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// Builds day files and damages them in a controlled way. SoundFile leaves no file behind, so a
// test decides itself what lies in the directory before a log opens.
class DamagedDayFileTest : public LogFileTest {
 protected:
  // A closed day file of four records: the start record at 560, "second
  // record" at 592, "third record" at 627 and the closing record at 661;
  // data end 693.
  std::vector<uint8_t> SoundFile() {
    auto log = MakeLog();
    EXPECT_TRUE(log->Open(nullptr));
    EXPECT_TRUE(log->WriteText(0, "second record"));
    EXPECT_TRUE(log->WriteText(0, "third record"));
    log->Close();
    std::vector<uint8_t> bytes = ReadBytes(Dated("20240305"));
    // The log was closed above, so the bytes are complete; with the file gone, the test's next log
    // starts from an empty day.
    fs::remove(Dated("20240305"));
    return bytes;
  }

  // What a new file was left as when the disk filled while it was set up:
  // the header went in, the 10240 zero bytes of its first block only in part.
  static std::vector<uint8_t> LeftByAFullDisk() {
    // The recorded file size is 0 because the header was stored before the first block was
    // finished. The size goes into the header only after the block is there, so such a file can be
    // told from a finished one.
    return Cut(WithHeader(FileWithHeader(kLogMagic, 560), [](LogFileHeader& h) { h.nFileSize = 0; }), 4096);
  }

  // Texts of the day file's records.
  std::vector<std::string> Texts(const fs::path& file) {
    std::vector<std::string> texts;
    for (const Record& r : ReadRecords(file)) texts.push_back(r.text);
    return texts;
  }
};

// Each case harms one thing, and the note in the fresh file has to name that thing. The cases run
// from the file's size over the header fields to the records, and end with a file that is sound
// but has another key.
TEST_F(DamagedDayFileTest, IsSetAsideKeptAndAFreshFileNamesIt) {
  const std::vector<uint8_t> sound = SoundFile();
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
    const char* reason;  // a part of the reason the fresh file gives
  };
  const Case cases[] = {
      {"left at 4096 bytes by a full disk", LeftByAFullDisk(), "damaged log header"},
      {"4096 zero bytes", std::vector<uint8_t>(4096, 0), "damaged log header"},
      {"300 bytes", Cut(sound, 300), "shorter than its header"},
      {"a flipped byte in the version", Flipped(sound, 0), "damaged log header: version"},
      {"a flipped byte in the data start", Flipped(sound, 41), "damaged log header: data start"},
      {"a flipped byte in the magic", Flipped(sound, 5), "not a log file"},
      {"a flipped byte in the salt", Flipped(sound, 30), "damaged log header: salt"},
      {"type count outside the table", WithHeader(sound, [](LogFileHeader& h) { h.nTypeCount = 21; }),
       "damaged log header: type count"},
      {"cut inside its last record", Cut(sound, 680), "data end beyond the file"},
      {"data end and file size past the end",
       WithHeader(sound, [](LogFileHeader& h) { h.nDataEnd = 15000; h.nFileSize = 20480; }),
       "data end beyond the file"},
      {"type count negative", WithHeader(sound, [](LogFileHeader& h) { h.nTypeCount = -1; }),
       "damaged log header: type count"},
      {"a damaged record", Flipped(sound, 592 + 6, 0x40), "damaged record at offset 592"},
      {"written with another key", FileWithHeader(kLogMagic, 560, "zyxwvutsr"), "different LogKey"},
  };
  // Each case opens, writes one line and closes. It then expects the damaged bytes under the new
  // name and a fresh log of four records: start, the note, the line and close.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = Dated("20240305");
    // Suffix 1 is right for every case only because both files are removed at the end of the loop.
    const fs::path aside = m_dir / "ZRInterB2C20240305.zrl.damaged-1";
    WriteBytes(file, c.content);
    auto log = MakeLog();
    ::testing::internal::CaptureStderr();
    const bool opened = log->Open(nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(opened) << err;
    EXPECT_TRUE(log->WriteText(0, "after the mend"));
    log.reset();

    EXPECT_EQ(ReadBytes(aside), c.content) << "the set-aside file is kept as it was";
    // The reader is used only when a log was made; otherwise its own failures would hide the
    // cause, which is reported above with the standard error text.
    if (opened) {
      const std::vector<std::string> texts = Texts(file);
      EXPECT_EQ(texts.size(), 4u);
      if (texts.size() == 4u) {
        EXPECT_EQ(texts[0], kStartText);
        // rfind with position 0 tests for a prefix. The reason follows in brackets and is compared
        // only in part, as its exact wording differs between cases.
        EXPECT_EQ(texts[1].rfind(kSetAsidePrefix + aside.string() + " (", 0), 0u) << texts[1];
        EXPECT_NE(texts[1].find(c.reason), std::string::npos) << texts[1];
        EXPECT_EQ(texts[1].back(), ')') << texts[1];
        EXPECT_EQ(texts[2], "after the mend");
      }
      EXPECT_EQ(DiskHeader(file).nFileSize, fs::file_size(file));
    }
    fs::remove(file);
    fs::remove(aside);
  }
}

TEST_F(DamagedDayFileTest, RepeatedDamageTakesTheFirstFreeSuffix) {
  // .damaged-1 and -3 exist already: the next goes to -2, the one after to -4.
  const fs::path file = Dated("20240305");
  const auto aside = [this](int n) { return m_dir / ("ZRInterB2C20240305.zrl.damaged-" + std::to_string(n)); };
  WriteBytes(aside(1), {1});
  WriteBytes(aside(3), {3});
  // In the first round 1 and 3 are taken, so the file goes to 2. In the second round 1, 2 and 3
  // are taken, and 4 is the first free number.
  for (const int expected : {2, 4}) {
    const std::vector<uint8_t> damaged(300, static_cast<uint8_t>(expected));
    // In the second round this replaces the sound log made in the first, so the same day is
    // damaged twice.
    WriteBytes(file, damaged);
    auto log = MakeLog();
    ASSERT_TRUE(log->Open(nullptr)) << expected;
    log->Close();
    EXPECT_EQ(ReadBytes(aside(expected)), damaged) << expected;
    EXPECT_EQ(Texts(file)[1].rfind(kSetAsidePrefix + aside(expected).string() + " (", 0), 0u) << Texts(file)[1];
  }
  // The files that were there before must not be overwritten by a rename.
  EXPECT_EQ(ReadBytes(aside(1)), std::vector<uint8_t>{1});
  EXPECT_EQ(ReadBytes(aside(3)), std::vector<uint8_t>{3});
}

// A header that records more bytes than the file has is not damage by itself. What counts is the
// data end: 693 lies within 4096, while the same file cut to 680 bytes is set aside in the test
// above.
TEST_F(DamagedDayFileTest, CutFileWhoseRecordsAreWholeIsContinued) {
  // Cut behind its last record: shorter than the size its header records,
  // but every record is there, so it is appended to.
  const std::vector<uint8_t> cut = Cut(SoundFile(), 4096);
  WriteBytes(Dated("20240305"), cut);
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  ASSERT_TRUE(log->WriteText(0, "appended"));
  log->Close();
  EXPECT_FALSE(fs::exists(m_dir / "ZRInterB2C20240305.zrl.damaged-1"));
  EXPECT_EQ(Texts(Dated("20240305")),
            (std::vector<std::string>{kStartText, "second record", "third record", kCloseText, kStartText, "appended",
                                      kCloseText}));
}

TEST_F(DamagedDayFileTest, DamagedFileOfTheNextDayIsSetAsideNotDeleted) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  const std::vector<uint8_t> damaged(300, 7);
  // Written while the log is already open on 5 March, so the file is judged by the change of day
  // and not by Open.
  WriteBytes(Dated("20240306"), damaged);
  SetCalendar(2024, 3, 6, 0, 0, 1);
  ASSERT_TRUE(log->WriteText(0, "after midnight"));
  log->Close();
  const fs::path aside = m_dir / "ZRInterB2C20240306.zrl.damaged-1";
  EXPECT_EQ(ReadBytes(aside), damaged);
  const std::vector<std::string> texts = Texts(Dated("20240306"));
  // The note, the line and the closing record. A change of day writes no start record, so the note
  // comes first.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind(kSetAsidePrefix + aside.string() + " (file shorter than its header", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "after midnight");
}

// Fails renames only, so a damaged file is found and read but cannot be moved out of the way.
bool FailRenames(port::FaultOp op) { return op == port::FaultOp::kFileRename; }

TEST_F(DamagedDayFileTest, NextDayFileThatCannotBeSetAsideIsKeptAndTriedAgain) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  const std::vector<uint8_t> damaged(300, 7);
  WriteBytes(Dated("20240306"), damaged);
  SetCalendar(2024, 3, 6, 0, 0, 1);
  port::SetFaultHook(FailRenames);
  // The line is given up rather than the damaged file: without a rename, a fresh log could only be
  // made by overwriting it.
  EXPECT_FALSE(log->WriteText(0, "lost"));
  port::SetFaultHook(nullptr);
  EXPECT_EQ(ReadBytes(Dated("20240306")), damaged);
  // With the hook removed, the next write does the whole work: it sets the file aside, makes a new
  // one, adds the note and stores the line.
  ASSERT_TRUE(log->WriteText(0, "kept"));
  log->Close();
  EXPECT_EQ(ReadBytes(m_dir / "ZRInterB2C20240306.zrl.damaged-1"), damaged);
  const std::vector<std::string> texts = Texts(Dated("20240306"));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind(kSetAsidePrefix, 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "kept");
}

// A disk that is full for a moment while a new file is set up.
TEST_F(DamagedDayFileTest, FullDiskWhileMakingANewFileDoesNotLastTheDay) {
  struct Case {
    const char* name;
    bool atMidnight;
  };
  // The two places where a new file is made: Open at load, and the first write of a new day. Both
  // must recover as soon as there is room, without waiting for the next date.
  for (const Case& c : {Case{"at load", false}, Case{"at midnight", true}}) {
    SCOPED_TRACE(c.name);
    auto log = MakeLog();
    if (c.atMidnight) {
      ASSERT_TRUE(log->Open(nullptr));
      SetCalendar(2024, 3, 6, 0, 0, 1);
    }
    port::SetFaultHook(FailFileWrites);
    ::testing::internal::CaptureStderr();
    // At midnight the log is open and a write runs into the full disk; at load it is Open itself
    // that fails.
    const bool during = c.atMidnight ? log->WriteText(0, "while full") : log->Open(nullptr);
    ::testing::internal::GetCapturedStderr();
    port::SetFaultHook(nullptr);
    EXPECT_FALSE(during);
    // The disk has room again: the next write (or load) makes a sound file.
    if (!c.atMidnight) log = MakeLog();
    if (c.atMidnight) {
      EXPECT_TRUE(log->WriteText(0, "room again"));
    } else {
      ASSERT_TRUE(log->Open(nullptr));
      EXPECT_TRUE(log->WriteText(0, "room again"));
    }
    log->Close();
    const fs::path file = Dated(c.atMidnight ? "20240306" : "20240305");
    const std::vector<std::string> texts = Texts(file);
    ASSERT_GE(texts.size(), 2u);
    // Counted from the end, as the closing record is last but the start differs: a log opened at
    // load begins with a start record, one switched at midnight does not.
    EXPECT_EQ(texts[texts.size() - 2], "room again");
    EXPECT_EQ(DiskHeader(file).nFileSize, fs::file_size(file));
    // Clears the directory and sets the clock back, so that the second case starts under the same
    // conditions as the first.
    for (const auto& entry : fs::directory_iterator(m_dir)) fs::remove(entry.path());
    SetCalendar(2024, 3, 5, 10, 20, 30);
  }
}

// ---- Day files in use by another process ---------------------------------------

class DayFileInUseTest : public DamagedDayFileTest {
 protected:
  // The day's further file n: "-n" before the extension.
  fs::path Further(int n, const char* date = "20240305") const {
    // Further(2) is ZRInterB2C20240305-2.zrl. The day's own file counts as the first, so further
    // files start at 2.
    return m_dir / ("ZRInterB2C" + std::string(date) + "-" + std::to_string(n) + ".zrl");
  }

  // Names of the set-aside files in the test directory.
  std::vector<std::string> SetAsideNames() const {
    // Lets a test show that nothing at all was set aside, whatever name it might have been given.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".damaged-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  void EmptyTheDirectory() {
    for (const auto& entry : fs::directory_iterator(m_dir)) fs::remove_all(entry.path());
  }
};

TEST_F(DayFileInUseTest, OpenerLeavesHeldFilesAloneAndTakesTheFirstFurtherFileItCanLock) {
  const std::vector<uint8_t> sound = SoundFile();
  const std::vector<uint8_t> damaged(300, 1);
  const std::vector<std::string> soundTexts = {kStartText, "second record", "third record", kCloseText};
  enum class Second { kNone, kSound, kDamaged };
  struct Case {
    const char* name;
    int held;       // the day's own file (damaged, so judging it would set it aside) and the next held-1 ones
    Second second;  // what -2 holds beforehand when it is not held
    int taken;      // 1: the day's own file; else its further file -taken
  };
  const Case cases[] = {
      {"own file held", 1, Second::kNone, 2},
      {"own file and -2 held", 2, Second::kNone, 3},
      {"own file held, -2 left by an earlier run", 1, Second::kSound, 2},
      {"own file held, -2 damaged", 1, Second::kDamaged, 2},
      {"nothing held, -2 left by an earlier run", 0, Second::kSound, 1},
  };
  // Each case lays out the files, holds some of them, opens a log and compares the complete list
  // of texts in the file that was taken.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held > 0) WriteBytes(Dated("20240305"), damaged);
    if (c.second == Second::kSound) WriteBytes(Further(2), sound);
    if (c.second == Second::kDamaged) WriteBytes(Further(2), damaged);
    {
      std::vector<std::unique_ptr<HeldFile>> held;
      // HeldFile creates a missing file as an empty one, so a held further file has 0 bytes. That
      // it still has 0 bytes afterwards shows that the log wrote nothing to it.
      for (int n = 1; n <= c.held; ++n) held.push_back(std::make_unique<HeldFile>(n == 1 ? Dated("20240305") : Further(n)));
      auto log = MakeLog();
      ::testing::internal::CaptureStderr();
      const bool opened = log->Open(nullptr);
      // Moving on to a further file is normal operation. It is noted in the log itself and must
      // not show up on standard error.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_TRUE(opened);
      const fs::path taken = c.taken == 1 ? Dated("20240305") : Further(c.taken);
      EXPECT_EQ(fs::path(log->FileName()), taken);
      EXPECT_TRUE(log->WriteText(0, "line"));
      log->Close();

      if (c.held > 0) {
        EXPECT_EQ(ReadBytes(Dated("20240305")), damaged) << "a held file is not touched";
      }
      for (int n = 2; n <= c.held; ++n) EXPECT_EQ(fs::file_size(Further(n)), 0u) << n;
      // The expected texts are built in the order of writing: what an earlier run left, the start
      // record, the note about the file in use, the note about a damaged further file, the line
      // and the closing record.
      std::vector<std::string> expected;
      if (c.second == Second::kSound && c.taken == 2) expected = soundTexts;
      expected.push_back(kStartText);
      if (c.taken > 1) expected.push_back(InUseNote(Dated("20240305")));
      const std::string asideName = "ZRInterB2C20240305-2.zrl.damaged-1";
      if (c.second == Second::kDamaged) expected.push_back(kSetAsidePrefix + (m_dir / asideName).string());
      expected.push_back("line");
      expected.push_back(kCloseText);
      std::vector<std::string> texts = Texts(taken);
      if (c.second == Second::kDamaged && texts.size() == expected.size()) {
        // The set-aside note is followed by two texts, the line and the closing record, so it
        // stands third from the end. With five texts that is index 2.
        const size_t note = expected.size() - 3;
        EXPECT_EQ(texts[note].rfind(expected[note] + " (file shorter than its header", 0), 0u) << texts[note];
        // The real note has a reason in brackets that the expected one lacks. After the prefix has
        // been checked, it is replaced so that the two lists can be compared as a whole.
        texts[note] = expected[note];
      }
      EXPECT_EQ(texts, expected);
      EXPECT_EQ(SetAsideNames(), c.second == Second::kDamaged ? std::vector<std::string>{asideName}
                                                               : std::vector<std::string>{});
      if (c.second == Second::kDamaged) {
        EXPECT_EQ(ReadBytes(m_dir / asideName), damaged);
      }
      if (c.second == Second::kSound && c.taken == 1) {
        EXPECT_EQ(ReadBytes(Further(2)), sound);
      }
    }
    // Comes after the inner block, so the held files are closed and unlocked before they are
    // deleted.
    EmptyTheDirectory();
  }
}

TEST_F(DayFileInUseTest, AllFilesOfTheDayHeldDisablesTheLogAndSaysWhy) {
  std::vector<std::unique_ptr<HeldFile>> held;
  held.push_back(std::make_unique<HeldFile>(Dated("20240305")));
  // Together with the day's own file this holds 99 files, every name the log may try for one day.
  for (int n = 2; n <= 99; ++n) held.push_back(std::make_unique<HeldFile>(Further(n)));
  auto log = MakeLog();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log->Open(nullptr));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(OnStandardError(u8"无法创建日志文件！ ") + Dated("20240305").string() +
                     " and its further files -2 to -99: all in use by other processes"),
            std::string::npos)
      << err;
  EXPECT_FALSE(log->WriteText(0, "nothing"));
  // The search ends at -99 and must not go on to a number that the clean-up would not recognise as
  // its own.
  EXPECT_FALSE(fs::exists(Further(100)));
  for (int n = 2; n <= 99; ++n) ASSERT_EQ(fs::file_size(Further(n)), 0u) << n;
}

TEST_F(DayFileInUseTest, MidnightSwitchLeavesHeldFilesAloneAndTriesAgainWhenAllAreHeld) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  const std::vector<uint8_t> damaged(300, 7);
  WriteBytes(Dated("20240306"), damaged);
  {
    // The file is damaged and held at once. A log that judged it before locking it would rename a
    // file that another process is still writing.
    HeldFile held(Dated("20240306"));
    SetCalendar(2024, 3, 6, 0, 0, 1);
    ASSERT_TRUE(log->WriteText(0, "after midnight"));
    EXPECT_EQ(fs::path(log->FileName()), Further(2, "20240306"));
  }
  EXPECT_EQ(ReadBytes(Dated("20240306")), damaged);
  {
    // The next midnight finds every file of the day held: the log waits
    // without a file and takes the day's own file once it is free.
    std::vector<std::unique_ptr<HeldFile>> held;
    held.push_back(std::make_unique<HeldFile>(Dated("20240307")));
    for (int n = 2; n <= 99; ++n) held.push_back(std::make_unique<HeldFile>(Further(n, "20240307")));
    SetCalendar(2024, 3, 7, 0, 0, 1);
    // The change of day finds no file it can lock, so the write fails and the log goes on without
    // a file. Leaving the block releases the files, and the next write takes the day's own one.
    EXPECT_FALSE(log->WriteText(0, "lost"));
    EXPECT_FALSE(log->HasFile());
  }
  ASSERT_TRUE(log->WriteText(0, "once free"));
  EXPECT_EQ(fs::path(log->FileName()), Dated("20240307"));
  log->Close();

  EXPECT_EQ(Texts(Further(2, "20240306")),
            (std::vector<std::string>{InUseNote(Dated("20240306")), "after midnight"}));
  // The file was left empty by HeldFile, so it is set up as new. There is no note about a file in
  // use, because the day's own file was free when it was taken.
  EXPECT_EQ(Texts(Dated("20240307")), (std::vector<std::string>{"once free", kCloseText}));
  EXPECT_EQ(SetAsideNames(), std::vector<std::string>{});
}

// Makes the lock call itself fail, which is a different answer from a file locked by somebody
// else: here no other writer is known, and the log goes on.
bool FailLocks(port::FaultOp op) { return op == port::FaultOp::kFileLock; }

// A file system that cannot lock: the day file is written unlocked, as
// before there were locks, rather than not at all.
TEST_F(DayFileInUseTest, FileSystemWithoutLocksStillGetsTheLog) {
  port::SetFaultHook(FailLocks);
  auto log = MakeLog();
  ::testing::internal::CaptureStderr();
  const bool opened = log->Open(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(opened);
  EXPECT_TRUE(log->WriteText(0, "unlocked"));
  log->Close();
  port::SetFaultHook(nullptr);
  EXPECT_EQ(Texts(Dated("20240305")), (std::vector<std::string>{kStartText, "unlocked", kCloseText}));
}

TEST_F(LogFileTest, EmptyFileOfTheDayIsSetUpAsNew) {
  // A file of 0 bytes is shorter than a header too, yet it is not treated as damaged: nothing can
  // be lost in it. This also covers files that a HeldFile has created.
  WriteBytes(Dated("20240305"), {});
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  log->Close();
  EXPECT_EQ(ReadRecords(Dated("20240305")).size(), 2u);
  EXPECT_EQ(fs::file_size(Dated("20240305")), 10240u);
}

TEST_F(LogFileTest, CannotCreateFileIsReported) {
  WriteBytes(m_dir / "plainfile", {1});
  CLogFile log(nullptr, m_clock.get());
  // SetFileName succeeds although the directory cannot exist under a plain file. The failure is
  // reported by Open, where a caller has to expect it.
  ASSERT_TRUE(log.SetFileName((m_dir / "plainfile" / "sub").string().c_str(), "ZRInterB2C", ".zrl", 7, 30));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log.Open(nullptr));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(OnStandardError(u8"无法创建日志文件！")), std::string::npos);
}

TEST_F(LogFileTest, TextWriterTakesOnlyRegisteredNonPackageTypes) {
  struct Case {
    int16_t type;
    bool result;
    bool written;
  };
  const Case cases[] = {
      {0, true, true}, {11, true, true}, {5, false, false}, {1, false, false},
      {12, false, false}, {13, false, false}, {-1, false, false},
  };
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  // The in-memory count is compared around each call, so a refused type that still stored a record
  // would show. Type 1 is registered but takes packages only; 5, 12, 13 and -1 are not registered.
  for (const Case& c : cases) {
    const uint32_t before = log->Header().nRecordCount;
    EXPECT_EQ(log->WriteText(c.type, "type %d", c.type), c.result) << c.type;
    EXPECT_EQ(log->Header().nRecordCount - before, c.written ? 1u : 0u) << c.type;
  }
  EXPECT_FALSE(log->WriteText(0, "%s", ""));  // empty text
  log->Close();
  const std::vector<Record> records = ReadRecords(Dated("20240305"));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].nType, 0);
  EXPECT_EQ(records[2].nType, 11);
  EXPECT_EQ(records[2].text, "type 11");
}

TEST_F(LogFileTest, TextIsNeverTakenAsFormatWhenPassedAsArgument) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  // The argument holds format characters of its own. They must arrive unchanged, which they do
  // only if the formatted text is not used as a format a second time.
  ASSERT_TRUE(log->WriteText(0, "%s", "100% %s %n done"));
  log->Close();
  EXPECT_EQ(ReadRecords(Dated("20240305"))[1].text, "100% %s %n done");
}

TEST_F(LogFileTest, AddTypeRules) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  struct Case {
    int16_t id;
    std::string title;
    bool result;
  };
  const Case cases[] = {
      {11, "日志系统数据日志", true},   // same id and title
      {11, "other", false},             // same id, other title
      {-1, "negative", false},
      {7, std::string(21, 't'), false},  // title too long
      {7, std::string(20, 't'), true},
  };
  // The cases build on each other in one log. The title with 21 characters is refused and leaves
  // id 7 free, so the one with 20 can take it; adding a known id with the same title succeeds
  // without a new entry.
  for (const Case& c : cases) EXPECT_EQ(log->AddType(c.id, c.title.c_str()), c.result) << c.id << " " << c.title;
  // The three types every new log has, and id 7.
  EXPECT_EQ(log->Header().nTypeCount, 4);
  EXPECT_EQ(DiskHeader(Dated("20240305")).nTypeCount, 4);  // written at once
  // Fills the table to its last slot with unused ids, so the refusal of 99 can only come from the
  // full table.
  for (int16_t id = 20; log->Header().nTypeCount < kLogTypeSlots; ++id) ASSERT_TRUE(log->AddType(id, "more"));
  EXPECT_FALSE(log->AddType(99, "one too many"));
  EXPECT_TRUE(log->WriteText(7, "seven"));
}

TEST_F(LogFileTest, SetFileNameLimitsAndSameDayKeepsName) {
  struct Case {
    size_t dir, base, ext;
    bool result;
  };
  const Case cases[] = {
      {200, 10, 4, true},  {260, 10, 4, false}, {10, 49, 4, true}, {10, 50, 4, false},
      {10, 10, 19, true},  {10, 10, 20, false},
      {259, 10, 4, false},  // within its limit, but the full file name would pass 260 bytes
  };
  // The cases test the limits of the parts from both sides: 49 and 50 for the base name, 19 and 20
  // for the extension. In the last case 259 + 10 + 8 digits of the date + 4 is already 281, more
  // than the whole name may have.
  for (const Case& c : cases) {
    CLogFile log(nullptr, m_clock.get());
    // "/tmp/" is 5 characters, so the directory comes out exactly c.dir long; the extension counts
    // its dot in the same way.
    const std::string dir = "/tmp/" + std::string(c.dir - 5, 'd');
    const std::string base(c.base, 'b');
    const std::string ext = "." + std::string(c.ext - 1, 'e');
    EXPECT_EQ(log.SetFileName(dir.c_str(), base.c_str(), ext.c_str(), 7, 30), c.result)
        << c.dir << " " << c.base << " " << c.ext;
  }
  auto log = MakeLog();
  // On the same day a second call succeeds but changes nothing, so the name still has the first
  // base and extension.
  ASSERT_TRUE(log->SetFileName(Dir().c_str(), "Other", ".txt", 7, 30));
  EXPECT_EQ(fs::path(log->FileName()), Dated("20240305"));
}

TEST_F(LogFileTest, RelativeAndEmptyDirectoriesAreMadeAbsoluteAndCreated) {
  const fs::path saved = fs::current_path();
  // The current directory belongs to the whole process. It is set back at the end, before TearDown
  // removes the directory it points to.
  fs::current_path(m_dir);
  struct Case {
    const char* dir;
    fs::path expectedDir;
  };
  const Case cases[] = {{"", m_dir}, {"logs/a/b", m_dir / "logs" / "a" / "b"}, {"./x/../y/", m_dir / "y"}};
  for (const Case& c : cases) {
    CLogFile log(nullptr, m_clock.get());
    ASSERT_TRUE(log.SetFileName(c.dir, "ZRInterB2C", ".zrl", 7, 30));
    EXPECT_EQ(fs::path(log.FileName()), c.expectedDir / "ZRInterB2C20240305.zrl") << c.dir;
    // Checked before Open: the directories, including the missing ones in between, are created by
    // SetFileName.
    EXPECT_TRUE(fs::is_directory(c.expectedDir)) << c.dir;
    EXPECT_TRUE(log.Open(nullptr)) << c.dir;
  }
  fs::current_path(saved);
}

TEST_F(LogFileTest, HeaderOnDiskIsWrittenAtLeastEveryTenthRequest) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  int changes = 0;
  uint32_t lastOnDisk = DiskHeader(Dated("20240305")).nRecordCount;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(log->WriteText(0, "line %d", i));
    const uint32_t onDisk = DiskHeader(Dated("20240305")).nRecordCount;
    // The header on disk may be behind, but by fewer than ten records. After a crash, that is the
    // most a reader going by the header would miss.
    EXPECT_LT(log->Header().nRecordCount - onDisk, 10u) << "after line " << i;
    if (onDisk != lastOnDisk) ++changes;
    lastOnDisk = onDisk;
  }
  EXPECT_GE(changes, 3);
  // The upper bound guards the other side: rewriting the header at every one of the 30 lines would
  // meet the first check, but it would double the writes.
  EXPECT_LT(changes, 30);  // not every write: only the trace writer flushes each line
  ASSERT_TRUE(log->FlushHeader());
  EXPECT_EQ(DiskHeader(Dated("20240305")).nRecordCount, log->Header().nRecordCount);
}

TEST_F(LogFileTest, EqualRecordsAreStoredAsEqualBytes) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  ASSERT_TRUE(log->WriteText(0, "same"));
  ASSERT_TRUE(log->WriteText(0, "same"));
  const std::vector<uint8_t> bytes = ReadBytes(Dated("20240305"));
  // The first record begins behind the start record and takes 22 + 4 = 26 bytes, the second
  // follows at 618. They are equal because the driven clock gives both the same timestamp and the
  // salt starts anew with each record.
  const size_t first = 592, size = 22 + 4;
  EXPECT_TRUE(std::equal(bytes.begin() + first, bytes.begin() + first + size, bytes.begin() + first + size));
}

TEST_F(LogFileTest, ReadOnlyOpenWritesNothing) {
  {
    auto log = MakeLog();
    ASSERT_TRUE(log->Open(nullptr));
  }
  const std::vector<uint8_t> before = ReadBytes(Dated("20240305"));
  CLogFile reader(nullptr, m_clock.get());
  ASSERT_TRUE(reader.Open(Dated("20240305").string().c_str()));
  EXPECT_EQ(reader.Mode(), 2);
  // In mode 2 a write reports success and stores nothing, so true does not mean here that a record
  // exists.
  EXPECT_TRUE(reader.WriteText(0, "ignored"));
  reader.Close();
  EXPECT_EQ(ReadBytes(Dated("20240305")), before);
}

TEST_F(LogFileTest, FailedGrowthLosesOnlyThatRecord) {
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  const uint32_t end = log->Header().nDataEnd;
  port::SetFaultHook(FailFileWrites);
  // A record of 9722 bytes does not fit the 9648 free ones, so this write fails while the file is
  // being extended. The small one below needs no extension and fails at its own write.
  const std::string big(9700, 'g');
  EXPECT_FALSE(log->WriteText(0, "%s", big.c_str()));
  EXPECT_FALSE(log->WriteText(0, "small"));  // the record write itself fails
  port::SetFaultHook(nullptr);
  // The data end must not move on a failed write. The next record then takes the same place, and
  // no gap of broken bytes is left for the reader.
  EXPECT_EQ(log->Header().nDataEnd, end);
  EXPECT_EQ(log->Header().nFileSize, 10240u);
  ASSERT_TRUE(log->WriteText(0, "after the fault"));
  log->Close();
  const std::vector<Record> records = ReadRecords(Dated("20240305"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].text, "after the fault");
  EXPECT_EQ(DiskHeader(Dated("20240305")).nFileSize, fs::file_size(Dated("20240305")));
}

TEST_F(LogFileTest, ConcurrentWritersGiveWholeRecordsInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary so that records cross the growth blocks.
        const std::string pad(static_cast<size_t>((i * 37 + t * 11) % 300), static_cast<char>('a' + t));
        if (log->WriteText(0, "T%d L%d %s", t, i, pad.c_str())) log->FlushHeader();
        else ADD_FAILURE() << "write failed in thread " << t;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  log->Close();

  const std::vector<Record> records = ReadRecords(Dated("20240305"));
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kLines + 2));
  std::vector<int> nextLine(kThreads, 0);
  // Skips the first and last record, which are the start and closing texts.
  for (size_t r = 1; r + 1 < records.size(); ++r) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(records[r].text.c_str(), "T%d L%d", &t, &i), 2) << records[r].text;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Threads may mix in any way, but the lines of one thread must appear in the order it wrote
    // them, without gaps or repeats.
    EXPECT_EQ(i, nextLine[t]++) << "thread " << t;
    const std::string pad(static_cast<size_t>((i * 37 + t * 11) % 300), static_cast<char>('a' + t));
    EXPECT_EQ(records[r].text, "T" + std::to_string(t) + " L" + std::to_string(i) + " " + pad);
  }
  const LogFileHeader disk = DiskHeader(Dated("20240305"));
  EXPECT_EQ(disk.nRecordCount, records.size());
  EXPECT_EQ(disk.nFileSize, fs::file_size(Dated("20240305")));
}

TEST_F(LogFileTest, CloseWhileOtherThreadsTraceEndsTheirWritesCleanly) {
  constexpr int kThreads = 4;
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  std::atomic<bool> closed{false};
  std::atomic<bool> stop{false};
  std::atomic<int> writtenAfterClose{0};
  std::atomic<int> attemptsAfterClose{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Bounded: the main thread stops the writers within seconds.
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        // Read before the write. If it is true, Close had already returned when the write began; a
        // write that was under way during Close is not counted.
        const bool wasClosed = closed.load();
        const bool written = log->WriteText(0, "T%d L%d", t, i);
        log->FlushHeader();
        if (wasClosed) {
          ++attemptsAfterClose;
          if (written) ++writtenAfterClose;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  log->Close();
  closed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (std::thread& thread : threads) thread.join();

  // Makes sure the check below means something: without any attempt after the close, zero written
  // lines would prove nothing.
  EXPECT_GT(attemptsAfterClose.load(), 0);
  EXPECT_EQ(writtenAfterClose.load(), 0);
  // Every record whole, the header current with the file.
  const std::vector<Record> records = ReadRecords(Dated("20240305"));
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front().text, kStartText);
  const LogFileHeader disk = DiskHeader(Dated("20240305"));
  EXPECT_EQ(disk.nRecordCount, records.size());
  EXPECT_EQ(disk.nFileSize, fs::file_size(Dated("20240305")));
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Record& r) { return r.text == kCloseText; }), 1);
}

TEST_F(LogFileTest, ConcurrentWritersAcrossMidnightSplitCleanlyBetweenFiles) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  SetCalendar(2024, 3, 5, 23, 59, 59);
  auto log = MakeLog();
  ASSERT_TRUE(log->Open(nullptr));
  // Threads 0 and 1 stop half-way until midnight has come; 2 and 3 write on.
  std::atomic<int> paused{0};
  std::atomic<bool> midnight{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (t < 2 && i == kLines / 2) {
          paused.fetch_add(1);
          // A limit of 30 seconds, so a failure elsewhere ends the test with an error instead of
          // leaving the threads waiting for good.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!midnight.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        EXPECT_TRUE(log->WriteText(0, "T%d L%d", t, i));
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (paused.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Both pausing threads have written their first half by now. The new date is set before they are
  // released, so their second half belongs to 6 March.
  SetCalendar(2024, 3, 6, 0, 0, 0);
  midnight.store(true);
  for (std::thread& thread : threads) thread.join();
  log->Close();

  // Kept across both files and not reset for the second date: the order of a thread has to
  // continue from the last line in the old file to the first in the new one.
  std::vector<int> nextLine(kThreads, 0);
  size_t total = 0;
  for (const char* date : {"20240305", "20240306"}) {
    const std::vector<Record> records = ReadRecords(Dated(date));
    EXPECT_EQ(DiskHeader(Dated(date)).nRecordCount, records.size()) << date;
    for (const Record& r : records) {
      int t = -1, i = -1;
      if (std::sscanf(r.text.c_str(), "T%d L%d", &t, &i) != 2) continue;  // start and close records
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(i, nextLine[t]++) << date << " thread " << t;
      ++total;
    }
  }
  // All 4 * 200 = 800 lines are found, so the switch lost none, and the running line numbers above
  // rule out that one was stored twice.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
