// zri-soak: mixed traffic with faults against an in-process gateway emulator
// on 127.0.0.1 for a given time, reporting the resident memory at the start
// and at the end, and what went through.
//
//   zri-soak [--seconds N] [--seed N] [--fault-every MS] [--push-rate N] [--no-memory-check]
//
// One host thread sends requests and checks that each answer is its own, one
// fetches pushed packets and checks that their serials grow; the emulator
// pushes at a fixed rate; every fault-every ms a random fault hits the link.
// Exit code 0 when no check failed and the memory stayed flat (not checked
// with --no-memory-check, for builds whose runtime keeps memory, such as
// ThreadSanitizer's).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "GatewayEmulator.h"
#include "ZRInterM.h"
#include "base/KeyFold.h"
#include "base/ResultCodes.h"
#include "core/CoreState.h"
#include "core/DefaultConfig.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLogin = "R|1|1|6011||X|SOAK01|pw";
constexpr int kPushFunction = 12345;

struct Options {
  long seconds = 180;
  unsigned long seed = 1;
  long faultEveryMs = 2000;
  long pushRate = 50;
  bool bMemoryCheck = true;
};

struct Counters {
  std::atomic<long> requests{0}, answered{0}, wrongAnswers{0}, badCodes{0};
  std::atomic<long> pushes{0}, pushOrderErrors{0};
  std::atomic<long> losses{0}, relogins{0};
  std::atomic<long> longestCallMs{0};
};

Counters g_counters;

void ZRI_CALLBACK OnStatus(int32_t, int32_t from, int32_t to) {
  if (from == 5 && to == 6) ++g_counters.losses;
  if (from == 6 && to == 5) ++g_counters.relogins;
}

void ZRI_CALLBACK OnTrace(const char*) {}

// Resident set size in KiB, from /proc/self/statm.
long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * 4;  // 4 KiB pages
}

void NoteCall(Clock::time_point start) {
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  long seen = g_counters.longestCallMs.load();
  while (ms > seen && !g_counters.longestCallMs.compare_exchange_weak(seen, ms)) {
  }
}

void RequestLoop(const std::atomic<bool>& stop) {
  char reply[8192];
  for (long id = 1; !stop; ++id) {
    const std::string request = "R|" + std::to_string(id) + "|" + std::to_string(id % 89) + "|2001||X|SOAK01";
    const auto start = Clock::now();
    const int r = ZRI_SendAndWait(0, 1, request.c_str(), reply, nullptr, 2000);
    NoteCall(start);
    ++g_counters.requests;
    if (r == ZRI_OK) {
      ++g_counters.answered;
      const std::string expected = "A|" + std::to_string(id) + "|" + std::to_string(id % 89) + "|2001|Y|OK";
      if (expected != reply) ++g_counters.wrongAnswers;
    } else if (r != ZRI_ERR_TIMEOUT && r != ZRI_ERR_SEND && r != ZRI_ERR_RECEIVE && r != ZRI_ERR_NOT_CONNECTED) {
      ++g_counters.badCodes;
    }
    if (r != ZRI_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing while the link is down
  }
}

void PushLoop(const std::atomic<bool>& stop) {
  char buffer[8193];
  unsigned long long last = 0;
  const size_t serialAt = std::strlen("B| | |13345|");
  while (!stop) {
    int index = 0;
    int length = 0;
    const auto start = Clock::now();
    const int r = ZRI_ReceivePush(&index, buffer, &length, nullptr, 300);
    NoteCall(start);
    if (r == ZRI_OK) {
      ++g_counters.pushes;
      const unsigned long long serial =
          static_cast<size_t>(length) > serialAt ? std::strtoull(buffer + serialAt, nullptr, 10) : 0;
      if (serial <= last) ++g_counters.pushOrderErrors;
      last = serial;
    } else if (r != ZRI_ERR_TIMEOUT && r != ZRI_ERR_RECEIVE && r != ZRI_ERR_NOT_CONNECTED) {
      ++g_counters.badCodes;
    } else if (r == ZRI_ERR_NOT_CONNECTED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing while the link is down
    }
  }
}

void InjectFault(CGatewayEmulator& gateway, std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: gateway.DropLink(); break;
    case 1: gateway.DropMidFrame(); break;
    case 2: gateway.SendGarbage(1 + rng() % 200); break;
    case 3: gateway.SendOverlong(); break;
    case 4: gateway.SendBadCrc(rng() % 2 == 0); break;
    case 5:
      gateway.SetConnectPolicy(GatewayConnectPolicy::kRefuse, 1000);
      gateway.DropLink();
      break;
    case 6: gateway.SetNonMatchingBefore(static_cast<int>(1 + rng() % 3)); break;
    default: gateway.SetNonMatchingBefore(0); break;
  }
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") return false;
    if (arg == "--no-memory-check") {
      o->bMemoryCheck = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || value < 0) return false;
    if (arg == "--seconds") o->seconds = value;
    else if (arg == "--seed") o->seed = static_cast<unsigned long>(value);
    else if (arg == "--fault-every") o->faultEveryMs = std::max(value, 100L);
    else if (arg == "--push-rate") o->pushRate = std::max(value, 1L);
    else return false;
  }
  return o->seconds >= 10;
}

