// CLogReader: reads a log file back record by record, in file order, up to
// the header's data end, and tells what it found wrong and where; Refresh
// follows a file that its writer is still growing. zri-log reads with it,
// and the writer judges an existing day file with it. A reader belongs to
// one thread at a time; readers share nothing, so several may read one file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "support/LogFormat.h"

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
