// Windows paths: GetFullPathName for absolute paths, _mkdir for directory
// levels, FindFirstFile for listing, MoveFileEx for renaming, CreateFile and
// LockFileEx for files opened for update under a lock. '/' is taken as a
// separator as well.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "port/FileSystem.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "port/Seams.h"

namespace port {
namespace {

// Wraps the ANSI Win32 and C runtime file calls, turning their outcomes into booleans, result
// enums and, for several calls, a readable reason. Opens go through OpenShared, so a file held
// open here can still be renamed or deleted; IsSameFile tells whether a stream and a path still
// mean the same file. FileLock remembers the stream it locked, so Release must run before that
// stream is closed. ShouldFail can make a rename or lock fail before the system is asked.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// An unreadable path counts as absent just like a missing one; attributes is written only on
// success.
bool HasAttributes(const char* path, DWORD* attributes) {
  if (path == nullptr || path[0] == '\0') return false;
  const DWORD value = ::GetFileAttributesA(path);
  if (value == INVALID_FILE_ATTRIBUTES) return false;
  *attributes = value;
  return true;
}

// The system's text for error, without its trailing line break.
void DescribeError(DWORD error, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  out[0] = '\0';
  // System messages may hold inserts such as %1; no arguments are passed, so they must be left
  // unexpanded.
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                        0, out, static_cast<DWORD>(capacity), nullptr);
  // A length of 0 means no text was found or it did not fit; the number is then printed instead,
  // as "error 5".
  size_t end = length < capacity ? length : 0;
  while (end > 0 && (out[end - 1] == '\r' || out[end - 1] == '\n' || out[end - 1] == ' ')) --end;
  out[end] = '\0';
  if (end == 0) std::snprintf(out, capacity, "error %lu", static_cast<unsigned long>(error));
}

struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A handle of path that leaves it free to be read, written, renamed and
// deleted by other opens; empty on failure (GetLastError tells why).
UniqueHandle OpenShared(const char* path, DWORD access, DWORD disposition) {
  const HANDLE handle = ::CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is not null, so unconverted it would test as an open handle and be passed
  // to CloseHandle.
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The stream keeps ownership of this handle; callers must not close it.
HANDLE HandleOf(std::FILE* file) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file))); }

bool IdentityOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& out) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &out) != 0;
}

// The one byte the lock covers: at 4 GiB, past every offset of a log file,
// because a Windows lock refuses reads of the bytes it covers.
OVERLAPPED LockedRange() {
  OVERLAPPED at{};
  at.Offset = 0;
  // OffsetHigh counts in units of 2^32 bytes. Windows allows a lock past the end of the file, so
  // the file need not grow.
  at.OffsetHigh = 1;
  return at;
}

}  // namespace

bool MakeAbsolutePath(const char* path, char* out, size_t capacity) {
  if (path == nullptr || out == nullptr || capacity < 2) return false;
  char work[MAX_PATH * 4];
  const DWORD length = ::GetFullPathNameA(path[0] != '\0' ? path : ".", sizeof(work), work, nullptr);
  // When the buffer is too small the call returns the size it needs, and work holds no usable
  // path.
  if (length == 0 || length >= sizeof(work)) return false;
  if (length + 1 > capacity) return false;
  std::memcpy(out, work, length + 1);
  return true;
}

