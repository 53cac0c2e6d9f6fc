#include "support/LogFile.h"

#include <cstring>

#include "base/Settings.h"
#include "base/Text.h"
#include "port/Clock.h"
#include "port/FileSystem.h"
#include "port/Seams.h"
#include "port/System.h"
#include "support/LogReader.h"

namespace {

constexpr const char* kMsgCannotCreate = "无法创建日志文件！";
constexpr const char* kMsgCannotOpen = "无法打开日志文件！";
constexpr const char* kMsgBadData = "日志文件数据错误！";
constexpr const char* kMsgNotLogFile = "不是Velmaris公司的日志文件！";
constexpr const char* kMsgNoSemaphore = "系统错误，无法创建信号灯！";
constexpr const char* kMsgStart = "启动日志。";
constexpr const char* kMsgClose = "关闭日志。";
constexpr const char* kMsgSetAside = "[ZRI]LOG FILE SET ASIDE : ";
constexpr const char* kMsgInUse = "[ZRI]LOG FILE IN USE : ";
constexpr const char* kBoxCaption = "ZRInterB2C";

// A damaged day file is renamed to its name + kSetAsideSuffix + N, with N the
// first free number from 1 to kMaxSetAside.
constexpr const char* kSetAsideSuffix = ".damaged-";
constexpr int kMaxSetAside = 999;

// A process that finds the day's file locked by another writes the first of
// base + date + "-N" + ext, N from 2 to kMaxDayFiles, whose lock it takes.
constexpr int kMaxDayFiles = 99;
// Times a name is opened again when its file was renamed or removed between
// opening and locking it, or set aside; then the next name is tried.
constexpr int kClaimAttempts = 3;

struct DefaultType {
  int16_t nId;
  const char* szTitle;
};
constexpr DefaultType kDefaultTypes[] = {
    {kLogTypeSystem, "日志系统日志"},
    {kLogTypePackage, "CPACK包日志"},
    {kLogTypeData, "日志系统数据日志"},
};

bool IsPackageType(int16_t type) { return type == kLogTypePackage || type == 12 || type == 13; }

bool IsTextTypeRefused(int16_t type) { return type < 0 || IsPackageType(type); }

void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

bool WriteBytes(std::FILE* file, const void* data, size_t size) {
  if (port::ShouldFail(port::FaultOp::kFileWrite)) return false;
  return std::fwrite(data, 1, size, file) == size;
}

}  // namespace

CLogFile::CLogFile(const char* logKey, CLogClock* clock) : m_pClock(clock != nullptr ? clock : &LogClock()) {
  StoreKey(logKey != nullptr ? logKey : g_settings.szLogKey, m_szKey, sizeof(m_szKey));
  ResetMembers();
}

CLogFile::~CLogFile() { Close(); }

bool CLogFile::XorWithKey(void* data, int length, const char* key) const {
  if (m_pFile == nullptr) return false;
  return LogXorBytes(data, length, key);
}

void CLogFile::NewSalt() {
  for (int i = 0; i < kLogSaltSize - 1; ++i) {
    const char c = static_cast<char>(32 + port::GetTickCount() % 90);
    m_header.szSalt[i] = c;
    port::SleepMs(static_cast<uint32_t>(c % 10));
  }
  m_header.szSalt[kLogSaltSize - 1] = '\0';
}

void CLogFile::ResetMembers() {
  m_pFile = nullptr;
  m_bFileOpen.store(false);
  m_hSemaphore.reset();
  m_nMode = 0;
  m_nKeepDays = 0;
  m_nNameParts = 0;
  m_szFileName[0] = m_szDayFileName[0] = m_szDir[0] = m_szBaseName[0] = m_szExt[0] = '\0';
  m_szInUseNote[0] = m_szSetAsideNote[0] = '\0';
  std::memset(&m_header, 0, sizeof(m_header));
  m_header.nVersion = kLogVersion;
  std::memcpy(m_header.szMagic, kLogMagic, sizeof(kLogMagic));
  std::memcpy(m_header.szKind, kLogKind, sizeof(kLogKind));
  NewSalt();
  for (LogTypeEntry& entry : m_header.aTypes) entry.nEnabled = 1;
  m_header.nDataStart = kLogHeaderSize;
  m_header.nDataEnd = kLogHeaderSize;
  for (const DefaultType& type : kDefaultTypes) AddType(type.nId, type.szTitle);
}

