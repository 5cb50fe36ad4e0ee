// A pseudo-terminal pair for tests of the serial transport: the test holds the master end and plays
// the device or the modem; the library opens the slave end by its path, as it would a serial port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testpty {

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char *name = ptsname(master_);
    if (name == nullptr) return;
    path_ = name;
    // Keep one slave descriptor open, raw, for the pair's whole life: the line never echoes, and
    // the master sees no hang-up between two opens of the slave by the library.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  const std::string &path() const { return path_; }
  int master() const { return master_; }

  void write(const std::vector<uint8_t> &bytes) const { write(bytes.data(), bytes.size()); }
  void write(const std::string &text) const { write(text.data(), text.size()); }
  void write(const void *data, size_t size) const {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(master_, static_cast<const uint8_t *>(data) + done, size - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reads until `count` bytes have come or `timeoutMs` passed; returns what came.
  std::vector<uint8_t> read(size_t count, int timeoutMs = 2000) const {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t chunk[4096];
      const size_t want = count - out.size() < sizeof chunk ? count - out.size() : sizeof chunk;
      const ssize_t n = ::read(master_, chunk, want);
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// How many descriptors of this process are open on `path` (a serial port the library opened shows
// here until it is closed).
inline size_t descriptorsOn(const std::string &path) {
  size_t count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

}  // namespace testpty
