#include "codec/PacketCodec.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/Crc16.h"
#include "codec/Des.h"
#include "codec/RandomKey.h"
#include "support/Lock.h"

static_assert(std::endian::native == std::endian::little,
              "PacketHeader is read and written in place as little-endian");

namespace {

// Made when the library is loaded, before any caller can reach the codec.
// The DES lock covers the process-wide key schedule from DesSetKey to the
// last block; the LZO lock covers the process-wide work area. Never held
// together.
CLock g_lockDes;
CLock g_lockLzo;

// The compressor's dictionary: 16384 entries of one pointer each.
alignas(64) unsigned char g_lzoWork[LZO1X_1_MEM_COMPRESS];

// LZO1X-1 writes at most n + n/16 + 64 + 3 bytes for n input bytes and does
// not check its output bound. A caller whose buffer is smaller than that is
// served through this scratch area (for inputs up to kCodecWorkSize), so the
// compressor never runs past the caller's buffer. Guarded by the LZO lock.
constexpr uint64_t WorstCompressedSize(uint64_t n) { return n + n / 16 + 64 + 3; }
alignas(64) unsigned char g_lzoScratch[WorstCompressedSize(kCodecWorkSize)];

constexpr int kCrcSize = 2;
constexpr int kHeaderCrcSpan = 14;
constexpr int kHeaderSize = static_cast<int>(sizeof(PacketHeader));
constexpr int kMaxKeyLength = 24;

inline void StoreCrcHighFirst(uint8_t* p, uint16_t swappedCrc) { std::memcpy(p, &swappedCrc, 2); }

inline uint16_t LoadCrcHighFirst(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// XOR of each 4-byte group with mask, the group's first byte with the mask's
// least significant byte.
void XorWithMask(uint8_t* buffer, int length, uint32_t mask) {
  for (int i = 0; i + 4 <= length; i += 4) {
    uint32_t group;
    std::memcpy(&group, buffer + i, 4);
    group ^= mask;
    std::memcpy(buffer + i, &group, 4);
  }
}

// Compresses into dst without ever writing more than dstCapacity bytes.
// Caller holds the LZO lock. Returns the LZO result and sets *written.
int CompressBounded(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCapacity, uint32_t* written) {
  lzo_uint outLen = 0;
  if (dstCapacity >= WorstCompressedSize(srcLen)) {
    const int rc = lzo1x_1_compress(src, srcLen, dst, &outLen, g_lzoWork);
    *written = static_cast<uint32_t>(outLen);
    return rc;
  }
  if (srcLen > static_cast<uint32_t>(kCodecWorkSize)) return LZO_E_OUTPUT_OVERRUN;
  static_assert(sizeof(g_lzoScratch) >= WorstCompressedSize(kCodecWorkSize));
  const int rc = lzo1x_1_compress(src, srcLen, g_lzoScratch, &outLen, g_lzoWork);
  if (rc != LZO_E_OK) return rc;
  if (outLen > dstCapacity) return LZO_E_OUTPUT_OVERRUN;
  std::memcpy(dst, g_lzoScratch, outLen);
  *written = static_cast<uint32_t>(outLen);
  return LZO_E_OK;
}

// Initialises LZO the first time; the self-test's result cannot change, so
// it is not repeated for every call. Caller holds the LZO lock.
bool LzoReady() {
  static bool s_bReady = false;
  if (!s_bReady) s_bReady = lzo_init() == LZO_E_OK;
  return s_bReady;
}

// Writes the k-byte key field: one 8-digit key text per 8 bytes.
void MakeKeyField(uint8_t* out, int k) {
  for (int i = 0; i < k; i += 8) std::memcpy(out + i, MakeRandomKey(), 8);
}

}  // namespace

int CSComm::GetPadLength(uint8_t cipher, int length) {
  switch (cipher) {
    case 1:
    case 2:
      return (length + 7) / 8 * 8;
    case 3:
      return (length + 23) / 24 * 24;
    default:
      return length;
  }
}

int CSComm::GetKeyLength(uint8_t cipher) {
  switch (cipher) {
    case 1:
      return 8;
    case 3:
      return 24;
    default:
      return 0;
  }
}

void CSComm::SetHeaderCrc(PacketHeader* header) {
  header->crc = CalcCrc16(reinterpret_cast<const uint8_t*>(header), kHeaderCrcSpan);
}

bool CSComm::CheckHeader(const PacketHeader* header) {
  if (CalcCrc16(reinterpret_cast<const uint8_t*>(header), kHeaderCrcSpan) != header->crc) return false;
  switch (header->type) {
    case 0x01: case 0x02: case 0x03: case 0x04:
    case 0x81: case 0x82: case 0x83: case 0x84:
      break;
    default:
      return false;
  }
  if ((header->flags & 0xF6) != 0) return false;
  if (header->option > 1) return false;
  if (header->compress > 1) return false;
  if (header->origLen > kMaxOrigLen) return false;
  if (header->storedLen > kMaxStoredLen) return false;
  if (header->storedLen == 0 && header->origLen != 0) return false;
  if (header->cipher > 4) return false;
  return true;
}

int CSComm::Compress(uint8_t method, const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCapacity) {
  if (method != 1) return 0;
  if (dstCapacity < srcLen) return -1;
  uint32_t written = 0;
  int rc;
  {
    CLockGuard guard(g_lockLzo);
    rc = LzoReady() ? CompressBounded(src, srcLen, dst, dstCapacity, &written) : LZO_E_ERROR;
  }
  if (rc != LZO_E_OK || written == 0) return -1;
  return static_cast<int>(written);
}

int CSComm::Decompress(uint8_t method, const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCapacity) {
  if (method != 1) return 0;
  if (dstCapacity < srcLen) return -1;
  lzo_uint outLen = dstCapacity;
  int rc;
  {
    CLockGuard guard(g_lockLzo);
    rc = LzoReady() ? lzo1x_decompress_safe(src, srcLen, dst, &outLen, nullptr) : LZO_E_ERROR;
  }
  if (rc != LZO_E_OK || outLen == 0) return -1;
  return static_cast<int>(outLen);
}

int CSComm::Encrypt(uint8_t cipher, const uint8_t* key, uint8_t* buffer, int length, uint32_t mask) {
  if (cipher != 1 && cipher != 2) return length;
  const int n = GetPadLength(cipher, length);
  if (n > length) std::memset(buffer + length, 0, static_cast<size_t>(n - length));
  if (cipher == 2 && mask != 0) XorWithMask(buffer, n, mask);
  CLockGuard guard(g_lockDes);
  DesSetKeyAndEncryptBlocks(key, buffer, static_cast<size_t>(n / 8));
  return n;
}

int CSComm::Decrypt(uint8_t cipher, const uint8_t* key, uint8_t* buffer, int length, uint32_t mask) {
  if (cipher != 1 && cipher != 2) return length;
  const int n = GetPadLength(cipher, length);
  {
    CLockGuard guard(g_lockDes);
    DesSetKeyAndDecryptBlocks(key, buffer, static_cast<size_t>(n / 8));
  }
  if (cipher == 2 && mask != 0) XorWithMask(buffer, n, mask);
  return n;
}

bool CSComm::Encode(uint8_t* key, const uint8_t* data, int dataLen, PacketHeader* header, uint8_t* out, int* outLen) {
  if (data == nullptr || dataLen < 1) {
    header->origLen = 0;
    header->storedLen = 0;
    SetHeaderCrc(header);
    std::memcpy(out, header, kHeaderSize);
    *outLen = kHeaderSize;
    return true;
  }
  const int k = GetKeyLength(header->cipher);
  const int plainLen = kCrcSize + k + dataLen;
  // The lengths travel as 16-bit fields; a longer body cannot be described.
  if (plainLen > 0xFFFF) return false;

  uint8_t newKey[kMaxKeyLength];
  MakeKeyField(newKey, k);
  uint8_t* const body = out + kHeaderSize;
  std::memcpy(body + kCrcSize, newKey, static_cast<size_t>(k));
  std::memcpy(body + kCrcSize + k, data, static_cast<size_t>(dataLen));
  header->origLen = static_cast<uint16_t>(plainLen);
  header->storedLen = static_cast<uint16_t>(plainLen);

  if (header->compress != 0) {
    uint8_t work[kCodecWorkSize];
    const int r = Compress(header->compress, body + kCrcSize, static_cast<uint32_t>(plainLen - kCrcSize), work,
                           sizeof(work));
    if (r >= 1 && r < plainLen) {
      header->storedLen = static_cast<uint16_t>(r + kCrcSize);
      std::memcpy(body + kCrcSize, work, static_cast<size_t>(r));
    } else {
      header->compress = 0;
    }
  }

  const int storedLen = header->storedLen;
  StoreCrcHighFirst(body, CalcCrc16(body + kCrcSize, static_cast<uint16_t>(storedLen - kCrcSize)));
  int m = Encrypt(header->cipher, key, body, storedLen, header->seq);
  // Cipher 3 enciphers nothing, but its body is announced (and read by every
  // receiver) as storedLen rounded up to 24: send the zero fill too.
  if (header->cipher == 3) {
    m = GetPadLength(header->cipher, storedLen);
    std::memset(body + storedLen, 0, static_cast<size_t>(m - storedLen));
  }
  SetHeaderCrc(header);
  std::memcpy(out, header, kHeaderSize);
  *outLen = m + kHeaderSize;
  if (k > 0) std::memcpy(key, newKey, static_cast<size_t>(k));
  return true;
}

bool CSComm::Decode(uint8_t* key, uint8_t* body, int bodyLen, PacketHeader* header, uint8_t* out, int* outLen) {
  if (bodyLen < 1) return false;
  const int storedLen = header->storedLen;
  const int origLen = header->origLen;
  if (bodyLen != GetPadLength(header->cipher, storedLen)) return false;
  const int k = GetKeyLength(header->cipher);
  if (origLen <= k + kCrcSize) return false;
  if (storedLen <= kCrcSize) return false;

  Decrypt(header->cipher, key, body, storedLen, header->seq);
  if (LoadCrcHighFirst(body) != CalcCrc16(body + kCrcSize, static_cast<uint16_t>(storedLen - kCrcSize))) return false;

  uint8_t work[kCodecWorkSize];
  const uint8_t* plain = body;
  int plainLen = storedLen;
  if (header->compress != 0) {
    const int r = Decompress(header->compress, body + kCrcSize, static_cast<uint32_t>(storedLen - kCrcSize),
                             work + kCrcSize, kCodecWorkSize - kCrcSize);
    if (r >= 1) {
      std::memcpy(work, body, kCrcSize);
      plain = work;
      plainLen = r + kCrcSize;
    }
  }
  if (plainLen != origLen) return false;

  if (k > 0) std::memcpy(key, plain + kCrcSize, static_cast<size_t>(k));
  const int payloadLen = origLen - kCrcSize - k;
  std::memcpy(out, plain + kCrcSize + k, static_cast<size_t>(payloadLen));
  out[payloadLen] = 0;
  *outLen = payloadLen;
  return true;
}
