// What a session costs as their number grows: 1, 16 and 256 sessions opened at once to the
// in-process simulator. Prints the threads, descriptors, resident memory and heap each session
// adds, and the time of each open against a raw 8-byte UDP round trip measured in the same run
// (an open is one request and its reply, plus loading the transport and starting a thread).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qeltra.h"
#include "raw_floor.h"
#include "sim/simulator.h"

namespace {

size_t entries(const char *directory) {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Sample {
  size_t threads, fds, heap;
  long rss;
  static Sample now() { return {entries("/proc/self/task"), entries("/proc/self/fd"), mallinfo2().uordblks, residentKiB()}; }
};

}  // namespace

int main() {
  qeltra::sim::Simulator simulator;
  if (!simulator.start()) return 1;
  const double raw = rawfloor::median(rawfloor::rawPingPong(2000, 8, 8));
  std::printf("raw 8-byte UDP round trip: %.1f us (median)\n\n", raw * 1e6);
  std::printf("%9s %12s %10s %12s %12s %14s %14s %10s\n", "sessions", "threads/s", "fds/s", "RSS KiB/s",
              "heap KiB/s", "open med (ms)", "open max (ms)", "med/raw");
  for (const int count : {1, 16, 256}) {
    const Sample before = Sample::now();
    std::vector<void *> sessions;
    std::vector<double> opens;
    for (int i = 0; i < count; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      void *s = QELTRA_INIT("netwire.dll", "127.0.0.1", simulator.udpPort(), 0, nullptr, 0, 0);
      opens.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (s == nullptr) {
        std::fprintf(stderr, "open %d failed: %d\n", i, QELTRA_LASTERROR());
        return 1;
      }
      sessions.push_back(s);
    }
    const Sample after = Sample::now();
    double longest = 0;
    for (double o : opens) longest = o > longest ? o : longest;
    const double per = 1.0 / count;
    std::printf("%9d %12.2f %10.2f %12.1f %12.1f %14.3f %14.3f %10.1f\n", count,
                (static_cast<double>(after.threads) - before.threads) * per,
                (static_cast<double>(after.fds) - before.fds) * per,
                static_cast<double>(after.rss - before.rss) * per,
                (static_cast<double>(after.heap) - before.heap) * per / 1024.0, rawfloor::median(opens) * 1e3, longest * 1e3,
                rawfloor::median(opens) / raw);
    for (void *s : sessions) QELTRA_CLOSE(s);
  }
  return 0;
}
