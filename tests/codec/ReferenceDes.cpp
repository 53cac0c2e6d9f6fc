/*
 * Encrypts one 8-byte block in two independent ways, so that a test can compare them: libcrypto's
 * DES placed between two bit permutations, and the codec's in-place calls run on a copy. The codec
 * helpers load the key on each call, replacing the schedule that was held before.
 */
#include "codec/ReferenceDes.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include "codec/Des.h"

namespace {

// The initial permutation of FIPS 46-3: output bit i is input bit kIp[i]
// (bits counted from 1 at the most significant bit of byte 0).
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

bool GetBit(const Block& b, int index) { return (b[index / 8] >> (7 - index % 8)) & 1; }

void SetBit(Block& b, int index) { b[index / 8] |= static_cast<uint8_t>(0x80 >> (index % 8)); }

}  // namespace

Block InitialPermutation(const Block& x) {
  Block out{};
  for (int i = 0; i < 64; ++i) {
    if (GetBit(x, kIp[i] - 1)) SetBit(out, i);
  }
  return out;
}

Block InverseInitialPermutation(const Block& x) {
  Block out{};
  for (int i = 0; i < 64; ++i) {
    // Same table read the other way: kIp[0] is 58, so bit 0 goes back to bit 57, which is mask
    // 0x40 of byte 7.
    if (GetBit(x, i)) SetBit(out, kIp[i] - 1);
  }
  return out;
}

Block StandardDesEncrypt(const Block& key, const Block& x) {
  DES_cblock k;
  DES_cblock in;
  DES_cblock out;
  std::copy(key.begin(), key.end(), k);
  std::copy(x.begin(), x.end(), in);
  DES_key_schedule schedule;
  // The unchecked form takes weak keys and keys with wrong parity bits; the tests pass random
  // bytes, which a checking call would mostly refuse.
  DES_set_key_unchecked(&k, &schedule);
  DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
  Block result;
  std::copy(out, out + 8, result.begin());
  return result;
}

Block ReferenceEncrypt(const Block& key, const Block& x) {
  return InitialPermutation(StandardDesEncrypt(key, InverseInitialPermutation(x)));
}

Block CodecEncrypt(const Block& key, const Block& x) {
  Block b = x;
  DesSetKey(key.data());
  DesEncryptBlock(b.data());
  return b;
}

Block CodecDecrypt(const Block& key, const Block& x) {
  Block b = x;
  DesSetKey(key.data());
  DesDecryptBlock(b.data());
  return b;
}
