// The CRC-16 of frame headers and bodies.
#pragma once

#include <cstdint>

// CRC-16 (polynomial 0x1021, initial 0, no reflection) with its two bytes
// exchanged, so that a little-endian store puts the high byte first.
uint16_t CalcCrc16(const uint8_t* data, uint16_t length);
