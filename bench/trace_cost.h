// The cost of the trace (QELTRA_TRACE) on a command: the median QELTRA_SENDCMD round trip measured
// in two child processes of the benchmark, one without the trace and one with it writing to a
// temporary file (the trace is read at a process's first open, so each needs a process of its own).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "qeltra.h"
#include "raw_floor.h"

namespace tracecost {

inline constexpr const char *kChildFlag = "--exchange-median";

// The child's part: the median round trip of `rounds` echo commands in microseconds, printed.
inline int printExchangeMedian(int port, int rounds) {
  void *s = QELTRA_INIT("netwire.dll", "127.0.0.1", port, 0, nullptr, 0, 0);
  if (s == nullptr) return 1;
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    int16_t word = 201;
    const auto t0 = std::chrono::steady_clock::now();
    QELTRA_SENDCMD(s, &word, nullptr, 0, 0, 1000);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (word != QELTRA_REPLY_OK) return 1;
  }
  QELTRA_CLOSE(s);
  std::printf("%.3f\n", rawfloor::median(us));
  return 0;
}

#ifndef _WIN32
// Runs `self` as the child with `environment` in front; the median it printed, or -1.
inline double childMedian(const std::string &environment, const char *self, int port, int rounds) {
  const std::string command = environment + " '" + self + "' " + kChildFlag + " " + std::to_string(port) + " " +
                              std::to_string(rounds);
  std::FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double median = -1;
  if (std::fscanf(pipe, "%lf", &median) != 1) median = -1;
  return pclose(pipe) == 0 ? median : -1;
}

inline void printTraceCost(const char *self, int port, int rounds) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("qeltra-bench-trace-" + std::to_string(getpid()) + ".pcapng")).string();
  const double off = childMedian("env -u QELTRA_TRACE", self, port, rounds);
  const double on = childMedian("QELTRA_TRACE='" + file + "'", self, port, rounds);
  std::remove(file.c_str());
  if (off <= 0 || on <= 0) {
    std::printf("trace: the child processes failed\n");
    return;
  }
  std::printf("QELTRA_SENDCMD, trace off (child), median %8.1f us\n", off);
  std::printf("QELTRA_SENDCMD, trace on (child), median  %8.1f us\n", on);
  std::printf("  ratio trace on / off                   %8.2f\n", on / off);
}
#endif

}  // namespace tracecost
