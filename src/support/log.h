// The log file: a 560-byte scrambled header followed by records, one per
// written text, each with a type and a timestamp. CLogFile writes it (one
// dated file per day and writing process, under a lock; old files deleted);
// CLogReader reads it back;
// CLogClock gives both their dates and timestamps from a tick-based cache.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "port/FileSystem.h"
#include "port/Sync.h"

// ---- File format -----------------------------------------------------------

constexpr int kLogHeaderSize = 560;
constexpr int kLogBlockSize = 10240;      // the file grows by this many zero bytes
constexpr int kLogTypeSlots = 20;
constexpr int kLogTitleSize = 21;         // 20 characters and a zero
constexpr int kLogSaltSize = 12;          // 11 characters and a zero
constexpr int kLogTimestampSize = 18;     // "YYYYMMDD hh:mm:ss" and a zero
constexpr int kLogRecordOverhead = 22;    // length, type, timestamp
constexpr int kLogMaxData = 10240;        // data bytes of one record at most
constexpr int kLogTextBufferSize = 10240; // formatted text: at most 10239 bytes
constexpr uint16_t kLogVersion = 100;

extern const char kLogMagic[12];  // "Velmaris", zero-filled
extern const char kLogKind[12];   // "Log file", zero-filled

// Record types the log registers.
constexpr int16_t kLogTypeSystem = 0;   // every trace line
constexpr int16_t kLogTypePackage = 1;  // package record (data starts with a 50-byte field)
constexpr int16_t kLogTypeData = 11;

#pragma pack(push, 1)
struct LogTypeEntry {
  int16_t nId;
  char szTitle[kLogTitleSize];
  uint16_t nEnabled;  // 1: records of this type are written
};

// Aligned to 4 so that its 32-bit fields are aligned (the size stays 560).
struct alignas(4) LogFileHeader {
  uint16_t nVersion;  // always 100
  int16_t nTypeCount; // used entries of aTypes, 0 to 20
  char szMagic[12];
  char szKind[12];
  char szSalt[kLogSaltSize];
  uint32_t nDataStart;    // always 560
  uint32_t nDataEnd;      // file offset of the next record
  uint32_t nFileSize;     // size the file has been grown to
  uint32_t nRecordCount;
  uint32_t nPackageCount;
  LogTypeEntry aTypes[kLogTypeSlots];
};
#pragma pack(pop)

static_assert(sizeof(LogTypeEntry) == 25);
static_assert(offsetof(LogTypeEntry, szTitle) == 2);
static_assert(offsetof(LogTypeEntry, nEnabled) == 23);
static_assert(sizeof(LogFileHeader) == kLogHeaderSize);
static_assert(offsetof(LogFileHeader, nTypeCount) == 2);
static_assert(offsetof(LogFileHeader, szMagic) == 4);
static_assert(offsetof(LogFileHeader, szKind) == 16);
static_assert(offsetof(LogFileHeader, szSalt) == 28);
static_assert(offsetof(LogFileHeader, nDataStart) == 40);
static_assert(offsetof(LogFileHeader, nDataEnd) == 44);
static_assert(offsetof(LogFileHeader, nFileSize) == 48);
static_assert(offsetof(LogFileHeader, nRecordCount) == 52);
static_assert(offsetof(LogFileHeader, nPackageCount) == 56);
static_assert(offsetof(LogFileHeader, aTypes) == 60);

// XORs data[i] with key[i mod n], n = min(length of the key text, 12).
// False (nothing changed) for null data, length < 1 or an empty key.
bool LogXorBytes(void* data, int length, const char* key);

// The header as it is stored: every byte XORed with the salt, and at offset
// 28 the salt (with its zero) XORed with logKey.
void EncodeLogHeader(const LogFileHeader& plain, const char* logKey, uint8_t out[kLogHeaderSize]);
// The reverse; every type entry comes back enabled. False when the salt
// recovered with logKey is empty (wrong key or damaged header).
bool DecodeLogHeader(const uint8_t stored[kLogHeaderSize], const char* logKey, LogFileHeader& out);

enum class LogHeaderCheck { kOk, kBadData, kNotLogFile };
// kBadData: nFileSize < nDataEnd, nDataStart != 560, nVersion != 100 or
// nDataEnd < nDataStart;
// kNotLogFile: magic or kind differ.
LogHeaderCheck CheckLogHeader(const LogFileHeader& header);

