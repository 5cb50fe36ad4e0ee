// The simulator's serial side as a client sees it on the line: the modem's dialogue byte for byte,
// frames once connected, the hang-up, and the program printing the path of its serial end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "frame.h"
#include "protocol/packet.h"
#include "sim/simulator.h"

using namespace qeltra;
using Clock = std::chrono::steady_clock;

namespace {

// The client's end of the line: the slave of the simulator's pseudo-terminal, raw.
class Line {
 public:
  explicit Line(const std::string &path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void write(const std::string &text) const { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }
  void writeBytes(const std::vector<uint8_t> &bytes) const {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // What comes within `ms` (up to `count` bytes).
  std::string read(size_t count, int ms = 2000) const {
    std::string out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char chunk[2048];
      const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, count - out.size()));
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }
  // Sends one packet to the device and waits for one packet back.
  std::vector<uint8_t> call(uint8_t deviceId, uint16_t code) const {
    uint8_t packet[HEADER_SIZE];
    buildPacket(packet, code, 0, 0, {});
    std::vector<uint8_t> frame(serwire::kMaxFrame);
    frame.resize(static_cast<size_t>(serwire::encodeFrame(serwire::Direction::ToDevice, deviceId, packet, frame)));
    writeBytes(frame);
    serwire::FrameReader reader(serwire::Direction::FromDevice, deviceId);
    std::vector<uint8_t> out(serwire::kMaxPacket);
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(2)) {
      const std::string bytes = read(1, 200);
      auto space = reader.space();
      std::copy(bytes.begin(), bytes.end(), space.begin());
      reader.commit(bytes.size());
      if (const int32_t n = reader.next(out)) return std::vector<uint8_t>(out.begin(), out.begin() + n);
    }
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

TEST(SerialLink, ModemDialogueFramesAndHangUp) {
  sim::Options options;
  options.serial.enabled = true;
  options.serial.modem.enabled = true;
  options.serial.modem.refused = {"5550000"};
  options.serial.modem.connectDelayMs = 0;
  sim::Simulator simulator(options);
  ASSERT_TRUE(simulator.start());
  Line line(simulator.serialPath());
  ASSERT_TRUE(line.ok());

  const struct {
    const char *sent;
    const char *answer;
  } dialogue[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},
      {"ATE1 V1\r", "ATE1 V1\r\r\nOK\r\n"},
      {"hello\r", "hello\r\r\nERROR\r\n"},
      {"ATD5550000\r", "ATD5550000\r\r\nNO CARRIER\r\n"},
      {"ATDT5551234\r", "ATDT5551234\r\r\nCONNECT 115200\r\n"},
  };
  for (const auto &d : dialogue) {
    line.write(d.sent);
    EXPECT_EQ(line.read(std::string(d.answer).size()), d.answer) << d.sent;
  }
  EXPECT_TRUE(simulator.modemOnline());
  const std::vector<uint8_t> reply = line.call(1, OP_OPEN_SESSION);
  ASSERT_GE(reply.size(), size_t(HEADER_SIZE));
  EXPECT_EQ(readHeader(reply.data()).code, REPLY_OK);

  line.write("+++ATH\r");
  EXPECT_EQ(line.read(6), "\r\nOK\r\n");
  EXPECT_FALSE(simulator.modemOnline());
  line.write("AT\r");  // back in command mode, echoing again
  EXPECT_EQ(line.read(9), "AT\r\r\nOK\r\n");
  const sim::ModemCounters counters = simulator.modemCounters();
  EXPECT_EQ(counters.dials, 2u);
  EXPECT_EQ(counters.connects, 1u);
  EXPECT_EQ(counters.hangups, 1u);
}

// A slow line sends the same dialogue, only later: the whole answer cannot come before the gaps
// its bytes wait for (8 byte gaps, or the 2 late LFs, of "AT\r\r\nOK\r\n").
TEST(SerialLink, SlowLineSendsTheModemsTextLate) {
  const struct {
    int byteGapMs, lateLineFeedMs;
    int64_t atLeastMs;
  } lines[] = {{4, 0, 8 * 4}, {0, 16, 2 * 16}, {2, 20, 6 * 2 + 2 * 20}};
  for (const auto &l : lines) {
    SCOPED_TRACE(testing::Message() << "gap " << l.byteGapMs << " late LF " << l.lateLineFeedMs);
    sim::Options options;
    options.serial.enabled = true;
    options.serial.modem.enabled = true;
    options.serial.modem.byteGapMs = l.byteGapMs;
    options.serial.modem.lateLineFeedMs = l.lateLineFeedMs;
    sim::Simulator simulator(options);
    ASSERT_TRUE(simulator.start());
    Line line(simulator.serialPath());
    ASSERT_TRUE(line.ok());
    const auto t0 = Clock::now();
    line.write("AT\r");
    EXPECT_EQ(line.read(9), "AT\r\r\nOK\r\n");
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), l.atLeastMs);
  }
}

TEST(SerialLink, SilentModemAndNoCarrierPassNothing) {
  sim::Options options;
  options.serial.enabled = true;
  options.serial.modem.enabled = true;
  options.serial.modem.silent = true;
  sim::Simulator simulator(options);
  ASSERT_TRUE(simulator.start());
  Line line(simulator.serialPath());
  line.write("AT\r");
  line.write("ATD1\r");
  EXPECT_EQ(line.read(1, 300), "");
  EXPECT_TRUE(line.call(1, OP_OPEN_SESSION).empty());  // no carrier: frames reach no device
  EXPECT_EQ(simulator.commandCount(OP_OPEN_SESSION), 0u);
}

// The program as a child process, ended (SIGTERM, then SIGKILL) whatever the test's outcome.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  ~Child() {
    if (pid > 0) stop();
    if (out >= 0) close(out);
  }
  int stop() {
    kill(pid, SIGTERM);
    int status = -1;
    const auto start = Clock::now();
    while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() - start < std::chrono::seconds(5)) usleep(10000);
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    return status;
  }
  // The next line of its output, within 5 s; empty when none came.
  std::string line() const {
    std::string text;
    char c = 0;
    while (text.size() < 256) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1 || ::read(out, &c, 1) != 1 || c == '\n') break;
      text.push_back(c);
    }
    return text;
  }
};

TEST(SerialLink, ProgramPrintsThePathOfItsSerialEnd) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  Child child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(QELTRA_BIN_DIR "/qeltra-sim", "qeltra-sim", "--udp", "127.0.0.1:0", "--serial", "--device-id", "9", nullptr);
    _exit(127);
  }
  close(out[1]);
  child.out = out[0];
  const std::string prefix = "qeltra-sim listening on serial ";
  std::string path;
  for (int i = 0; i < 4 && path.empty(); ++i) {
    const std::string l = child.line();
    if (l.rfind(prefix, 0) == 0) path = l.substr(prefix.size());
  }
  ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
  struct stat info{};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  {
    Line line(path);
    EXPECT_TRUE(line.call(1, OP_OPEN_SESSION).empty());  // another device id: no answer
    const std::vector<uint8_t> reply = line.call(9, OP_OPEN_SESSION);
    ASSERT_GE(reply.size(), size_t(HEADER_SIZE));
    EXPECT_EQ(readHeader(reply.data()).code, REPLY_OK);
  }
  const int status = child.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
