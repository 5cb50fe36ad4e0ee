// base64_decode of any text into a buffer of exactly three quarters of its length, and the
// round trip of what it decoded.
#include <cstring>
#include <string>
#include <vector>

#include "qeltra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const size_t room = std::strlen(text.c_str()) * 3 / 4;
  std::vector<uint8_t> out(room + (room == 0 ? 1 : 0));
  const int32_t n = base64_decode(text.c_str(), out.data());
  if (n < -1 || n > static_cast<int32_t>(room)) __builtin_trap();
  if (n > 0) {
    std::vector<char> again(4 * ((static_cast<size_t>(n) + 2) / 3) + 1);
    const int32_t m = base64_encode(out.data(), static_cast<uint32_t>(n), again.data());
    std::vector<uint8_t> back(static_cast<size_t>(n) + 3);
    if (m < 0 || base64_decode(again.data(), back.data()) != n || std::memcmp(back.data(), out.data(), n) != 0)
      __builtin_trap();
  }
  return 0;
}
