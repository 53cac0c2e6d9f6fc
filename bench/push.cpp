// Push throughput: the gateway emulator (a child process) pushes 200,000
// packets of 200 bytes as fast as it can, coalescing its writes; the host
// fetches them with ZRI_ReceivePushData_B2C. Prints the delivered rate, the
// packets the overwrite-mode queue dropped, the ratio to the library's own
// single-core Decode rate for the same frames, allocations per packet and
// the resident memory an open connection adds.
//
//   bench_push [--count N]
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GatewayEmulator.h"
#include "ZRInterB2C.h"
#include "codec/des.h"
#include "codec/scomm.h"
#include "connection/PushQueue.h"
#include "support/CmdQueue.h"

namespace {

constexpr const char* kCompany = "ZRInter Futures";
constexpr const char* kLogin = "R|1|1|6011||X|CUST001|secret";
constexpr size_t kPacketSize = 200;

void PushServer(int reportFd, int controlFd, int count, bool pin) {
  if (pin) bench::PinTo(bench::CoreFor(2));
  GatewayOptions options;
  options.company = kCompany;
  options.nRecordLimit = 16;
  CGatewayEmulator gateway(options);
  if (!gateway.Start()) _exit(1);
  const uint16_t port = gateway.Port();
  (void)!write(reportFd, &port, sizeof(port));
  if (gateway.WaitForLogin(1, 30000)) {
    // All frames are built first and then written back to back, so that the
    // host's pace, not the emulator's encoding, sets the delivered rate.
    gateway.PushNumbered(count, 12345, true, kPacketSize);
  }
  bench::WaitForParent(controlFd);
  gateway.Stop();
}

// Frames as the emulator sends them, decoded on one core without I/O.
double DecodeRate(int count) {
  DesInit(0);
  uint8_t sendKey[kKeySlotSize] = {};
  uint8_t recvKey[kKeySlotSize] = {};
  std::string text = "B|||12345|1|";
  text += std::string(kPacketSize - text.size(), 'p');
  std::vector<std::vector<uint8_t>> frames(static_cast<size_t>(count));
  for (auto& frame : frames) {
    PacketHeader header{};
    header.type = 0x83;
    header.flags = 0x09;
    header.cipher = 1;
    header.compress = 1;
    frame.resize(16 + 16384 + 64);
    int length = 0;
    CSComm::Encode(sendKey, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), &header,
                   frame.data(), &length);
    frame.resize(static_cast<size_t>(length));
  }
  static uint8_t out[8200];
  const double t0 = bench::NowUs();
  for (auto& frame : frames) {
    PacketHeader header;
    std::memcpy(&header, frame.data(), sizeof(header));
    int length = 0;
    if (!CSComm::CheckHeader(&header) ||
        !CSComm::Decode(recvKey, frame.data() + 16, static_cast<int>(frame.size() - 16), &header, out, &length)) {
      std::fprintf(stderr, "decode failed\n");
      std::exit(1);
    }
  }
  return count / ((bench::NowUs() - t0) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--count") count = std::atoi(argv[i + 1]);
  }
  const bool pinned = bench::Cores() >= 4;
  std::printf("pushed packets: %d of %zu bytes, %d cores: ", count, kPacketSize, bench::Cores());
  if (pinned) {
    std::printf("pinned (host core %d, receive thread core %d, emulator core %d)\n", bench::CoreFor(0),
                bench::CoreFor(1), bench::CoreFor(2));
  } else {
    std::printf("unpinned\n");
  }

  bench::Child child = bench::SpawnServer([&](int r, int c) { PushServer(r, c, count, pinned); });
  const long rssBefore = bench::ResidentKiB();
  if (pinned) bench::PinTo(bench::CoreFor(1));
  if (ZRI_InitSystem_B2C() != 0 || ZRI_Start_B2C() != 0) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  if (pinned) bench::PinTo(bench::CoreFor(0));
  static char answer[8193];
  const int open = ZRI_Open_B2C(kCompany, "127.0.0.1", child.port, 0, "", 0, "", "", kLogin, answer);
  if (open != 0) {
    std::fprintf(stderr, "open failed: %d\n", open);
    return 1;
  }
  const long rssOpen = bench::ResidentKiB();

  static char data[8192];
  int received = 0;
  uint64_t lastSerial = 0;
  bool inOrder = true;
  double first = 0;
  double last = 0;
  uint64_t allocStart = 0;
  while (true) {
    int length = 0;
    const int r = ZRI_ReceivePushData_B2C(data, &length);
    if (r != 0) break;  // the time-out after the last packet
    last = bench::NowUs();
    if (received == 0) first = last;
    if (received == 1000) allocStart = bench::Allocations();
    ++received;
    // "B| | |13345|<serial>|...": serials only grow.
    const char* serial = data + 12;
    const uint64_t value = std::strtoull(serial, nullptr, 10);
    if (value <= lastSerial) inOrder = false;
    lastSerial = value;
    if (value >= static_cast<uint64_t>(count)) break;
  }
  const uint64_t allocations = bench::Allocations() - allocStart;
  const int dropped = GetPushQueue() != nullptr ? GetPushQueue()->GetDroppedCount() : -1;
  const long rssEnd = bench::ResidentKiB();
  ZRI_Close_B2C();
  ZRI_Stop_B2C();
  ZRI_CleanUp_B2C();
  child.End();

  const double decodeRate = DecodeRate(count);
  const double rate = received > 1 ? (received - 1) / ((last - first) / 1e6) : 0;
  std::printf("delivered   %d packets (%s), dropped by the queue %d\n", received, inOrder ? "in order" : "OUT OF ORDER",
              dropped);
  std::printf("rate        %.0f packets/s delivered; Decode alone %.0f packets/s on one core; ratio %.2f\n", rate,
              decodeRate, rate / decodeRate);
  std::printf("allocations %.3f per packet (steady state)\n",
              received > 1000 ? static_cast<double>(allocations) / (received - 1000) : 0.0);
  std::printf("resident    %ld KiB before, %ld KiB with the connection open (+%ld KiB), %ld KiB at the end\n", rssBefore,
              rssOpen, rssOpen - rssBefore, rssEnd);
  return 0;
}