void CLogFile::Reset() {
  Close();
  ResetMembers();
}

void CLogFile::CloseFile() {
  m_fileLock.Release();
  if (m_pFile != nullptr) std::fclose(m_pFile);
  m_pFile = nullptr;
  m_bFileOpen.store(false);
}

bool CLogFile::OpenStream(const char* mode) {
  m_pFile = std::fopen(m_szFileName, mode);
  m_bFileOpen.store(m_pFile != nullptr);
  return m_pFile != nullptr;
}

void CLogFile::AcquireSemaphore() {
  if (m_hSemaphore) port::WaitAny(port::kInfinite, m_hSemaphore.get(), nullptr);
}

void CLogFile::ReleaseSemaphore() {
  if (m_hSemaphore) m_hSemaphore->Release();
}

bool CLogFile::MakeAbsoluteDirectory(char* out, size_t capacity) const {
  char dir[262];
  if (m_szDir[0] == '\0') {
    std::strcpy(dir, "./");
  } else {
    CopyText(m_szDir, dir, sizeof(dir));
    const size_t length = std::strlen(dir);
    if (dir[length - 1] != port::kPathSeparator) {
      dir[length] = port::kPathSeparator;
      dir[length + 1] = '\0';
    }
  }
  if (!port::MakeAbsolutePath(dir, out, capacity)) return false;
  port::CreateDirectoriesAlong(out);
  return true;
}

bool CLogFile::SetFileName(const char* dir, const char* baseName, const char* ext, int32_t nameParts,
                           int32_t keepDays) {
  m_nNameParts = nameParts;
  m_nKeepDays = keepDays;
  if (dir == nullptr) dir = "";
  if (baseName == nullptr) baseName = "";
  if (ext == nullptr) ext = "";
  if (std::strlen(dir) >= sizeof(m_szDir) || std::strlen(baseName) >= sizeof(m_szBaseName) ||
      std::strlen(ext) >= sizeof(m_szExt)) {
    return false;
  }
  // The arguments may be these very members (CheckDate passes them back).
  char newDir[sizeof(m_szDir)], newBase[sizeof(m_szBaseName)], newExt[sizeof(m_szExt)];
  CopyText(dir, newDir, sizeof(newDir));
  CopyText(baseName, newBase, sizeof(newBase));
  CopyText(ext, newExt, sizeof(newExt));
  std::memcpy(m_szDir, newDir, sizeof(m_szDir));
  std::memcpy(m_szBaseName, newBase, sizeof(m_szBaseName));
  std::memcpy(m_szExt, newExt, sizeof(m_szExt));

  const LogClockTime now = m_pClock->Now();
  char date[sizeof(m_szDate)] = {};
  size_t at = 0;
  if ((nameParts & 4) != 0) at += static_cast<size_t>(std::snprintf(date + at, sizeof(date) - at, "%04d", now.nYear % 10000));
  if ((nameParts & 2) != 0) at += static_cast<size_t>(std::snprintf(date + at, sizeof(date) - at, "%02d", now.nMonth % 100));
  if ((nameParts & 1) != 0) std::snprintf(date + at, sizeof(date) - at, "%02d", now.nDay % 100);
  // Same date: the file name stays (unless none was built yet).
  if (std::strcmp(date, m_szDate) == 0 && m_szDayFileName[0] != '\0') return true;

  std::memcpy(m_szDate, date, sizeof(m_szDate));
  char absolute[sizeof(m_szFileName)];
  if (!MakeAbsoluteDirectory(absolute, sizeof(absolute))) return false;
  char name[sizeof(m_szFileName)];
  const int length = std::snprintf(name, sizeof(name), "%s%s%s%s", absolute, m_szBaseName, m_szDate, m_szExt);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(name)) return false;
  std::memcpy(m_szDayFileName, name, sizeof(m_szDayFileName));
  std::memcpy(m_szFileName, name, sizeof(m_szFileName));
  return true;
}

