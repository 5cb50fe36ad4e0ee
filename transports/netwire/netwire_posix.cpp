// netwire on POSIX: one UDP socket connected to the device, and a wake-up descriptor that
// ZEZAVE_TERMINALREAD signals to cut a pending read short.
//
// The socket is connect()ed, so the kernel hands up only datagrams from the device's address and
// port. A read polls the wake-up descriptor together with the socket; a pending wake-up is consumed
// by exactly one read, which returns 0 before any datagram, so a wake-up given between two reads is
// never lost and never costs more than one empty read.
//
// The record is immutable after ZEZAVE_INIT; sends, reads and terminal reads from different threads
// share nothing but the kernel's descriptors.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "monotonic_clock.h"
#include "netwire_common.h"
#include "wake_posix.h"

namespace netwire {

struct Link {
  int sock = -1;
  transport_posix::Wake wake;  // polled by reads, signalled by terminal reads
};

namespace {

using transport_clock::nowMs;

// Connects a fresh UDP socket to the first usable address that the name resolves to.
int connectSocket(const char *address, int32_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  std::snprintf(service, sizeof service, "%d", static_cast<int>(port));
  addrinfo *results = nullptr;
  if (getaddrinfo(address, service, &hints, &results) != 0) return -1;
  int sock = -1;
  for (addrinfo *ai = results; ai != nullptr && sock < 0; ai = ai->ai_next) {
    sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) continue;
    if (connect(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(sock);
      sock = -1;
    }
  }
  freeaddrinfo(results);
  if (sock >= 0) {
    // A download streams chunks without waiting; give them room while the reader catches up.
    const int receiveBuffer = 1 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  return sock;
}

// Errors that a connected UDP socket reports for earlier datagrams (ICMP) or passing conditions:
// they say nothing about the datagram at hand.
bool transientError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED ||
         error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN || error == ENETDOWN;
}

// Takes one waiting datagram. A datagram longer than the buffer or than one packet is not a packet
// of this protocol: it is dropped whole (result 0), never handed up cut to the buffer.
ssize_t receiveWhole(int sock, void *buffer, int32_t capacity) {
  iovec part{buffer, static_cast<size_t>(capacity)};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t got = recvmsg(sock, &message, MSG_DONTWAIT);
  if (got > 0 && ((message.msg_flags & MSG_TRUNC) != 0 || got > netwire::kMaxDatagram)) return 0;
  return got;
}

}  // namespace

int32_t waitAndReceive(const Link *link, void *buffer, int32_t capacity, int32_t timeoutMs) {
  const int64_t start = timeoutMs > 0 ? nowMs() : 0;
  int remaining = timeoutMs;
  int errorsInARow = 0;
  pollfd fds[2] = {{link->wake.readEnd, POLLIN, 0}, {link->sock, POLLIN, 0}};
  for (;;) {
    // After repeated socket errors, wait a little on the wake-up alone so that a link whose
    // errors keep coming does not spin for the rest of the time-out.
    const bool socketToo = buffer != nullptr && errorsInARow < 3;
    const int wait = socketToo ? remaining : (buffer != nullptr && remaining > 10 ? 10 : remaining);
    const int ready = poll(fds, socketToo ? 2 : 1, wait);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready > 0 && fds[0].revents != 0) {
      link->wake.drain();
      return 0;
    }
    if (!socketToo) errorsInARow = 0;
    if (ready > 0 && socketToo && fds[1].revents != 0) {
      const ssize_t got = receiveWhole(link->sock, buffer, capacity);
      if (got > 0) return static_cast<int32_t>(got);
      // An empty datagram is nothing; an error is counted so a persistent one cannot spin.
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (!transientError(errno)) errorsInARow = 3;
        else ++errorsInARow;
      }
    }
    if (timeoutMs <= 0) return 0;
    const int64_t left = timeoutMs - (nowMs() - start);
    if (left <= 0) return 0;
    remaining = static_cast<int>(left);
  }
}

Link *openLink(const char *address, int32_t port) {
  Link *link = new (std::nothrow) Link;
  if (link == nullptr) return nullptr;
  link->sock = connectSocket(address, port);
  if (link->sock < 0 || !link->wake.open()) {
    closeLink(link);
    return nullptr;
  }
  return link;
}

void closeLink(Link *link) {
  if (link->sock >= 0) close(link->sock);
  link->wake.close();
  delete link;
}

bool sendPacket(const Link *link, const void *bytes, int32_t length) {
  // A pending ICMP error of an earlier datagram fails the next send once and is cleared by it;
  // it says nothing about this datagram, so try again after it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t sent = send(link->sock, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent == length) return true;
    if (sent >= 0 || !transientError(errno) || errno == EAGAIN || errno == EWOULDBLOCK) return false;
  }
  return false;
}

void wakeReader(const Link *link) { link->wake.signal(); }

}  // namespace netwire
