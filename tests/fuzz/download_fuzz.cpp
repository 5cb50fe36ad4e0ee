// A chunked download: the BulkInfo announcement, the chunk stream (out of order, repeated,
// damaged, out of bounds, foreign packets between) or a direct answer, with the chunk map on or off.
#include <vector>

#include "fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Front front{{data, size}};
  const int32_t useChunkMap = front.byte() & 1;
  const int32_t capacity = front.word();  // up to 64 KiB - 1
  fuzz::Device::instance().run(front.rest, [&](void *session) {
    // Exactly the capacity, so a write past it is caught.
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + (capacity == 0 ? 1 : 0));
    int16_t word = 1500 - 1;
    const int32_t r = QELTRA_READDATA1(session, &word, buffer.data(), capacity, 0, useChunkMap, 30);
    if (word == QELTRA_REPLY_OK && (r < 0 || r > capacity)) __builtin_trap();
  });
  return 0;
}