bool DirectoryExists(const char* path) {
  DWORD attributes = 0;
  return HasAttributes(path, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDirectory(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  if (::_mkdir(path) == 0) return true;
  // A directory that already exists, perhaps made by another process just now, counts as success;
  // a plain file of that name does not.
  return DirectoryExists(path);
}

// Makes only the levels followed by a separator: "C:\logs\a\x.log" yields "C:\logs" and
// "C:\logs\a", and x.log is left alone. Failures are not reported.
void CreateDirectoriesAlong(const char* path) {
  if (path == nullptr) return;
  char prefix[MAX_PATH * 4];
  const size_t length = std::strlen(path);
  if (length >= sizeof(prefix)) return;
  for (size_t i = 1; i < length; ++i) {
    if (!IsSeparator(path[i])) continue;
    // "C:" and "\\server" are no directories to make.
    if (path[i - 1] == ':' || IsSeparator(path[i - 1])) continue;
    std::memcpy(prefix, path, i);
    prefix[i] = '\0';
    if (!DirectoryExists(prefix)) CreateDirectory(prefix);
  }
}

// True for directories as well as files.
bool FileExists(const char* path) {
  DWORD attributes = 0;
  return HasAttributes(path, &attributes);
}

bool DeleteFile(const char* path) { return path != nullptr && ::DeleteFileA(path) != 0; }

RenameResult RenameFileNoReplace(const char* from, const char* to, char* why, size_t whyCapacity) {
  // Stays in place when either path is null, so that case ends in kFailed with a reason.
  DWORD error = ERROR_INVALID_PARAMETER;
  if (from != nullptr && to != nullptr) {
    if (ShouldFail(FaultOp::kFileRename)) {
      error = ERROR_WRITE_PROTECT;
    } else if (::MoveFileExA(from, to, 0) != 0) {  // without MOVEFILE_REPLACE_EXISTING
      return RenameResult::kRenamed;
    } else {
      error = ::GetLastError();
    }
  }
  // This outcome leaves why untouched; only kFailed fills it.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return RenameResult::kTargetExists;
  DescribeError(error, why, whyCapacity);
  return RenameResult::kFailed;
}

ReadResult ReadFileStart(const char* path, char* buffer, size_t capacity, size_t* length, char* why,
                         size_t whyCapacity) {
  *length = 0;
  const UniqueHandle handle = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
  if (!handle) {
    // Saved first, because formatting the message may change the last error.
    const DWORD error = ::GetLastError();
    DescribeError(error, why, whyCapacity);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::kMissing : ReadResult::kFailed;
  }
  while (*length < capacity) {
    DWORD n = 0;
    // Slices of 64 KiB keep the count within a DWORD: a capacity of 150000 asks for 65536, 65536,
    // then 18928 if the reads come back full.
    const DWORD want = static_cast<DWORD>(capacity - *length < 0x10000 ? capacity - *length : 0x10000);
    if (!::ReadFile(handle.get(), buffer + *length, want, &n, nullptr)) {
      DescribeError(::GetLastError(), why, whyCapacity);
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    *length += n;
  }
  // No terminator is added, and a length equal to capacity may mean that the file goes on.
  return ReadResult::kRead;
}

std::FILE* OpenFileForUpdate(const char* path, char* why, size_t whyCapacity) {
  if (path == nullptr) {
    DescribeError(ERROR_INVALID_PARAMETER, why, whyCapacity);
    return nullptr;
  }
  // OPEN_ALWAYS creates a missing file and keeps the contents of an existing one.
  UniqueHandle handle = OpenShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!handle) {
    DescribeError(::GetLastError(), why, whyCapacity);
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDWR | _O_BINARY);
  if (fd == -1) {
    // The runtime reports this failure through errno, not GetLastError, so a fixed code stands in.
    // The handle is still owned here and closes on return.
    DescribeError(ERROR_TOO_MANY_OPEN_FILES, why, whyCapacity);
    return nullptr;
  }
  handle.release();  // the descriptor owns it now
  std::FILE* file = ::_fdopen(fd, "r+b");
  if (file == nullptr) {
    DescribeError(ERROR_NOT_ENOUGH_MEMORY, why, whyCapacity);
    ::_close(fd);
  }
  return file;
}

bool IsSameFile(std::FILE* file, const char* path) {
  if (file == nullptr || path == nullptr) return false;
  BY_HANDLE_FILE_INFORMATION opened{}, named{};
  if (!IdentityOf(HandleOf(file), opened)) return false;
  // Access 0 is enough to query identity. Both files stay open during the comparison, since a file
  // index is dependable only while its file is open.
  const UniqueHandle handle = OpenShared(path, 0, OPEN_EXISTING);
  return handle && IdentityOf(handle.get(), named) && opened.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         opened.nFileIndexHigh == named.nFileIndexHigh && opened.nFileIndexLow == named.nFileIndexLow;
}

LockResult FileLock::TryLock(std::FILE* file, char* why, size_t whyCapacity) {
  // One object holds one lock at most; a failed attempt also gives up the previous lock.
  Release();
  if (file == nullptr) {
    DescribeError(ERROR_INVALID_HANDLE, why, whyCapacity);
    return LockResult::kFailed;
  }
  if (ShouldFail(FaultOp::kFileLock)) {
    DescribeError(ERROR_NOT_SUPPORTED, why, whyCapacity);
    return LockResult::kFailed;
  }
  OVERLAPPED at = LockedRange();
  // The lock belongs to the handle, so a second open of the file within this process is refused
  // too.
  if (::LockFileEx(HandleOf(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
    m_pFile = file;
    return LockResult::kLocked;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockResult::kHeldElsewhere;
  DescribeError(error, why, whyCapacity);
  return LockResult::kFailed;
}

void FileLock::Release() {
  if (m_pFile == nullptr) return;
  // Unlocking must name exactly the range that was locked, hence the shared helper.
  OVERLAPPED at = LockedRange();
  ::UnlockFileEx(HandleOf(m_pFile), 0, 1, 0, &at);
  m_pFile = nullptr;
}

bool ListDirectory(const char* dir, void (*visit)(const char* name, bool isDirectory, void* ctx), void* ctx) {
  if (dir == nullptr || visit == nullptr) return false;
  char pattern[MAX_PATH * 4];
  const size_t dirLength = std::strlen(dir);
  // Room for an added backslash, the star and the terminator.
  if (dirLength + 3 > sizeof(pattern)) return false;
  std::memcpy(pattern, dir, dirLength);
  size_t at = dirLength;
  if (at > 0 && !IsSeparator(pattern[at - 1])) pattern[at++] = '\\';
  pattern[at++] = '*';
  pattern[at] = '\0';
  WIN32_FIND_DATAA found{};
  HANDLE search = ::FindFirstFileA(pattern, &found);
  // No match at all, as in an empty drive root, is a successful empty listing; a missing directory
  // gives a different error and false.
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0) continue;
    // The name lives in found, which the next step overwrites; visit must copy it to keep it.
    visit(found.cFileName, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, ctx);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return true;
}

}  // namespace port
