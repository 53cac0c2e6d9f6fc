// Push throughput: the gateway emulator (a child process) pushes 200,000
// packets of 200 bytes as fast as it can, coalescing its writes; the host
// fetches them with ZRI_ReceivePushData_B2C. Prints the delivered rate, the
// packets the overwrite-mode queue dropped and the host's pauses they came
// in, the ratio to the library's own single-core Decode rate for the same
// frames, allocations per packet and the resident memory an open
// connection adds.
//
//   bench_push [--count N]
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GatewayEmulator.h"
#include "GatewayFrames.h"
#include "B2cHost.h"
#include "ZRInterB2C.h"
#include "codec/Des.h"
#include "codec/PacketCodec.h"
#include "common/AllocCounter.h"
#include "core/CoreState.h"
#include "support/CmdQueue.h"

namespace {

constexpr size_t kPacketSize = 200;
constexpr int kFunction = 12345;
// What protocol 1257 puts in every frame header.
constexpr uint8_t kCipherDes = 1;
constexpr uint8_t kCompressLzo = 1;

void PushServer(int reportFd, int controlFd, int count, bool pin) {
  if (pin) bench::PinTo(bench::CoreFor(2));
  GatewayOptions options;
  options.company = bench::kCompany;
  options.nRecordLimit = 16;
  CGatewayEmulator gateway(options);
  if (!gateway.Start()) _exit(1);
  const uint16_t port = gateway.Port();
  (void)!write(reportFd, &port, sizeof(port));
  if (gateway.WaitForLogin(1, 30000)) {
    // One round for each byte the parent writes. All frames of a round are
    // built first and then written back to back, so that the host's pace,
    // not the emulator's encoding, sets the delivered rate.
    char go = 0;
    while (read(controlFd, &go, 1) > 0) gateway.PushNumbered(count, kFunction, true, kPacketSize);
  }
  bench::WaitForParent(controlFd);
  gateway.Stop();
}

// The frames of a round as the emulator sends them (its texts, header
// fields and codec; the serials stand in for its sequence numbers, which
// cipher 1 does not use), back to back in one stream as they arrive,
// decoded on one core without I/O. Measured on the receive thread's core,
// before and after the push phase.
double DecodeRate(int count, uint64_t firstSerial) {
  DesInit(0);
  uint8_t sendKey[kKeySlotSize] = {};
  uint8_t recvKey[kKeySlotSize] = {};
  std::vector<uint8_t> stream;
  for (int i = 0; i < count; ++i) {
    const uint64_t serial = firstSerial + static_cast<uint64_t>(i);
    gateway::AppendFrame(sendKey, PacketType::kData, kCipherDes, kCompressLzo, static_cast<uint32_t>(serial),
                         gateway::NumberedPushText(kFunction, serial, kPacketSize), stream);
  }
  static uint8_t out[8200];
  const double t0 = bench::NowUs();
  for (size_t at = 0; at < stream.size();) {
    PacketHeader header;
    std::memcpy(&header, stream.data() + at, sizeof(header));
    const int body = CSComm::GetPadLength(header.cipher, header.storedLen);
    int length = 0;
    if (!CSComm::CheckHeader(&header) ||
        !CSComm::Decode(recvKey, stream.data() + at + 16, body, &header, out, &length)) {
      std::fprintf(stderr, "decode failed\n");
      std::exit(1);
    }
    at += 16 + static_cast<size_t>(body);
  }
  return count / ((bench::NowUs() - t0) / 1e6);
}

// The same in a child process on the receive thread's core, so that the
// host's resident memory stays as it was.
double DecodeRateInChild(int count, uint64_t firstSerial, bool pin) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (pin) bench::PinTo(bench::CoreFor(1));
    const double rate = DecodeRate(count, firstSerial);
    (void)!write(fds[1], &rate, sizeof(rate));
    _exit(0);
  }
  close(fds[1]);
  double rate = 0;
  if (pid < 0 || read(fds[0], &rate, sizeof(rate)) != static_cast<ssize_t>(sizeof(rate))) rate = 0;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return rate;
}

// The host's pauses between two fetches. The queue holds 64 packets, about
// 60 us of the receive thread's work here, so a drop means the host fell
// that far behind, in one pause or in several close together: it shows at
// a later fetch, and is charged to the pauses of kStallUs or more among the
// kWindow fetches before that, added up. Drops seen by the first fetch
// happened while the host woke up from its wait for the first packet.
struct HostPauses {
  static constexpr double kPauseUs = 50;
  static constexpr double kStallUs = 10;
  static constexpr int kWindow = 128;
  int nPauses = 0;  // pauses of kPauseUs or more
  double dLongestUs = 0;
  double dLeastBeforeDropUs = -1;  // the smallest of the stall sums drops are charged to
  int nDropsAtStart = 0;
  int nDropsSeen = 0;
  double recent[kWindow] = {};
  int nNoted = 0;

