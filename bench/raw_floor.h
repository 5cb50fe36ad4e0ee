// Raw loopback floors for the benchmarks: what plain UDP sockets achieve on this machine in the same
// run, for the library's figures to be compared with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace rawfloor {

using RawClock = std::chrono::steady_clock;
inline constexpr size_t kRawDatagram = 1032;

inline int boundSocket(sockaddr_in &addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  const int room = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  const timeval wait{1, 0};  // no raw run waits longer for a datagram
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

struct Pair {
  sockaddr_in a{}, b{};
  int fa, fb;
  Pair() : fa(boundSocket(a)), fb(boundSocket(b)) {
    connect(fa, reinterpret_cast<sockaddr *>(&b), sizeof b);
    connect(fb, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~Pair() {
    close(fa);
    close(fb);
  }
};

// Seconds to stream `count` 1032-byte datagrams from one socket to another (sent in bursts of one
// block's worth, each burst received before the next, as the device streams a block per request).
inline double rawStreamSeconds(size_t count, size_t burst) {
  Pair p;
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> in(kRawDatagram);
    while (received.load() < count && recv(p.fb, in.data(), in.size(), 0) > 0) received.fetch_add(1);
  });
  std::vector<uint8_t> packet(kRawDatagram, 0x5A);
  const auto t0 = RawClock::now();
  for (size_t sent = 0; sent < count;) {
    const size_t n = std::min(burst, count - sent);
    for (size_t i = 0; i < n; ++i) send(p.fa, packet.data(), packet.size(), 0);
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
      if (recv(p.fb, in.data(), in.size(), 0) <= 0) break;
      send(p.fb, in.data(), back, 0);
    }
  });
  std::vector<uint8_t> packet(kRawDatagram, 0x5A), in(kRawDatagram);
  std::vector<double> samples;
  samples.reserve(rounds);
  for (size_t i = 0; i < rounds; ++i) {
    const auto t0 = RawClock::now();
    send(p.fa, packet.data(), out, 0);
    if (recv(p.fa, in.data(), in.size(), 0) <= 0) break;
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