bool CLogFile::Open(const char* fileName) {
  if (fileName != nullptr && fileName[0] != '\0') {
    m_nMode = 2;
    CopyText(fileName, m_szFileName, sizeof(m_szFileName));
  } else {
    m_nMode = 1;
  }
  // Once open, a log is not opened again; after Close it may be (the
  // semaphore Close keeps is used again).
  if (m_szFileName[0] == '\0' || m_pFile != nullptr) return false;

  if (m_nMode == 1 && !PrepareDayFile()) return false;
  // PrepareDayFile leaves the day file open.
  if (m_pFile == nullptr && !OpenStream("rb")) {
    port::ShowErrorBox(kMsgCannotOpen, kBoxCaption);
    return false;
  }
  ReadHeader();
  const LogHeaderCheck check = CheckLogHeader(m_header);
  if (check != LogHeaderCheck::kOk) {
    port::ShowErrorBox(check == LogHeaderCheck::kBadData ? kMsgBadData : kMsgNotLogFile, kBoxCaption);
    m_nMode = 0;  // the Close inside Reset then writes nothing into this file
    Reset();
    return false;
  }
  std::fseek(m_pFile, static_cast<long>(m_header.nDataEnd), SEEK_SET);
  WriteText(kLogTypeSystem, "%s", kMsgStart);
  WriteNotes();

  if (!m_hSemaphore) m_hSemaphore = std::make_unique<port::Semaphore>(1, 1);
  if (!m_hSemaphore->Valid()) {
    port::ShowErrorBox(kMsgNoSemaphore, kBoxCaption);
    Reset();
    return false;
  }
  return true;
}

bool CLogFile::ReadHeader() {
  if (m_pFile == nullptr) return false;
  uint8_t stored[kLogHeaderSize] = {};
  std::fseek(m_pFile, 0, SEEK_SET);
  const size_t got = std::fread(stored, 1, sizeof(stored), m_pFile);
  // A short file leaves zero bytes behind the part read; the checks then refuse it.
  DecodeLogHeader(stored, m_szKey, m_header);
  return got == sizeof(stored);
}

bool CLogFile::WriteHeader(bool force) {
  if (m_pFile == nullptr) return false;
  if (m_nMode != 1) return true;
  ++m_nHeaderRequests;
  if (m_nHeaderRequests % 10 == 0) force = true;
  if (!force) {
    m_bLastHeaderWritten = false;
    return true;
  }
  m_bLastHeaderWritten = true;
  const long position = std::ftell(m_pFile);
  uint8_t stored[kLogHeaderSize];
  EncodeLogHeader(m_header, m_szKey, stored);
  std::fseek(m_pFile, 0, SEEK_SET);
  bool written = WriteBytes(m_pFile, stored, sizeof(stored));
  written = std::fflush(m_pFile) == 0 && written;
  std::fseek(m_pFile, position, SEEK_SET);
  return written;
}

bool CLogFile::FlushHeader() {
  if (!m_hSemaphore) return true;
  AcquireSemaphore();
  // The flag is read inside the semaphore: every writer changes it there.
  if (!m_bLastHeaderWritten) WriteHeader(true);
  ReleaseSemaphore();
  return true;
}