bool WaitLoggedIn(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (ZRI_GetStatus(0) != 5) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: zri-soak [--seconds N (>= 10, default 180)] [--seed N] [--fault-every MS] "
                 "[--push-rate N] [--no-memory-check]\n");
    return 2;
  }
  CGatewayEmulator gateway;
  std::string error;
  if (!gateway.Start(&error)) {
    std::fprintf(stderr, "gateway: %s\n", error.c_str());
    return 1;
  }
  // Quick keep-alive, so that a silenced gateway is noticed within seconds.
  InterfaceConfig config = DefaultInterfaceConfig();
  config.nTraceLevel = 0;
  config.nTimeout = 2000;
  config.nKeepAliveIdle = 1;
  config.nKeepAliveWait = 2;
  config.nKeepAliveMisses = 2;
  config.nPushQueueSize = 256;
  config.pOnTrace = OnTrace;
  config.pOnStatusChange = OnStatus;
  if (ZRI_Init(&config) != ZRI_OK || ZRI_Start() != ZRI_OK) {
    std::fprintf(stderr, "the interface did not start\n");
    return 1;
  }
  ZRI_SetCompany("ZRInter Futures");
  ConnectParams params{};
  for (auto& s : params.servers) {
    std::strcpy(s.szHost, "127.0.0.1");
    s.nPort = gateway.Port();
  }
  char answer[8193];
  const int opened = ZRI_Open(0, &params, 1257, nullptr, 0, kLogin, answer, nullptr, -2);
  if (opened != ZRI_OK) {
    std::fprintf(stderr, "open gave %d\n", opened);
    return 1;
  }

  std::atomic<bool> stop{false};
  std::thread requests(RequestLoop, std::cref(stop));
  std::thread pushes(PushLoop, std::cref(stop));
  const long pushTicks = options.pushRate * (options.seconds + 5);
  gateway.StartPushRate(static_cast<int>(options.pushRate), static_cast<int>(pushTicks), kPushFunction);
  std::mt19937 rng(static_cast<std::mt19937::result_type>(options.seed));

  // The first seconds fill the queues and caches; the baseline is taken after them.
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  const auto baselineAt = start + std::chrono::seconds(std::min(options.seconds / 10, 10L));
  long rssStart = -1;
  long faults = 0;
  auto nextFault = start + std::chrono::milliseconds(options.faultEveryMs);
  long lastReport = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the driver's tick
    // The emulator keeps every packet it received; only the library's memory is measured.
    gateway.ClearPackets();
    const auto now = Clock::now();
    if (rssStart < 0 && now >= baselineAt) rssStart = RssKiB();
    if (now >= nextFault) {
      if (WaitLoggedIn(20000)) {
        InjectFault(gateway, rng);
        ++faults;
      }
      nextFault = Clock::now() + std::chrono::milliseconds(options.faultEveryMs);
    }
    const long elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    if (elapsed >= lastReport + 30) {
      lastReport = elapsed;
      std::printf("%4ld s: rss %ld KiB, requests %ld, pushes %ld, links dropped %ld\n", elapsed, RssKiB(),
                  g_counters.requests.load(), g_counters.pushes.load(), g_counters.losses.load());
      std::fflush(stdout);
    }
  }
  gateway.SetNonMatchingBefore(0);
  const bool relogged = WaitLoggedIn(20000);
  stop = true;
  requests.join();
  pushes.join();
  gateway.StopPushRate();
  // The link must still carry a request at the end. A fault injected just
  // before the end may still be ending the link: it gets one more login.
  char reply[8192] = {};
  int lastRequest = ZRI_ERR_NOT_CONNECTED;
  for (int attempt = 0; attempt < 3 && lastRequest != ZRI_OK; ++attempt) {
    if (attempt > 0 && !WaitLoggedIn(20000)) break;
    lastRequest = ZRI_SendAndWait(0, 1, "R|999999|1|2001||X|SOAK01", reply, nullptr, 2000);
  }
  const bool answeredAtEnd = lastRequest == ZRI_OK && std::strcmp(reply, "A|999999|1|2001|Y|OK") == 0;
  const long rssEnd = RssKiB();
  ZRI_Close(0);
  ZRI_Stop();
  ZRI_Cleanup();
  gateway.Stop();

  const Counters& c = g_counters;
  std::printf("soak: %ld s, seed %lu, %ld faults\n", options.seconds, options.seed, faults);
  std::printf("  links dropped %ld, re-logins %ld, logged in at the end: %s, last request: %d\n", c.losses.load(),
              c.relogins.load(), relogged ? "yes" : "no", lastRequest);
  std::printf("  requests %ld, answered %ld, wrong answers %ld, unexpected codes %ld, longest call %ld ms\n",
              c.requests.load(), c.answered.load(), c.wrongAnswers.load(), c.badCodes.load(),
              c.longestCallMs.load());
  std::printf("  pushes sent %llu, delivered %ld, out of order %ld\n",
              static_cast<unsigned long long>(gateway.PushedCount()), c.pushes.load(), c.pushOrderErrors.load());
  std::printf("  rss at start %ld KiB, at end %ld KiB\n", rssStart, rssEnd);
  // Flat: the end within an eighth (and at least 4 MiB) of the start.
  const bool flat = !options.bMemoryCheck || rssEnd <= rssStart + std::max(rssStart / 8, 4096L);
  const bool ok = flat && relogged && answeredAtEnd && c.wrongAnswers == 0 && c.badCodes == 0 && c.pushOrderErrors == 0 &&
                  c.losses == c.relogins && c.longestCallMs <= 6000;
  std::printf("  %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
