// Frame codec: 16-byte header, body CRC, LZO compression, DES encryption and
// the per-message key chain. All state is process-wide (two locks, the LZO
// work area, the DES tables); key slots belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct PacketHeader {
  uint8_t type;        // 1..4 requests, 0x81..0x84 answers
  uint8_t flags;       // only 0x01 and 0x08 may be set
  uint8_t option;      // 0 or 1
  uint8_t mark;        // not validated
  uint8_t cipher;      // 0..4
  uint8_t compress;    // 0 none, 1 LZO1X-1
  uint16_t origLen;    // 2 + key field + data, before compression
  uint16_t storedLen;  // 2 + stored bytes, before the cipher's fill
  uint32_t seq;        // sequence value; XOR mask for cipher 2
  uint16_t crc;        // CRC-16 of bytes 0..13, high byte first on the wire
};
#pragma pack(pop)

static_assert(sizeof(PacketHeader) == 16);
static_assert(offsetof(PacketHeader, type) == 0);
static_assert(offsetof(PacketHeader, flags) == 1);
static_assert(offsetof(PacketHeader, option) == 2);
static_assert(offsetof(PacketHeader, mark) == 3);
static_assert(offsetof(PacketHeader, cipher) == 4);
static_assert(offsetof(PacketHeader, compress) == 5);
static_assert(offsetof(PacketHeader, origLen) == 6);
static_assert(offsetof(PacketHeader, storedLen) == 8);
static_assert(offsetof(PacketHeader, seq) == 10);
static_assert(offsetof(PacketHeader, crc) == 14);

// Size of a connection's send or receive key slot; the codec uses the first 24.
constexpr int kKeySlotSize = 256;
// Size of the fixed buffer Encode compresses into and Decode rebuilds in.
constexpr int kCodecWorkSize = 16384;
// Largest origLen and storedLen a valid header may carry.
constexpr int kMaxOrigLen = 8192;
constexpr int kMaxStoredLen = 16384;

class CSComm {
 public:
  // Length on the wire: rounded up to 8 for cipher 1 and 2, to 24 for 3.
  static int GetPadLength(uint8_t cipher, int length);
  // Key field length: 8 for cipher 1, 24 for cipher 3, else 0.
  static int GetKeyLength(uint8_t cipher);
  static bool CheckHeader(const PacketHeader* header);
  // 0 when method is not 1, -1 on failure, else the bytes written (>= 1).
  static int Compress(uint8_t method, const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCapacity);
  static int Decompress(uint8_t method, const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCapacity);
  // In place; buffer must have room for GetPadLength(cipher, length) bytes.
  // Returns the length on the wire for cipher 1 and 2, else length unchanged.
  static int Encrypt(uint8_t cipher, const uint8_t* key, uint8_t* buffer, int length, uint32_t mask);
  static int Decrypt(uint8_t cipher, const uint8_t* key, uint8_t* buffer, int length, uint32_t mask);
  // Builds header + body into out (at least 16 + 2 + key field + dataLen + 24
  // bytes); key is the send key slot and takes the new key for cipher 1 and 3.
  // False only when 2 + key field + dataLen does not fit the 16-bit lengths.
  static bool Encode(uint8_t* key, const uint8_t* data, int dataLen, PacketHeader* header, uint8_t* out, int* outLen);
  // Rebuilds the payload from a received body (decrypted in place) into out
  // (at least origLen - 1 bytes) and NUL-terminates it; key is the receive
  // key slot, changed only on success.
  static bool Decode(uint8_t* key, uint8_t* body, int bodyLen, PacketHeader* header, uint8_t* out, int* outLen);
  // Sets crc over header bytes 0..13, for frames without a body.
  static void SetHeaderCrc(PacketHeader* header);
};
