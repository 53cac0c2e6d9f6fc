// CreateProcess with a command line quoted as the C runtime splits it, an
// environment block built from this process's, and the output files as
// inherited handles.
#include "port/Process.h"

#include <windows.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace port {
namespace {

// One argument quoted so that the child's runtime reads it back unchanged.
void AppendQuoted(const char* argument, std::string& line) {
  // An empty argument is quoted too: bare, it would vanish from the command line and shift those
  // after it.
  const bool plain = argument[0] != '\0' && std::strpbrk(argument, " \t\n\v\"") == nullptr;
  if (plain) {
    line += argument;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (const char* p = argument; *p != '\0'; ++p) {
    if (*p == '\\') {
      ++backslashes;
      continue;
    }
    // The runtime takes backslashes literally unless a quote follows them. A run of n before a
    // quote is therefore written as 2n + 1, so one backslash and a quote become three and a quote;
    // before other characters the run stays as it is.
    if (*p == '"') line.append(backslashes * 2 + 1, '\\');
    else line.append(backslashes, '\\');
    backslashes = 0;
    line += *p;
  }
  // A run at the end stands before the closing quote and is doubled, or its last backslash would
  // escape that quote.
  line.append(backslashes * 2, '\\');
  line += '"';
}

// Case is ignored, as Windows does for variable names. Requiring '=' right after the name keeps
// PATH from matching PATHEXT.
bool NameIs(const char* entry, const char* name, size_t length) {
  return _strnicmp(entry, name, length) == 0 && entry[length] == '=';
}

// This process's environment less the removed names, overridden by the set
// entries, as a block of zero-terminated entries ending in an empty one.
std::string EnvironmentBlock(const ProcessOptions& options) {
  std::string block;
  char* current = ::GetEnvironmentStringsA();
  for (const char* e = current; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
    bool dropped = false;
    for (const char* const* u = options.unsetEnv; u != nullptr && *u != nullptr && !dropped; ++u) {
      dropped = NameIs(e, *u, std::strlen(*u));
    }
    for (const char* const* s = options.setEnv; s != nullptr && *s != nullptr && !dropped; ++s) {
      const char* equals = std::strchr(*s, '=');
      if (equals != nullptr) dropped = NameIs(e, *s, static_cast<size_t>(equals - *s));
    }
    if (!dropped) block.append(e, std::strlen(e) + 1);
  }
  if (current != nullptr) ::FreeEnvironmentStringsA(current);
  for (const char* const* s = options.setEnv; s != nullptr && *s != nullptr; ++s) block.append(*s, std::strlen(*s) + 1);
  block += '\0';
  return block;
}

// Owns an output file's handle until the end of its scope. With a null path or a failed open it
// holds none, and Or() hands out the fallback instead.
class InheritedFile {
 public:
  explicit InheritedFile(const char* path) {
    if (path == nullptr) return;
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    m_handle = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~InheritedFile() {
    if (m_handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_handle);
  }
  InheritedFile(const InheritedFile&) = delete;
  InheritedFile& operator=(const InheritedFile&) = delete;
  HANDLE Or(HANDLE fallback) const { return m_handle != INVALID_HANDLE_VALUE ? m_handle : fallback; }

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

}  // namespace

// Runs the program to its end or the timeout and returns its exit code, kProcessNotStarted or
// kProcessTimedOut.
int RunProcess(const ProcessOptions& options, uint32_t timeoutMs) {
  if (options.argv == nullptr || options.argv[0] == nullptr) return kProcessNotStarted;
  std::string line;
  for (const char* const* a = options.argv; *a != nullptr; ++a) {
    if (!line.empty()) line += ' ';
    AppendQuoted(*a, line);
  }
  std::string environment = EnvironmentBlock(options);
  const InheritedFile out(options.stdoutPath);
  const InheritedFile err(options.stderrPath);
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  // This flag makes the child take all three handles from the structure, so those not redirected
  // are filled with this process's own.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out.Or(::GetStdHandle(STD_OUTPUT_HANDLE));
  startup.hStdError = err.Or(::GetStdHandle(STD_ERROR_HANDLE));
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(options.argv[0], line.data(), nullptr, nullptr, TRUE, 0, environment.data(), nullptr, &startup,
                        &process)) {
    return kProcessNotStarted;
  }
  ::CloseHandle(process.hThread);
  const DWORD waited = ::WaitForSingleObject(process.hProcess, timeoutMs == 0xFFFFFFFFu ? INFINITE : timeoutMs);
  int result;
  if (waited == WAIT_OBJECT_0) {
    DWORD code = 0;
    // Codes above 0x7FFFFFFF turn negative: 0xC0000005 is returned as -1073741819.
    result = ::GetExitCodeProcess(process.hProcess, &code) ? static_cast<int>(code) : kProcessNotStarted;
  } else {
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, 5000);
    // Termination completes asynchronously, hence the wait above, limited to five seconds.
    result = kProcessTimedOut;
  }
  ::CloseHandle(process.hProcess);
  return result;
}

}  // namespace port
