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
#include <string>
#include <thread>
#include <vector>

#include "Gbk.h"
#include "Latency.h"
#include "Options.h"
#include "ZRInterB2C.h"
#include "ZRInterM.h"
#include "port/FileSystem.h"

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
  Watcher(Printer& printer, bool bFetchPushes, int initialStatus)
      : m_printer(printer), m_bFetchPushes(bFetchPushes), m_nLastStatus(initialStatus) {}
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
        m_printer.Err("push " + ErrorText(r));
        break;
      }
      m_printer.Out("push: " + GbkToUtf8(std::string(data, static_cast<size_t>(length))));
      ++shown;
    }
    return shown;
  }

  Printer& m_printer;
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

int SendRequest(Printer& printer, const std::string& utf8, bool bPrintAnswer, double* pLatencyMs) {
  std::string gbk;
  if (!Utf8ToGbk(utf8, gbk)) {
    printer.Err("error: not sent, the line is not valid UTF-8 or has a character GBK lacks: " + utf8);
    return kInputError;
  }
  char answer[kAnswerSize] = {};
  const Clock::time_point start = Clock::now();
  const int r = ZRI_SendToServer_B2C(gbk.c_str(), answer);
  if (pLatencyMs != nullptr) *pLatencyMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (r != 0) printer.Err(ErrorText(r));
  else if (bPrintAnswer) printer.Out("answer: " + GbkToUtf8(answer));
  return r;
}

bool IsRequestLine(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return !line.empty() && line[0] != '#';
}

// Sends each line of the input as it is read; returns the number of failures.
long RunLines(Printer& printer, std::istream& input) {
  long failed = 0;
  for (std::string line; std::getline(input, line);) {
    if (!IsRequestLine(line)) continue;
    printer.Out("request: " + line);
    if (SendRequest(printer, line, true, nullptr) != 0) ++failed;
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
long RunLoop(Printer& printer, const std::vector<std::string>& requests, const ClientOptions& options) {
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
    if (SendRequest(printer, request, !options.bQuiet, &latency) != 0) {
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
long RunRequests(Printer& printer, const ClientOptions& options) {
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
    if (options.requests.empty()) return RunLines(printer, input);
    long failed = 0;
    for (const std::string& request : options.requests) {
      printer.Out("request: " + request);
      if (SendRequest(printer, request, true, nullptr) != 0) ++failed;
    }
    return failed;
  }
  std::vector<std::string> requests = options.requests;
  if (requests.empty() && !ReadRequestLines(input, requests)) {
    printer.Err("error: --count needs at least one request");
    return -1;
  }
  return RunLoop(printer, requests, options);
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

int Run(const ClientOptions& options) {
  Printer printer;
  int r = ZRI_InitSystem_B2C();
  if (r != 0) {
    printer.Err("initialising the library failed: " + ErrorText(r));
    return kExitStartFailed;
  }
  r = ZRI_Start_B2C();
  if (r != 0) {
    printer.Err("starting the library failed: " + ErrorText(r));
    ZRI_CleanUp_B2C();
    return kExitStartFailed;
  }

  std::string company, login;
  if (!Utf8ToGbk(options.strCompany, company) || !Utf8ToGbk(LoginCommand(options), login)) {
    printer.Err("error: the company name or the login command is not valid UTF-8 or not expressible in GBK");
    ShutDown();
    return kExitUsage;
  }
  std::string via;
  if (options.nProxyType != 0 && !options.strProxyHost.empty()) {
    via = " via proxy type " + std::to_string(options.nProxyType) + " at " + options.strProxyHost + ":" +
          std::to_string(options.nProxyPort);
  }
  printer.Out("connecting to " + options.strServer + ":" + std::to_string(options.nPort) + via + " for " +
              options.strCompany);
  char loginAnswer[kLoginAnswerSize] = {};
  r = ZRI_Open_B2C(company.c_str(), options.strServer.c_str(), options.nPort, options.nProxyType,
                   options.strProxyHost.c_str(), options.nProxyPort, options.strProxyUser.c_str(),
                   options.strProxyPassword.c_str(), login.c_str(), loginAnswer);
  if (r != 0) {
    printer.Err("login failed: " + ErrorText(r));
    ShutDown();
    return kExitOpenFailed;
  }
  // Taken before the first line that tells a script the session is up.
  std::optional<InterruptGuard> interruptGuard;
  if (options.nCount > 0) interruptGuard.emplace();
  const std::string answer = loginAnswer;
  printer.Out("login answer: " + GbkToUtf8(answer));
  const int status = ZRI_GetConnectionStatus_B2C();
  printer.Out("status: " + StatusText(status));
  if (Field(answer, 3) != "Y") {
    printer.Err("login refused by the gateway (field 3 of the answer is not Y)");
    ShutDown();
    return kExitLoginRefused;
  }

  Watcher watcher(printer, !options.bNoPush, status);
  watcher.Start();
  const long failed = RunRequests(printer, options);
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
      std::printf("zri-client %s\n", ZRI_CLIENT_VERSION);
      return kExitOk;
    case ParseResult::kError:
      std::fprintf(stderr, "zri-client: %s\nTry 'zri-client --help'.\n", error.c_str());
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
