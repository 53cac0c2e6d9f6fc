// DES (FIPS 46-3) without the initial and final permutations.
//
// Representation: both halves are kept rotated left by one bit for the whole
// cipher, which lines the six input bits of every S-box up with byte
// boundaries (the E expansion then costs one rotation per round). The S-P
// tables hold the round-function output in the same rotated form, and every
// round subkey is kept as two words of four 6-bit groups: word 0 holds
// groups 1, 3, 5, 7 and word 1 groups 2, 4, 6, 8, one group per byte.
//
// All tables are computed at compile time from the standard's tables, so they
// exist before DesInit and can never be missing; DesInit and DesDone keep
// only the life-cycle state.

#include "codec/Des.h"

#include <array>
#include <atomic>
#include <bit>

#if defined(__GNUC__)
#define ZRI_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define ZRI_ALWAYS_INLINE inline
#endif

namespace {

// ---- The standard's tables (bit numbers count from 1 at the MSB) ----------

constexpr uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Cumulative left rotations of C and D before each round's PC-2.
constexpr uint8_t kRotations[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

constexpr uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3,  0,  6,  9, 10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1, 10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0, 6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8, 15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2, 7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0, 4,  10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9, 7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1, 4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8, 4, 6,  15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7, 1,  15, 13, 8, 10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5, 6,  11}};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// ---- Tables derived at compile time -----------------------------------------

using SpTables = std::array<std::array<uint32_t, 64>, 8>;

// Entry i of table s: the P-permuted output of S-box s+1 for the 6-bit input
// i (row from bits 5 and 0, column from bits 4..1), rotated left by one bit.
constexpr SpTables BuildSpTables() {
  SpTables tables{};
  for (int s = 0; s < 8; ++s) {
    for (int i = 0; i < 64; ++i) {
      const int row = ((i >> 4) & 2) | (i & 1);
      const int column = (i >> 1) & 15;
      const uint32_t sOut = static_cast<uint32_t>(kSBox[s][row * 16 + column]) << (28 - 4 * s);
      uint32_t pOut = 0;
      for (int bit = 0; bit < 32; ++bit) {
        if (sOut & (0x80000000u >> (kP[bit] - 1))) pOut |= 0x80000000u >> bit;
      }
      tables[s][i] = std::rotl(pOut, 1);
    }
  }
  return tables;
}

// PC-1 for one key byte: entry v of table b is the contribution of value v
// at key byte b to C (bits 55..28) and D (bits 27..0). Indexed by v >> 1: the
// low bit of a key byte takes no part.
using Pc1Tables = std::array<std::array<uint64_t, 128>, 8>;

constexpr Pc1Tables BuildPc1Tables() {
  Pc1Tables tables{};
  for (int b = 0; b < 8; ++b) {
    for (int v = 0; v < 128; ++v) {
      const int byteValue = v << 1;
      uint64_t cd = 0;
      for (int j = 0; j < 56; ++j) {
        const int keyBit = kPc1[j] - 1;
        if (keyBit / 8 != b) continue;
        if (byteValue & (0x80 >> (keyBit % 8))) cd |= uint64_t{1} << (55 - j);
      }
      tables[b][v] = cd;
    }
  }
  return tables;
}

// Where subkey bit t (0..47) goes in the two-word subkey, as a bit of the
// 64-bit value (word 0 << 32 | word 1).
constexpr int SubkeyBitPosition(int t) {
  const int group = t / 6;
  const int shift = 24 - 8 * (group / 2) + (5 - t % 6);
  return (group % 2 == 0) ? 32 + shift : shift;
}

// PC-2 for one 7-bit chunk of the rotated C (tables 0..3, chunk 0 the most
// significant) or D (tables 4..7): the subkey bits those 7 bits supply.
using Pc2Tables = std::array<std::array<uint64_t, 128>, 8>;

constexpr Pc2Tables BuildPc2Tables() {
  Pc2Tables tables{};
  for (int chunk = 0; chunk < 8; ++chunk) {
    for (int v = 0; v < 128; ++v) {
      uint64_t out = 0;
      for (int t = 0; t < 48; ++t) {
        const int cdBit = kPc2[t] - 1;  // 0..55 over C then D
        if (cdBit / 7 != chunk) continue;
        if (v & (0x40 >> (cdBit % 7))) out |= uint64_t{1} << SubkeyBitPosition(t);
      }
      tables[chunk][v] = out;
    }
  }
  return tables;
}

// The S-P tables widened to a whole byte of index: the two bits above the
// six S-box input bits select copies of the same entry, so a round extracts
// each index with a byte move and no mask.
using SpByteTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SpByteTables BuildSpByteTables(const SpTables& sp) {
  SpByteTables tables{};
  for (int s = 0; s < 8; ++s) {
    for (int v = 0; v < 256; ++v) tables[s][v] = sp[s][v & 63];
  }
  return tables;
}

