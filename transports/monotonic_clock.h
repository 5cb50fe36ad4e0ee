// The monotonic millisecond clock that the transports measure their time-outs and deadlines with.
#pragma once

#include <chrono>
#include <cstdint>

namespace transport_clock {

inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace transport_clock
