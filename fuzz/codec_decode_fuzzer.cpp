// Feeds arbitrary frames to CheckHeader and Decode with a valid key slot.
//
// Input: one control byte, the 16 header bytes, then the body. Control bits
// let the fuzzer get past the checks that random bytes almost never pass:
//   0x01  recompute the header CRC
//   0x02  cut or zero-extend the body to the length the header announces
//   0x04  recompute the body CRC and, for ciphers 1 and 2, encrypt the body
//         with the key slot, so Decode reaches decompression and the length
//         checks with arbitrary (also lying) LZO streams

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/Crc16.h"
#include "codec/Des.h"
#include "codec/PacketCodec.h"

namespace {

constexpr char kSlotKey[] = "1357924680ABCDEFGHIJKLMN";

void MakeSlot(uint8_t* slot) {
  std::memset(slot, 0, kKeySlotSize);
  std::memcpy(slot, kSlotKey, 24);
}

void FixBodyCrc(const PacketHeader& header, std::vector<uint8_t>& body) {
  const int storedLen = header.storedLen;
  if (storedLen < 2 || body.size() < static_cast<size_t>(CSComm::GetPadLength(header.cipher, storedLen))) return;
  const uint16_t crc = CalcCrc16(body.data() + 2, static_cast<uint16_t>(storedLen - 2));
  std::memcpy(body.data(), &crc, 2);
  uint8_t slot[kKeySlotSize];
  MakeSlot(slot);
  CSComm::Encrypt(header.cipher, slot, body.data(), storedLen, header.seq);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int s_init = DesInit(0);
  (void)s_init;
  if (size < 1 + sizeof(PacketHeader)) return 0;
  const uint8_t control = data[0];
  PacketHeader header;
  std::memcpy(&header, data + 1, sizeof(header));
  std::vector<uint8_t> body(data + 1 + sizeof(header), data + size);

  if (control & 0x01) CSComm::SetHeaderCrc(&header);
  if (!CSComm::CheckHeader(&header)) return 0;
  if (control & 0x02) body.resize(static_cast<size_t>(CSComm::GetPadLength(header.cipher, header.storedLen)), 0);
  if (control & 0x04) FixBodyCrc(header, body);

  // Exactly the room Decode is promised: the payload and its NUL.
  const int k = CSComm::GetKeyLength(header.cipher);
  const int payloadRoom = header.origLen > k + 2 ? header.origLen - 2 - k + 1 : 1;
  std::vector<uint8_t> out(static_cast<size_t>(payloadRoom));
  uint8_t slot[kKeySlotSize];
  MakeSlot(slot);
  int outLen = -1;
  const PacketHeader before = header;
  const bool ok = CSComm::Decode(slot, body.data(), static_cast<int>(body.size()), &header, out.data(), &outLen);
  if (std::memcmp(&before, &header, sizeof(header)) != 0) __builtin_trap();  // Decode never edits the header
  if (ok) {
    if (outLen != header.origLen - 2 - k || out[static_cast<size_t>(outLen)] != 0) __builtin_trap();
  } else {
    uint8_t fresh[kKeySlotSize];
    MakeSlot(fresh);
    if (std::memcmp(slot, fresh, kKeySlotSize) != 0) __builtin_trap();  // a refused frame keeps the key
  }
  return 0;
}
