// Pieces the benchmark programs share: latency percentiles, resident
// memory, CPU time, core pinning and a gateway emulator in a child process.
// The heap allocation counter is the tests' (common/AllocCounter.h).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// What fills the round-trip benchmarks' texts up to their size: one letter
// repeated, or `|`-separated order records as query answers carry them
// (contract, side, offset, price, volume, time, order number), their digits
// varying from record to record. LZO compresses a run of one letter into a
// few bytes but expands it one byte at a time; records take it word-wise.
enum class Filler { kLetter, kRecords };

inline std::string FillerText(size_t n, char letter, Filler filler, uint32_t seed) {
  if (filler == Filler::kLetter) return std::string(n, letter);
  std::string text;
  text.reserve(n + 64);
  static const char* const kContracts[] = {"IF2701", "IC2703", "rb2705", "cu2702", "au2706", "m2705"};
  char record[96];
  while (text.size() < n) {
    seed = seed * 1664525u + 1013904223u;  // a fixed sequence: the same text in every run
    const uint32_t r = seed >> 8;
    const int length = std::snprintf(record, sizeof(record), "%s|%c|%c|%u.%u|%u|%02u%02u%02u|%08u|",
                                     kContracts[r % 6], "BS"[r & 1], "OC"[(r >> 1) & 1], 2000 + r % 3000,
                                     (r >> 4) % 10, 1 + (r >> 7) % 50, 9 + (r >> 3) % 6, (r >> 5) % 60,
                                     (r >> 11) % 60, r % 100000000u);
    text.append(record, static_cast<size_t>(length));
  }
  text.resize(n);
  return text;
}

// A request of size bytes for the round-trip benchmarks ("R|<number>|1|
// 2001||X|CUST001|" and the filler; field 5 is empty with no OrderType
// set), and the number of call i written into it.
inline std::string RoundTripRequest(size_t size, Filler filler = Filler::kLetter) {
  std::string request = "R|000000|1|2001||X|CUST001|";
  request += FillerText(size - request.size(), 'q', filler, 1);
  return request;
}
inline void NumberRequest(std::string& request, int i) {
  std::snprintf(&request[2], 7, "%06d", i % 1000000);
  request[8] = '|';
}

inline double NowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Percentiles {
  double median, p99, p999;
};

inline Percentiles Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  return {at(0.5), at(0.99), at(0.999)};
}

// Resident memory of this process in KiB.
inline long ResidentKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time (user + system) of this process so far, in microseconds.
inline double CpuUs(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// How the scheduler treated one thread of this process so far, from
// /proc (Linux): time on a core, waits it chose (voluntary switches), times
// it was put aside for another thread while it could run (involuntary) and
// moves between cores.
struct ThreadSched {
  int tid = 0;
  std::string name;
  double dRunMs = 0;
  long nVoluntary = 0;
  long nInvoluntary = 0;
  long nMigrations = 0;
};

// Reads ThreadSched for the threads of this process (or of another one,
// Open(pid), such as the emulator's child process). Open() finds the
// threads and opens their files beforehand, so that a reading taken while
// the host fetches is a few reads of a few microseconds, not a walk of
// /proc that would hold the host up and make it drop packets.
class ThreadSchedReader {
 public:
  ThreadSchedReader() = default;
  ThreadSchedReader(const ThreadSchedReader&) = delete;
  ThreadSchedReader& operator=(const ThreadSchedReader&) = delete;
  ~ThreadSchedReader() { Close(); }

  void Open(pid_t pid = 0) {
    Close();
    const std::string tasks = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/task/";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      Task task;
      task.tid = std::atoi(entry->d_name);
      const std::string base = tasks + entry->d_name;
      if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
        char name[64] = {};
        if (std::fgets(name, sizeof(name), f) != nullptr) task.name = std::string(name, std::strcspn(name, "\n"));
        std::fclose(f);
      }
      task.fd = open((base + "/sched").c_str(), O_RDONLY | O_CLOEXEC);
      if (task.fd >= 0) m_tasks.push_back(task);
    }
    closedir(dir);
  }

  // One reading of every thread opened: the raw text now, parsed later.
  struct Raw {
    std::vector<std::string> texts;
  };
  Raw Take() const {
    Raw raw;
    raw.texts.resize(m_tasks.size());
    char buffer[4096];
    for (size_t i = 0; i < m_tasks.size(); ++i) {
      const ssize_t n = pread(m_tasks[i].fd, buffer, sizeof(buffer) - 1, 0);
      if (n > 0) raw.texts[i].assign(buffer, static_cast<size_t>(n));
    }
    return raw;
  }

  std::vector<ThreadSched> Parse(const Raw& raw) const {
    std::vector<ThreadSched> threads;
    for (size_t i = 0; i < m_tasks.size() && i < raw.texts.size(); ++i) {
      ThreadSched t;
      t.tid = m_tasks[i].tid;
      t.name = m_tasks[i].name;
      const std::string& text = raw.texts[i];
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, line.find_first_of(" :"));
        const char* value = line.c_str() + colon + 1;
        if (key == "se.sum_exec_runtime") t.dRunMs = std::atof(value);
        if (key == "nr_voluntary_switches") t.nVoluntary = std::atol(value);
        if (key == "nr_involuntary_switches") t.nInvoluntary = std::atol(value);
        if (key == "se.nr_migrations") t.nMigrations = std::atol(value);
      }
      threads.push_back(t);
    }
    return threads;
  }

 private:
  struct Task {
    int tid = 0;
    std::string name;
    int fd = -1;
  };
  void Close() {
    for (const Task& task : m_tasks) close(task.fd);
    m_tasks.clear();
  }
  std::vector<Task> m_tasks;
};

