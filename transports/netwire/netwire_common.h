// Rules of the UDP transport that do not depend on the platform's socket interface.
#pragma once

#include <cstdint>

namespace netwire {

// One datagram carries one packet: an 8-byte header and up to 1024 data bytes.
inline constexpr int32_t kMaxDatagram = 1032;

inline bool validPort(int32_t port) { return port >= 1 && port <= 65535; }
inline bool validSendLength(int32_t length) { return length >= 1 && length <= kMaxDatagram; }
// A negative time-out means "do not wait", never "wait for ever".
inline int32_t clampTimeout(int32_t timeoutMs) { return timeoutMs < 0 ? 0 : timeoutMs; }

}  // namespace netwire