  void Note(bool firstFetch, double pauseUs, int dropsNow) {
    if (firstFetch) {
      nDropsAtStart = dropsNow;
    } else {
      if (pauseUs >= kPauseUs) ++nPauses;
      if (pauseUs > dLongestUs) dLongestUs = pauseUs;
      recent[nNoted++ % kWindow] = pauseUs;
      if (dropsNow != nDropsSeen) {
        double stalled = 0;
        for (int i = 0; i < std::min(nNoted, kWindow); ++i) {
          if (recent[i] >= kStallUs) stalled += recent[i];
        }
        if (dLeastBeforeDropUs < 0 || stalled < dLeastBeforeDropUs) dLeastBeforeDropUs = stalled;
      }
    }
    nDropsSeen = dropsNow;
  }
};

// What one round of pushes gave.
struct Round {
  int nReceived = 0;
  int nDropped = 0;
  bool bInOrder = true;
  double dRate = 0;
  double dFetchSeconds = 0;  // from the first fetch to the last
  uint64_t nAllocations = 0;  // from the 1000th fetch to the last
  double dDecodeBefore = 0;
  double dDecodeAfter = 0;
  HostPauses pauses;
  std::vector<bench::ThreadSched> schedFirst, schedLast;
  std::vector<bench::ThreadSched> emulatorFirst, emulatorLast;
  double dWindowMs = 0;

  double Ratio() const { return dRate / ((dDecodeBefore + dDecodeAfter) / 2); }
};

// Fetches the packets of round `number` (from 0): until the serial that
// ends it, or a fetch that times out (nothing more comes). The emulator
// numbers its pushes from 1, over all rounds.
void FetchRound(int number, int count, pid_t emulator, uint64_t* lastSerial, Round* round) {
  bench::ThreadSchedReader sched;
  sched.Open();
  bench::ThreadSchedReader emulatorSched;
  emulatorSched.Open(emulator);
  bench::ThreadSchedReader::Raw schedFirst;
  bench::ThreadSchedReader::Raw emulatorFirst;
  uint64_t allocStart = 0;
  const uint64_t lastOfRound = static_cast<uint64_t>(count) * static_cast<uint64_t>(number + 1);
  static char data[8192];
  CCmdQueue* const queue = CorePushQueue();
  const int droppedBefore = queue->GetDroppedCount();
  double first = 0;
  double last = 0;
  double schedFirstUs = 0;
  while (true) {
    int length = 0;
    if (ZRI_ReceivePushData_B2C(data, &length) != 0) break;
    const double now = bench::NowUs();
    round->pauses.Note(round->nReceived == 0, now - last, queue->GetDroppedCount() - droppedBefore);
    last = now;
    if (round->nReceived == 0) {
      first = last;
      schedFirst = sched.Take();
      emulatorFirst = emulatorSched.Take();
      schedFirstUs = bench::NowUs();
    }
    if (round->nReceived == 1000) allocStart = alloc_counter::Allocations();
    ++round->nReceived;
    // "B| | |13345|<serial>|...": serials only grow.
    const uint64_t value = std::strtoull(data + 12, nullptr, 10);
    if (value <= *lastSerial) round->bInOrder = false;
    *lastSerial = value;
    if (value >= lastOfRound) break;
  }
  if (round->nReceived > 1000) round->nAllocations = alloc_counter::Allocations() - allocStart;
  // The window the thread figures cover: from just after the first
  // reading to just before the last.
  const double schedLastUs = bench::NowUs();
  round->schedLast = sched.Parse(sched.Take());
  round->emulatorLast = emulatorSched.Parse(emulatorSched.Take());
  round->schedFirst = sched.Parse(schedFirst);
  round->emulatorFirst = emulatorSched.Parse(emulatorFirst);
  round->nDropped = queue->GetDroppedCount() - droppedBefore;
  round->dWindowMs = (schedLastUs - schedFirstUs) / 1000;
  round->dFetchSeconds = (last - first) / 1e6;
  round->dRate = round->nReceived > 1 ? (round->nReceived - 1) / round->dFetchSeconds : 0;
}

