// The file system of the platform: absolute paths, directories, listing,
// existence, deletion and renaming of files, and files opened for update
// under an exclusive lock. Paths use kPathSeparator.
#pragma once

#include <cstddef>
#include <cstdio>

#if defined(_WIN32)
// <windows.h> maps these two names to their A/W forms; the portable
// functions keep their own names.
#undef CreateDirectory
#undef DeleteFile
#endif

namespace port {

// The directory separator of this platform.
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Turns path (relative to the current directory, or absolute) into an
// absolute path without "." and ".." parts; a trailing separator is kept.
// The path need not exist. False when it does not fit into capacity.
bool MakeAbsolutePath(const char* path, char* out, size_t capacity);

bool DirectoryExists(const char* path);
// Creates one directory level; true when it exists afterwards.
bool CreateDirectory(const char* path);
// Creates every missing directory along path, up to its last separator.
void CreateDirectoriesAlong(const char* path);

bool FileExists(const char* path);

enum class ReadResult { kRead, kMissing, kFailed };
// Reads up to capacity bytes of the file at path into buffer; *length gets
// the number read (a longer file is cut there). kMissing: there is no such
// file; kFailed: it cannot be read, with the system's reason in why.
ReadResult ReadFileStart(const char* path, char* buffer, size_t capacity, size_t* length, char* why,
                         size_t whyCapacity);
bool DeleteFile(const char* path);

enum class RenameResult { kRenamed, kTargetExists, kFailed };
// Renames the file from to to in the same directory; an existing to is never
// replaced (kTargetExists). On kFailed, why holds the system's reason.
RenameResult RenameFileNoReplace(const char* from, const char* to, char* why, size_t whyCapacity);

// Opens path for reading and writing as a binary stream, creating it empty
// when it is missing; an existing file is never cut. The stream is not
// inherited by programs this process starts, and the file can be renamed or
// deleted while it is open (on Windows too). Null on failure, with the
// system's reason in why.
std::FILE* OpenFileForUpdate(const char* path, char* why, size_t whyCapacity);

// True when path names the very file that is open as file: it was not
// renamed, deleted or replaced since it was opened.
bool IsSameFile(std::FILE* file, const char* path);

enum class LockResult { kLocked, kHeldElsewhere, kFailed };

// An exclusive lock on an open file, taken without waiting, released by
// Release or when the object goes; whoever holds the file must release the
// lock before closing it. Two opens of one file exclude each other, in one
// process as in two. The lock is advisory: a reader or writer that takes no
// lock is not stopped (on Windows it covers one byte at 4 GiB, beyond every
// byte the log format can address, so that readers are never refused).
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // kHeldElsewhere: another open of the file holds the lock. kFailed: the
  // file system cannot lock (why holds the system's reason).
  LockResult TryLock(std::FILE* file, char* why, size_t whyCapacity);
  void Release();
  bool Held() const { return m_pFile != nullptr; }

 private:
  std::FILE* m_pFile = nullptr;
};

// Calls visit for every entry of directory dir (not "." or ".."), with the
// entry's name and whether it is a directory. False when dir cannot be read.
bool ListDirectory(const char* dir, void (*visit)(const char* name, bool isDirectory, void* ctx), void* ctx);

}  // namespace port
