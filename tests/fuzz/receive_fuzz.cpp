// Packets received while a command waits for its reply: replies (stale, duplicate, ahead, of any
// length), events, fragments and damaged packets, handled by the receive thread.
#include "fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Front front{{data, size}};
  const int32_t capacity = front.byte() * 8;  // 0 to 2040: below and beyond one packet's data
  const int32_t requestLength = front.byte() % 9;
  fuzz::Device::instance().run(front.rest, [&](void *session) {
    uint8_t buffer[2048] = {};
    int16_t word = 300;
    QELTRA_SENDCMD(session, &word, buffer, capacity, requestLength, 20);
  });
  return 0;
}
