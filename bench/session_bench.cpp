// Session benchmark on loopback, all figures from one run:
//   - raw UDP ping-pong between two threads (8-byte datagrams): the floor;
//   - two models of the session's design on raw sockets, floors of the hand-over (POSIX only): a
//     receive thread reads each reply and hands it to the caller through an atomic word, the
//     caller lets it read once its request is out ("hand-over"); and the same with the thread
//     reading between commands, so that every command first cuts its read short through a wake-up
//     descriptor and waits for it to leave ("hand-over with cut");
//   - median round trip of QELTRA_SENDCMD (no data) against the in-process simulator, and its ratio
//     to each floor; with the counters of the platform, the system calls (futex among them) and
//     context switches of the whole process per command, the floors' beside them;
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
#include "process_counters.h"
#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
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

#if !defined(_WIN32)
// The hand-over floors: a device thread echoes on one socket; a receive thread reads the other and
// hands each reply to the caller through atomic words (futex waits), as the session does.
struct HandoverFloor {
  rawfloor::Pair pair;
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<uint32_t> enabled{0}, reading{0}, reply{0}, stop{0};
  uint8_t buffer[rawfloor::kRawDatagram] = {};

  void receive() {
    pollfd fds[2] = {{wake, POLLIN, 0}, {pair.fa, POLLIN, 0}};
    while (stop.load() == 0) {
      if (enabled.load() == 0) {
        enabled.wait(0);
        continue;
      }
      reading.store(1);
      if (enabled.load() == 0) {  // paused meanwhile: do not read behind the caller's back
        leaveRead();
        continue;
      }
      const int ready = ::poll(fds, 2, 1000);
      if (ready > 0 && fds[0].revents != 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake, &count, sizeof count);
        leaveRead();
        continue;
      }
      const bool got = ready > 0 && recv(pair.fa, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
      leaveRead();
      if (got) {
        enabled.store(0);
        reply.store(1);
        reply.notify_one();
      }
    }
  }
  void leaveRead() {
    reading.store(0);
    reading.notify_all();
  }

