#include "codec/Crc16.h"

#include <array>
#include <cstddef>

namespace {

// CRC-16 with polynomial 0x1021. Table k gives the register change of one
// byte followed by k zero bytes, so eight bytes take eight independent
// look-ups (slicing by eight).
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr CrcTables BuildCrcTables() {
  CrcTables tables{};
  for (int i = 0; i < 256; ++i) {
    uint16_t reg = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x1021) : static_cast<uint16_t>(reg << 1);
    }
    tables[0][i] = reg;
  }
  for (int k = 1; k < 8; ++k) {
    for (int i = 0; i < 256; ++i) {
      const uint16_t prev = tables[k - 1][i];
      tables[k][i] = static_cast<uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
    }
  }
  return tables;
}

alignas(64) constexpr CrcTables kCrc = BuildCrcTables();

}  // namespace

uint16_t CalcCrc16(const uint8_t* data, uint16_t length) {
  uint32_t reg = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint8_t* p = data + i;
    reg = kCrc[7][p[0] ^ (reg >> 8)] ^ kCrc[6][p[1] ^ (reg & 0xFF)] ^ kCrc[5][p[2]] ^ kCrc[4][p[3]] ^
          kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
  }
  for (; i < length; ++i) reg = ((reg << 8) & 0xFFFF) ^ kCrc[0][(reg >> 8) ^ data[i]];
  return static_cast<uint16_t>((reg << 8) | (reg >> 8));
}
