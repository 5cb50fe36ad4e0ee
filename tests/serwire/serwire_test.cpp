// serwire against a pseudo-terminal whose master end the test holds: opening, frames on the line,
// reads that find packets after noise and other devices' frames, the terminal read, and the modem's
// raw text in both directions; sessions of several devices sharing one line and taking turns on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "line_bytes.h"
#include "qeltra_transport.h"
#include "support/pty.h"

using namespace serwire;
using Bytes = std::vector<uint8_t>;
using linebytes::frameOf;
using linebytes::readPacket;
using Clock = std::chrono::steady_clock;

namespace {

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

Bytes packetOf(size_t length, uint8_t seed) {
  Bytes p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(seed ^ (i * 13));
  return p;
}

// Descriptors of this process open on `path`.
std::vector<int> descriptorsOn(const std::string &path) {
  std::vector<int> fds;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) fds.push_back(std::stoi(entry.path().filename()));
  }
  return fds;
}

class Serwire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    line = ZEZAVE_INIT(pty.path().c_str(), 1, 115200);
    ASSERT_NE(line, 0);
  }
  void TearDown() override {
    if (line != 0) ZEZAVE_CLOSE(line);
  }
  testpty::Pty pty;
  intptr_t line = 0;
};

}  // namespace

TEST(SerwireOpen, RefusesWhatIsNotASerialPortAtASupportedRate) {
  testpty::Pty pty;
  ASSERT_TRUE(pty.ok());
  const std::string file = testing::TempDir() + "serwire_plain_file";
  std::ofstream(file) << "x";
  const struct {
    const char *name;
    std::string port;
    int32_t deviceId, baud;
  } refused[] = {
      {"unsupported rate", pty.path(), 1, 12345},
      {"zero rate", pty.path(), 1, 0},
      {"device id below 0", pty.path(), -1, 115200},
      {"device id above 255", pty.path(), 256, 115200},
      {"no such file", "/nonexistent/tty", 1, 115200},
      {"empty name", "", 1, 115200},
      {"a plain file", file, 1, 115200},
      {"a character device that is no terminal", "/dev/null", 1, 115200},
  };
  for (const auto &c : refused) EXPECT_EQ(ZEZAVE_INIT(c.port.c_str(), c.deviceId, c.baud), 0) << c.name;
  EXPECT_EQ(ZEZAVE_INIT(nullptr, 1, 115200), 0);
  std::filesystem::remove(file);

  for (int32_t baud : {9600, 115200, 921600}) {
    const auto before = descriptorsOn(pty.path());
    const intptr_t line = ZEZAVE_INIT(pty.path().c_str(), 255, baud);
    ASSERT_NE(line, 0) << baud;
    for (int fd : descriptorsOn(pty.path())) {
      if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the port's descriptor is close-on-exec";
    }
    ZEZAVE_CLOSE(line);
  }
}

TEST_F(Serwire, SendsOneFramePerPacket) {
  const Bytes small = packetOf(8, 1), large = packetOf(1032, 2);
  ASSERT_EQ(ZEZAVE_SEND(line, small.data(), 8), 1);
  ASSERT_EQ(ZEZAVE_SEND(line, large.data(), 1032), 1);
  Bytes expected = frameOf(small, 1, Direction::ToDevice);
  const Bytes second = frameOf(large, 1, Direction::ToDevice);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(pty.read(expected.size()), expected);
  EXPECT_EQ(ZEZAVE_SEND(line, small.data(), 7), 0);
  EXPECT_EQ(ZEZAVE_SEND(line, large.data(), 1033), 0);
  EXPECT_EQ(ZEZAVE_SEND(line, nullptr, 8), 0);
  EXPECT_TRUE(pty.read(1, 50).empty());  // refused sends put nothing on the line
}

TEST_F(Serwire, TwoThreadsSendingAtOnceInterleaveNoBytes) {
  constexpr int kEach = 200;
  auto sender = [&](uint8_t seed) {
    for (int i = 0; i < kEach; ++i) {
      const Bytes p = packetOf(200, static_cast<uint8_t>(seed + i));
      EXPECT_EQ(ZEZAVE_SEND(line, p.data(), 200), 1);
    }
  };
  std::thread reader([&] {
    FrameReader frames(Direction::ToDevice, 1);
    Bytes out(1032);
    int got = 0;
    const auto t0 = Clock::now();
    while (got < 2 * kEach && msSince(t0) < 10000) {
      auto space = frames.space();
      const Bytes chunk = pty.read(std::min<size_t>(space.size(), 4096), 200);
      std::copy(chunk.begin(), chunk.end(), space.begin());
      frames.commit(chunk.size());
      while (frames.next(out) != 0) ++got;
    }
    EXPECT_EQ(got, 2 * kEach);
    EXPECT_EQ(frames.counters().damaged, 0u);
    EXPECT_EQ(frames.counters().skippedBytes, 0u);
  });
  std::thread a(sender, 0), b(sender, 128);
  a.join();
  b.join();
  reader.join();
}

