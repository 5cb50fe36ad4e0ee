// Bus benchmark: N devices (1, 4, 16) on one RS485 line, polled by N threads at once, each with a
// session of its own through serwire to the in-process simulator, which serves all N ids on its
// pseudo-terminal. A pseudo-terminal moves bytes at memory speed, so the line between the two is a
// relay that gives every byte its time at the configured rate (10 bit times a byte, one medium for
// both directions, as on a half-duplex line): the line is the bottleneck, and the figures show how
// close the bus gets to it:
//   - commands per second, in total and per device (QELTRA_SENDCMD of the echo command, 64 bytes
//     each way: 79-byte frames);
//   - the line's utilisation: the time it carried bytes against the run's time;
//   - the ratio to the floor, the commands per second a line fully in use would carry (its byte
//     time over the bytes of one command);
//   - chunks the relay had to hold back because the other direction was using the line (frames
//     that would have collided on a real bus), and the simulator's count of overlapping frames.
// It prints; it asserts nothing.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transports/serwire/frame.h"
#include "qeltra.h"
#include "sim/simulator.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kData = 64;
constexpr double kRunSeconds = 2.0;

// A pseudo-terminal pair whose slave end serwire opens; the relay copies between its master end
// and the simulator's line, giving each chunk its time on the one medium.
class PacedLine {
 public:
  PacedLine(const std::string &devicePath, int32_t baud) : byteNs_(10'000'000'000LL / baud) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    hold_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // no hang-up between opens
    device_ = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    for (int fd : {hold_, device_}) {
      termios t{};
      if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
      }
    }
    if (hold_ < 0 || device_ < 0 || pipe(stop_) != 0) return;
    up_ = std::thread([this] { relay(master_, device_); });
    down_ = std::thread([this] { relay(device_, master_); });
  }
  ~PacedLine() {
    if (up_.joinable()) {
      const char b = 0;
      (void)!write(stop_[1], &b, 1);
      up_.join();
      down_.join();
    }
    for (int fd : {hold_, device_, master_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  bool ok() const { return up_.joinable(); }
  const std::string &path() const { return path_; }
  // Seconds the line carried bytes, and chunks held back for the other direction, since the last call.
  std::pair<double, uint64_t> take() {
    std::lock_guard lock(mutex_);
    const auto result = std::make_pair(static_cast<double>(busyNs_) / 1e9, heldBack_);
    busyNs_ = 0;
    heldBack_ = 0;
    return result;
  }

 private:
  void relay(int from, int to) {
    uint8_t chunk[4096];
    pollfd fds[2] = {{stop_[0], POLLIN, 0}, {from, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, 500) <= 0) continue;
      if (fds[0].revents != 0) return;
      const ssize_t n = read(from, chunk, sizeof chunk);
      if (n <= 0) continue;
      Clock::time_point end;
      {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        if (freeAt_ > now && lastTo_ != to) ++heldBack_;
        const Clock::time_point start = freeAt_ > now ? freeAt_ : now;
        const auto duration = std::chrono::nanoseconds(byteNs_ * n);
        end = start + duration;
        freeAt_ = end;
        lastTo_ = to;
        busyNs_ += duration.count();
      }
      std::this_thread::sleep_until(end);
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(to, chunk + done, static_cast<size_t>(n - done));
        if (w <= 0) break;
        done += w;
      }
    }
  }

  int64_t byteNs_;
  int master_ = -1, hold_ = -1, device_ = -1;
  int stop_[2] = {-1, -1};
  std::string path_;
  std::mutex mutex_;
  Clock::time_point freeAt_{};
  int lastTo_ = -1;
  int64_t busyNs_ = 0;
  uint64_t heldBack_ = 0;
  std::thread up_, down_;
};

void run(int devices, int32_t baud) {
  qeltra::sim::Options options;
  options.serial.enabled = true;
  for (int id = 1; id <= devices; ++id) options.serial.deviceIds.push_back(static_cast<uint8_t>(id));
  qeltra::sim::Simulator sim(options);
  std::string error;
  if (!sim.start(&error)) {
    std::printf("simulator: %s\n", error.c_str());
    return;
  }
  PacedLine line(sim.serialPath(), baud);
  if (!line.ok()) {
    std::printf("no paced line\n");
    return;
  }
  std::vector<void *> sessions;
  for (int id = 1; id <= devices; ++id) {
    void *s = QELTRA_INIT("serwire.dll", line.path().c_str(), id, baud, nullptr, 0, 0);
    if (s == nullptr) {
      std::printf("device %d did not open: %d\n", id, QELTRA_LASTERROR());
      for (void *open : sessions) QELTRA_CLOSE(open);
      return;
    }
    sessions.push_back(s);
  }
  line.take();
  std::atomic<uint64_t> done{0}, failed{0};
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRunSeconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < devices; ++i) {
    threads.emplace_back([&, s = sessions[static_cast<size_t>(i)], i] {
      uint8_t buffer[kData];
      while (Clock::now() < end) {
        std::memset(buffer, i + 1, sizeof buffer);
        int16_t word = qeltra::sim::OP_ECHO;
        QELTRA_SENDCMD(s, &word, buffer, kData, kData, 2000);
        const bool exact = word == QELTRA_REPLY_OK && buffer[0] == i + 1 && buffer[kData - 1] == i + 1;
        ++(exact ? done : failed);
      }
    });
  }
  for (auto &t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto [busy, heldBack] = line.take();
  for (void *s : sessions) QELTRA_CLOSE(s);
  const double commandBytes = 2.0 * (8 + kData + serwire::kFrameOverhead);
  const double floor = baud / 10.0 / commandBytes;
  const double rate = static_cast<double>(done) / seconds;
  std::printf("%7d baud %3d devices: %8.1f commands/s (%6.1f per device), %llu failed; line in use %5.1f%%; "
              "%5.3f of the floor %.1f/s; %llu chunks held back; simulator: %llu overlapping frames\n",
              baud, devices, rate, rate / devices, static_cast<unsigned long long>(failed.load()), 100.0 * busy / seconds,
              rate / floor, floor, static_cast<unsigned long long>(heldBack),
              static_cast<unsigned long long>(sim.serialOverlaps()));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("bus_bench: echo commands of %d bytes each way, one session per device, %.0f s per line\n", kData,
              kRunSeconds);
  for (int32_t baud : {115200, 921600})
    for (int devices : {1, 4, 16}) run(devices, baud);
  return 0;
}
