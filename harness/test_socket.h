// Plain sockets for the tests and benchmarks, on POSIX and on Winsock alike: the descriptor type,
// closing, polling and a receive time-out. On Windows, Winsock is started once per program.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace testsock {

#if defined(_WIN32)
using Fd = SOCKET;
inline constexpr Fd kInvalid = INVALID_SOCKET;
inline void closeFd(Fd fd) { closesocket(fd); }
inline int poll(pollfd *fds, unsigned long count, int timeoutMs) { return WSAPoll(fds, count, timeoutMs); }
inline void setReceiveTimeout(Fd fd, int ms) {
  const DWORD wait = static_cast<DWORD>(ms);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&wait), sizeof wait);
}
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
inline const Winsock winsock;
#else
using Fd = int;
inline constexpr Fd kInvalid = -1;
inline void closeFd(Fd fd) { close(fd); }
inline int poll(pollfd *fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
inline void setReceiveTimeout(Fd fd, int ms) {
  const timeval wait{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}
#endif

}  // namespace testsock