bool CLogFile::ExtendFile() {
  if (m_pFile == nullptr) return false;
  if (m_nMode != 1) return true;
  static const char kZeroBlock[kLogBlockSize] = {};
  const long position = std::ftell(m_pFile);
  // The block goes where the header says the file ends, so that nFileSize
  // and the size on disk stay equal.
  std::fseek(m_pFile, static_cast<long>(m_header.nFileSize), SEEK_SET);
  bool written = WriteBytes(m_pFile, kZeroBlock, sizeof(kZeroBlock));
  written = std::fflush(m_pFile) == 0 && written;
  std::fseek(m_pFile, position, SEEK_SET);
  if (!written) return false;
  m_header.nFileSize += kLogBlockSize;
  return true;
}

bool CLogFile::WriteRecord(int16_t type, const char* data, int length) {
  if (m_pFile == nullptr || data == nullptr || length < 1) return false;
  if (m_nMode != 1) return true;
  if (m_header.nFileSize < m_header.nDataEnd) return false;
  while (static_cast<int64_t>(m_header.nFileSize) - m_header.nDataEnd <= length + kLogRecordOverhead) {
    if (!ExtendFile()) return false;
  }
  if (length > kLogMaxData) length = kLogMaxData;

  auto* record = reinterpret_cast<uint8_t*>(m_recordBuffer);
  const uint16_t recordLength = static_cast<uint16_t>(length + 20);
  PutU16(record, recordLength);
  PutU16(record + 2, static_cast<uint16_t>(type));
  const LogClockTime now = m_pClock->Now();
  FormatLogTimestamp(now.nYear, now.nMonth, now.nDay, now.nHour, now.nMinute, now.nSecond,
                     m_recordBuffer + 4);
  std::memcpy(record + 4 + kLogTimestampSize, data, static_cast<size_t>(length));
  char salt[kLogSaltSize + 1];
  XorWithKey(record + 2, recordLength, SaltKey(m_header, salt));

  std::fseek(m_pFile, static_cast<long>(m_header.nDataEnd), SEEK_SET);
  const bool written = WriteBytes(m_pFile, record, static_cast<size_t>(recordLength) + 2);
  if (std::fflush(m_pFile) != 0 || !written) {
    // Nothing is counted: the next record goes to the same place.
    std::fseek(m_pFile, static_cast<long>(m_header.nDataEnd), SEEK_SET);
    return false;
  }
  m_header.nRecordCount += 1;
  m_header.nDataEnd += static_cast<uint32_t>(length + kLogRecordOverhead);
  return true;
}

bool CLogFile::WriteText(int16_t type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool result = WriteTextV(type, format, args);
  va_end(args);
  return result;
}

// One record of type under the writer's semaphore, its data put into
// m_textBuffer by fill (which returns its length); package records are
// counted in the header.
template <typename Fill>
bool CLogFile::WriteFilledRecord(int16_t type, Fill fill) {
  if (m_nMode != 1) return m_bFileOpen.load();  // read-only: nothing is written

  AcquireSemaphore();
  // Looked at again inside the semaphore: while another writer moves to the
  // next day's file both flags are down for a moment.
  if (!m_bFileOpen.load() && !m_bSwitchPending.load()) {
    ReleaseSemaphore();
    return false;
  }
  // The type table is read inside the semaphore: a writer that moves to the
  // next day's file may read that file's header into it.
  const LogTypeEntry* found = FindType(type);
  if (found == nullptr || found->nEnabled == 0) {
    ReleaseSemaphore();
    return found != nullptr;  // a disabled type is not an error
  }
  CheckDate();
  const int length = fill(m_textBuffer);
  if (!WriteRecord(type, m_textBuffer, length)) {
    ReleaseSemaphore();
    return false;
  }
  if (IsPackageType(type)) m_header.nPackageCount += 1;
  WriteHeader(false);
  ReleaseSemaphore();
  return true;
}

bool CLogFile::WriteTextV(int16_t type, const char* format, va_list args) {
  if (format == nullptr || IsTextTypeRefused(type)) return false;
  return WriteFilledRecord(type, [&](char* out) {
    const int formatted = std::vsnprintf(out, kLogTextBufferSize, format, args);
    const int length = formatted < 0 ? 0 : formatted;
    return length > kLogTextBufferSize - 1 ? kLogTextBufferSize - 1 : length;
  });
}

