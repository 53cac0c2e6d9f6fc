// CLogFile: the log writer. It writes one dated file per day and writing
// process, held under an exclusive lock while open (a day file that another
// process holds sends it to the day's further files "-2" to "-99"), sets a
// damaged day file aside, moves to the next day's file when the date changes
// and deletes the files older than the days kept. Thread rules: one thread
// sets it up (SetFileName, Open, AddType) while nobody else uses it; then
// any thread may call WriteText, FlushHeader and Close, which take turns on
// the writer's semaphore. The read-only views are for when nobody writes.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "port/FileSystem.h"
#include "port/Sync.h"
#include "support/LogClock.h"
#include "support/LogFormat.h"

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
  // One package record (types 1, 12 and 13): the 50-byte field, then
  // length bytes of data, cut to what a record holds; counted in the
  // header's nPackageCount. True also when the type is disabled or the log
  // read-only (nothing written).
  bool WritePackage(int16_t type, const char* field, const void* data, int length);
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
  template <typename Fill>
  bool WriteFilledRecord(int16_t type, Fill fill);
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
