// Session benchmark on loopback, all figures from one run:
//   - raw UDP ping-pong between two threads (8-byte datagrams): the floor;
//   - median round trip of QELTRA_SENDCMD (no data) against the in-process simulator, and its ratio
//     to the floor;
//   - QELTRA_INIT and QELTRA_CLOSE until they return;
//   - CPU used by the process while one session sits idle;
//   - the event rate: events per second one session delivers and acknowledges when the device sends
//     the next event as soon as the previous one is acknowledged, against the raw 8-byte ping-pong
//     rate (one round trip per event).
// With --udp-port N it talks to a simulator already running on that loopback port instead (the
// Windows build, under Wine, against the Linux qeltra-sim); the event rate needs the in-process one.
// It prints; it asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "qeltra.h"
#include "raw_floor.h"
#include "trace_cost.h"
#if QELTRA_BENCH_IN_PROCESS_SIM
#include "sim/simulator.h"
#endif
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#endif

using Clock = std::chrono::steady_clock;

namespace {

double usSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double medianUs(const std::vector<double> &v) { return rawfloor::median(v); }

constexpr int16_t kEcho = 201;  // the simulator's echo command

#if QELTRA_BENCH_IN_PROCESS_SIM
std::atomic<uint32_t> eventsDelivered{0};
void QELTRA_CALL countEvent(intptr_t, uint32_t, int32_t, const void *) {
  eventsDelivered.fetch_add(1, std::memory_order_relaxed);
}

// Seconds until `count` events queued at once on the device were delivered and acknowledged; the
// device sends each event when the one before it has been acknowledged. Negative when they were not.
double eventSeconds(qeltra::sim::Simulator &simulator, uint32_t count) {
  eventsDelivered = 0;
  void *s = QELTRA_INIT("netwire.dll", "127.0.0.1", simulator.udpPort(), 0, countEvent, 0, 0);
  if (s == nullptr) return -1;
  const uint32_t acknowledged = simulator.counters().acknowledgements;
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto t0 = Clock::now();
  for (uint32_t i = 0; i < count; ++i) simulator.sendEvent(static_cast<uint16_t>(i), data);
  const auto deadline = t0 + std::chrono::seconds(30);
  while (simulator.counters().acknowledgements - acknowledged < count && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = usSince(t0) / 1e6;
  const bool all = eventsDelivered.load() == count;
  QELTRA_CLOSE(s);
  return all ? seconds : -1;
}

#endif

double cpuSeconds() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto seconds = [](const FILETIME &t) {
    return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;  // 100 ns units
  };
  return seconds(kernel) + seconds(user);
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], tracecost::kChildFlag) == 0)
    return tracecost::printExchangeMedian(std::atoi(argv[2]), std::atoi(argv[3]));
  int rounds = 20000;
  double idleSeconds = 3;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--udp-port") == 0) port = std::atoi(argv[i + 1]);
  }

#if QELTRA_BENCH_IN_PROCESS_SIM
  qeltra::sim::Simulator simulator;
  if (port == 0) {
    if (!simulator.start()) {
      std::fprintf(stderr, "simulator did not start\n");
      return 1;
    }
    port = simulator.udpPort();
  }
#endif
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s --udp-port PORT (a running simulator) [--rounds N] [--idle-seconds S]\n", argv[0]);
    return 2;
  }
  const double raw = rawfloor::median(rawfloor::rawPingPong(static_cast<size_t>(rounds), 8, 8)) * 1e6;

  std::vector<double> opens, closes, exchanges;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    void *s = QELTRA_INIT("netwire.dll", "127.0.0.1", port, 0, nullptr, 0, 0);
    opens.push_back(usSince(t0));
    if (s == nullptr) {
      std::fprintf(stderr, "open failed: %d\n", QELTRA_LASTERROR());
      return 1;
    }
    t0 = Clock::now();
    QELTRA_CLOSE(s);
    closes.push_back(usSince(t0));
  }

  void *s = QELTRA_INIT("netwire.dll", "127.0.0.1", port, 0, nullptr, 0, 0);
  for (int i = 0; i < rounds; ++i) {
    int16_t word = kEcho;
    auto t0 = Clock::now();
    QELTRA_SENDCMD(s, &word, nullptr, 0, 0, 1000);
    exchanges.push_back(usSince(t0));
    if (word != QELTRA_REPLY_OK) {
      std::fprintf(stderr, "exchange %d failed: %d\n", i, word);
      return 1;
    }
  }
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double idleCpu = (cpuSeconds() - cpu0) / idleSeconds * 100.0;
  QELTRA_CLOSE(s);

#if QELTRA_BENCH_IN_PROCESS_SIM
  const bool inProcess = simulator.udpPort() == port;
  const uint32_t eventCount = 20000;
  const double events = inProcess ? eventSeconds(simulator, eventCount) : 0;
  const std::vector<double> rounds8 = rawfloor::rawPingPong(static_cast<size_t>(rounds), 8, 8);
  const double rawRate = rounds8.size() / rawfloor::sum(rounds8);
#endif

  const double exchange = medianUs(exchanges);
  std::printf("raw UDP ping-pong (8 bytes), median      %8.1f us\n", raw);
  std::printf("QELTRA_SENDCMD round trip, median        %8.1f us\n", exchange);
  std::printf("  ratio exchange / raw ping-pong         %8.2f   (target <= 2.0)\n", exchange / raw);
  std::printf("QELTRA_INIT until it returns, median     %8.2f ms  (target <= 5)\n", medianUs(opens) / 1000);
  std::printf("QELTRA_CLOSE until it returns, median    %8.2f ms  (target <= 20)\n", medianUs(closes) / 1000);
  std::printf("idle session, process CPU over %.0f s     %8.3f %% of a core (target well under 1)\n", idleSeconds,
              idleCpu);
#if QELTRA_BENCH_IN_PROCESS_SIM
  if (!inProcess) {
    std::printf("events: measured against the in-process simulator only\n");
  } else if (events < 0) {
    std::printf("events: not all %u delivered and acknowledged\n", eventCount);
  } else {
    std::printf("events delivered and acknowledged       %8.0f /s  (%u events in %.3f s)\n", eventCount / events,
                eventCount, events);
    std::printf("  raw 8-byte ping-pong                   %8.0f /s\n", rawRate);
    std::printf("  ratio events / raw ping-pong           %8.2f   (target >= 0.6)\n", eventCount / events / rawRate);
  }
#endif
#ifndef _WIN32
  tracecost::printTraceCost(argv[0], port, rounds);
#endif
  return 0;
}