bool CLogFile::WritePackage(int16_t type, const char* field, const void* data, int length) {
  if (!IsPackageType(type) || field == nullptr || length < 0 || (data == nullptr && length > 0)) return false;
  return WriteFilledRecord(type, [&](char* out) {
    const int dataLength = length < kLogMaxData - kLogPackageFieldSize ? length : kLogMaxData - kLogPackageFieldSize;
    std::memcpy(out, field, kLogPackageFieldSize);
    if (dataLength > 0) std::memcpy(out + kLogPackageFieldSize, data, static_cast<size_t>(dataLength));
    return kLogPackageFieldSize + dataLength;
  });
}

const LogTypeEntry* CLogFile::FindType(int16_t type) const {
  // All 20 entries, used or not: the first with this id.
  for (const LogTypeEntry& entry : m_header.aTypes) {
    if (entry.nId == type) return &entry;
  }
  return nullptr;
}

CLogFile::DayFile CLogFile::CheckDayFile(char* reason, size_t capacity) const {
  // Read back as a reader reads it, every record up to the data end: a file
  // that stops being readable somewhere would hide what is appended to it.
  auto reader = std::make_unique<CLogReader>();
  const LogOpenResult opened = reader->Open(m_szFileName, m_szKey);
  if (opened == LogOpenResult::kCannotOpen) return DayFile::kUnreadable;
  if (opened == LogOpenResult::kOk) {
    LogRecordView record{};
    LogNextResult next = LogNextResult::kRecord;
    while (next == LogNextResult::kRecord) next = reader->Next(record);
    if (next == LogNextResult::kEnd) return DayFile::kSound;
  }
  CopyText(reader->Fault(), reason, static_cast<int>(capacity));
  return opened == LogOpenResult::kNotLogFile ? DayFile::kForeign : DayFile::kDamaged;
}

bool CLogFile::SetAsideDayFile(const char* reason, char* why, size_t whyCapacity) {
  char aside[sizeof(m_szFileName) + 16];
  for (int n = 1; n <= kMaxSetAside; ++n) {
    std::snprintf(aside, sizeof(aside), "%s%s%d", m_szFileName, kSetAsideSuffix, n);
    char system[160] = {};
    switch (port::RenameFileNoReplace(m_szFileName, aside, system, sizeof(system))) {
      case port::RenameResult::kRenamed:
        std::snprintf(m_szSetAsideNote, sizeof(m_szSetAsideNote), "%s%s (%s)", kMsgSetAside, aside, reason);
        return true;
      case port::RenameResult::kTargetExists:
        continue;
      case port::RenameResult::kFailed:
        std::snprintf(why, whyCapacity, "it cannot be renamed to %s: %s", aside, system);
        return false;
    }
  }
  std::snprintf(why, whyCapacity, "it cannot be set aside: %s%s1 to %d are all taken", m_szFileName, kSetAsideSuffix,
                kMaxSetAside);
  return false;
}

bool CLogFile::NameDayFile(int copy) {
  if (copy == 1) {
    std::memcpy(m_szFileName, m_szDayFileName, sizeof(m_szFileName));
    return true;
  }
  // The number goes before the extension: base + date + "-N" + ext.
  const size_t stemLength = std::strlen(m_szDayFileName) - std::strlen(m_szExt);
  const int length = std::snprintf(m_szFileName, sizeof(m_szFileName), "%.*s-%d%s", static_cast<int>(stemLength),
                                   m_szDayFileName, copy, m_szExt);
  return length > 0 && static_cast<size_t>(length) < sizeof(m_szFileName);
}