TEST_F(Serwire, ReadsFindTheirPacketsAfterNoiseAndOtherDevices) {
  const Bytes mine = packetOf(40, 3), next = packetOf(1032, 4);
  Bytes stream = {0x00, 'x', 0xA8, 0x01, 0x55};
  for (const Bytes &f : {frameOf(packetOf(40, 9), 7), frameOf(mine), frameOf(next)}) stream.insert(stream.end(), f.begin(), f.end());
  pty.write(stream);
  EXPECT_EQ(readPacket(line, 1000), mine);
  const auto t0 = Clock::now();
  EXPECT_EQ(readPacket(line, 1000), next);  // already received: no wait
  EXPECT_LT(msSince(t0), 800);
  EXPECT_TRUE(readPacket(line, 0).empty());

  // A header by chance (it promises a long frame that never comes) holds up the frame behind it
  // only until the line has been quiet for a while.
  Bytes fake = frameOf(packetOf(1000, 5));
  fake.resize(kFrameHeader + 10);
  pty.write(fake);
  pty.write(frameOf(mine));
  const auto t1 = Clock::now();
  EXPECT_EQ(readPacket(line, 3000), mine);
  EXPECT_LT(msSince(t1), 2500);
}

TEST_F(Serwire, TerminalReadCutsAPendingReadAndTheNextOne) {
  std::thread cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ZEZAVE_TERMINALREAD(line);
  });
  auto t0 = Clock::now();
  EXPECT_TRUE(readPacket(line, 5000).empty());
  EXPECT_LT(msSince(t0), 4000);
  cutter.join();

  ZEZAVE_TERMINALREAD(line);  // no read pending: the next one returns at once ...
  t0 = Clock::now();
  EXPECT_TRUE(readPacket(line, 5000).empty());
  EXPECT_LT(msSince(t0), 4000);
  t0 = Clock::now();  // ... and only that one
  EXPECT_TRUE(readPacket(line, 200).empty());
  EXPECT_GE(msSince(t0), 150);

  ZEZAVE_TERMINALREAD(line);  // also a modem read
  char answer[1032];
  t0 = Clock::now();
  EXPECT_EQ(ZEZAVE_READFROMMODEM(line, answer, 3, 5000), 0);
  EXPECT_LT(msSince(t0), 4000);
}