  // Per-command seconds of `rounds` commands. With `cut`, the receive thread reads between commands
  // and each command cuts that read short first; without, it stays paused after each reply.
  std::vector<double> run(size_t rounds, bool cut) {
    std::thread device([&] {
      std::vector<uint8_t> in(rawfloor::kRawDatagram);
      for (size_t i = 0; i < rounds; ++i) {
        if (!rawfloor::recvBytes(pair.fb, in)) break;
        rawfloor::sendBytes(pair.fb, in, 8);
      }
    });
    std::thread receiver([this] { receive(); });
    const std::vector<uint8_t> packet(8, 0x5A);
    std::vector<double> samples;
    samples.reserve(rounds);
    if (cut) {
      enabled.store(1);
      enabled.notify_one();
    }
    for (size_t i = 0; i < rounds; ++i) {
      const auto t0 = rawfloor::RawClock::now();
      if (cut) {
        enabled.store(0);
        if (reading.load() != 0) {
          const uint64_t one = 1;
          [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
        }
        while (reading.load() != 0) reading.wait(1);
      }
      rawfloor::sendBytes(pair.fa, packet, packet.size());
      enabled.store(1);
      enabled.notify_one();
      bool answered = true;
      while (reply.load() == 0 && answered) {
        answered = rawfloor::RawClock::now() - t0 < std::chrono::seconds(1);
        reply.wait(0);  // woken by the reply; the receive thread's poll bounds a lost datagram
      }
      if (!answered) break;
      reply.store(0);
      if (cut) {
        enabled.store(1);
        enabled.notify_one();
      }
      samples.push_back(std::chrono::duration<double>(rawfloor::RawClock::now() - t0).count());
    }
    stop.store(1);
    enabled.store(1);
    enabled.notify_one();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
    receiver.join();
    device.join();
    return samples;
  }
  ~HandoverFloor() { close(wake); }
};
#endif

void printCounts(const char *what, const benchcount::ProcessCounters &counters, const benchcount::Sample &s) {
  if (!counters.available()) {
    std::printf("%-41s system calls and context switches: not countable here\n", what);
    return;
  }
  std::printf("%-41s %5.1f system calls (%4.1f futex), %4.1f context switches\n", what, s.syscalls, s.futex,
              s.switches);
}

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
  benchcount::ProcessCounters counters;
  counters.open();  // before the sessions, so their threads are counted
  const size_t countRounds = static_cast<size_t>(std::max(rounds / 5, 1));  // each counting pass
  benchcount::Sample handoverCounts, cutCounts;
  const double raw = rawfloor::median(rawfloor::rawPingPong(static_cast<size_t>(rounds), 8, 8)) * 1e6;
  size_t counted = 0;
  const benchcount::Sample rawCounts =
      counters.count([&] { counted = rawfloor::rawPingPong(countRounds, 8, 8).size(); }).per(counted);
  double handover = 0, handoverCut = 0;
#if !defined(_WIN32)
  handover = rawfloor::median(HandoverFloor().run(static_cast<size_t>(rounds), false)) * 1e6;
  handoverCut = rawfloor::median(HandoverFloor().run(static_cast<size_t>(rounds), true)) * 1e6;
  handoverCounts = counters.count([&] { counted = HandoverFloor().run(countRounds, false).size(); }).per(counted);
  cutCounts = counters.count([&] { counted = HandoverFloor().run(countRounds, true).size(); }).per(counted);
#endif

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
  const benchcount::Sample commandCounts = counters.count([&] {
    for (size_t i = 0; i < countRounds; ++i) {
      int16_t word = kEcho;
      QELTRA_SENDCMD(s, &word, nullptr, 0, 0, 1000);
    }
  }).per(static_cast<double>(countRounds));
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double idleCpu = (cpuSeconds() - cpu0) / idleSeconds * 100.0;
  QELTRA_CLOSE(s);

#if QELTRA_BENCH_IN_PROCESS_SIM
  const bool inProcess = simulator.udpPort() == port;
  const uint32_t eventCount = 20000;
  const double events = inProcess ? eventSeconds(simulator, eventCount) : 0;
  const uint32_t eventCountPass = eventCount / 4;
  const benchcount::Sample eventCounts =
      inProcess ? counters.count([&] { eventSeconds(simulator, eventCountPass); }).per(eventCountPass)
                : benchcount::Sample{};
  const std::vector<double> rounds8 = rawfloor::rawPingPong(static_cast<size_t>(rounds), 8, 8);
  const double rawRate = rounds8.size() / rawfloor::sum(rounds8);
#endif

  const double exchange = medianUs(exchanges);
  std::printf("raw UDP ping-pong (8 bytes), median      %8.1f us\n", raw);
  std::printf("QELTRA_SENDCMD round trip, median        %8.1f us\n", exchange);
  std::printf("  ratio exchange / raw ping-pong         %8.2f   (target <= 2.0)\n", exchange / raw);
  if (handover > 0) {
    std::printf("hand-over floor, median                  %8.1f us\n", handover);
    std::printf("hand-over-with-cut floor, median         %8.1f us\n", handoverCut);
    std::printf("  ratio exchange / hand-over             %8.2f\n", exchange / handover);
    std::printf("  ratio exchange / hand-over with cut    %8.2f   (aim <= 1.2)\n", exchange / handoverCut);
  }
  printCounts("per command: QELTRA_SENDCMD", counters, commandCounts);
  printCounts("             raw ping-pong", counters, rawCounts);
  if (handover > 0) {
    printCounts("             hand-over floor", counters, handoverCounts);
    printCounts("             hand-over-with-cut floor", counters, cutCounts);
  }
  if (counters.available()) std::printf("  system calls per command               %8.1f   (target <= 10)\n", commandCounts.syscalls);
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
    std::printf("  ratio events / raw ping-pong           %8.2f   (target >= 0.6, aim >= 0.85)\n",
                eventCount / events / rawRate);
    printCounts("per event (with the session's open)", counters, eventCounts);
  }
#endif
#ifndef _WIN32
  tracecost::printTraceCost(argv[0], port, rounds);
#endif
  return 0;
}
