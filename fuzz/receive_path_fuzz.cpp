// The receive path as one unit: reassembly, header check, decode and
// dispatch, on a connection whose key slot is valid.
//
// The input is a list of operations, so the fuzzer reaches the decoder with
// frames that pass the checks as well as with raw bytes:
//   0x00 n bytes...   append n raw bytes to the pending read
//   0x01 n text...    append a frame of the peer's key chain carrying text
//                     (type 0x83, cipher 1, LZO)
//   0x02 s            append a gateway heartbeat header with seq s
//   0x03 i v          XOR byte i (mod pending length) of the pending read with v
//   0x04              hand the pending read to the receive path
// Whatever remains at the end is handed over too. After every hand-over the
// result must be one the path defines, answers must begin with "A", pushed
// records must be the gateway's text, a zero byte and index 0 and read back
// as a text beginning with "B"; a link that ended starts again on a fresh
// path with fresh keys, as a re-login does.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/Des.h"
#include "codec/Frame.h"
#include "codec/PacketCodec.h"
#include "connection/PushText.h"
#include "connection/ReceiveThread.h"
#include "common/DetachedLink.h"
#include "support/CmdQueue.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Link {
  Link() { Rekey(); }
  void Rekey() {
    std::memset(recvKey, 0, kKeySlotSize);
    for (int i = 0; i < 24; ++i) recvKey[i] = static_cast<uint8_t>('K' + i);
    std::memcpy(peerKey, recvKey, kKeySlotSize);
    thread.reset();
    reader = std::make_unique<CLinkReader>(link, options, recvKey, answers, &pushQueue);
    thread = std::make_unique<CReceiveThread>(link, options, *reader);
  }
  void AppendFrame(const uint8_t* text, size_t length, std::vector<uint8_t>& out) {
    std::vector<uint8_t> frame(kFrameBufferSize);
    int frameLength = 0;
    if (!BuildFrame(peerKey, FrameHeader(PacketType::kData, 1, 1, 5), text, static_cast<int>(length), frame.data(),
                    &frameLength)) {
      return;
    }
    out.insert(out.end(), frame.begin(), frame.begin() + frameLength);
  }
  void AppendHeartbeat(uint8_t seq, std::vector<uint8_t>& out) {
    const PacketHeader header = HeartbeatHeader(1, 1, seq);
    const auto* p = reinterpret_cast<const uint8_t*>(&header);
    out.insert(out.end(), p, p + sizeof(header));
  }
  void Deliver(std::vector<uint8_t>& pending) {
    size_t from = 0;
    while (from < pending.size()) {
      const size_t n = std::min(pending.size() - from, static_cast<size_t>(CLinkReader::kPacketCapacity - 1));
      const int r = thread->ProcessReceived(pending.data() + from, static_cast<int>(n));
      from += n;
      Check(r == 1 || r == 0 || r == -1 || r == -2);
      DrainAndCheck();
      if (r < 0) {
        Rekey();
        break;
      }
    }
    pending.clear();
  }
  void DrainAndCheck() {
    char buffer[8193];
    int length = 0;
    while (answers.Pop(buffer, &length, nullptr, nullptr, 0) == 0) {
      Check(length >= 1 && length <= 8192 && buffer[0] == 'A');
    }
    while (pushQueue.Pop(buffer, &length, nullptr, nullptr, 0) == 0) {
      // The gateway's text (zero bytes and all), a zero byte, index 0.
      Check(length >= 6 && length <= kPushRecordMax && buffer[0] == 'B' && buffer[length - 5] == '\0');
      int32_t index = -1;
      std::memcpy(&index, buffer + length - 4, 4);
      Check(index == 0);
      char text[kPushTextMax + 1];
      int32_t read = -1;
      const int textLength = ReadPushRecord(buffer, length, text, &read);
      Check(read == 0 && textLength >= 1 && textLength <= kPushTextMax && text[0] == 'B' &&
            std::strlen(text) == static_cast<size_t>(textLength));
    }
  }

  // Overwrite mode: the fuzzer never pops while the path runs.
  CCmdQueue answers{"answers", -64};
  CCmdQueue pushQueue{"push", -64};
  CDetachedLink link;
  CLinkOptions options;
  uint8_t recvKey[kKeySlotSize] = {};
  std::unique_ptr<CLinkReader> reader;
  std::unique_ptr<CReceiveThread> thread;
  uint8_t peerKey[kKeySlotSize] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int s_init = DesInit(0);
  (void)s_init;
  Link session;
  std::vector<uint8_t> pending;
  size_t i = 0;
  while (i < size && pending.size() < 40000) {
    const uint8_t op = data[i++] % 5;
    if (op == 0 || op == 1) {
      if (i >= size) break;
      size_t n = data[i++];
      if (op == 1 && i < size) n = n * 32 + data[i++];  // frames up to about 8 KB of text
      n = std::min(n, size - i);
      if (op == 0) pending.insert(pending.end(), data + i, data + i + n);
      if (op == 1) session.AppendFrame(data + i, n, pending);
      i += n;
    } else if (op == 2) {
      if (i >= size) break;
      session.AppendHeartbeat(data[i++], pending);
    } else if (op == 3) {
      if (i + 1 >= size) break;
      if (!pending.empty()) pending[data[i] % pending.size()] ^= data[i + 1];
      i += 2;
    } else {
      session.Deliver(pending);
    }
  }
  session.Deliver(pending);
  return 0;
}
