// zri-client: a command-line host on the public ZRInterB2C API. Logs one
// customer in, sends requests, prints answers, pushed packets and status
// changes; see HelpText() for the options and exit codes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "Explain.h"
#include "Gbk.h"
#include "Latency.h"
#include "Options.h"
#include "SettingsView.h"
#include "ZRInterB2C.h"
#include "ZRInterM.h"
#include "base/Settings.h"
#include "port/FileSystem.h"
#include "port/System.h"

namespace zri_client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLoginAnswerSize = 8193;
constexpr int kAnswerSize = 8192;
constexpr int kPushSize = 8192;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Writes whole lines from several threads without interleaving them.
class Printer {
 public:
  void Out(const std::string& line) { Write(stdout, line); }
  void Err(const std::string& line) { Write(stderr, line); }
  // A progress line on standard error, rewritten in place.
  void Progress(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    m_bProgressOpen = true;
  }
  void EndProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bProgressOpen) std::fputc('\n', stderr);
    m_bProgressOpen = false;
  }

 private:
  void Write(FILE* stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bProgressOpen) {
      std::fputc('\n', stderr);
      m_bProgressOpen = false;
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
  }

  std::mutex m_mutex;
  bool m_bProgressOpen = false;
};

std::string ErrorText(int code) {
  char message[256] = {};
  ZRI_GetErrorMessage_B2C(code, message, sizeof(message));
  return "error " + std::to_string(code) + ": " + GbkToUtf8(message);
}

// The directory of the library file this client runs with.
std::string LibraryDirectory() {
  char dir[512];
  port::GetModuleDirectoryOf(reinterpret_cast<const void*>(&ZRI_InitSystem_B2C), dir, sizeof(dir));
  return dir;
}

// Where the library puts its log file: LogDir as it reads it, made absolute.
std::string LogDirectory() {
  ClientSettings settings{};
  SettingsReport report{};
  ReadClientSettings(LibraryDirectory().c_str(), settings, report);
  char absolute[600];
  const char* dir = settings.szLogDir[0] != '\0' ? settings.szLogDir : ".";
  return port::MakeAbsolutePath(dir, absolute, sizeof(absolute)) ? absolute : dir;
}

// Prints failures with their code and message, and the first time a code
// comes up, what it means and what to try.
class FailureReporter {
 public:
  FailureReporter(Printer& printer, FailureContext context) : m_printer(printer), m_context(std::move(context)) {}

  // prefix: what failed ("login failed: "), or empty.
  void Report(const std::string& prefix, int code, double elapsedMs = 0, bool open = false) {
    std::vector<std::string> lines = {prefix + ErrorText(code)};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_explained.insert(code).second) {
      FailureContext context = m_context;
      context.bOpen = open;
      context.dElapsedMs = elapsedMs;
      if (code == ZRI_ERR_DISABLED) context.strLogDir = LogDirectory();
      for (std::string& line : ExplainFailure(code, context)) lines.push_back(std::move(line));
    }
    for (const std::string& line : lines) m_printer.Err(line);
  }

 private:
  Printer& m_printer;
  const FailureContext m_context;
  std::mutex m_mutex;
  std::set<int> m_explained;
};

const char* StatusMeaning(int status) {
  switch (status) {
    case 0: return "no interface";
    case 1: return "initialised, not started";
    case 2: return "started, not connected";
    case 3: return "connected, handshake under way";
    case 4: return "handshake done, login under way";
    case 5: return "logged in";
    case 6: return "link lost, logging in again";
    default: return "unknown";
  }
}

std::string StatusText(int status) {
  return std::to_string(status) + " (" + StatusMeaning(status) + ")";
}

