// Serial transport benchmark over a pseudo-terminal against the in-process simulator's serial side,
// all figures from one run:
//   - the framing overhead: bytes on the line per packet byte, for 8- and 1032-byte packets;
//   - the command round trip (QELTRA_SENDCMD of the echo command, no data) against a raw
//     pseudo-terminal ping-pong of the same 15 bytes each way;
//   - round trips a second when every answer is held 16 ms or 1 ms, as a USB adapter's latency
//     timer holds it;
//   - a buffered read of 1 MiB (QELTRA_READDATA, block size 131072; median of five) against a raw pseudo-terminal
//     stream of the same number of line bytes, plainly and without the time the simulated device
//     spent preparing its buffer (hash and compression attempt);
//   - what the same read would take on a real line at 115200 and 921600 baud (10 bits a byte).
// A pseudo-terminal moves bytes at memory speed whatever the baud rate. It prints; it asserts nothing.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "transports/serwire/frame.h"
#include "protocol/packet.h"
#include "harness/random_bytes.h"
#include "qeltra.h"
#include "raw_floor.h"
#include "sim/simulator.h"

using Clock = std::chrono::steady_clock;
using namespace qeltra;

namespace {

constexpr int32_t kBlockSize = 131072;
constexpr size_t kReadSize = 1u << 20;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A raw pseudo-terminal pair: the master end and the slave end, raw, both blocking.
struct RawPty {
  int master = -1, slave = -1;
  RawPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave >= 0 && tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~RawPty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

bool readAll(int fd, uint8_t *into, size_t count) {
  for (size_t done = 0; done < count;) {
    const ssize_t n = read(fd, into + done, count - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const uint8_t *bytes, size_t count) {
  for (size_t done = 0; done < count;) {
    const ssize_t n = write(fd, bytes + done, count - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Per-round seconds of a stop-and-wait ping-pong of `bytes` each way across a pseudo-terminal.
std::vector<double> rawPtyPingPong(size_t rounds, size_t bytes) {
  RawPty pty;
  std::thread echo([&] {
    std::vector<uint8_t> in(bytes);
    for (size_t i = 0; i < rounds; ++i)
      if (!readAll(pty.master, in.data(), bytes) || !writeAll(pty.master, in.data(), bytes)) break;
  });
  std::vector<uint8_t> out(bytes, 0xA7), in(bytes);
  std::vector<double> samples;
  for (size_t i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!writeAll(pty.slave, out.data(), bytes) || !readAll(pty.slave, in.data(), bytes)) break;
    samples.push_back(secondsSince(t0));
  }
  echo.join();
  return samples;
}

// Seconds to stream `bytes` from the master end to the slave end, written a frame at a time.
double rawPtyStreamSeconds(size_t bytes) {
  RawPty pty;
  std::vector<uint8_t> frame(serwire::kMaxFrame, 0x5A);
  const auto t0 = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < bytes;) {
      const size_t n = std::min(frame.size(), bytes - sent);
      if (!writeAll(pty.master, frame.data(), n)) break;
      sent += n;
    }
  });
  std::vector<uint8_t> in(16384);
  for (size_t got = 0; got < bytes;) {
    const ssize_t n = read(pty.slave, in.data(), std::min(in.size(), bytes - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double seconds = secondsSince(t0);
  writer.join();
  return seconds;
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  sim::Options options;
  options.serial.enabled = true;
  sim::Simulator simulator(options);
  std::string error;
  if (!simulator.start(&error)) {
    std::fprintf(stderr, "simulator did not start: %s\n", error.c_str());
    return 1;
  }
  void *session = QELTRA_INIT("serwire.dll", simulator.serialPath().c_str(), 1, 115200, nullptr, 0, 0);
  if (session == nullptr) {
    std::fprintf(stderr, "open failed: %d\n", QELTRA_LASTERROR());
    return 1;
  }

  // Framing overhead.
  std::vector<uint8_t> frame(serwire::kMaxFrame);
  for (size_t length : {size_t{8}, size_t{1032}}) {
    const std::vector<uint8_t> packet(length, 0x11);
    const int32_t size = serwire::encodeFrame(serwire::Direction::FromDevice, 1, packet, frame);
    std::printf("framing, %4zu-byte packet: %4d bytes on the line, %6.4f per packet byte%s\n", length, size,
                static_cast<double>(size) / static_cast<double>(length), length == 1032 ? "  (target <= 1.02)" : "");
  }

  // Command round trip.
  std::vector<double> exchanges;
  for (int i = 0; i < rounds; ++i) {
    int16_t word = sim::OP_ECHO;
    const auto t0 = Clock::now();
    QELTRA_SENDCMD(session, &word, nullptr, 0, 0, 1000);
    if (word != static_cast<int16_t>(REPLY_OK)) {
      std::fprintf(stderr, "exchange %d failed: %d\n", i, word);
      return 1;
    }
    exchanges.push_back(secondsSince(t0));
  }
  const size_t frameBytes = HEADER_SIZE + serwire::kFrameOverhead;
  const double raw = rawfloor::median(rawPtyPingPong(static_cast<size_t>(rounds), frameBytes));
  const double exchange = rawfloor::median(exchanges);
  std::printf("raw pty ping-pong (%zu bytes each way), median %8.1f us\n", frameBytes, raw * 1e6);
  std::printf("QELTRA_SENDCMD round trip over serwire, median %8.1f us\n", exchange * 1e6);
  std::printf("  ratio exchange / raw ping-pong               %8.2f\n", exchange / raw);

  // A USB adapter's latency timer holds each answer up to its setting: 16 ms (the FTDI default)
  // against 1 ms, as round trips a second, with the answers of a second simulator delayed so long.
  for (const int heldMs : {16, 1}) {
    sim::Options held = options;
    held.outbound.delayMs = heldMs;
    sim::Simulator slow(held);
    void *line = slow.start(&error) ? QELTRA_INIT("serwire.dll", slow.serialPath().c_str(), 1, 115200, nullptr, 0, 0)
                                    : nullptr;
    if (line == nullptr) {
      std::printf("latency timer %2d ms: the simulator or the session did not start\n", heldMs);
      continue;
    }
    const int count = 40;
    const auto t0 = Clock::now();
    int done = 0;
    for (; done < count; ++done) {
      int16_t word = sim::OP_ECHO;
      QELTRA_SENDCMD(line, &word, nullptr, 0, 0, 1000);
      if (word != static_cast<int16_t>(REPLY_OK)) break;
    }
    const double seconds = secondsSince(t0);
    QELTRA_CLOSE(line);
    std::printf("answers held %2d ms (latency timer): %6.0f round trips/s, against %6.0f without (ratio %.3f)\n", heldMs,
                done / seconds, 1 / exchange, done / seconds * exchange);
  }

  // 1 MiB buffered read.
  const std::vector<uint8_t> answer = testdata::randomBytes(kReadSize, 3);
  simulator.bulk().setProvider(120, [&](std::span<const uint8_t>) { return answer; });
  std::vector<uint8_t> buffer(kReadSize + 16);
  constexpr int kReads = 5;  // medians of five reads and five raw streams
  std::vector<double> reads, prepares;
  sim::LineCounters before{}, after{};
  uint32_t blocks = 0;
  for (int i = 0; i < kReads; ++i) {
    before = simulator.serialLineCounters();
    const uint32_t streamsBefore = simulator.bulk().counters().streams;
    const uint64_t prepareBefore = simulator.bulk().counters().prepareMicros;
    int16_t word = 120;
    std::fill(buffer.begin(), buffer.end(), 0);
    const auto t0 = Clock::now();
    const int32_t result =
        QELTRA_READDATA(session, &word, buffer.data(), static_cast<int32_t>(buffer.size()), 0, kBlockSize, 2000);
    reads.push_back(secondsSince(t0));
    after = simulator.serialLineCounters();
    blocks = simulator.bulk().counters().streams - streamsBefore;
    prepares.push_back(static_cast<double>(simulator.bulk().counters().prepareMicros - prepareBefore) / 1e6);
    if (word != static_cast<int16_t>(REPLY_OK) || result != static_cast<int32_t>(kReadSize) ||
        !std::equal(answer.begin(), answer.end(), buffer.begin())) {
      std::fprintf(stderr, "the buffered read failed: word %d result %d\n", word, result);
      return 1;
    }
  }
  QELTRA_CLOSE(session);
  const double readSeconds = rawfloor::median(reads);
  const double prepare = rawfloor::median(prepares);
  const uint64_t lineBytes = after.sent - before.sent;
  const uint64_t requestBytes = after.received - before.received;
  std::vector<double> floors;
  for (int i = 0; i < kReads; ++i) floors.push_back(rawPtyStreamSeconds(lineBytes));
  const double floor = rawfloor::median(floors);
  std::printf("1 MiB buffered read, median of %d: %.4f s, %u blocks, %llu bytes from the device (%.4f per data byte), %llu to it\n",
              kReads, readSeconds, blocks, static_cast<unsigned long long>(lineBytes),
              static_cast<double>(lineBytes) / kReadSize, static_cast<unsigned long long>(requestBytes));
  std::printf("raw pty stream of the same %llu bytes, median: %.4f s\n", static_cast<unsigned long long>(lineBytes),
              floor);
  std::printf("  ratio read / raw stream                      %8.2f   (target <= 1.5)\n", readSeconds / floor);
  std::printf("  ratio (read - %.4f s device preparation) / raw %5.2f\n", prepare, (readSeconds - prepare) / floor);
  for (int baud : {115200, 921600}) {
    const double line = static_cast<double>(lineBytes) * 10 / baud;
    std::printf("on a real line at %6d baud: %7.2f s of line time (%.1f KiB/s of data)\n", baud, line,
                kReadSize / line / 1024);
  }
  simulator.stop();
  return 0;
}