alignas(64) constexpr SpByteTables kSp = BuildSpByteTables(BuildSpTables());
constexpr Pc1Tables kPc1Tables = BuildPc1Tables();
constexpr Pc2Tables kPc2Tables = BuildPc2Tables();

// ---- Process-wide state -----------------------------------------------------

std::atomic<bool> g_bInitialised{false};
int g_nMode = 0;
// Round n's subkey in g_keys[2n] (groups 1,3,5,7) and g_keys[2n+1] (2,4,6,8).
alignas(64) uint32_t g_keys[32];

constexpr uint32_t kMask28 = 0x0FFFFFFF;

ZRI_ALWAYS_INLINE uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

ZRI_ALWAYS_INLINE void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The key after PC-1, each 28-bit half doubled (C C and D D) so that a left
// rotation by r is one shift: every subkey can be made on its own.
struct KeyHalves {
  uint64_t cc;
  uint64_t dd;
};

ZRI_ALWAYS_INLINE KeyHalves ApplyPc1(const uint8_t* key) {
  uint64_t cd = 0;
  for (int b = 0; b < 8; ++b) cd |= kPc1Tables[b][key[b] >> 1];
  const uint64_t c = cd >> 28;
  const uint64_t d = cd & kMask28;
  return {(c << 28) | c, (d << 28) | d};
}

// Subkey of round n (0..15) as word 0 << 32 | word 1.
ZRI_ALWAYS_INLINE uint64_t MakeSubkey(const KeyHalves& h, int n) {
  const int shift = 28 - kRotations[n];
  const uint32_t cn = static_cast<uint32_t>(h.cc >> shift) & kMask28;
  const uint32_t dn = static_cast<uint32_t>(h.dd >> shift) & kMask28;
  return kPc2Tables[0][cn >> 21] | kPc2Tables[1][(cn >> 14) & 127] | kPc2Tables[2][(cn >> 7) & 127] |
         kPc2Tables[3][cn & 127] | kPc2Tables[4][dn >> 21] | kPc2Tables[5][(dn >> 14) & 127] |
         kPc2Tables[6][(dn >> 7) & 127] | kPc2Tables[7][dn & 127];
}

ZRI_ALWAYS_INLINE void StoreSubkey(int n, uint64_t sub) {
  g_keys[2 * n] = static_cast<uint32_t>(sub >> 32);
  g_keys[2 * n + 1] = static_cast<uint32_t>(sub);
}

// f(R, K) on a rotated half, in rotated form.
ZRI_ALWAYS_INLINE uint32_t RoundFunction(uint32_t r, uint32_t k0, uint32_t k1) {
  const uint32_t a = std::rotr(r, 4) ^ k0;
  const uint32_t b = r ^ k1;
  return kSp[0][a >> 24] | kSp[2][static_cast<uint8_t>(a >> 16)] | kSp[4][static_cast<uint8_t>(a >> 8)] |
         kSp[6][static_cast<uint8_t>(a)] | kSp[1][b >> 24] | kSp[3][static_cast<uint8_t>(b >> 16)] |
         kSp[5][static_cast<uint8_t>(b >> 8)] | kSp[7][static_cast<uint8_t>(b)];
}

// Runs the 16 rounds on N blocks side by side, so the table look-ups of
// different blocks overlap. kStep > 0 enciphers (K1..K16), < 0 deciphers.
template <size_t N, int kStep>
ZRI_ALWAYS_INLINE void CryptBlocks(uint8_t* data) {
  uint32_t left[N];
  uint32_t right[N];
#pragma GCC unroll 8
  for (size_t j = 0; j < N; ++j) {
    left[j] = std::rotl(LoadBe32(data + 8 * j), 1);
    right[j] = std::rotl(LoadBe32(data + 8 * j + 4), 1);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    const int n1 = (kStep > 0) ? i : 15 - i;
    const uint32_t k0 = g_keys[2 * n1], k1 = g_keys[2 * n1 + 1];
#pragma GCC unroll 8
    for (size_t j = 0; j < N; ++j) left[j] ^= RoundFunction(right[j], k0, k1);
    const int n2 = (kStep > 0) ? i + 1 : 14 - i;
    const uint32_t k2 = g_keys[2 * n2], k3 = g_keys[2 * n2 + 1];
#pragma GCC unroll 8
    for (size_t j = 0; j < N; ++j) right[j] ^= RoundFunction(left[j], k2, k3);
  }
#pragma GCC unroll 8
  for (size_t j = 0; j < N; ++j) {
    StoreBe32(data + 8 * j, std::rotr(right[j], 1));
    StoreBe32(data + 8 * j + 4, std::rotr(left[j], 1));
  }
}

