// The frames the emulator writes, for the emulator itself and for
// benchmarks that prepare a stream of them (not part of the installed header).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/Frame.h"

namespace gateway {

// Appends the frame the emulator writes for payload on a framed connection:
// flags 9, option 0, mark 1 and the given type, cipher, compression and
// sequence number. sendKey is the connection's send key; the frame's new
// key replaces it.
void AppendFrame(uint8_t* sendKey, PacketType type, uint8_t cipher, uint8_t compress, uint32_t seq,
                 const std::string& payload, std::vector<uint8_t>& out);

}  // namespace gateway
