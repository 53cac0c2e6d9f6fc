// The log file's format, which its writer and its reader share: a 560-byte
// header (every byte XORed with the file's salt, the salt XORed with the log
// key) followed by records of a length, a type, a timestamp and data (all but
// the length XORed with the salt). Here are the sizes, the header's layout,
// the scrambling, the header's encoding, decoding and checks, and the
// timestamp's form. Plain functions on the caller's bytes with no state of
// their own: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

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
constexpr int kLogPackageFieldSize = 50;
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

// ---- Used by the writer and the reader --------------------------------------

// Bytes the salt has when used as a key (up to its first zero, at most 12).
const char* SaltKey(const LogFileHeader& header, char out[kLogSaltSize + 1]);

// Compares the salt that logKey recovers from the salt field with the one
// that scrambled bytes 4 to 27 (magic and kind, whose plain values are
// known). Returns how many of the 11 salt characters differ, and the first
// of them in firstDiffering; -1 when bytes 4 to 27 show no one printable salt.
int CountSaltMismatches(const uint8_t stored[kLogHeaderSize], const char* logKey, int& firstDiffering);

// The key a writer or reader keeps: a missing or empty log key falls back to
// the built-in one so that a file can always be written and read.
void StoreKey(const char* logKey, char* out, size_t capacity);

// True when the count bytes at text are all decimal digits (the dates in
// timestamps and in file names).
bool IsDigits(const char* text, size_t count);
