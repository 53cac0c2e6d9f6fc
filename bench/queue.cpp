// Hand-over cost of the push queue between two cores: one thread pushes
// batches of 16 packages of 205 bytes with PushMany, as the receive thread
// hands over the pushed packets of a read, and works about 11 us between
// batches (as decoding them would); another takes them with Pop as fast as
// it can. Prints the pusher's time per package for each pair of cores, so
// that pairs whose cache traffic is slow show.
//
//   bench_queue [pusher,taker ...]   (default: the second and the first core
//                                     this process may use)
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "port/Sync.h"
#include "support/CmdQueue.h"

namespace {

constexpr int kPackages = 400000;
constexpr int kBatch = 16;
constexpr int kPackageSize = 205;
constexpr double kWorkUs = 11;

struct Result {
  double pushNsPerPackage;
  int dropped;
};

void Work(double us) {
  const double until = bench::NowUs() + us;
  while (bench::NowUs() < until) {
  }
}

Result Measure(int pusherCore, int takerCore) {
  CCmdQueue queue("push", -64);
  std::atomic<bool> done{false};
  std::atomic<bool> ready{false};
  std::thread taker([&] {
    bench::PinTo(takerCore);
    ready = true;
    static char buffer[kPackageMax + 1];
    int length = 0;
    while (!done.load() || queue.GetCount() > 0) queue.Pop(buffer, &length, nullptr, nullptr, 10);
  });
  bench::PinTo(pusherCore);
  while (!ready.load()) std::this_thread::yield();
  static char bytes[kBatch][kPackageSize];
  CCmdQueue::Package packages[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    std::memset(bytes[i], 'p', kPackageSize);
    packages[i] = {bytes[i], kPackageSize};
  }
  double pushUs = 0;
  for (int n = 0; n < kPackages; n += kBatch) {
    Work(kWorkUs);
    int added = 0;
    const double t0 = bench::NowUs();
    queue.PushMany(packages, kBatch, nullptr, nullptr, -1, &added);
    pushUs += bench::NowUs() - t0;
  }
  done = true;
  taker.join();
  return {pushUs * 1000 / kPackages, static_cast<int>(queue.GetDroppedCount())};
}

}  // namespace

int main(int argc, char** argv) {
  port::SetWaitSpinMicros(200);
  std::vector<std::pair<int, int>> pairs;
  for (int i = 1; i < argc; ++i) {
    int pusher = 0, taker = 0;
    if (std::sscanf(argv[i], "%d,%d", &pusher, &taker) == 2) pairs.emplace_back(pusher, taker);
  }
  if (pairs.empty()) pairs.emplace_back(bench::CoreFor(1), bench::CoreFor(0));
  std::printf("%d packages of %d bytes in batches of %d, %.0f us of work between batches, taker spinning\n",
              kPackages, kPackageSize, kBatch, kWorkUs);
  for (const auto& [pusher, taker] : pairs) {
    const std::vector<int>& allowed = bench::AllowedCores();
    if (std::find(allowed.begin(), allowed.end(), pusher) == allowed.end() ||
        std::find(allowed.begin(), allowed.end(), taker) == allowed.end()) {
      std::printf("cores %d,%d: not among the cores this process may use\n", pusher, taker);
      continue;
    }
    const Result r = Measure(pusher, taker);
    std::printf("cores %d,%d: push %.1f ns per package, %d dropped\n", pusher, taker, r.pushNsPerPackage, r.dropped);
  }
  return 0;
}
