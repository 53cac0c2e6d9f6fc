/*
 * Walks a log file through one stream and stops at the first thing that does not fit. Open loads
 * and checks the header, whose data end bounds the offsets that Next walks. Next takes a record's
 * length and then its body from a read-ahead window, unscrambles a copy, and moves the position
 * only once the whole record has passed. A failed step words its finding in m_szFault through
 * OpenFault or RecordFault and hands back its result code. Calling Refresh between calls of Next
 * picks up a later data end.
 */
#include "support/LogReader.h"

#include <cstdarg>
#include <cstring>

#include "port/FileSystem.h"

namespace {

// Low byte first whatever the machine's byte order, and without any need for alignment: the bytes
// 2C 01 give 0x012C, which is 300.
uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// Checks the form, not the calendar: month 13 passes, a missing colon does not. The && chain stops
// at the first mismatch.
bool TimestampLooksRight(const char* ts) {
  // "YYYYMMDD hh:mm:ss" and a zero
  return IsDigits(ts, 8) && ts[8] == ' ' && IsDigits(ts + 9, 2) && ts[11] == ':' && IsDigits(ts + 12, 2) &&
         ts[14] == ':' && IsDigits(ts + 15, 2) && ts[17] == '\0';
}

}  // namespace

CLogReader::~CLogReader() {
  if (m_pFile != nullptr) std::fclose(m_pFile);
}

LogOpenResult CLogReader::Open(const char* path, const char* logKey) {
  if (m_pFile != nullptr) std::fclose(m_pFile);
  m_szFault[0] = '\0';
  m_nWindowSize = 0;
  // A directory opens as a stream on some systems; it is no file to read.
  const bool readable = path != nullptr && !port::DirectoryExists(path);
  m_pFile = readable ? std::fopen(path, "rb") : nullptr;
  if (m_pFile == nullptr) return OpenFault(LogOpenResult::kCannotOpen, "cannot open the file");
  // Unbuffered: a followed file changes under the reader, and a stream buffer
  // would hand back bytes read before the change (the reader's own window
  // is dropped whenever the header is read again).
  std::setvbuf(m_pFile, nullptr, _IONBF, 0);
  StoreKey(logKey, m_szKey, sizeof(m_szKey));
  const LogOpenResult result = LoadHeader();
  m_nPosition = m_header.nDataStart;
  return result;
}

// Returns the result it was given, so that a check can word its fault and leave in one statement.
// Text too long for m_szFault is cut, still with its zero.
LogOpenResult CLogReader::OpenFault(LogOpenResult result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_szFault, sizeof(m_szFault), format, args);
  va_end(args);
  return result;
}

// Words a fault at the current position, which Next has not moved yet. When the header's data end
// lies beyond the real file, that is named as the cause and the record's own trouble follows it:
// with a data end of 20000 in a file of 10240 bytes, a missing record at 10300 is a symptom of the
// cut file.
LogNextResult CLogReader::RecordFault(LogNextResult result, const char* format, ...) {
  char detail[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof(detail), format, args);
  va_end(args);
  const uint64_t length = FileLength();
  if (m_header.nDataEnd > length) {
    std::snprintf(m_szFault, sizeof(m_szFault),
                  "data end beyond the file: the header puts it at %u, the file has %llu bytes; the record at "
                  "offset %u %s",
                  m_header.nDataEnd, static_cast<unsigned long long>(length), m_nPosition, detail);
  } else {
    std::snprintf(m_szFault, sizeof(m_szFault), "damaged record at offset %u: %s", m_nPosition, detail);
  }
  return result;
}

LogOpenResult CLogReader::LoadHeader() {
  // Without this, Next could serve bytes from before the writer's latest change.
  m_nWindowSize = 0;  // the file may have changed since the window was read
  uint8_t stored[kLogHeaderSize];
  std::fseek(m_pFile, 0, SEEK_SET);
  if (std::fread(stored, 1, sizeof(stored), m_pFile) != sizeof(stored)) {
    return OpenFault(LogOpenResult::kTooShort, "file shorter than its header: %llu bytes, a header takes %d",
                     static_cast<unsigned long long>(FileLength()), kLogHeaderSize);
  }
  const LogOpenResult result = CheckStoredHeader(stored);
  if (result == LogOpenResult::kOk) m_szFault[0] = '\0';
  return result;
}