CLogFile::Taken CLogFile::ClaimFile(char* why, size_t whyCapacity) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const bool existed = port::FileExists(m_szFileName);
    char system[160] = {};
    std::FILE* file = port::OpenFileForUpdate(m_szFileName, system, sizeof(system));
    if (file == nullptr) {
      std::snprintf(why, whyCapacity, "%s: %s", m_szFileName, system);
      return existed ? Taken::kCannotOpen : Taken::kCannotCreate;
    }
    m_pFile = file;
    m_bFileOpen.store(true);
    // A file system that cannot lock (kFailed) leaves the file unlocked: it
    // is written as it was before there were locks.
    if (m_fileLock.TryLock(file, system, sizeof(system)) == port::LockResult::kHeldElsewhere) {
      CloseFile();
      return Taken::kInUse;
    }
    if (port::IsSameFile(file, m_szFileName)) return Taken::kClaimed;
    CloseFile();  // its owner renamed or removed it before the lock was taken
  }
  return Taken::kInUse;
}

bool CLogFile::StreamIsEmpty() {
  return std::fseek(m_pFile, 0, SEEK_END) == 0 && std::ftell(m_pFile) == 0;
}

bool CLogFile::SetUpNewFile() {
  m_header.nDataStart = kLogHeaderSize;
  m_header.nDataEnd = kLogHeaderSize;
  m_header.nFileSize = 0;
  m_header.nRecordCount = 0;
  m_header.nPackageCount = 0;
  if (ExtendFile() && WriteHeader(true)) {
    std::fseek(m_pFile, static_cast<long>(m_header.nDataEnd), SEEK_SET);
    return true;
  }
  // Not set up (the disk is full): the file holds no record yet, and left
  // behind it would be a damaged file of the day. It goes while still
  // locked, so that no other process takes it half-made.
  port::DeleteFile(m_szFileName);
  CloseFile();
  return false;
}

CLogFile::Taken CLogFile::TakeNamedDayFile(char* why, size_t whyCapacity) {
  // A set-aside frees the name: it is claimed anew, for a fresh file.
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const Taken claimed = ClaimFile(why, whyCapacity);
    if (claimed != Taken::kClaimed) return claimed;
    // Empty: made just now, or left by a run that ended between making the
    // file and writing its header. Nothing in it to keep.
    if (StreamIsEmpty()) {
      if (SetUpNewFile()) return Taken::kNew;
      std::snprintf(why, whyCapacity, "%s: its first %d bytes cannot be written", m_szFileName, kLogBlockSize);
      return Taken::kCannotCreate;
    }
    char reason[320];
    const DayFile state = CheckDayFile(reason, sizeof(reason));
    if (state == DayFile::kSound) return Taken::kExisting;
    if (state == DayFile::kUnreadable) {
      std::snprintf(why, whyCapacity, "%s: it cannot be read", m_szFileName);
      CloseFile();
      return Taken::kCannotOpen;
    }
    char aside[600];
    const bool setAside = SetAsideDayFile(reason, aside, sizeof(aside));
    CloseFile();  // the file set aside, or the damaged file left as it is
    if (!setAside) {
      std::snprintf(why, whyCapacity, "%s: %s; %s", m_szFileName, reason, aside);
      return state == DayFile::kForeign ? Taken::kForeign : Taken::kDamaged;
    }
  }
  return Taken::kInUse;
}

CLogFile::Taken CLogFile::TakeDayFile(char* why, size_t whyCapacity) {
  m_szInUseNote[0] = '\0';
  for (int copy = 1; copy <= kMaxDayFiles; ++copy) {
    if (!NameDayFile(copy)) {
      std::snprintf(why, whyCapacity, "%s: no room for the name of a further file of the day", m_szDayFileName);
      return Taken::kCannotCreate;
    }
    const Taken taken = TakeNamedDayFile(why, whyCapacity);
    if (taken == Taken::kInUse) continue;
    if (copy > 1 && (taken == Taken::kNew || taken == Taken::kExisting)) {
      std::snprintf(m_szInUseNote, sizeof(m_szInUseNote), "%s%s (by another process)", kMsgInUse, m_szDayFileName);
    }
    return taken;
  }
  std::snprintf(why, whyCapacity, "%s and its further files -2 to -%d: all in use by other processes",
                m_szDayFileName, kMaxDayFiles);
  return Taken::kAllInUse;
}

