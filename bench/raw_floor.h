// Raw loopback floors for the benchmarks: what plain UDP sockets achieve on this machine in the same
// run, for the library's figures to be compared with.
#pragma once

#include "harness/test_socket.h"  // POSIX sockets or Winsock

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace rawfloor {

using RawClock = std::chrono::steady_clock;
inline constexpr size_t kRawDatagram = 1032;

// send and recv of whole byte vectors, with the casts Winsock wants.
inline void sendBytes(testsock::Fd fd, const std::vector<uint8_t> &bytes, size_t length) {
  send(fd, reinterpret_cast<const char *>(bytes.data()), static_cast<int>(length), 0);
}
inline bool recvBytes(testsock::Fd fd, std::vector<uint8_t> &bytes) {
  return recv(fd, reinterpret_cast<char *>(bytes.data()), static_cast<int>(bytes.size()), 0) > 0;
}

inline testsock::Fd boundSocket(sockaddr_in &addr) {
  const testsock::Fd fd = socket(AF_INET, SOCK_DGRAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  const int room = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&room), sizeof room);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&room), sizeof room);
  testsock::setReceiveTimeout(fd, 1000);  // no raw run waits longer for a datagram
  return fd;
}

struct Pair {
  sockaddr_in a{}, b{};
  testsock::Fd fa, fb;
  Pair() : fa(boundSocket(a)), fb(boundSocket(b)) {
    connect(fa, reinterpret_cast<sockaddr *>(&b), sizeof b);
    connect(fb, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~Pair() {
    testsock::closeFd(fa);
    testsock::closeFd(fb);
  }
};

// Seconds to stream `count` 1032-byte datagrams from one socket to another (sent in bursts of one
// block's worth, each burst received before the next, as the device streams a block per request).
inline double rawStreamSeconds(size_t count, size_t burst) {
  Pair p;
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> in(kRawDatagram);
    while (received.load() < count && recvBytes(p.fb, in)) received.fetch_add(1);
  });
  std::vector<uint8_t> packet(kRawDatagram, 0x5A);
  const auto t0 = RawClock::now();
  for (size_t sent = 0; sent < count;) {
    const size_t n = std::min(burst, count - sent);
    for (size_t i = 0; i < n; ++i) sendBytes(p.fa, packet, packet.size());
    sent += n;
    const auto deadline = RawClock::now() + std::chrono::seconds(1);
    while (received.load() < sent && RawClock::now() < deadline) std::this_thread::yield();
  }
  const double seconds = std::chrono::duration<double>(RawClock::now() - t0).count();
  reader.join();
  return seconds;
}

// Per-round seconds of `rounds` stop-and-wait rounds: `out` bytes out, `back` bytes answered.
inline std::vector<double> rawPingPong(size_t rounds, size_t out, size_t back) {
  Pair p;
  std::thread echo([&] {
    std::vector<uint8_t> in(kRawDatagram);
    for (size_t i = 0; i < rounds; ++i) {
      if (!recvBytes(p.fb, in)) break;
      sendBytes(p.fb, in, back);
    }
  });
  std::vector<uint8_t> packet(kRawDatagram, 0x5A), in(kRawDatagram);
  std::vector<double> samples;
  samples.reserve(rounds);
  for (size_t i = 0; i < rounds; ++i) {
    const auto t0 = RawClock::now();
    sendBytes(p.fa, packet, out);
    if (!recvBytes(p.fa, in)) break;
    samples.push_back(std::chrono::duration<double>(RawClock::now() - t0).count());
  }
  echo.join();
  return samples;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double sum(const std::vector<double> &v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

}  // namespace rawfloor