TEST_F(Serwire, ModemTextGoesRawAndAnswersEndAtAFinalResult) {
  pty.write("stale answer\r\nOK\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ZEZAVE_SENDTOMODEM(line, "ATD5551234\r", 11);
  const Bytes sent = pty.read(11);
  EXPECT_EQ(std::string(sent.begin(), sent.end()), "ATD5551234\r");

  char answer[1032];
  pty.write("ATD5551234\r\r\nCONN");  // echo and half an answer: not complete yet
  EXPECT_EQ(ZEZAVE_READFROMMODEM(line, answer, 11, 200), 0);
  const Bytes afterwards = packetOf(8, 6);
  Bytes rest = {'E', 'C', 'T', ' ', '1', '1', '5', '2', '0', '0', '\r', '\n'};
  const Bytes frame = frameOf(afterwards);
  rest.insert(rest.end(), frame.begin(), frame.end());
  pty.write(rest);
  ASSERT_EQ(ZEZAVE_READFROMMODEM(line, answer, 11, 1000), 1);
  EXPECT_STREQ(answer, "ATD5551234\r\r\nCONNECT 115200\r\n");  // the stale text before the command is gone
  EXPECT_EQ(readPacket(line, 1000), afterwards);                // what follows the answer is the line's

  const struct {
    const char *text;
    const char *answer;
  } finals[] = {{"AT\r\r\nOK\r\n", "AT\r\r\nOK\r\n"},
                {"\r\nNO CARRIER\r\n", "\r\nNO CARRIER\r\n"},
                {"ATD1\r\r\nBUSY\r\n", "ATD1\r\r\nBUSY\r\n"},
                {"\r\nERROR\r", "\r\nERROR\r"},
                {"\r\nNO DIALTONE\n", "\r\nNO DIALTONE\n"}};
  for (const auto &f : finals) {
    ZEZAVE_SENDTOMODEM(line, "AT\r", 3);
    pty.read(3);
    pty.write(std::string(f.text));
    ASSERT_EQ(ZEZAVE_READFROMMODEM(line, answer, 3, 1000), 1) << f.text;
    EXPECT_STREQ(answer, f.answer);
  }
}

TEST_F(Serwire, ALongAnswerStaysWithinTheBuffer) {
  ZEZAVE_SENDTOMODEM(line, "AT\r", 3);
  pty.read(3);
  pty.write(std::string(3000, 'A'));  // no line end, no result
  char answer[1100];
  std::memset(answer, 0x5C, sizeof answer);
  ASSERT_EQ(ZEZAVE_READFROMMODEM(line, answer, 3, 1000), 1);
  EXPECT_EQ(std::strlen(answer), 1031u);
  for (size_t i = 1032; i < sizeof answer; ++i) ASSERT_EQ(answer[i], 0x5C) << "written past the buffer at " << i;
}

namespace {

// A packet whose header carries `code` (the line's turn-taking looks at it) and, for a chunk, its
// index in the session word.
Bytes packetWithCode(uint16_t code, size_t length = 8, uint16_t sessionWord = 0, std::vector<uint8_t> data = {}) {
  Bytes p = packetOf(std::max(length, size_t{8} + data.size()), static_cast<uint8_t>(code));
  p[0] = static_cast<uint8_t>(code);
  p[1] = static_cast<uint8_t>(code >> 8);
  p[4] = static_cast<uint8_t>(sessionWord);
  p[5] = static_cast<uint8_t>(sessionWord >> 8);
  std::copy(data.begin(), data.end(), p.begin() + 8);
  return p;
}

Bytes bulkBegin(uint32_t total, uint32_t chunk) {
  std::vector<uint8_t> info(8);
  for (int i = 0; i < 4; ++i) {
    info[static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
    info[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(chunk >> (8 * i));
  }
  return packetWithCode(1500, 16, 0, info);
}

}  // namespace

// Sessions of one port (also when a link names it) share one open line: each reads only its own
// device's frames, a terminal read cuts only its own session's read, one closing leaves the other.
TEST(SharedLine, EachSessionSeesItsOwnDeviceOnly) {
  testpty::Pty pty;
  ASSERT_TRUE(pty.ok());
  const std::string link = testing::TempDir() + "serwire_shared_link";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty.path(), link);
  const size_t before = descriptorsOn(pty.path()).size();
  const intptr_t a = ZEZAVE_INIT(pty.path().c_str(), 1, 115200);
  const intptr_t b = ZEZAVE_INIT(link.c_str(), 2, 115200);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_EQ(descriptorsOn(pty.path()).size(), before + 1) << "one open of the port";

  const Bytes p1 = packetOf(30, 1), p2 = packetOf(1032, 2), p3 = packetOf(20, 3);
  Bytes stream;
  for (const Bytes &f : {frameOf(p3, 3), frameOf(p2, 2), frameOf(p1, 1)}) stream.insert(stream.end(), f.begin(), f.end());
  pty.write(stream);
  EXPECT_EQ(readPacket(a, 1000), p1);
  EXPECT_EQ(readPacket(b, 1000), p2);
  EXPECT_TRUE(readPacket(a, 50).empty()) << "device 3's frame belongs to nobody";
  EXPECT_TRUE(readPacket(b, 50).empty());

  Bytes gotB;
  std::thread readerB([&] { gotB = readPacket(b, 5000); });
  std::thread cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ZEZAVE_TERMINALREAD(a);
  });
  auto t0 = Clock::now();
  EXPECT_TRUE(readPacket(a, 5000).empty());
  EXPECT_LT(msSince(t0), 1500);
  cutter.join();
  pty.write(frameOf(p2, 2));
  readerB.join();
  EXPECT_EQ(gotB, p2) << "the other session's read went on";

  const struct {
    const char *what;
    int32_t id, baud;
  } refused[] = {{"an id already open", 2, 115200}, {"another rate", 3, 9600}};
  for (const auto &c : refused) EXPECT_EQ(ZEZAVE_INIT(pty.path().c_str(), c.id, c.baud), 0) << c.what;

  ZEZAVE_SENDTOMODEM(a, "AT\r", 3);  // a modem on a line that two sessions hold: nothing is sent
  EXPECT_TRUE(pty.read(1, 100).empty());
  ZEZAVE_CLOSE(a);
  pty.write(frameOf(p1, 1));
  pty.write(frameOf(p2, 2));
  EXPECT_EQ(readPacket(b, 1000), p2);
  const Bytes request = packetWithCode(201);
  ASSERT_EQ(ZEZAVE_SEND(b, request.data(), 8), 1);
  EXPECT_EQ(pty.read(request.size() + kFrameOverhead), frameOf(request, 2, Direction::ToDevice));

  ZEZAVE_SENDTOMODEM(b, "AT\r", 3);  // alone on the line now: the modem is spoken to ...
  const Bytes at = pty.read(3);
  EXPECT_EQ(std::string(at.begin(), at.end()), "AT\r");
  EXPECT_EQ(ZEZAVE_INIT(pty.path().c_str(), 1, 115200), 0) << "... and the line carries no further session";
  ZEZAVE_CLOSE(b);
  EXPECT_EQ(descriptorsOn(pty.path()).size(), before);
  std::filesystem::remove(link);
}