bool CLogFile::PrepareDayFile() {
  char why[1400];
  const Taken taken = TakeDayFile(why, sizeof(why));
  if (taken == Taken::kExisting) return true;
  if (taken == Taken::kNew) {
    DeleteOldFiles();
    return true;
  }
  const char* message = kMsgCannotCreate;
  if (taken == Taken::kCannotOpen) message = kMsgCannotOpen;
  if (taken == Taken::kDamaged) message = kMsgBadData;
  if (taken == Taken::kForeign) message = kMsgNotLogFile;
  port::ShowErrorBox(message, why, kBoxCaption);
  if (taken == Taken::kDamaged || taken == Taken::kForeign) {
    m_nMode = 0;  // the Close inside Reset then writes nothing into this file
    Reset();
  }
  return false;
}

void CLogFile::WriteNote(char* note) {
  if (note[0] == '\0') return;
  if (WriteRecord(kLogTypeSystem, note, static_cast<int>(std::strlen(note)))) WriteHeader(true);
  note[0] = '\0';
}

void CLogFile::WriteNotes() {
  WriteNote(m_szInUseNote);
  WriteNote(m_szSetAsideNote);
}

bool CLogFile::SwitchToNewFile() {
  const LogFileHeader kept = m_header;  // a new file carries on the salt and the type table
  char why[1400];
  const Taken taken = TakeDayFile(why, sizeof(why));
  if (taken != Taken::kNew && taken != Taken::kExisting) return false;  // the next write tries again
  if (taken == Taken::kExisting) {
    // A sound log file of the new name (the clock went back, or the
    // process was restarted across the change) is appended to.
    ReadHeader();
    if (CheckLogHeader(m_header) != LogHeaderCheck::kOk) {
      m_header = kept;
      CloseFile();
      return false;
    }
    std::fseek(m_pFile, static_cast<long>(m_header.nDataEnd), SEEK_SET);
  }
  WriteNotes();
  return true;
}

bool CLogFile::CheckDate() {
  char previous[sizeof(m_szDayFileName)];
  std::memcpy(previous, m_szDayFileName, sizeof(previous));
  SetFileName(m_szDir, m_szBaseName, m_szExt, m_nNameParts, m_nKeepDays);
  if (m_bSwitchPending.load()) {
    // The last change of file could not make its file: try again, so that a
    // passing fault (a full disk at midnight) does not end the log for good.
    if (!SwitchToNewFile()) return false;
    m_bSwitchPending.store(false);
    DeleteOldFiles();
    return true;
  }
  if (std::strcmp(previous, m_szDayFileName) == 0 || m_pFile == nullptr) return true;
  WriteHeader(true);
  CloseFile();
  if (!SwitchToNewFile()) {
    m_bSwitchPending.store(true);  // without a file until a write succeeds in making it
    return false;
  }
  DeleteOldFiles();
  return true;
}