// Field n of a '|'-separated text, split on bytes as the library does.
std::string Field(const std::string& text, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    start = text.find('|', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t end = text.find('|', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Polls the connection status and the push queue on a thread of its own,
// between a successful login and the close.
class Watcher {
 public:
  Watcher(Printer& printer, FailureReporter& failures, bool bFetchPushes, int initialStatus)
      : m_printer(printer), m_failures(failures), m_bFetchPushes(bFetchPushes), m_nLastStatus(initialStatus) {}
  ~Watcher() { Stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void Start() { m_thread = std::thread([this] { Run(); }); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  // Waits until `wanted` pushed packets were shown (0: no count) or the time is up.
  void Linger(long wanted, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, limit, [&] { return wanted > 0 && m_nPushes >= wanted; });
  }

  long Pushes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nPushes;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bStop) {
      lock.unlock();
      ShowStatusChange();
      const long shown = m_bFetchPushes ? FetchPushes() : 0;
      lock.lock();
      if (shown > 0) {
        m_nPushes += shown;
        m_wake.notify_all();
      }
      m_wake.wait_for(lock, kPollInterval, [this] { return m_bStop; });
    }
  }

  void ShowStatusChange() {
    const int status = ZRI_GetConnectionStatus_B2C();
    if (status == m_nLastStatus) return;
    m_printer.Out("status: " + std::to_string(m_nLastStatus) + " -> " + StatusText(status));
    m_nLastStatus = status;
  }

  long FetchPushes() {
    long shown = 0;
    for (int waiting = ZRI_CheckPushDataArrival_B2C(); waiting > 0; --waiting) {
      char data[kPushSize] = {};
      int length = 0;
      const int r = ZRI_ReceivePushData_B2C(data, &length);
      if (r != 0) {
        m_failures.Report("push ", r);
        break;
      }
      m_printer.Out("push: " + GbkToUtf8(std::string(data, static_cast<size_t>(length))));
      ++shown;
    }
    return shown;
  }

  Printer& m_printer;
  FailureReporter& m_failures;
  const bool m_bFetchPushes;
  int m_nLastStatus;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_bStop = false;
  long m_nPushes = 0;
};

// Sends one UTF-8 request; returns the result code (kInputError when the
// line cannot be sent as GBK) and prints the answer or the error.
constexpr int kInputError = 1;

int SendRequest(Printer& printer, FailureReporter& failures, const std::string& utf8, bool bPrintAnswer,
                double* pLatencyMs) {
  std::string gbk;
  if (!Utf8ToGbk(utf8, gbk)) {
    printer.Err("error: not sent, the line is not valid UTF-8 or has a character GBK lacks: " + utf8);
    return kInputError;
  }
  char answer[kAnswerSize] = {};
  const Clock::time_point start = Clock::now();
  const int r = ZRI_SendToServer_B2C(gbk.c_str(), answer);
  if (pLatencyMs != nullptr) *pLatencyMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (r != 0) failures.Report("", r);
  else if (bPrintAnswer) printer.Out("answer: " + GbkToUtf8(answer));
  return r;
}

bool IsRequestLine(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return !line.empty() && line[0] != '#';
}

// Sends each line of the input as it is read; returns the number of failures.
long RunLines(Printer& printer, FailureReporter& failures, std::istream& input) {
  long failed = 0;
  for (std::string line; std::getline(input, line);) {
    if (!IsRequestLine(line)) continue;
    printer.Out("request: " + line);
    if (SendRequest(printer, failures, line, true, nullptr) != 0) ++failed;
  }
  return failed;
}

volatile std::sig_atomic_t g_bInterrupted = 0;

extern "C" void OnInterrupt(int) { g_bInterrupted = 1; }

// While a request loop is due, Ctrl-C ends the loop (the summary is still
// printed) instead of the process.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_bInterrupted = 0;
    m_previous = std::signal(SIGINT, OnInterrupt);
  }
  ~InterruptGuard() { std::signal(SIGINT, m_previous == SIG_ERR ? SIG_DFL : m_previous); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  void (*m_previous)(int);
};

// Sends the requests count times in turn, paced by rate; prints a progress
// line and the latency summary. Returns the number of failures.
long RunLoop(Printer& printer, FailureReporter& failures, const std::vector<std::string>& requests,
             const ClientOptions& options) {
  const long planned = options.nCount * static_cast<long>(requests.size());
  long total = planned;
  // Latencies are kept for the summary; storage grows with the loop rather
  // than being taken for the whole plan at once (up to 100,000,000 x the
  // requests), and a loop longer than memory allows keeps the first ones.
  constexpr long kReserveMax = 1 << 20;
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(std::min(total, kReserveMax)));
  bool latenciesFull = false;
  long failed = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastProgress = start;
  for (long i = 0; i < planned; ++i) {
    if (g_bInterrupted) {
      total = i;
      printer.EndProgress();
      printer.Err("interrupted after " + std::to_string(i) + " of " + std::to_string(planned) + " requests");
      break;
    }
    if (options.dRate > 0) {
      // Slices of at most 100 ms, so that Ctrl-C is seen at a slow rate too.
      const Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(i) / options.dRate));
      while (!g_bInterrupted && Clock::now() < due) {
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(100)));
      }
      if (g_bInterrupted) {
        --i;  // seen at the top of the loop
        continue;
      }
    }
    double latency = 0;
    const std::string& request = requests[static_cast<size_t>(i) % requests.size()];
    if (SendRequest(printer, failures, request, !options.bQuiet, &latency) != 0) {
      ++failed;
    } else if (!latenciesFull) {
      try {
        latencies.push_back(latency);
      } catch (const std::bad_alloc&) {
        latenciesFull = true;
      }
    }
    const Clock::time_point now = Clock::now();
    if (now - lastProgress >= std::chrono::milliseconds(200) || i + 1 == planned) {
      lastProgress = now;
      printer.Progress("progress: " + std::to_string(i + 1) + "/" + std::to_string(planned) + " sent, " +
                       std::to_string(failed) + " failed");
    }
  }
  printer.EndProgress();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char rate[64];
  std::snprintf(rate, sizeof(rate), "%.1f", seconds > 0 ? static_cast<double>(total) / seconds : 0.0);
  printer.Out("summary: " + std::to_string(total) + " requests, " + std::to_string(total - failed) + " answered, " +
              std::to_string(failed) + " failed, " + rate + " requests/s");
  const std::string kept = latenciesFull ? " (of the first " + std::to_string(latencies.size()) + " answers)" : "";
  printer.Out("latency: " + FormatSummary(Summarise(std::move(latencies))) + kept);
  return failed;
}