// True when the stored header carries the known magic and kind under a salt
// of its own, i.e. the file is a log file whose salt logKey cannot recover.
// A salt that differs in one character only counts as damaged, not as
// written with another key.
bool LogHeaderWrittenWithOtherKey(const uint8_t stored[kLogHeaderSize], const char* logKey);

// "YYYYMMDD hh:mm:ss" into out (18 bytes with the zero).
void FormatLogTimestamp(int year, int month, int day, int hour, int minute, int second,
                        char out[kLogTimestampSize]);

// Copies the title of type id in the header's used table entries into out;
// false (out empty) when the table has no such type.
bool FindLogTypeTitle(const LogFileHeader& header, int16_t id, char out[kLogTitleSize + 1]);

// ---- Clock -----------------------------------------------------------------

struct LogClockTime {
  int nYear, nMonth, nDay, nDayOfWeek, nHour, nMinute, nSecond, nMillisecond;
};

// Local time from the calendar clock, re-read at most every 10 seconds (or
// when the hour passes 23); in between advanced by the millisecond ticks.
class CLogClock {
 public:
  CLogClock();
  virtual ~CLogClock() = default;
  CLogClock(const CLogClock&) = delete;
  CLogClock& operator=(const CLogClock&) = delete;

  // Brings the cache up to date and returns a copy of it.
  LogClockTime Now();

 private:
  void Refresh();

  std::mutex m_lock;
  uint32_t m_nTick = 0;        // tick of the last update
  uint32_t m_nRereadTick = 0;  // tick of the last re-reading in Now (0: none yet)
  LogClockTime m_time{};
};

// The process-wide clock.
CLogClock& LogClock();

// ---- Writer ----------------------------------------------------------------

