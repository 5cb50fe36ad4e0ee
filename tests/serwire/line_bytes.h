// Frames and packets as the tests that hold a serwire line's other end write and read them.
#pragma once

#include <cstdint>
#include <vector>

#include "frame.h"
#include "qeltra_transport.h"

namespace linebytes {

using Bytes = std::vector<uint8_t>;

// `packet` framed as `direction` sends it to or from `deviceId`.
inline Bytes frameOf(const Bytes &packet, uint8_t deviceId = 1,
                     serwire::Direction direction = serwire::Direction::FromDevice) {
  Bytes f(packet.size() + serwire::kFrameOverhead);
  f.resize(static_cast<size_t>(serwire::encodeFrame(direction, deviceId, packet, f)));
  return f;
}

// The next packet serwire reads on `line` within `timeoutMs`; empty when none came.
inline Bytes readPacket(intptr_t line, int32_t timeoutMs) {
  Bytes buffer(1032);
  const int32_t n = ZEZAVE_READ(line, buffer.data(), 1032, timeoutMs);
  buffer.resize(static_cast<size_t>(n > 0 ? n : 0));
  return buffer;
}

}  // namespace linebytes
