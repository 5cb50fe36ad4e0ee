// System calls (all, and futex alone) and context switches of the whole process, every thread
// included, where the kernel lets a program count them (Linux perf events, the raw_syscalls and
// syscalls tracepoints: root, or perf_event_paranoid permitting). Elsewhere `available()` is false.
//
// One counter per event and existing thread, inheriting into the threads it starts later, so the
// threads a session starts are counted too. Call open() before the sessions to be counted exist.
// The counters run only inside count(): counting makes every system call and context switch dearer,
// so timed passes run with them stopped and the counts come from passes of their own.
#pragma once

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace benchcount {

struct Sample {
  double syscalls = 0, futex = 0, switches = 0;
  Sample operator-(const Sample &o) const { return {syscalls - o.syscalls, futex - o.futex, switches - o.switches}; }
  Sample per(double n) const { return n > 0 ? Sample{syscalls / n, futex / n, switches / n} : Sample{}; }
};

class ProcessCounters {
 public:
  ProcessCounters() = default;
  ProcessCounters(const ProcessCounters &) = delete;
  ProcessCounters &operator=(const ProcessCounters &) = delete;
  ~ProcessCounters() {
#if defined(__linux__)
    for (const auto &kind : fds_)
      for (int fd : kind) close(fd);
#endif
  }

  bool open() {
#if defined(__linux__)
    const int64_t syscallId = tracepointId("raw_syscalls/sys_enter");
    const int64_t futexId = tracepointId("syscalls/sys_enter_futex");
    if (syscallId < 0) return false;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    while (dirent *entry = readdir(tasks)) {
      const int tid = std::atoi(entry->d_name);
      if (tid <= 0) continue;
      add(0, tid, PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(syscallId));
      if (futexId >= 0) add(1, tid, PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(futexId));
      add(2, tid, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES);
    }
    closedir(tasks);
    available_ = !fds_[0].empty() && !fds_[2].empty();
#endif
    return available_;
  }
  bool available() const { return available_; }
  bool futexAvailable() const { return available_ && !fds_[1].empty(); }

  // What `pass` costs, the process's threads together; zeros where nothing is countable.
  template <class Pass>
  Sample count(Pass &&pass) {
    enable(true);
    const Sample before = read();
    pass();
    const Sample used = read() - before;
    enable(false);
    return used;
  }

  Sample read() const {
    Sample s;
#if defined(__linux__)
    s.syscalls = total(fds_[0]);
    s.futex = total(fds_[1]);
    s.switches = total(fds_[2]);
#endif
    return s;
  }

 private:
#if defined(__linux__)
  static int64_t tracepointId(const char *event) {
    for (const char *root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
      char path[256];
      std::snprintf(path, sizeof path, "%s%s/id", root, event);
      if (FILE *f = std::fopen(path, "r")) {
        long long id = -1;
        const bool ok = std::fscanf(f, "%lld", &id) == 1;
        std::fclose(f);
        if (ok) return id;
      }
    }
    return -1;
  }
  void add(int kind, int tid, uint32_t type, uint64_t config) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.inherit = 1;
    attr.disabled = 1;
    attr.exclude_hv = 1;
    const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
    if (fd >= 0) fds_[kind].push_back(fd);
  }
  void enable(bool on) {
    for (const auto &kind : fds_)
      for (int fd : kind) ioctl(fd, on ? PERF_EVENT_IOC_ENABLE : PERF_EVENT_IOC_DISABLE, 0);
  }
  static double total(const std::vector<int> &fds) {
    double sum = 0;
    for (int fd : fds) {
      uint64_t value = 0;
      if (::read(fd, &value, sizeof value) == sizeof value) sum += static_cast<double>(value);
    }
    return sum;
  }
#else
  void enable(bool) {}
#endif
  std::vector<int> fds_[3];
  bool available_ = false;
};

}  // namespace benchcount