// Judges the key before anything is decoded, because a wrong key would turn the fields into noise
// and be reported as damage. Two or more differing salt characters mean another key, one means a
// damaged byte. A count of 0 or -1 goes on to decoding and the field checks.
LogOpenResult CLogReader::CheckStoredHeader(const uint8_t stored[kLogHeaderSize]) {
  int saltAt = -1;
  const int saltMismatches = CountSaltMismatches(stored, m_szKey, saltAt);
  if (saltMismatches >= 2) return OpenFault(LogOpenResult::kWrongKey, "the file was written with a different LogKey");
  if (saltMismatches == 1) {
    // saltAt counts within the salt, so the field's offset 28 is added: character 3 is reported as
    // offset 31.
    return OpenFault(LogOpenResult::kBadData,
                     "damaged log header: salt byte at offset %d does not match the magic and kind (or a different "
                     "LogKey)",
                     static_cast<int>(offsetof(LogFileHeader, szSalt)) + saltAt);
  }
  // Overwrites m_header before its fields are checked, which is why Refresh keeps a copy to go
  // back to.
  if (!DecodeLogHeader(stored, m_szKey, m_header)) {
    return OpenFault(LogOpenResult::kBadData, "damaged log header: empty salt at offset %d",
                     static_cast<int>(offsetof(LogFileHeader, szSalt)));
  }
  return CheckHeaderFields();
}

// The order matters: each test relies on those before it. Once data start is known to be 560, the
// next two tests give 560 <= nDataEnd <= nFileSize, the range Next works in. The first failing
// field is the one reported.
LogOpenResult CLogReader::CheckHeaderFields() {
  const LogFileHeader& h = m_header;
  constexpr LogOpenResult kBad = LogOpenResult::kBadData;
  if (h.nVersion != kLogVersion) {
    return OpenFault(kBad, "damaged log header: version %u at offset 0, not %u", static_cast<unsigned>(h.nVersion),
                     static_cast<unsigned>(kLogVersion));
  }
  if (std::memcmp(h.szMagic, kLogMagic, sizeof(kLogMagic)) != 0 ||
      std::memcmp(h.szKind, kLogKind, sizeof(kLogKind)) != 0) {
    return OpenFault(LogOpenResult::kNotLogFile,
                     "not a log file of this system: magic or kind at offsets 4 to 27 differ");
  }
  if (h.nDataStart != kLogHeaderSize) {
    return OpenFault(kBad, "damaged log header: data start %u at offset 40, not %d", h.nDataStart, kLogHeaderSize);
  }
  // Equal values are valid: the log holds no records yet and Next answers kEnd at once.
  if (h.nDataEnd < h.nDataStart) {
    return OpenFault(kBad, "damaged log header: data end %u at offset 44 lies inside the header", h.nDataEnd);
  }
  if (h.nFileSize < h.nDataEnd) {
    return OpenFault(kBad, "damaged log header: data end %u at offset 44 beyond the file size %u at offset 48",
                     h.nDataEnd, h.nFileSize);
  }
  // Beyond what the writer's own check asks: a type count outside the table,
  // or a file size that is not whole growth blocks.
  if (h.nTypeCount < 0 || h.nTypeCount > kLogTypeSlots) {
    return OpenFault(kBad, "damaged log header: type count %d at offset 2, not 0 to %d", h.nTypeCount,
                     kLogTypeSlots);
  }
  // 10240 and 20480 pass, 10800 does not. Zero cannot get this far, since the size is already
  // known to be at least 560.
  if (h.nFileSize % kLogBlockSize != 0) {
    return OpenFault(kBad, "damaged log header: file size %u at offset 48, not a multiple of %d", h.nFileSize,
                     kLogBlockSize);
  }
  return LogOpenResult::kOk;
}

LogOpenResult CLogReader::Refresh() {
  if (m_pFile == nullptr) return OpenFault(LogOpenResult::kCannotOpen, "cannot open the file");
  const LogFileHeader previous = m_header;
  const LogOpenResult result = LoadHeader();
  // With the last good header back in place, Next can still read up to the old data end, and a
  // later Refresh may succeed.
  if (result != LogOpenResult::kOk) m_header = previous;
  return result;
}

