// The file system of the platform: absolute paths, directories, listing,
// existence and deletion of files. Paths use kPathSeparator.
#pragma once

#include <cstddef>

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
bool DeleteFile(const char* path);

enum class RenameResult { kRenamed, kTargetExists, kFailed };
// Renames the file from to to in the same directory; an existing to is never
// replaced (kTargetExists). On kFailed, why holds the system's reason.
RenameResult RenameFileNoReplace(const char* from, const char* to, char* why, size_t whyCapacity);

// Calls visit for every entry of directory dir (not "." or ".."), with the
// entry's name and whether it is a directory. False when dir cannot be read.
bool ListDirectory(const char* dir, void (*visit)(const char* name, bool isDirectory, void* ctx), void* ctx);

}  // namespace port