namespace {

struct OldFileSearch {
  const char* szDir;
  const char* szBaseName;
  const char* szExt;
  char szCutOff[9];
};

// True for "" and for a set-aside suffix: ".damaged-" and one or more digits.
bool IsEmptyOrSetAsideSuffix(const char* rest) {
  if (rest[0] == '\0') return true;
  const size_t suffixLength = std::strlen(kSetAsideSuffix);
  if (std::strncmp(rest, kSetAsideSuffix, suffixLength) != 0) return false;
  const char* number = rest + suffixLength;
  return number[0] != '\0' && IsDigits(number, std::strlen(number));
}

// Past "-N" at text when N is the number of a further file of the day (2 to
// kMaxDayFiles, no leading zero); text itself otherwise.
const char* SkipFurtherFileNumber(const char* text) {
  if (text[0] != '-' || text[1] < '1' || text[1] > '9') return text;
  int number = 0;
  const char* at = text + 1;
  while (*at >= '0' && *at <= '9' && number <= kMaxDayFiles) number = number * 10 + (*at++ - '0');
  return number >= 2 && number <= kMaxDayFiles ? at : text;
}

// A dated log file (base name, 8 digits, "-N" of a further file of the day
// or nothing, extension), or one set aside from it.
void DeleteIfOld(const char* name, bool isDirectory, void* ctx) {
  const auto& search = *static_cast<const OldFileSearch*>(ctx);
  if (isDirectory) return;
  const size_t baseLength = std::strlen(search.szBaseName);
  const size_t extLength = std::strlen(search.szExt);
  if (std::strlen(name) < baseLength + 8 + extLength) return;
  if (std::strncmp(name, search.szBaseName, baseLength) != 0) return;
  const char* date = name + baseLength;
  if (!IsDigits(date, 8)) return;
  const char* ext = SkipFurtherFileNumber(date + 8);
  if (std::strncmp(ext, search.szExt, extLength) != 0) return;
  if (!IsEmptyOrSetAsideSuffix(ext + extLength)) return;
  if (std::strncmp(date, search.szCutOff, 8) >= 0) return;
  char path[600];
  const int length = std::snprintf(path, sizeof(path), "%s%s", search.szDir, name);
  if (length > 0 && static_cast<size_t>(length) < sizeof(path)) port::DeleteFile(path);
}

}  // namespace

bool CLogFile::DeleteOldFiles() {
  if (m_nKeepDays <= 0 || m_nNameParts != 7 || m_nMode != 1) return false;
  const port::CalendarTime cutOff = port::GetLocalDateDaysAgo(m_nKeepDays);
  OldFileSearch search{nullptr, m_szBaseName, m_szExt, {}};
  char cutOffText[kLogTimestampSize];
  FormatLogTimestamp(cutOff.nYear, cutOff.nMonth, cutOff.nDay, 0, 0, 0, cutOffText);
  std::memcpy(search.szCutOff, cutOffText, 8);  // "YYYYMMDD"
  search.szCutOff[8] = '\0';
  char dir[sizeof(m_szFileName)];
  if (!MakeAbsoluteDirectory(dir, sizeof(dir))) return false;
  search.szDir = dir;
  return port::ListDirectory(dir, DeleteIfOld, &search);
}

bool CLogFile::AddType(int16_t id, const char* title) {
  if (id < 0 || title == nullptr || std::strlen(title) >= kLogTitleSize) return false;
  const int used = m_header.nTypeCount;
  // A damaged file's count must not index outside the table.
  if (used < 0 || used > kLogTypeSlots) return false;
  for (int i = 0; i < used; ++i) {
    LogTypeEntry& entry = m_header.aTypes[i];
    if (entry.nId != id) continue;
    if (std::strncmp(entry.szTitle, title, kLogTitleSize) != 0) return false;
    entry.nEnabled = 1;
    return true;
  }
  if (used >= kLogTypeSlots) return false;
  LogTypeEntry& entry = m_header.aTypes[used];
  entry.nId = id;
  CopyText(title, entry.szTitle, kLogTitleSize);
  entry.nEnabled = 1;
  m_header.nTypeCount = static_cast<int16_t>(used + 1);
  WriteHeader(true);
  return true;
}

void CLogFile::Close() {
  if (m_bFileOpen.load()) WriteText(kLogTypeSystem, "%s", kMsgClose);
  AcquireSemaphore();
  if (m_pFile != nullptr) {
    WriteHeader(true);
    CloseFile();
  }
  m_bSwitchPending.store(false);
  ReleaseSemaphore();
  // The semaphore outlives the file: other threads may be waiting for it or
  // about to take it, and a trace that comes after the close takes it and
  // finds no file. Destroying it here would free it under them.
}