bool ReadRequestLines(std::istream& input, std::vector<std::string>& requests) {
  for (std::string line; std::getline(input, line);) {
    if (IsRequestLine(line)) requests.push_back(line);
  }
  return !requests.empty();
}

// Runs the requests of the command line, the file or standard input.
// Returns the number of failures, or -1 when the input cannot be read.
long RunRequests(Printer& printer, FailureReporter& failures, const ClientOptions& options) {
  const bool bFromStdin = options.strInput.empty() || options.strInput == "-";
  std::ifstream file;
  if (options.requests.empty() && !bFromStdin) {
    file.open(options.strInput);
    if (!file) {
      printer.Err("error: cannot read request file " + options.strInput);
      return -1;
    }
  }
  std::istream& input = bFromStdin ? std::cin : static_cast<std::istream&>(file);
  if (options.nCount == 0) {
    if (options.requests.empty()) return RunLines(printer, failures, input);
    long failed = 0;
    for (const std::string& request : options.requests) {
      printer.Out("request: " + request);
      if (SendRequest(printer, failures, request, true, nullptr) != 0) ++failed;
    }
    return failed;
  }
  std::vector<std::string> requests = options.requests;
  if (requests.empty() && !ReadRequestLines(input, requests)) {
    printer.Err("error: --count needs at least one request");
    return -1;
  }
  return RunLoop(printer, failures, requests, options);
}

// Pushed packets the full push queue dropped since the login. On Linux
// libZRInterB2C.so exports the core's count; ZRInterB2C.dll has the eleven
// functions only, so there the client cannot tell.
int64_t DroppedPushes() {
#if defined(_WIN32)
  return 0;
#else
  return ZRI_GetDroppedPushCount();
#endif
}