// Prints, for each thread that ran at least 1 % of the window between two
// readings, its share of the window on a core and how often it waited, was
// put aside and moved. `process` names the threads of another process.
inline void PrintThreadSched(const std::vector<ThreadSched>& before, const std::vector<ThreadSched>& after,
                             double windowMs, const char* process = nullptr) {
  for (const ThreadSched& t : after) {
    ThreadSched start;
    for (const ThreadSched& b : before) {
      if (b.tid == t.tid) start = b;
    }
    const double runMs = t.dRunMs - start.dRunMs;
    if (windowMs <= 0 || runMs < windowMs / 100) continue;
    const std::string name = process != nullptr ? process : t.tid == getpid() ? "host thread" : t.name;
    std::printf("thread      %-14s on a core %3.0f %% of the time; %ld waits, put aside %ld times, moved %ld times\n",
                name.c_str(), 100 * runMs / windowMs, t.nVoluntary - start.nVoluntary,
                t.nInvoluntary - start.nInvoluntary, t.nMigrations - start.nMigrations);
  }
}

// Pins the calling thread (and the threads it starts later) to one core.
inline bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// The cores this process may run on (taskset, cgroups), as it started:
// read once, before any thread is pinned.
inline const std::vector<int>& AllowedCores() {
  static const std::vector<int> cores = [] {
    std::vector<int> list;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) list.push_back(cpu);
      }
    }
    if (list.empty()) list.push_back(0);
    return list;
  }();
  return cores;
}

inline int Cores() { return static_cast<int>(AllowedCores().size()); }

// The core for role 0 (host thread), 1 (receive thread) or 2 (peer): the
// first three cores allowed, or the three numbers of ZRI_BENCH_CORES
// ("a,b,c").
inline int CoreFor(int role) {
  const std::vector<int>& allowed = AllowedCores();
  int cores[3];
  for (int i = 0; i < 3; ++i) cores[i] = allowed[static_cast<size_t>(i) % allowed.size()];
  if (const char* text = std::getenv("ZRI_BENCH_CORES")) {
    std::sscanf(text, "%d,%d,%d", &cores[0], &cores[1], &cores[2]);
  }
  return cores[role];
}

// Whether the benchmark pins its three busy threads: with four allowed
// cores or more (one left for everything else), or whenever ZRI_BENCH_CORES
// names the cores, which lets a machine of two be measured pinned too.
inline bool PinningWanted() { return Cores() >= 4 || std::getenv("ZRI_BENCH_CORES") != nullptr; }

// Whether the three cores of CoreFor are among those allowed; says which is
// not, on stderr.
inline bool PinningCoresAllowed() {
  const std::vector<int>& allowed = AllowedCores();
  for (int role = 0; role < 3; ++role) {
    if (std::find(allowed.begin(), allowed.end(), CoreFor(role)) == allowed.end()) {
      std::fprintf(stderr, "core %d (ZRI_BENCH_CORES) is not one this process may run on\n", CoreFor(role));
      return false;
    }
  }
  return true;
}

// Ends the first output line: where the three busy threads run.
inline void PrintPlacement(bool pinned, const char* peer) {
  if (pinned) {
    std::printf("pinned (host thread core %d, receive thread core %d, %s core %d)\n", CoreFor(0), CoreFor(1), peer,
                CoreFor(2));
  } else {
    std::printf("unpinned\n");
  }
}

// Runs serve(reportPort) in a child process; serve writes the port it
// listens on through reportPort and returns when the parent closes the
// control pipe. Returns the port, 0 on failure.
struct Child {
  pid_t pid = -1;
  int control = -1;  // closing it tells the child to end
  uint16_t port = 0;

  void End() {
    if (control >= 0) close(control);
    control = -1;
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
};

inline Child SpawnServer(const std::function<void(int reportFd, int controlFd)>& serve) {
  int report[2];
  int control[2];
  Child child;
  if (pipe(report) != 0 || pipe(control) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    close(report[0]);
    close(control[1]);
    serve(report[1], control[0]);
    _exit(0);
  }
  close(report[1]);
  close(control[0]);
  child.control = control[1];
  uint16_t port = 0;
  if (read(report[0], &port, sizeof(port)) == static_cast<ssize_t>(sizeof(port))) child.port = port;
  close(report[0]);
  return child;
}

// In the child: waits until the parent closes the control pipe.
inline void WaitForParent(int controlFd) {
  char byte;
  while (read(controlFd, &byte, 1) > 0) {
  }
}

}  // namespace bench
