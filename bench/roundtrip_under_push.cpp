// Round trips while pushed packets stream in: ZRI_SendToServer_B2C with
// 200-byte request and answer texts against the gateway emulator in a child
// process that pushes 200-byte packets at a steady rate (20,000 and 100,000
// a second by default), once with a second host thread fetching every
// pushed packet and once with none fetched, beside the idle round trip of
// the same run. Prints median, p99, p99.9 and the longest round trip of
// each, their ratios to the idle ones, and for the pushes the rate they
// reached the library, the rate the host fetched them and the packets the
// full push queue dropped.
//
//   bench_roundtrip_under_push [--count N] [--warmup N] [--rounds N] [--rates R1,R2,...]
//
// The scenarios take turns for several rounds (each with its own idle run),
// and the figures are the medians over the rounds.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "GatewayEmulator.h"
#include "B2cHost.h"
#include "ZRInterB2C.h"
#include "ZRInterM.h"

namespace {

constexpr size_t kTextSize = 200;
constexpr int kMostPushes = 100000000;  // the emulator's loop ends by itself after this many

struct Options {
  int count = 10000;
  int warmup = 1000;
  int rounds = 3;
  std::vector<int> rates{20000, 100000};
  bool pinned = false;
};

// Cores beside the three of the host thread, the receive thread and the
// emulator, in the order allowed.
std::vector<int> SpareCores() {
  std::vector<int> spare;
  for (int cpu : bench::AllowedCores()) {
    if (cpu != bench::CoreFor(0) && cpu != bench::CoreFor(1) && cpu != bench::CoreFor(2)) spare.push_back(cpu);
  }
  return spare;
}

// The host's push fetching thread: the first spare core, else the host
// thread's.
int FetcherCore() {
  const std::vector<int> spare = SpareCores();
  return spare.empty() ? bench::CoreFor(0) : spare[0];
}

// The emulator's session thread and its push thread: its core and the
// second spare one, so that writing pushes does not hold back reading
// requests; its core alone when there is none.
void PinEmulator() {
  const std::vector<int> spare = SpareCores();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(bench::CoreFor(2), &set);
  if (spare.size() >= 2) CPU_SET(spare[1], &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// The emulator in the child pushes at `rate` once the host has logged in.
void EmulatorServer(int reportFd, int controlFd, bool pin, int rate) {
  if (pin) PinEmulator();
  GatewayOptions options;
  options.company = bench::kCompany;
  const std::string head = "A|000000|1|";
  options.defaultAnswer = "Y|" + std::string(kTextSize - head.size() - 2, 'a');
  options.nRecordLimit = 16;
  CGatewayEmulator gateway(options);
  if (!gateway.Start()) _exit(1);
  const uint16_t port = gateway.Port();
  (void)!write(reportFd, &port, sizeof(port));
  if (rate > 0) {
    std::string push = "B|||12345|1|";
    push += std::string(kTextSize - push.size(), 'p');
    if (!gateway.WaitForLogin(1, 10000)) _exit(1);
    gateway.StartPushRate(rate, kMostPushes, 12345, push);
  }
  bench::WaitForParent(controlFd);
  gateway.StopPushRate();
  gateway.Stop();
}

// Fetches pushed packets until told to stop; counts them.
class PushFetcher {
 public:
  void Start(bool pin) {
    m_thread = std::thread([this, pin] {
      if (pin) bench::PinTo(FetcherCore());
      static char data[8192];
      while (!m_stop.load(std::memory_order_relaxed)) {
        int length = 0;
        if (ZRI_ReceivePushData_B2C(data, &length) == 0) m_fetched.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Ends the thread; the close that follows wakes a fetch still waiting.
  void Stop() { m_stop.store(true); }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  uint64_t Fetched() const { return m_fetched.load(std::memory_order_relaxed); }

 private:
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_fetched{0};
};

struct Result {
  bench::Percentiles latency{};
  double maxUs = 0;
  double seconds = 0;
  uint64_t fetched = 0;
  int64_t dropped = 0;
};

// One scenario: a fresh emulator pushing at `rate`, the host logged in, the
// round trips, and the push counts over the time they took.
Result RunScenario(const Options& o, int rate, bool fetch) {
  bench::Child child = bench::SpawnServer([&](int r, int c) { EmulatorServer(r, c, o.pinned, rate); });
  if (!bench::OpenB2c(child.port)) std::exit(1);
  PushFetcher fetcher;
  if (fetch) fetcher.Start(o.pinned);
  std::string request = bench::RoundTripRequest(kTextSize);
  static char reply[8192];
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(o.count));
  double start = 0;
  int64_t droppedAtStart = 0;
  uint64_t fetchedAtStart = 0;
  for (int i = 0; i < o.warmup + o.count; ++i) {
    bench::NumberRequest(request, i);
    if (i == o.warmup) {
      start = bench::NowUs();
      droppedAtStart = ZRI_GetDroppedPushCount();
      fetchedAtStart = fetcher.Fetched();
    }
    const double us = bench::TimedRequest(request, reply, i);
    if (i >= o.warmup) samples.push_back(us);
  }
  Result result;
  result.seconds = (bench::NowUs() - start) / 1e6;
  result.fetched = fetcher.Fetched() - fetchedAtStart;
  result.dropped = ZRI_GetDroppedPushCount() - droppedAtStart;
  fetcher.Stop();
  ZRI_Close_B2C();
  fetcher.Join();
  child.End();
  result.maxUs = *std::max_element(samples.begin(), samples.end());
  result.latency = bench::Summarise(std::move(samples));
  return result;
}

// One scenario's results over the rounds, each round against the idle run
// of the same round.
struct Series {
  Series(std::string seriesName, bool hostFetches) : name(std::move(seriesName)), fetch(hostFetches) {}

  std::string name;
  bool fetch;
  std::vector<double> median, p99, p999, max, medianRatio, p99Ratio, reached, fetched;
  int64_t dropped = 0;

  void Add(const Result& r, const Result& idle) {
    median.push_back(r.latency.median);
    p99.push_back(r.latency.p99);
    p999.push_back(r.latency.p999);
    max.push_back(r.maxUs);
    medianRatio.push_back(r.latency.median / idle.latency.median);
    p99Ratio.push_back(r.latency.p99 / idle.latency.p99);
    reached.push_back(static_cast<double>(r.fetched + static_cast<uint64_t>(r.dropped)) / r.seconds);
    fetched.push_back(static_cast<double>(r.fetched) / r.seconds);
    dropped += r.dropped;
  }
};

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void PrintSeries(const Series& s, bool idle) {
  std::printf("%-26s median %7.1f us  p99 %7.1f us  p99.9 %7.1f us  max %8.1f us", s.name.c_str(), MedianOf(s.median),
              MedianOf(s.p99), MedianOf(s.p999), MedianOf(s.max));
  if (!idle) {
    const auto [lowest, highest] = std::minmax_element(s.medianRatio.begin(), s.medianRatio.end());
    std::printf("  ratio median %.2f x (%.2f-%.2f)  p99 %.2f x", MedianOf(s.medianRatio), *lowest, *highest,
                MedianOf(s.p99Ratio));
  }
  std::printf("\n");
  if (idle) return;
  std::printf("%-26s pushes reached the library %.0f/s", "", MedianOf(s.reached));
  if (s.fetch) std::printf(", fetched %.0f/s", MedianOf(s.fetched));
  std::printf(", dropped %lld in all rounds\n", static_cast<long long>(s.dropped));
}

std::vector<int> ParseRates(const char* text) {
  std::vector<int> rates;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const int rate = std::atoi(item.c_str());
    if (rate > 0 && rate <= 1000000) rates.push_back(rate);
  }
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--count") o.count = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--warmup") o.warmup = std::max(0, std::atoi(argv[i + 1]));
    if (a == "--rates") o.rates = ParseRates(argv[i + 1]);
    if (a == "--rounds") o.rounds = std::clamp(std::atoi(argv[i + 1]), 1, 100);
  }
  o.pinned = bench::PinningWanted();
  if (o.pinned && !bench::PinningCoresAllowed()) return 2;
  std::printf("round trips of %zu B under pushes of %zu B: %d rounds of %d after %d warm-up, %d cores: ", kTextSize,
              kTextSize, o.rounds, o.count, o.warmup, bench::Cores());
  bench::PrintPlacement(o.pinned, "emulator");
  if (o.pinned) bench::PinTo(bench::CoreFor(1));  // the receive thread starts here and keeps it
  if (ZRI_InitSystem_B2C() != 0 || ZRI_Start_B2C() != 0) return 1;
  if (o.pinned) bench::PinTo(bench::CoreFor(0));

  // Rounds of every scenario in turn, so that a slow minute of a shared
  // machine does not fall on one scenario alone; the figures are the
  // medians over the rounds.
  Series idle("idle", false);
  std::vector<Series> loaded;
  for (int rate : o.rates) {
    for (bool fetch : {true, false}) {
      char name[64];
      std::snprintf(name, sizeof(name), "%d/s, %s", rate, fetch ? "host fetching" : "none fetched");
      loaded.emplace_back(name, fetch);
    }
  }
  for (int round = 0; round < o.rounds; ++round) {
    const Result quiet = RunScenario(o, 0, false);
    idle.Add(quiet, quiet);
    size_t k = 0;
    for (int rate : o.rates) {
      for (bool fetch : {true, false}) loaded[k++].Add(RunScenario(o, rate, fetch), quiet);
    }
  }
  PrintSeries(idle, true);
  for (const Series& s : loaded) PrintSeries(s, false);
  ZRI_Stop_B2C();
  ZRI_CleanUp_B2C();
  return 0;
}