std::string DroppedPushesText(int64_t dropped, bool bNoPush) {
  return "zri-client: " + std::to_string(dropped) + (dropped == 1 ? " pushed packet was" : " pushed packets were") +
         " dropped because the push queue was full (" +
         (bNoPush ? "--no-push fetches none" : "they came faster than the client fetched them") + ")";
}

// Ends the session. Returns the pushed packets dropped during it, read after
// the close, so that none comes later, and before the clean-up forgets them.
int64_t ShutDown() {
  ZRI_Close_B2C();
  const int64_t dropped = DroppedPushes();
  ZRI_Stop_B2C();
  ZRI_CleanUp_B2C();
  return dropped;
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f ms", ms);
  return text;
}

// Shows on standard error what an open does while ZRI_Open_B2C runs: the
// connection status, watched on a thread of its own, tells each step.
class OpenProgress {
 public:
  OpenProgress(Printer& printer, bool bQuiet) : m_printer(printer), m_bQuiet(bQuiet) {}
  ~OpenProgress() { Stop(); }
  OpenProgress(const OpenProgress&) = delete;
  OpenProgress& operator=(const OpenProgress&) = delete;

  void Start(const std::string& where) {
    m_start = Clock::now();
    Say("connecting to " + where);
    if (!m_bQuiet) m_thread = std::thread([this] { Watch(); });
  }

  // Ends the watch. The steps that result shows were reached but that went
  // by between two looks are shown too, as done by now.
  void Stop(int result = ZRI_ERR_FAILED) {
    m_bStop = true;
    if (!m_thread.joinable()) return;
    m_thread.join();
    int reached = m_nShown;
    if (result == ZRI_ERR_HANDSHAKE) reached = 3;
    if (result == ZRI_ERR_LOGIN || result == ZRI_OK) reached = 4;
    for (int step = m_nShown + 1; step <= reached; ++step) ShowStep(step, "by ");
  }

  double ElapsedMs() const { return MillisecondsSince(m_start); }
  void Say(const std::string& what) {
    if (!m_bQuiet) m_printer.Err("zri-client: " + what);
  }

