// The wake-up that cuts a pending read short in the POSIX transports: an eventfd, or a
// non-blocking pipe where there is none. A read polls `readEnd` beside its line; a wake-up given
// while no read waits stays pending and ends the next read.
#pragma once

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace transport_posix {

struct Wake {
  int readEnd = -1;
  int writeEnd = -1;  // the same descriptor as readEnd for an eventfd

  bool open() {
#if defined(__linux__)
    readEnd = writeEnd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return readEnd >= 0;
#else
    int fds[2];
    if (pipe(fds) != 0) return false;
    for (int fd : fds) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
#endif
  }
  void close() {
    if (writeEnd >= 0 && writeEnd != readEnd) ::close(writeEnd);
    if (readEnd >= 0) ::close(readEnd);
    readEnd = writeEnd = -1;
  }
  // A full pipe or a saturated counter already holds a pending wake-up.
  void signal() const {
    const uint64_t one = 1;
    ssize_t r;
    do r = write(writeEnd, &one, writeEnd == readEnd ? sizeof one : 1);
    while (r < 0 && errno == EINTR);
  }
  void drain() const {
    uint64_t bytes[8];
    for (;;) {
      const ssize_t r = read(readEnd, bytes, sizeof bytes);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || writeEnd == readEnd) return;  // one read resets an eventfd
    }
  }
};

}  // namespace transport_posix
