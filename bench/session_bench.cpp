// Session benchmark on loopback, all figures from one run:
//   - raw UDP ping-pong between two threads (8-byte datagrams): the floor;
//   - median round trip of QELTRA_SENDCMD (no data) against the in-process simulator, and its ratio
//     to the floor;
//   - QELTRA_INIT and QELTRA_CLOSE until they return;
//   - CPU used by the process while one session sits idle.
// It prints; it asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "qeltra.h"
#include "sim/simulator.h"

using Clock = std::chrono::steady_clock;

namespace {

double medianUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double usSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

int boundSocket(sockaddr_in &addr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  return fd;
}

// Median round trip of 8-byte datagrams between two threads.
double rawPingPongUs(int rounds) {
  sockaddr_in a{}, b{};
  int fa = boundSocket(a), fb = boundSocket(b);
  connect(fa, reinterpret_cast<sockaddr *>(&b), sizeof b);
  connect(fb, reinterpret_cast<sockaddr *>(&a), sizeof a);
  std::thread echo([&] {
    char buf[16];
    for (int i = 0; i < rounds; ++i) {
      ssize_t n = recv(fb, buf, sizeof buf, 0);
      if (n > 0) send(fb, buf, static_cast<size_t>(n), 0);
    }
  });
  std::vector<double> samples;
  char buf[16] = "12345678";
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    send(fa, buf, 8, 0);
    recv(fa, buf, sizeof buf, 0);
    samples.push_back(usSince(t0));
  }
  echo.join();
  close(fa);
  close(fb);
  return medianUs(samples);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 20000;
  double idleSeconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atof(argv[i + 1]);
  }

  qeltra::sim::Simulator simulator;
  if (!simulator.start()) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  const double raw = rawPingPongUs(rounds);

  std::vector<double> opens, closes, exchanges;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    void *s = QELTRA_INIT("netwire.dll", "127.0.0.1", simulator.udpPort(), 0, nullptr, 0, 0);
    opens.push_back(usSince(t0));
    if (s == nullptr) {
      std::fprintf(stderr, "open failed: %d\n", QELTRA_LASTERROR());
      return 1;
    }
    t0 = Clock::now();
    QELTRA_CLOSE(s);
    closes.push_back(usSince(t0));
  }

  void *s = QELTRA_INIT("netwire.dll", "127.0.0.1", simulator.udpPort(), 0, nullptr, 0, 0);
  for (int i = 0; i < rounds; ++i) {
    int16_t word = qeltra::sim::OP_ECHO;
    auto t0 = Clock::now();
    QELTRA_SENDCMD(s, &word, nullptr, 0, 0, 1000);
    exchanges.push_back(usSince(t0));
    if (word != static_cast<int16_t>(qeltra::REPLY_OK)) {
      std::fprintf(stderr, "exchange %d failed: %d\n", i, word);
      return 1;
    }
  }
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double idleCpu = (cpuSeconds() - cpu0) / idleSeconds * 100.0;
  QELTRA_CLOSE(s);

  const double exchange = medianUs(exchanges);
  std::printf("raw UDP ping-pong (8 bytes), median      %8.1f us\n", raw);
  std::printf("QELTRA_SENDCMD round trip, median        %8.1f us\n", exchange);
  std::printf("  ratio exchange / raw ping-pong         %8.2f   (target <= 2.0)\n", exchange / raw);
  std::printf("QELTRA_INIT until it returns, median     %8.2f ms  (target <= 5)\n", medianUs(opens) / 1000);
  std::printf("QELTRA_CLOSE until it returns, median    %8.2f ms  (target <= 20)\n", medianUs(closes) / 1000);
  std::printf("idle session, process CPU over %.0f s     %8.3f %% of a core (target well under 1)\n", idleSeconds,
              idleCpu);
  return 0;
}
