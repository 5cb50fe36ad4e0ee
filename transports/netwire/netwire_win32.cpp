// netwire on Winsock: one UDP socket connected to the device, and an auto-reset wake-up event that
// ZEZAVE_TERMINALREAD sets to cut a pending read short.
//
// The socket is connect()ed, so only datagrams from the device's address and port come up. Its
// readiness is signalled through WSAEventSelect on an event of its own; a read waits on the wake-up
// and that event together, the wake-up first. A pending wake-up is consumed by exactly one read,
// which returns 0 before any datagram, so a wake-up given between two reads is never lost and never
// costs more than one empty read.
//
// The record is immutable after ZEZAVE_INIT; one thread reads at a time, sends and terminal reads
// may come from other threads.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "netwire_common.h"

namespace netwire {

struct Link {
  SOCKET sock = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;  // set by Winsock when a datagram waits
  HANDLE wake = nullptr;                  // auto-reset: set by terminal reads, consumed by one read
  bool winsock = false;                   // WSAStartup succeeded, WSACleanup is owed
};

namespace {

constexpr ULONGLONG kSendWaitMs = 1000;

// Connects a fresh UDP socket to the first usable address that the name resolves to.
SOCKET connectSocket(const char *address, int32_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  std::snprintf(service, sizeof service, "%d", static_cast<int>(port));
  addrinfo *results = nullptr;
  if (getaddrinfo(address, service, &hints, &results) != 0) return INVALID_SOCKET;
  SOCKET sock = INVALID_SOCKET;
  for (addrinfo *ai = results; ai != nullptr && sock == INVALID_SOCKET; ai = ai->ai_next) {
    sock = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET) continue;
    if (connect(sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      closesocket(sock);
      sock = INVALID_SOCKET;
    }
  }
  freeaddrinfo(results);
  if (sock != INVALID_SOCKET) {
    // A download streams chunks without waiting; give them room while the reader catches up.
    const int receiveBuffer = 1 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&receiveBuffer), sizeof receiveBuffer);
    // An ICMP "port unreachable" for an earlier datagram says nothing about the next one: do not
    // let it fail receives.
    BOOL reportReset = FALSE;
    DWORD unused = 0;
    WSAIoctl(sock, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &unused, nullptr, nullptr);
  }
  return sock;
}

// Errors that a connected UDP socket reports for earlier datagrams (ICMP) or passing conditions:
// they say nothing about the datagram at hand.
bool transientError(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAECONNRESET || error == WSAECONNREFUSED ||
         error == WSAEHOSTUNREACH || error == WSAENETUNREACH || error == WSAEHOSTDOWN || error == WSAENETDOWN ||
         error == WSAENETRESET;
}

enum class Received { Datagram, Nothing, Error, TransientError };

// One non-blocking receive. A datagram longer than one packet or than the caller's capacity is
// dropped whole (Nothing), never handed up cut short.
Received receiveOne(const Link *link, void *buffer, int32_t capacity, int32_t &length) {
  char scratch[netwire::kMaxDatagram + 1];
  const int got = recv(link->sock, scratch, sizeof scratch, 0);
  if (got > 0 && got <= netwire::kMaxDatagram && got <= capacity) {
    length = got;
    std::memcpy(buffer, scratch, static_cast<size_t>(length));
    return Received::Datagram;
  }
  if (got >= 0) return Received::Nothing;  // empty or too long
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEMSGSIZE) return Received::Nothing;
  return transientError(error) ? Received::TransientError : Received::Error;
}

}  // namespace

int32_t waitAndReceive(const Link *link, void *buffer, int32_t capacity, int32_t timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  int errorsInARow = 0;
  for (;;) {
    if (WaitForSingleObject(link->wake, 0) == WAIT_OBJECT_0) return 0;
    // After repeated socket errors, wait a little on the wake-up alone so that a link whose
    // errors keep coming does not spin for the rest of the time-out.
    const bool socketToo = buffer != nullptr && errorsInARow < 3;
    if (socketToo) {
      // Cleared before the receive: a datagram that arrives after it sets the event again.
      WSAResetEvent(link->readable);
      int32_t length = 0;
      switch (receiveOne(link, buffer, capacity, length)) {
        case Received::Datagram:
          return length;
        case Received::Nothing:
          break;
        case Received::TransientError:
          ++errorsInARow;
          continue;
        case Received::Error:
          errorsInARow = 3;
          continue;
      }
    }
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (timeoutMs <= 0 || elapsed >= static_cast<ULONGLONG>(timeoutMs)) return 0;
    DWORD wait = static_cast<DWORD>(static_cast<ULONGLONG>(timeoutMs) - elapsed);
    if (!socketToo) {
      if (buffer != nullptr && wait > 10) wait = 10;
      errorsInARow = 0;
    }
    const HANDLE handles[2] = {link->wake, link->readable};
    const DWORD woke = WaitForMultipleObjects(socketToo ? 2 : 1, handles, FALSE, wait);
    if (woke == WAIT_OBJECT_0) return 0;
    if (woke == WAIT_FAILED) return 0;
  }
}

Link *openLink(const char *address, int32_t port) {
  Link *link = new (std::nothrow) Link;
  if (link == nullptr) return nullptr;
  WSADATA data;
  link->winsock = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  if (link->winsock) link->sock = connectSocket(address, port);
  if (link->sock != INVALID_SOCKET) link->readable = WSACreateEvent();
  if (link->readable != WSA_INVALID_EVENT) link->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (link->wake == nullptr || WSAEventSelect(link->sock, link->readable, FD_READ) != 0) {
    closeLink(link);
    return nullptr;
  }
  return link;
}

void closeLink(Link *link) {
  if (link->sock != INVALID_SOCKET) closesocket(link->sock);
  if (link->readable != WSA_INVALID_EVENT) WSACloseEvent(link->readable);
  if (link->wake != nullptr) CloseHandle(link->wake);
  if (link->winsock) WSACleanup();
  delete link;
}

bool sendPacket(const Link *link, const void *bytes, int32_t length) {
  // A pending ICMP error of an earlier datagram fails the next send once and is cleared by it;
  // it says nothing about this datagram, so try again after it. The socket is non-blocking (it is
  // event-selected): a full send buffer is waited out, as a blocking send would, for up to a second.
  const ULONGLONG start = GetTickCount64();
  for (int errors = 0; errors < 3;) {
    const int sent = send(link->sock, static_cast<const char *>(bytes), length, 0);
    if (sent == length) return true;
    if (sent >= 0) return false;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      const ULONGLONG elapsed = GetTickCount64() - start;
      if (elapsed >= kSendWaitMs) return false;
      WSAPOLLFD writable{link->sock, POLLWRNORM, 0};
      WSAPoll(&writable, 1, static_cast<INT>(kSendWaitMs - elapsed));
      continue;
    }
    if (!transientError(error)) return false;
    ++errors;
  }
  return false;
}

void wakeReader(const Link *link) { SetEvent(link->wake); }

}  // namespace netwire
