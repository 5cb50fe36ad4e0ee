// Rules of the UDP transport that do not depend on the platform's socket interface, and the seam
// between the entry points (netwire.cpp) and the platform's side (netwire_posix.cpp,
// netwire_win32.cpp).
#pragma once

#include <cstdint>

namespace netwire {

// One datagram carries one packet: an 8-byte header and up to 1024 data bytes.
inline constexpr int32_t kMaxDatagram = 1032;

inline bool validPort(int32_t port) { return port >= 1 && port <= 65535; }
inline bool validSendLength(int32_t length) { return length >= 1 && length <= kMaxDatagram; }
// A negative time-out means "do not wait", never "wait for ever".
inline int32_t clampTimeout(int32_t timeoutMs) { return timeoutMs < 0 ? 0 : timeoutMs; }

// ---- the platform's side; the entry points have checked every argument ----
// A UDP socket connected to the device, and a wake-up that cuts a pending read short. Immutable
// once open: sends, reads and wake-ups from different threads share only the system's objects.
struct Link;
Link *openLink(const char *address, int32_t port);  // null on failure
void closeLink(Link *link);
bool sendPacket(const Link *link, const void *bytes, int32_t length);  // true when sent whole
// Waits up to timeoutMs for a datagram (when buffer is given) or only for a wake-up (buffer null).
// Returns the datagram's length, or 0 after a wake-up or the time-out. A pending wake-up is
// consumed by exactly one wait, which returns 0 before any datagram.
int32_t waitAndReceive(const Link *link, void *buffer, int32_t capacity, int32_t timeoutMs);
void wakeReader(const Link *link);

}  // namespace netwire
