// Requests from several host threads at once: ZRI_SendToServer_B2C from 1,
// 2, 4 and 8 threads against the gateway emulator in a child process, which
// answers at once or after a random 0-2 ms. Every thread sends requests whose
// field 1 names the thread and the call and checks that each answer is its
// own. The thread counts take turns for several rounds, so that drift of the
// machine touches them alike. Prints, for each thread count, the median
// total rate of its rounds, the median of its ratios to the first count's
// rate of the same round, the call latency (median, p99) and the answers
// that came back to the wrong caller or not at all.
//
//   bench_concurrent_requests [--seconds N] [--rounds N] [--threads 1,2,4,8]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "GatewayEmulator.h"
#include "B2cHost.h"
#include "ZRInterB2C.h"
#include "connection/FieldList.h"

namespace {

struct Options {
  double seconds = 1;
  int rounds = 5;
  std::vector<int> threads{1, 2, 4, 8};
};

void EmulatorServer(int reportFd, int controlFd, int maxDelayMs) {
  GatewayOptions options;
  options.company = bench::kCompany;
  options.nRecordLimit = 16;
  CGatewayEmulator gateway(options);
  if (!gateway.Start()) _exit(1);
  if (maxDelayMs > 0) gateway.SetAnswerDelayRange(0, maxDelayMs, 20261226);
  const uint16_t port = gateway.Port();
  (void)!write(reportFd, &port, sizeof(port));
  bench::WaitForParent(controlFd);
  gateway.Stop();
}

struct Tally {
  std::atomic<long> ok{0}, wrong{0}, failed{0};
};

struct Run {
  double rate = 0;
  bench::Percentiles latency{};
  long ok = 0, wrong = 0, failed = 0;
};

bool IsOwnAnswer(const char* reply, const std::string& f1, const std::string& f2) {
  CSList list;
  list.Split(reply, '|');
  return f1 == list.GetBuff(1) && f2 == list.GetBuff(2);
}

Run RunThreads(int threads, double seconds) {
  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> samples(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  const double start = bench::NowUs();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &tally, &stop, &samples] {
      char reply[8192];
      std::vector<double>& mine = samples[static_cast<size_t>(t)];
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const std::string f1 = std::to_string(t) + "-" + std::to_string(i);
        const std::string f2 = std::to_string(t);
        const std::string request = "R|" + f1 + "|" + f2 + "|2001||X|CUST001";
        const double t0 = bench::NowUs();
        const int r = ZRI_SendToServer_B2C(request.c_str(), reply);
        mine.push_back(bench::NowUs() - t0);
        if (r != 0) {
          ++tally.failed;
        } else if (!IsOwnAnswer(reply, f1, f2)) {
          ++tally.wrong;
        } else {
          ++tally.ok;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& thread : pool) thread.join();
  const double elapsedUs = bench::NowUs() - start;
  std::vector<double> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  Run run;
  run.ok = tally.ok;
  run.wrong = tally.wrong;
  run.failed = tally.failed;
  run.rate = static_cast<double>(all.size()) / (elapsedUs / 1e6);
  if (!all.empty()) run.latency = bench::Summarise(all);
  return run;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v < 1 || v > 64) return {};
    out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return {};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") o.seconds = std::atof(argv[i + 1]);
    if (a == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    if (a == "--threads") o.threads = ParseList(argv[i + 1]);
  }
  if (o.seconds <= 0 || o.seconds > 600 || o.rounds < 1 || o.rounds > 100 || o.threads.empty()) {
    std::fprintf(stderr,
                 "usage: bench_concurrent_requests [--seconds N (0-600)] [--rounds N (1-100)] [--threads 1,2,4,8]\n");
    return 2;
  }
  std::printf("requests from several threads: %d rounds of %.1f s per thread count, %d cores\n", o.rounds, o.seconds,
              bench::Cores());
  bool allOwn = true;
  for (const int maxDelayMs : {0, 2}) {
    bench::Child child = bench::SpawnServer([&](int r, int c) { EmulatorServer(r, c, maxDelayMs); });
    if (ZRI_InitSystem_B2C() != 0 || ZRI_Start_B2C() != 0) return 1;
    if (!bench::OpenB2c(child.port)) return 1;
    std::printf("gateway answering after %s\n", maxDelayMs == 0 ? "no delay" : "a random 0-2 ms");
    std::vector<std::vector<Run>> runs(o.threads.size());
    for (int round = 0; round < o.rounds; ++round) {
      for (size_t k = 0; k < o.threads.size(); ++k) runs[k].push_back(RunThreads(o.threads[k], o.seconds));
    }
    for (size_t k = 0; k < o.threads.size(); ++k) {
      std::vector<double> rates, ratios, medians, p99s;
      long ok = 0, wrong = 0, failed = 0;
      for (int round = 0; round < o.rounds; ++round) {
        const Run& run = runs[k][static_cast<size_t>(round)];
        rates.push_back(run.rate);
        ratios.push_back(run.rate / runs[0][static_cast<size_t>(round)].rate);
        medians.push_back(run.latency.median);
        p99s.push_back(run.latency.p99);
        ok += run.ok;
        wrong += run.wrong;
        failed += run.failed;
      }
      std::printf("  %2d threads  %9.0f requests/s  %.2f x of %d (rounds %.2f-%.2f)  median %8.1f us  p99 %8.1f us"
                  "  own %ld  wrong %ld  failed %ld\n",
                  o.threads[k], bench::Summarise(rates).median, bench::Summarise(ratios).median, o.threads.front(),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                  bench::Summarise(medians).median, bench::Summarise(p99s).median, ok, wrong, failed);
      allOwn = allOwn && wrong == 0 && failed == 0;
    }
    ZRI_Close_B2C();
    ZRI_Stop_B2C();
    ZRI_CleanUp_B2C();
    child.End();
  }
  std::printf("%s\n", allOwn ? "every caller got its own answer" : "SOME CALLERS GOT ANOTHER'S ANSWER OR NONE");
  return allOwn ? 0 : 1;
}
