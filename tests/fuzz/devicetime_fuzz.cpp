// The device clock's text ("YYYY-MM-DD hh:mm:ss" as the device sends it).
#include <cstring>
#include <string>

#include "devicedata/devicedata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  char out[15];
  std::memset(out, 0x7F, sizeof out);
  if (qeltra::devicedata::parseDeviceTime(text.c_str(), out) == 1) {
    for (int i = 0; i < 14; ++i)
      if (out[i] < '0' || out[i] > '9') __builtin_trap();
    if (out[14] != '\0') __builtin_trap();
  }
  return 0;
}
