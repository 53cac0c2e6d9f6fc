/*
 * Runs a child process and waits for its exit code or a time limit. The child's environment is
 * built first, then its output files are set up as spawn actions, and after the spawn a loop asks
 * for its status until it ends or is killed.
 */
#include "port/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "port/Clock.h"

extern char** environ;

namespace port {
namespace {

bool NameIs(const char* entry, const char* name) {
  const size_t length = std::strlen(name);
  // The test for '=' keeps "PATH" from matching "PATHEXT=...".
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// The environment of this process less the removed names, overridden by the set entries.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
  std::vector<std::string> result;
  auto dropped = [&](const char* entry) {
    for (const char* const* u = options.unsetEnv; u != nullptr && *u != nullptr; ++u) {
      if (NameIs(entry, *u)) return true;
    }
    for (const char* const* s = options.setEnv; s != nullptr && *s != nullptr; ++s) {
      const char* equals = std::strchr(*s, '=');
      // The length includes the '=', so whole names are compared; an inherited entry is dropped in
      // favour of the one set, which avoids duplicates.
      if (equals != nullptr && std::strncmp(entry, *s, static_cast<size_t>(equals - *s) + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!dropped(*e)) result.emplace_back(*e);
  }
  for (const char* const* s = options.setEnv; s != nullptr && *s != nullptr; ++s) result.emplace_back(*s);
  return result;
}

}  // namespace

int RunProcess(const ProcessOptions& options, uint32_t timeoutMs) {
  if (options.argv == nullptr || options.argv[0] == nullptr) return kProcessNotStarted;
  std::vector<std::string> environment = ChildEnvironment(options);
  std::vector<char*> envp;
  // The pointers lead into the strings of environment, which must stay unchanged until the spawn.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (options.stdoutPath != nullptr) {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (options.stderrPath != nullptr) {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int spawned = ::posix_spawn(&pid, options.argv[0], &actions, nullptr, const_cast<char* const*>(options.argv),
                                    envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return kProcessNotStarted;

  // Real time, even while a test drives the tick count by hand.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which leads on to the time check and a sleep of 2
    // ms.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // SIGKILL, signal 9, gives 137.
      return 128 + WTERMSIG(status);  // ended by a signal, as shells report it
    }
    if (done < 0) return kProcessNotStarted;
    // 0xFFFFFFFF waits without limit. After the kill a blocking waitpid collects the child, which
    // would otherwise remain as a zombie.
    if (timeoutMs != 0xFFFFFFFFu && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return kProcessTimedOut;
    }
    SleepMs(2);
  }
}

}  // namespace port