// Builds the whole schedule (as DesSetKey) while running N blocks: each
// round's subkey is made just before the round uses it.
template <size_t N, int kStep>
ZRI_ALWAYS_INLINE void SetKeyAndCryptBlocks(const uint8_t* key, uint8_t* data) {
  const KeyHalves halves = ApplyPc1(key);
  uint32_t left[N];
  uint32_t right[N];
#pragma GCC unroll 8
  for (size_t j = 0; j < N; ++j) {
    left[j] = std::rotl(LoadBe32(data + 8 * j), 1);
    right[j] = std::rotl(LoadBe32(data + 8 * j + 4), 1);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 2) {
    const int n1 = (kStep > 0) ? i : 15 - i;
    const uint64_t sub1 = MakeSubkey(halves, n1);
    StoreSubkey(n1, sub1);
    const uint32_t k0 = static_cast<uint32_t>(sub1 >> 32), k1 = static_cast<uint32_t>(sub1);
#pragma GCC unroll 8
    for (size_t j = 0; j < N; ++j) left[j] ^= RoundFunction(right[j], k0, k1);
    const int n2 = (kStep > 0) ? i + 1 : 14 - i;
    const uint64_t sub2 = MakeSubkey(halves, n2);
    StoreSubkey(n2, sub2);
    const uint32_t k2 = static_cast<uint32_t>(sub2 >> 32), k3 = static_cast<uint32_t>(sub2);
#pragma GCC unroll 8
    for (size_t j = 0; j < N; ++j) right[j] ^= RoundFunction(left[j], k2, k3);
  }
#pragma GCC unroll 8
  for (size_t j = 0; j < N; ++j) {
    StoreBe32(data + 8 * j, std::rotr(right[j], 1));
    StoreBe32(data + 8 * j + 4, std::rotr(left[j], 1));
  }
}

constexpr size_t kLanes = 4;

template <int kStep>
ZRI_ALWAYS_INLINE void CryptMany(uint8_t* data, size_t blockCount) {
  while (blockCount >= kLanes) {
    CryptBlocks<kLanes, kStep>(data);
    data += 8 * kLanes;
    blockCount -= kLanes;
  }
  switch (blockCount) {
    case 3:
      CryptBlocks<3, kStep>(data);
      break;
    case 2:
      CryptBlocks<2, kStep>(data);
      break;
    case 1:
      CryptBlocks<1, kStep>(data);
      break;
    default:
      break;
  }
}

}  // namespace

int DesInit(int mode) {
  if (g_bInitialised.load(std::memory_order_acquire)) return 0;
  g_nMode = mode;
  g_bInitialised.store(true, std::memory_order_release);
  return 0;
}

int DesDone() {
  if (!g_bInitialised.exchange(false, std::memory_order_acq_rel)) return -1;
  return 0;
}

int DesSetKey(const uint8_t* key) {
  const KeyHalves halves = ApplyPc1(key);
  for (int n = 0; n < 16; ++n) StoreSubkey(n, MakeSubkey(halves, n));
  return 0;
}

void DesEncryptBlock(uint8_t* block) { CryptBlocks<1, 2>(block); }

void DesDecryptBlock(uint8_t* block) { CryptBlocks<1, -2>(block); }

void DesEncryptBlocks(uint8_t* data, size_t blockCount) { CryptMany<2>(data, blockCount); }

void DesDecryptBlocks(uint8_t* data, size_t blockCount) { CryptMany<-2>(data, blockCount); }

// A block count of 4n + 1 would leave one block to run alone, at the speed
// of its dependency chain; that block runs with the key schedule instead,
// whose independent work fills the chain's gaps. Other counts gain nothing
// from it.
void DesSetKeyAndEncryptBlocks(const uint8_t* key, uint8_t* data, size_t blockCount) {
  if (blockCount % kLanes != 1) {
    DesSetKey(key);
    DesEncryptBlocks(data, blockCount);
    return;
  }
  SetKeyAndCryptBlocks<1, 2>(key, data);
  DesEncryptBlocks(data + 8, blockCount - 1);
}

void DesSetKeyAndDecryptBlocks(const uint8_t* key, uint8_t* data, size_t blockCount) {
  if (blockCount % kLanes != 1) {
    DesSetKey(key);
    DesDecryptBlocks(data, blockCount);
    return;
  }
  SetKeyAndCryptBlocks<1, -2>(key, data);
  DesDecryptBlocks(data + 8, blockCount - 1);
}
