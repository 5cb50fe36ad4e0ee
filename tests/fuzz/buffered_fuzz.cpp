// A buffered read: the BufferInfo answer to the prepare step (or a direct answer), block
// announcements, chunks and the LZO1X data, against a capacity and a block size from the input.
#include <vector>

#include "fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Front front{{data, size}};
  const int32_t capacity = front.word();
  const int32_t maxBlockSize = 1 + front.word() % 8192;
  fuzz::Device::instance().run(front.rest, [&](void *session) {
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + (capacity == 0 ? 1 : 0));
    const char request[] = "Action=Query&Table=user";
    if (capacity >= static_cast<int32_t>(sizeof request)) std::memcpy(buffer.data(), request, sizeof request);
    const int32_t requestLength = capacity >= static_cast<int32_t>(sizeof request) ? sizeof request : 0;
    int16_t word = 240;
    const int32_t r = QELTRA_READDATA2(session, &word, buffer.data(), capacity, requestLength, maxBlockSize, 50);
    if (word == QELTRA_REPLY_OK && r > capacity) __builtin_trap();
  });
  return 0;
}