class CLogFile {
 public:
  // logKey null: the LogKey setting; clock null: the process-wide clock.
  explicit CLogFile(const char* logKey = nullptr, CLogClock* clock = nullptr);
  virtual ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // nameParts: 4 year, 2 month, 1 day in the file name. False when dir has 260
  // or more characters, baseName 50 or more, ext 20 or more.
  bool SetFileName(const char* dir, const char* baseName, const char* ext, int32_t nameParts, int32_t keepDays);
  // Null or empty: the dated file for writing (created when missing, else
  // appended to), held under an exclusive lock while open; when another
  // process holds it, the first free of the day's further files base + date +
  // "-2" + ext to "-99". Otherwise that existing file read-only.
  bool Open(const char* fileName);
  // One record of text formatted like printf. True also when the type is
  // disabled or the log read-only (nothing written).
  bool WriteText(int16_t type, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool WriteTextV(int16_t type, const char* format, va_list args);
  // Writes the header now unless the last header-write request did.
  bool FlushHeader();
  // Writes the closing record and the header, closes the file. Safe while
  // other threads trace: their writes then return false. Open may follow.
  void Close();
  bool AddType(int16_t id, const char* title);

  // Read-only views for the library and its tests.
  int32_t Mode() const { return m_nMode; }
  const char* FileName() const { return m_szFileName; }
  const LogFileHeader& Header() const { return m_header; }
  bool HasFile() const { return m_pFile != nullptr; }

 private:
  bool CheckDate();
  bool DeleteOldFiles();
  bool ExtendFile();
  bool WriteHeader(bool force);
  bool ReadHeader();
  bool WriteRecord(int16_t type, const char* data, int length);
  bool XorWithKey(void* data, int length, const char* key) const;
  void Reset();
  void ResetMembers();
  void NewSalt();
  bool MakeAbsoluteDirectory(char* out, size_t capacity) const;
  bool SwitchToNewFile();
  bool PrepareDayFile();
  // What TakeDayFile did: the file it holds open and locked is new (set up
  // with the header in memory) or a sound one to append to; or why it holds
  // none (kInUse: another process holds that name's lock). kClaimed, from
  // ClaimFile only: open and locked, not judged yet.
  enum class Taken { kNew, kExisting, kClaimed, kInUse, kCannotCreate, kCannotOpen, kDamaged, kForeign, kAllInUse };
  Taken TakeDayFile(char* why, size_t whyCapacity);
  Taken TakeNamedDayFile(char* why, size_t whyCapacity);
  Taken ClaimFile(char* why, size_t whyCapacity);
  bool NameDayFile(int copy);
  bool StreamIsEmpty();
  bool SetUpNewFile();
  // kUnreadable: it cannot be opened at all (a directory, no permission).
  enum class DayFile { kSound, kUnreadable, kDamaged, kForeign };
  DayFile CheckDayFile(char* reason, size_t capacity) const;
  bool SetAsideDayFile(const char* reason, char* why, size_t whyCapacity);
  void WriteNotes();
  void WriteNote(char* note);
  const LogTypeEntry* FindType(int16_t type) const;
  bool OpenStream(const char* mode);
  void CloseFile();
  void AcquireSemaphore();
  void ReleaseSemaphore();

  int32_t m_nMode = 0;  // 0 no file, 1 writing, 2 read-only
  std::unique_ptr<port::Semaphore> m_hSemaphore;
  int32_t m_nNameParts = 0;
  char m_szFileName[260] = {};     // the file written or read
  char m_szDayFileName[260] = {};  // the day's own name, as SetFileName makes it
  char m_szDir[260] = {};
  char m_szBaseName[50] = {};
  char m_szDate[11] = {};
  char m_szExt[20] = {};
  int32_t m_nKeepDays = 0;
  std::FILE* m_pFile = nullptr;
  port::FileLock m_fileLock;  // held on m_pFile while writing
  LogFileHeader m_header{};

  // Lines written after the start record (at midnight: first in the file):
  // that the day's own file is in use by another process, and that a damaged
  // file was set aside ("" when none is due).
  char m_szInUseNote[sizeof(m_szFileName) + 64] = {};
  char m_szSetAsideNote[kLogTextBufferSize / 4] = {};
  std::atomic<bool> m_bFileOpen{false};       // m_pFile is set; read outside the semaphore
  std::atomic<bool> m_bSwitchPending{false};  // the next day's file could not be made yet
  uint32_t m_nHeaderRequests = 0;     // header-write requests; every tenth is forced
  bool m_bLastHeaderWritten = false;  // the last request wrote the header
  char m_szKey[16] = {};
  CLogClock* m_pClock;
  char m_recordBuffer[kLogMaxData + kLogRecordOverhead] = {};
  char m_textBuffer[kLogTextBufferSize] = {};
};

// ---- Reader ----------------------------------------------------------------

struct LogRecordView {
  uint32_t nOffset;                    // file offset of the record
  int16_t nType;
  char szTimestamp[kLogTimestampSize]; // zero-terminated
  const char* pData;                   // valid until the next call
  int nLength;
};

enum class LogOpenResult { kOk, kCannotOpen, kTooShort, kWrongKey, kBadData, kNotLogFile };
enum class LogNextResult { kRecord, kEnd, kTruncated, kBadRecord };

// Reads a log file record by record, in file order, up to the header's
// nDataEnd. For following a growing file, Refresh re-reads the header.
class CLogReader {
 public:
  CLogReader() = default;
  ~CLogReader();
  CLogReader(const CLogReader&) = delete;
  CLogReader& operator=(const CLogReader&) = delete;

  LogOpenResult Open(const char* path, const char* logKey);
  const LogFileHeader& Header() const { return m_header; }
  LogNextResult Next(LogRecordView& record);
  // Re-reads the header; the position stays. Returns the check of the new header.
  LogOpenResult Refresh();
  uint32_t Position() const { return m_nPosition; }
  // Bytes the file has on disk now.
  uint64_t FileLength() const;
  // What the last Open, Refresh or Next that failed found wrong, in plain
  // words and with the file offset where it is; empty after a success.
  const char* Fault() const { return m_szFault; }

 private:
  LogOpenResult LoadHeader();
  LogOpenResult CheckStoredHeader(const uint8_t stored[kLogHeaderSize]);
  LogOpenResult CheckHeaderFields();
  LogOpenResult OpenFault(LogOpenResult result, const char* format, ...) __attribute__((format(printf, 3, 4)));
  LogNextResult RecordFault(LogNextResult result, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool ReadAt(uint32_t offset, void* out, uint32_t size);

  std::FILE* m_pFile = nullptr;
  char m_szKey[16] = {};
  LogFileHeader m_header{};
  uint32_t m_nPosition = 0;
  char m_szFault[320] = {};
  char m_buffer[kLogMaxData + kLogRecordOverhead] = {};
  // File bytes read ahead: a record is taken from here when it lies inside.
  uint8_t m_window[32768] = {};
  uint32_t m_nWindowStart = 0;
  uint32_t m_nWindowSize = 0;
};

// Message of an open result, in English, for tools.
const char* LogOpenResultText(LogOpenResult result);
const char* LogNextResultText(LogNextResult result);
