/*
 * Wraps the POSIX file calls behind plain results, copying the text of most failures into a buffer
 * of the caller. Absolute paths are built part by part in a local buffer, from the text and the
 * working directory alone. Renaming asks the kernel to refuse an existing target and falls back to
 * a look before the rename. The lock remembers the stream it locked, so that stream has to stay
 * open until the lock is released.
 */
#include "port/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "port/Seams.h"

namespace port {
namespace {

// Appends the part [begin, end) of a path to out (length len), resolving "."
// and "..". False when it does not fit.
bool AppendPart(const char* begin, size_t partLength, char* out, size_t& len, size_t capacity) {
  // Empty parts come from doubled slashes, so "a//b" and "a/./b" both resolve like "a/b".
  if (partLength == 0 || (partLength == 1 && begin[0] == '.')) return true;
  if (partLength == 2 && begin[0] == '.' && begin[1] == '.') {
    while (len > 1 && out[len - 1] != '/') --len;  // drop the last part
    if (len > 1) --len;                              // and its separator
    out[len] = '\0';
    return true;
  }
  // The root already ends in its separator, other paths need one more: "/usr" (4) plus "lib" (3)
  // needs 4 + 1 + 3 = 8 bytes, and the terminator a ninth.
  const size_t need = len + (len > 1 ? 1 : 0) + partLength;
  if (need + 1 > capacity) return false;
  if (len > 1) out[len++] = '/';
  std::memcpy(out + len, begin, partLength);
  len += partLength;
  out[len] = '\0';
  return true;
}

bool AppendPath(const char* path, char* out, size_t& len, size_t capacity) {
  const char* p = path;
  while (*p != '\0') {
    const char* slash = std::strchr(p, '/');
    const size_t partLength = slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (!AppendPart(p, partLength, out, len, capacity)) return false;
    p += partLength;
    if (*p == '/') ++p;
  }
  return true;
}

// strerror_r comes as the GNU (text) or the XSI (status) form.
[[maybe_unused]] const char* ErrorText(const char* text, const char*) { return text; }
// The return type of strerror_r picks the overload at compile time; the other one stays unused,
// hence maybe_unused.
[[maybe_unused]] const char* ErrorText(int status, const char* buffer) { return status == 0 ? buffer : "unknown error"; }

void DescribeError(int error, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  char buffer[128] = {};
  std::snprintf(out, capacity, "%s", ErrorText(::strerror_r(error, buffer, sizeof(buffer)), buffer));
}

RenameResult RenameFailed(int error, char* why, size_t whyCapacity) {
  // This case has its own result and leaves why untouched; the other errors are described there.
  if (error == EEXIST) return RenameResult::kTargetExists;
  DescribeError(error, why, whyCapacity);
  return RenameResult::kFailed;
}

}  // namespace

// Reads up to capacity bytes and adds no terminator. A longer file still gives kRead with *length
// equal to capacity, and after a failed read *length holds what had arrived before it.
ReadResult ReadFileStart(const char* path, char* buffer, size_t capacity, size_t* length, char* why,
                         size_t whyCapacity) {
  *length = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the calls that build the text may change errno before it is compared
    // with ENOENT.
    const int error = errno;
    DescribeError(error, why, whyCapacity);
    return error == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kRead;
  while (*length < capacity) {
    const ssize_t n = ::read(fd, buffer + *length, capacity - *length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      DescribeError(errno, why, whyCapacity);  // a directory, for one
      result = ReadResult::kFailed;
    }
    // Zero is the end of the file; a failure has set its result above.
    if (n <= 0) break;
    *length += static_cast<size_t>(n);
  }
  ::close(fd);
  return result;
}

// Works on the text alone: the path need not exist and symbolic links are not followed. From
// /home/u, "../x/./y/" becomes "/home/x/y/". On failure out is left as it was.
bool MakeAbsolutePath(const char* path, char* out, size_t capacity) {
  if (path == nullptr || out == nullptr || capacity < 2) return false;
  char work[4096];
  size_t len = 1;
  work[0] = '/';
  work[1] = '\0';
  if (path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    if (!AppendPath(cwd, work, len, sizeof(work))) return false;
  }
  if (!AppendPath(path, work, len, sizeof(work))) return false;
  // AppendPath drops a closing slash, so it is put back here; the bare root already has its own.
  const size_t pathLength = std::strlen(path);
  const bool trailing = pathLength > 0 && path[pathLength - 1] == '/';
  if (trailing && len > 1) {
    if (len + 2 > sizeof(work)) return false;
    work[len++] = '/';
    work[len] = '\0';
  }
  if (len + 1 > capacity) return false;
  std::memcpy(out, work, len + 1);
  return true;
}

bool DirectoryExists(const char* path) {
  struct stat info{};
  return path != nullptr && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirectory(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  if (::mkdir(path, 0777) == 0) return true;
  // mkdir also reports EEXIST when a plain file has that name, so only an existing directory
  // counts as success.
  return errno == EEXIST && DirectoryExists(path);
}

// Creates what stands before each slash, not the last part: "/a/b/c.txt" creates /a and /a/b,
// while a closing slash would include the last part too. Failures are not reported, so a caller
// learns of them when it uses the path.
void CreateDirectoriesAlong(const char* path) {
  if (path == nullptr) return;
  char prefix[4096];
  const size_t length = std::strlen(path);
  if (length >= sizeof(prefix)) return;
  // Starting at 1 skips a leading slash, whose prefix would be empty.
  for (size_t i = 1; i < length; ++i) {
    if (path[i] != '/') continue;
    std::memcpy(prefix, path, i);
    prefix[i] = '\0';
    if (!DirectoryExists(prefix)) CreateDirectory(prefix);
  }
}

bool FileExists(const char* path) {
  struct stat info{};
  return path != nullptr && ::stat(path, &info) == 0;
}

bool DeleteFile(const char* path) { return path != nullptr && ::unlink(path) == 0; }

RenameResult RenameFileNoReplace(const char* from, const char* to, char* why, size_t whyCapacity) {
  if (from == nullptr || to == nullptr) return RenameFailed(EINVAL, why, whyCapacity);
  if (ShouldFail(FaultOp::kFileRename)) return RenameFailed(EROFS, why, whyCapacity);
  // The flag makes the check for an existing target and the rename one step in the kernel.
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return RenameResult::kRenamed;
  const int error = errno;
  // File systems without the no-replace flag: look first, then rename.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return RenameFailed(error, why, whyCapacity);
  if (FileExists(to)) return RenameResult::kTargetExists;
  if (::rename(from, to) == 0) return RenameResult::kRenamed;
  return RenameFailed(errno, why, whyCapacity);
}

std::FILE* OpenFileForUpdate(const char* path, char* why, size_t whyCapacity) {
  if (path == nullptr) {
    DescribeError(EINVAL, why, whyCapacity);
    return nullptr;
  }
  // No stdio mode fits here: "r+b" does not create a missing file and "w+b" empties an existing
  // one.
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    DescribeError(errno, why, whyCapacity);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "r+b");
  // A failed fdopen does not take over the descriptor, so it must be closed here; after success
  // closing the stream closes it.
  if (file == nullptr) {
    DescribeError(errno, why, whyCapacity);
    ::close(fd);
  }
  return file;
}

// Compares device and inode rather than names, so it turns false once the path has been deleted or
// now leads to another file, while a hard link to the opened file counts as the same.
bool IsSameFile(std::FILE* file, const char* path) {
  if (file == nullptr || path == nullptr) return false;
  struct stat opened{}, named{};
  return ::fstat(::fileno(file), &opened) == 0 && ::stat(path, &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// flock locks belong to the open file description: a second open of the
// file, in this process or another, is refused the lock.
LockResult FileLock::TryLock(std::FILE* file, char* why, size_t whyCapacity) {
  // A lock held from an earlier call is given up first, even if the new attempt then fails.
  Release();
  if (file == nullptr) {
    DescribeError(EBADF, why, whyCapacity);
    return LockResult::kFailed;
  }
  if (ShouldFail(FaultOp::kFileLock)) {
    DescribeError(ENOLCK, why, whyCapacity);
    return LockResult::kFailed;
  }
  int result = 0;
  do {
    result = ::flock(::fileno(file), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    // Set only on success, so Release does nothing after a refused or failed attempt.
    m_pFile = file;
    return LockResult::kLocked;
  }
  if (errno == EWOULDBLOCK) return LockResult::kHeldElsewhere;
  DescribeError(errno, why, whyCapacity);
  return LockResult::kFailed;
}

void FileLock::Release() {
  if (m_pFile == nullptr) return;
  ::flock(::fileno(m_pFile), LOCK_UN);
  m_pFile = nullptr;
}

// Calls visit for each entry except "." and "..", in the order readdir gives them. The name lies
// in readdir's storage, so visit must copy it to keep it.
bool ListDirectory(const char* dir, void (*visit)(const char* name, bool isDirectory, void* ctx), void* ctx) {
  if (dir == nullptr || visit == nullptr) return false;
  DIR* handle = ::opendir(dir[0] != '\0' ? dir : ".");
  if (handle == nullptr) return false;
  char full[4096];
  while (dirent* entry = ::readdir(handle)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // Some file systems leave the type unknown, and a link has to be followed: a link to a
    // directory is reported as a directory.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      const size_t dirLength = std::strlen(dir);
      // An empty dir stands for the working directory and gets no slash, which would turn the name
      // into one under the root.
      const bool needSlash = dirLength > 0 && dir[dirLength - 1] != '/';
      if (dirLength + 1 + std::strlen(entry->d_name) + 1 <= sizeof(full)) {
        std::memcpy(full, dir, dirLength);
        size_t at = dirLength;
        if (needSlash) full[at++] = '/';
        std::strcpy(full + at, entry->d_name);
        isDirectory = DirectoryExists(full);
      }
    }
    visit(entry->d_name, isDirectory, ctx);
  }
  ::closedir(handle);
  return true;
}

}  // namespace port