void PrintRound(int number, const Round& r) {
  std::printf("round %d     %d delivered (%s), %d dropped; %.0f packets/s; Decode alone %.0f before, %.0f after; "
              "ratio %.2f\n",
              number, r.nReceived, r.bInOrder ? "in order" : "OUT OF ORDER", r.nDropped, r.dRate, r.dDecodeBefore,
              r.dDecodeAfter, r.Ratio());
  std::printf("host pauses %d of %.0f us or more between two fetches, the longest %.0f us\n", r.pauses.nPauses,
              HostPauses::kPauseUs, r.pauses.dLongestUs);
  if (r.nDropped > 0) {
    std::printf("drops       %d before the first fetch returned", r.pauses.nDropsAtStart);
    if (r.nDropped > r.pauses.nDropsAtStart) {
      std::printf("; each later one within %d fetches of pauses of %.0f us or more adding up to %.0f us or more",
                  HostPauses::kWindow, HostPauses::kStallUs, r.pauses.dLeastBeforeDropUs);
    }
    std::printf("\n");
  }
  bench::PrintThreadSched(r.schedFirst, r.schedLast, r.dWindowMs);
  bench::PrintThreadSched(r.emulatorFirst, r.emulatorLast, r.dWindowMs, "emulator");
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--count") count = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const bool pinned = bench::PinningWanted();
  if (pinned && !bench::PinningCoresAllowed()) return 2;
  std::printf("pushed packets: %d rounds of %d packets of %zu bytes, %d cores: ", rounds, count, kPacketSize,
              bench::Cores());
  bench::PrintPlacement(pinned, "emulator");

  bench::Child child = bench::SpawnServer([&](int r, int c) { PushServer(r, c, count, pinned); });
  const long rssBefore = bench::ResidentKiB();
  if (pinned) bench::PinTo(bench::CoreFor(1));
  if (ZRI_InitSystem_B2C() != 0 || ZRI_Start_B2C() != 0) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  if (pinned) bench::PinTo(bench::CoreFor(0));
  if (!bench::OpenB2c(child.port)) return 1;
  const long rssOpen = bench::ResidentKiB();

  // Each round is measured against Decode alone just before and just after
  // it: the speed of a core of a shared machine drifts over seconds.
  std::vector<Round> results(static_cast<size_t>(rounds));
  uint64_t lastSerial = 0;
  for (int r = 0; r < rounds; ++r) {
    Round& round = results[static_cast<size_t>(r)];
    // The emulator numbers its pushes from 1, over all rounds.
    const uint64_t firstSerial = static_cast<uint64_t>(count) * static_cast<uint64_t>(r) + 1;
    round.dDecodeBefore = DecodeRateInChild(count, firstSerial, pinned);
    const char go = 1;
    if (write(child.control, &go, 1) != 1) return 1;
    FetchRound(r, count, child.pid, &lastSerial, &round);
    round.dDecodeAfter = DecodeRateInChild(count, firstSerial, pinned);
  }
  uint64_t allocations = 0;
  long allocPackets = 0;
  for (const Round& round : results) {
    allocations += round.nAllocations;
    allocPackets += std::max(0, round.nReceived - 1000);
  }
  const long rssEnd = bench::ResidentKiB();
  ZRI_Close_B2C();
  ZRI_Stop_B2C();
  ZRI_CleanUp_B2C();
  child.End();

  std::vector<double> ratios;
  int dropped = 0;
  bool inOrder = true;
  double packets = 0;
  double seconds = 0;
  double decodeSum = 0;
  for (int r = 0; r < rounds; ++r) {
    const Round& round = results[static_cast<size_t>(r)];
    PrintRound(r + 1, round);
    ratios.push_back(round.Ratio());
    dropped += round.nDropped;
    inOrder = inOrder && round.bInOrder;
    packets += round.nReceived - 1;
    seconds += round.dFetchSeconds;
    decodeSum += round.dDecodeBefore + round.dDecodeAfter;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio       median %.2f of %d rounds (lowest %.2f, highest %.2f); %d dropped in all; %s\n",
              ratios[ratios.size() / 2], rounds, ratios.front(), ratios.back(), dropped,
              inOrder ? "every packet in order" : "SOME OUT OF ORDER");
  const double rateAll = seconds > 0 ? packets / seconds : 0;
  const double decodeAll = decodeSum / (2.0 * rounds);
  std::printf("all rounds  %.0f packets/s delivered, Decode alone %.0f packets/s on average: ratio %.2f\n", rateAll,
              decodeAll, decodeAll > 0 ? rateAll / decodeAll : 0.0);
  std::printf("allocations %.3f per packet (steady state)\n",
              allocPackets > 0 ? static_cast<double>(allocations) / static_cast<double>(allocPackets) : 0.0);
  std::printf("resident    %ld KiB before, %ld KiB with the connection open (+%ld KiB), %ld KiB at the end\n", rssBefore,
              rssOpen, rssOpen - rssBefore, rssEnd);
  return 0;
}
