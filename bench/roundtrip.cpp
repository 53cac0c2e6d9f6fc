// Round-trip latency of the library against a raw TCP ping-pong over
// 127.0.0.1, measured in the same run: ZRI_SendToServer_B2C with 200-byte
// and 2000-byte request and answer texts against the gateway emulator in a
// child process, beside blocking sockets with TCP_NODELAY moving the same
// sizes. Prints median, p99 and p99.9, the ratios, the host's CPU time and
// heap allocations per round trip.
//
//   bench_roundtrip [--count N] [--warmup N] [--text letters|records]
//
// The texts are filled with one letter (the default) or with order records
// (bench::FillerText), which the codec's LZO compresses and expands at
// different costs.
//   bench_roundtrip --serve SIZE   (the emulator alone, for bench/python_roundtrip.py)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "BenchSupport.h"
#include "GatewayEmulator.h"
#include "B2cHost.h"
#include "ZRInterB2C.h"
#include "common/AllocCounter.h"

namespace {

struct Options {
  int count = 20000;
  int warmup = 2000;
  bool pinned = false;
  bench::Filler filler = bench::Filler::kLetter;
};

int ListenLoopback(uint16_t* port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 4) != 0) return -1;
  socklen_t length = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return s;
}

void NoDelay(int s) {
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool ReadExact(int s, char* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(s, buffer + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int s, const char* buffer, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    const ssize_t r = send(s, buffer + sent, n - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

// The raw baseline's echo server: each connection sends fixed-size messages
// whose first 4 bytes give their length, one at a time.
void RawEchoServer(int reportFd, int controlFd, bool pin) {
  if (pin) bench::PinTo(bench::CoreFor(2));
  uint16_t port = 0;
  const int listener = ListenLoopback(&port);
  (void)!write(reportFd, &port, sizeof(port));
  std::thread([controlFd, listener] {
    bench::WaitForParent(controlFd);
    shutdown(listener, SHUT_RDWR);
    close(listener);
  }).detach();
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const int s = accept(listener, nullptr, nullptr);
    if (s < 0) return;
    NoDelay(s);
    // One message at a time: read until its length is known and all of it
    // is in (usually one recv), then send it back in one write, as a tight
    // ping-pong does (a length and a body written apart would be two
    // segments, and two reads for the client).
    size_t have = 0;
    for (;;) {
      const ssize_t r = recv(s, buffer.data() + have, buffer.size() - have, 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
      if (have < 4) continue;
      uint32_t size = 0;
      std::memcpy(&size, buffer.data(), 4);
      if (size < 4 || size > buffer.size() || have > size) break;
      if (have < size) continue;
      if (!WriteAll(s, buffer.data(), size)) break;
      have = 0;
    }
    close(s);
  }
}

GatewayOptions EmulatorOptions(size_t answerSize, bench::Filler filler) {
  GatewayOptions options;
  options.company = bench::kCompany;
  // "A|<f1>|<f2>|" + the template: pad the template so the whole answer has answerSize bytes.
  const std::string head = "A|000000|1|";
  options.defaultAnswer = "Y|" + bench::FillerText(answerSize - head.size() - 2, 'a', filler, 2);
  options.nRecordLimit = 16;  // a benchmark needs no record of what the client sent
  return options;
}

void EmulatorServer(int reportFd, int controlFd, bool pin, size_t answerSize, bench::Filler filler) {
  if (pin) bench::PinTo(bench::CoreFor(2));
  CGatewayEmulator gateway(EmulatorOptions(answerSize, filler));
  if (!gateway.Start()) _exit(1);
  const uint16_t port = gateway.Port();
  (void)!write(reportFd, &port, sizeof(port));
  bench::WaitForParent(controlFd);
  gateway.Stop();
}

// --serve SIZE: the emulator of the library's run alone, for a client in
// another process (bench/python_roundtrip.py); prints its port and serves
// until standard input ends.
int Serve(size_t answerSize, bool pin) {
  if (pin) bench::PinTo(bench::CoreFor(2));
  CGatewayEmulator gateway(EmulatorOptions(answerSize, bench::Filler::kLetter));
  if (!gateway.Start()) return 1;
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(gateway.Port()));
  std::fflush(stdout);
  bench::WaitForParent(0);
  gateway.Stop();
  return 0;
}

struct Result {
  bench::Percentiles latency;
  double cpuUsPerTrip = 0;
  double childCpuUsPerTrip = 0;
  double allocationsPerTrip = 0;
};

Result RunRaw(const Options& o, size_t size) {
  bench::Child child = bench::SpawnServer([&](int r, int c) { RawEchoServer(r, c, o.pinned); });
  // The client on the host thread's core, as in the library's run.
  if (o.pinned) bench::PinTo(bench::CoreFor(0));
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(child.port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  NoDelay(s);
  std::vector<char> message(size, 'r');
  const uint32_t length = static_cast<uint32_t>(size);
  std::memcpy(message.data(), &length, 4);
  std::vector<char> reply(size);
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(o.count));
  double cpuStart = 0;
  for (int i = 0; i < o.warmup + o.count; ++i) {
    if (i == o.warmup) cpuStart = bench::CpuUs();
    const double t0 = bench::NowUs();
    if (!WriteAll(s, message.data(), size) || !ReadExact(s, reply.data(), size)) std::exit(1);
    if (i >= o.warmup) samples.push_back(bench::NowUs() - t0);
  }
  Result result;
  result.cpuUsPerTrip = (bench::CpuUs() - cpuStart) / o.count;
  close(s);
  child.End();
  result.latency = bench::Summarise(samples);
  return result;
}

Result RunLibrary(const Options& o, size_t size) {
  bench::Child child = bench::SpawnServer([&](int r, int c) { EmulatorServer(r, c, o.pinned, size, o.filler); });
  const double childCpuBefore = bench::CpuUs(RUSAGE_CHILDREN);
  if (o.pinned) bench::PinTo(bench::CoreFor(1));  // the receive thread starts here and keeps it
  if (ZRI_InitSystem_B2C() != 0 || ZRI_Start_B2C() != 0) std::exit(1);
  if (o.pinned) bench::PinTo(bench::CoreFor(0));
  if (!bench::OpenB2c(child.port)) std::exit(1);
  // Requests of exactly `size` bytes after preparation: field 5 is empty here.
  std::string request = bench::RoundTripRequest(size, o.filler);
  static char reply[8192];
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(o.count));
  double cpuStart = 0;
  uint64_t allocStart = 0;
  for (int i = 0; i < o.warmup + o.count; ++i) {
    bench::NumberRequest(request, i);
    if (i == o.warmup) {
      cpuStart = bench::CpuUs();
      allocStart = alloc_counter::Allocations();
    }
    const double us = bench::TimedRequest(request, reply, i);
    if (i >= o.warmup) samples.push_back(us);
  }
  Result result;
  result.cpuUsPerTrip = (bench::CpuUs() - cpuStart) / o.count;
  result.allocationsPerTrip = static_cast<double>(alloc_counter::Allocations() - allocStart) / o.count;
  if (std::strlen(reply) != size) std::fprintf(stderr, "note: answer of %zu bytes\n", std::strlen(reply));
  ZRI_Close_B2C();
  ZRI_Stop_B2C();
  ZRI_CleanUp_B2C();
  child.End();
  result.childCpuUsPerTrip = (bench::CpuUs(RUSAGE_CHILDREN) - childCpuBefore) / (o.count + o.warmup);
  result.latency = bench::Summarise(samples);
  return result;
}

void Print(const char* name, size_t size, const Result& r) {
  std::printf("%-8s %5zu B  median %8.1f us  p99 %8.1f us  p99.9 %8.1f us  host cpu %6.1f us/rt", name, size,
              r.latency.median, r.latency.p99, r.latency.p999, r.cpuUsPerTrip);
  if (r.childCpuUsPerTrip > 0) std::printf("  emulator cpu %6.1f us/rt", r.childCpuUsPerTrip);
  std::printf("  allocations %.3f/rt\n", r.allocationsPerTrip);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  size_t serveSize = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--count") o.count = std::atoi(argv[i + 1]);
    if (a == "--warmup") o.warmup = std::atoi(argv[i + 1]);
    if (a == "--serve") serveSize = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (a == "--text") {
      const std::string text = argv[i + 1];
      if (text != "letters" && text != "records") {
        std::fprintf(stderr, "--text takes letters or records, not %s\n", text.c_str());
        return 2;
      }
      o.filler = text == "records" ? bench::Filler::kRecords : bench::Filler::kLetter;
    }
  }
  o.pinned = bench::PinningWanted();
  if (o.pinned && !bench::PinningCoresAllowed()) return 2;
  if (serveSize > 0) return serveSize >= 64 && serveSize <= 8000 ? Serve(serveSize, o.pinned) : 2;
  std::printf("round trips: %d after %d warm-up, texts of %s, %d cores: ", o.count, o.warmup,
              o.filler == bench::Filler::kRecords ? "order records" : "one letter", bench::Cores());
  bench::PrintPlacement(o.pinned, "peer");
  for (size_t size : {size_t{200}, size_t{2000}}) {
    const Result raw = RunRaw(o, size);
    const Result lib = RunLibrary(o, size);
    Print("raw", size, raw);
    Print("library", size, lib);
    std::printf("ratio    %5zu B  median %.2f x  p99 %.2f x  p99.9 %.2f x\n", size,
                lib.latency.median / raw.latency.median, lib.latency.p99 / raw.latency.p99,
                lib.latency.p999 / raw.latency.p999);
  }
  return 0;
}