 private:
  void Watch() {
    m_nShown = 2;  // started, not connected
    while (!m_bStop) {
      const int status = ZRI_GetConnectionStatus_B2C();
      // A step passed between two looks is shown with the one after it.
      const int reached = std::min(status, 4);  // 5 (logged in) is shown by the caller
      for (int step = m_nShown + 1; step <= reached; ++step) ShowStep(step, "after ");
      m_nShown = std::max(m_nShown, reached);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void ShowStep(int status, const char* when) {
    if (status == 3) Say(std::string("connected ") + when + Ms(ElapsedMs()) + "; key handshake");
    if (status == 4) Say(std::string("key handshake done ") + when + Ms(ElapsedMs()) + "; logging in");
  }

  Printer& m_printer;
  const bool m_bQuiet;
  Clock::time_point m_start = Clock::now();
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  int m_nShown = 2;  // the last step shown; the watching thread's until it is joined
};

std::string OpenTarget(const ClientOptions& options) {
  std::string via = "directly";
  if (options.nProxyType != 0 && !options.strProxyHost.empty()) {
    via = "through proxy type " + std::to_string(options.nProxyType) + " at " + options.strProxyHost + ":" +
          std::to_string(options.nProxyPort);
  }
  return options.strServer + ":" + std::to_string(options.nPort) + " (server entry 1, " + via + ") for " +
         options.strCompany;
}

int Run(const ClientOptions& options) {
  Printer printer;
  FailureContext context;
  context.nProxyType = options.nProxyType;
  context.strCompany = options.strCompany;
  FailureReporter failures(printer, context);
  int r = ZRI_InitSystem_B2C();
  if (r != 0) {
    failures.Report("initialising the library failed: ", r);
    return kExitStartFailed;
  }
  r = ZRI_Start_B2C();
  if (r != 0) {
    failures.Report("starting the library failed: ", r);
    ZRI_CleanUp_B2C();
    return kExitStartFailed;
  }

  std::string company, login;
  if (!Utf8ToGbk(options.strCompany, company) || !Utf8ToGbk(LoginCommand(options), login)) {
    printer.Err("error: the company name or the login command is not valid UTF-8 or not expressible in GBK");
    ShutDown();
    return kExitUsage;
  }
  OpenProgress progress(printer, options.bQuiet);
  progress.Start(OpenTarget(options));
  char loginAnswer[kLoginAnswerSize] = {};
  r = ZRI_Open_B2C(company.c_str(), options.strServer.c_str(), options.nPort, options.nProxyType,
                   options.strProxyHost.c_str(), options.nProxyPort, options.strProxyUser.c_str(),
                   options.strProxyPassword.c_str(), login.c_str(), loginAnswer);
  progress.Stop(r);
  const double openMs = progress.ElapsedMs();
  if (r != 0) {
    failures.Report("login failed: ", r, openMs, true);
    ShutDown();
    return kExitOpenFailed;
  }
  // Taken before the first line that tells a script the session is up.
  std::optional<InterruptGuard> interruptGuard;
  if (options.nCount > 0) interruptGuard.emplace();
  const std::string answer = loginAnswer;
  const std::string verdict = Field(answer, 3);
  progress.Say((verdict == "Y" ? "logged in after " : "login answered after ") + Ms(openMs));
  printer.Out("login answer: " + GbkToUtf8(answer));
  if (verdict != "Y") {
    // The library counts a refused login as an answered one (status 5): it
    // is not shown as logged in.
    printer.Err("login refused by the gateway: field 3 of its answer is \"" + GbkToUtf8(verdict) +
                "\", not \"Y\"; check the customer number and password");
    ShutDown();
    return kExitLoginRefused;
  }
  const int status = ZRI_GetConnectionStatus_B2C();
  printer.Out("status: " + StatusText(status));

  Watcher watcher(printer, failures, !options.bNoPush, status);
  watcher.Start();
  const long failed = RunRequests(printer, failures, options);
  if (options.nLingerMs > 0) watcher.Linger(options.nPushes, std::chrono::milliseconds(options.nLingerMs));
  watcher.Stop();
  if (!options.bNoPush) printer.Out("pushed packets shown: " + std::to_string(watcher.Pushes()));
  const int64_t dropped = ShutDown();
  if (dropped > 0) printer.Err(DroppedPushesText(dropped, options.bNoPush));
  printer.Out("closed");
  if (g_bInterrupted) return kExitInterrupted;
  return failed == 0 ? kExitOk : kExitRequestFailed;
}

}  // namespace
}  // namespace zri_client

int main(int argc, char** argv) {
  using namespace zri_client;
  ClientOptions options;
  std::string error;
  switch (ParseOptions(argc, argv, options, error)) {
    case ParseResult::kHelp:
      std::fputs(HelpText().c_str(), stdout);
      return kExitOk;
    case ParseResult::kVersion:
      std::fputs(zri_cli::VersionLine("zri-client").c_str(), stdout);
      return kExitOk;
    case ParseResult::kSettings:
      std::fputs(SettingsReportText(LibraryDirectory().c_str()).c_str(), stdout);
      return kExitOk;
    case ParseResult::kError:
      std::fputs(zri_cli::UsageError("zri-client", error).c_str(), stderr);
      return kExitUsage;
    case ParseResult::kRun:
      break;
  }
  // A request file that cannot be read is a command-line error, told before
  // connecting rather than after the login.
  if (options.requests.empty() && !options.strInput.empty() && options.strInput != "-") {
    std::ifstream file(options.strInput);
    if (!file || port::DirectoryExists(options.strInput.c_str())) {
      std::fprintf(stderr, "zri-client: cannot read request file %s\n", options.strInput.c_str());
      return kExitUsage;
    }
  }
  return Run(options);
}
