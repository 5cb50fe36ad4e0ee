// The serial line's frame decoder: received bytes in pieces of any size (noise, broken and foreign
// frames, frames for other device ids, stalls), packets taken out into buffers of any size. Every
// packet handed up fits its buffer, has a packet's length, and framed again decodes to itself.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const uint8_t deviceId = data[0];
  const size_t piece = 1 + data[1] % 64;
  const size_t room = data[2] % 2 == 0 ? serwire::kMaxPacket : 8 + data[2] * 4;
  std::span<const uint8_t> rest(data + 3, size - 3);
  serwire::FrameReader reader(serwire::Direction::FromDevice, deviceId);
  std::vector<uint8_t> out(room);
  int stalls = 0;
  while (!rest.empty()) {
    const std::span<uint8_t> space = reader.space();
    if (space.empty()) __builtin_trap();  // the buffer always has room for a whole frame
    const size_t n = std::min({piece, rest.size(), space.size()});
    std::memcpy(space.data(), rest.data(), n);
    reader.commit(n);
    rest = rest.subspan(n);
    for (int32_t got; (got = reader.next(out)) != 0;) {
      if (got < serwire::kMinPacket || got > serwire::kMaxPacket || static_cast<size_t>(got) > out.size())
        __builtin_trap();
      uint8_t frame[serwire::kMaxFrame];
      const int32_t framed = serwire::encodeFrame(serwire::Direction::FromDevice, deviceId,
                                                  std::span<const uint8_t>(out.data(), static_cast<size_t>(got)), frame);
      serwire::FrameReader again(serwire::Direction::FromDevice, deviceId);
      std::memcpy(again.space().data(), frame, static_cast<size_t>(framed));
      again.commit(static_cast<size_t>(framed));
      std::vector<uint8_t> back(serwire::kMaxPacket);
      if (framed <= 0 || again.next(back) != got || std::memcmp(back.data(), out.data(), static_cast<size_t>(got)) != 0)
        __builtin_trap();
    }
    // Now and then a frame stalls: the line gives up the one begun.
    if (reader.partial() && (rest.empty() || rest[0] == 0xFF) && ++stalls < 64) reader.dropHead();
  }
  return 0;
}