// Measures by seeking to the end and then puts the stream back where it was. Without an open file,
// or when the end cannot be told, the answer is 0.
uint64_t CLogReader::FileLength() const {
  if (m_pFile == nullptr) return 0;
  const long here = std::ftell(m_pFile);
  std::fseek(m_pFile, 0, SEEK_END);
  const long end = std::ftell(m_pFile);
  std::fseek(m_pFile, here, SEEK_SET);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// Serves the bytes from the window, or refills the window starting at offset. A window from 560 to
// 33328 does not hold a record body from 33000 to 33400, so the file is read again from 33000. The
// size must not exceed the window; the largest body, 10260 bytes, fits.
bool CLogReader::ReadAt(uint32_t offset, void* out, uint32_t size) {
  // Summed in 64 bits, since a 32-bit offset plus size could wrap and seem to lie inside the
  // window.
  const uint64_t want = static_cast<uint64_t>(offset) + size;
  const bool inWindow = offset >= m_nWindowStart && want <= static_cast<uint64_t>(m_nWindowStart) + m_nWindowSize;
  if (!inWindow) {
    std::clearerr(m_pFile);
    std::fseek(m_pFile, static_cast<long>(offset), SEEK_SET);
    m_nWindowStart = offset;
    m_nWindowSize = static_cast<uint32_t>(std::fread(m_window, 1, sizeof(m_window), m_pFile));
    // A short read leaves a short window, so asking again for the missing bytes goes back to the
    // file and finds them if it has grown.
    if (want > static_cast<uint64_t>(m_nWindowStart) + m_nWindowSize) return false;
  }
  std::memcpy(out, m_window + (offset - m_nWindowStart), size);
  return true;
}

// On any fault the position stays, so the next call tries the same record again. That works
// because only the copy in m_buffer is unscrambled, never the window.
LogNextResult CLogReader::Next(LogRecordView& record) {
  if (m_pFile == nullptr) return LogNextResult::kEnd;
  const uint32_t end = m_header.nDataEnd;
  if (m_nPosition >= end) return LogNextResult::kEnd;
  // The position is below end here, so the subtraction cannot wrap.
  if (end - m_nPosition < static_cast<uint32_t>(kLogRecordOverhead)) {
    return RecordFault(LogNextResult::kBadRecord, "has %u bytes before the data end %u, a record takes at least %d",
                       end - m_nPosition, end, kLogRecordOverhead);
  }
  uint8_t prefix[2];
  if (!ReadAt(m_nPosition, prefix, 2)) return RecordFault(LogNextResult::kTruncated, "is missing");
  const uint32_t length = GetU16(prefix);
  // The length counts type (2), timestamp (18) and data, but not its own two bytes: 5 data bytes
  // give length 25 and take 27 in the file. The upper limit also keeps the body within m_buffer.
  if (length < 20 || length > 20 + kLogMaxData) {
    return RecordFault(LogNextResult::kBadRecord, "has the length %u, not 20 to %d", length, 20 + kLogMaxData);
  }
  if (m_nPosition + 2 + length > end) {
    return RecordFault(LogNextResult::kBadRecord, "has the length %u and runs past the data end %u", length, end);
  }
  if (!ReadAt(m_nPosition + 2, m_buffer, length)) {
    return RecordFault(LogNextResult::kTruncated, "is cut: it needs %u bytes", length + 2);
  }
  char salt[kLogSaltSize + 1];
  // The key starts afresh at each record's type field, so a record can be read without those
  // before it.
  LogXorBytes(m_buffer, static_cast<int>(length), SaltKey(m_header, salt));
  auto* bytes = reinterpret_cast<const uint8_t*>(m_buffer);
  record.nOffset = m_nPosition;
  record.nType = static_cast<int16_t>(GetU16(bytes));
  std::memcpy(record.szTimestamp, m_buffer + 2, kLogTimestampSize);
  if (!TimestampLooksRight(record.szTimestamp)) {
    // The timestamp follows the length and the type, two bytes each, hence the 4.
    return RecordFault(LogNextResult::kBadRecord, "has no readable timestamp at offset %u", m_nPosition + 4);
  }
  // No zero is added after the data; nLength is its only bound.
  record.pData = m_buffer + 2 + kLogTimestampSize;
  record.nLength = static_cast<int>(length) - 20;
  m_nPosition += 2 + length;
  m_szFault[0] = '\0';
  return LogNextResult::kRecord;
}

// Fixed wording for a result code alone; Fault gives the offsets and values. The last return
// serves a value outside the enum.
const char* LogOpenResultText(LogOpenResult result) {
  switch (result) {
    case LogOpenResult::kOk:
      return "ok";
    case LogOpenResult::kCannotOpen:
      return "cannot open the file";
    case LogOpenResult::kTooShort:
      return "file too short for a log header (560 bytes)";
    case LogOpenResult::kWrongKey:
      return "the file was written with a different LogKey";
    case LogOpenResult::kBadData:
      return "damaged log header (or a different LogKey)";
    case LogOpenResult::kNotLogFile:
      return "not a log file of this system (magic or kind differ)";
  }
  return "unknown error";
}

const char* LogNextResultText(LogNextResult result) {
  switch (result) {
    case LogNextResult::kRecord:
      return "record";
    case LogNextResult::kEnd:
      return "end of records";
    case LogNextResult::kTruncated:
      return "truncated record: the file ends before the header's data end";
    case LogNextResult::kBadRecord:
      return "damaged record";
  }
  return "unknown error";
}