// One transaction at a time: a request of session b waits while session a's request waits for its
// answer, and goes out once a's device answers, has streamed every chunk it announced, or stayed
// quiet for the answer wait (an event of a's device, a repeated chunk or announcement ends
// nothing). a itself goes on without waiting; an acknowledgement waits for the transaction too.
TEST(SharedLine, OneTransactionAtATime) {
  const Bytes chunk0 = packetWithCode(1501, 100, 0), chunk1 = packetWithCode(1501, 100, 1);
  const Bytes chunk2 = packetWithCode(1501, 100, 2);
  const struct {
    const char *ending;
    std::vector<Bytes> before;  // device 1 sends these, and b still waits
    std::vector<Bytes> ends;    // then these, and b goes
    int64_t minMs;              // b's frame comes no earlier than this after the request
  } cases[] = {
      {"an answer", {packetWithCode(500, 12)}, {packetWithCode(2000)}, 0},
      {"the last chunk announced", {bulkBegin(250, 92), chunk0, bulkBegin(250, 92), chunk1, chunk0}, {chunk2}, 0},
      {"the answer wait", {}, {}, 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ending);
    testpty::Pty pty;
    ASSERT_TRUE(pty.ok());
    const intptr_t a = ZEZAVE_INIT(pty.path().c_str(), 1, 115200);
    const intptr_t b = ZEZAVE_INIT(pty.path().c_str(), 2, 115200);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    const Bytes request = packetWithCode(201), ack = packetWithCode(2000);
    const auto t0 = Clock::now();
    ASSERT_EQ(ZEZAVE_SEND(a, request.data(), 8), 1);
    ASSERT_EQ(ZEZAVE_SEND(a, request.data(), 8), 1);  // its own retry goes at once
    const Bytes fromA = frameOf(request, 1, Direction::ToDevice);
    Bytes both = fromA;
    both.insert(both.end(), fromA.begin(), fromA.end());
    EXPECT_EQ(pty.read(both.size(), 500), both);
    std::thread requester([&] { EXPECT_EQ(ZEZAVE_SEND(b, request.data(), 8), 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread acknowledger([&] { EXPECT_EQ(ZEZAVE_SEND(b, ack.data(), 8), 1); });
    for (const Bytes &p : c.before) pty.write(frameOf(p, 1));
    if (c.minMs == 0) {
      EXPECT_TRUE(pty.read(1, 300).empty()) << "b sent during a's transaction";
    }
    for (const Bytes &p : c.ends) pty.write(frameOf(p, 1));
    // b's request and acknowledgement, in either order.
    const Bytes fromB = pty.read(2 * (8 + kFrameOverhead), 3000);
    const int64_t elapsed = msSince(t0);
    requester.join();
    acknowledger.join();
    Bytes expected = frameOf(ack, 2, Direction::ToDevice), second = frameOf(request, 2, Direction::ToDevice);
    Bytes other = second;
    expected.insert(expected.end(), second.begin(), second.end());
    other.insert(other.end(), expected.begin(), expected.begin() + 8 + kFrameOverhead);
    EXPECT_TRUE(fromB == expected || fromB == other) << fromB.size() << " bytes";
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LT(elapsed, 3000);
    ZEZAVE_CLOSE(a);
    ZEZAVE_CLOSE(b);
  }
}
