// A connection string through Connect down to the parameter list, and the device's clock answer:
// the input is the string, a zero byte, then the text the device answers with. The packet layer,
// the platform and the HTTP data library are the device data tests' stand-ins.
#include <cstring>
#include <string>

#include "devicedata/fakes.h"
#include "qeltra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t split = input.find('\0');
  const std::string connection = input.substr(0, split);
  fake::reset();
  if (split != std::string::npos) {
    fake::state().reply = input.substr(split + 1);
    fake::state().webInfo = fake::state().reply;
  }
  void *handle = Connect(connection.c_str());
  if (handle != nullptr) {
    char buffer[256];
    if (DataQuery(handle, buffer, sizeof buffer - 1, "user", "", "", "") > 0 &&
        std::memchr(buffer, '\0', sizeof buffer) == nullptr)
      __builtin_trap();  // an answer is always terminated inside the buffer
  }
  Disconnect(handle);
  return 0;
}
