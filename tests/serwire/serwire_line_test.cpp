// serwire's line settings as a serial driver sees them (through the ioctl shim in front of the C
// library): RS485 direction control and low latency asked for at the first open of a line and put
// back at its last close, a driver that refuses them, the options of the port text, and what a
// 2-wire bus does to the bytes: the echo of our own frames, frames that arrive in pieces.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "line_bytes.h"
#include "ioctl_shim.h"
#include "qeltra_transport.h"
#include "support/pty.h"

using namespace serwire;
using Bytes = std::vector<uint8_t>;
using linebytes::frameOf;
using linebytes::readPacket;

namespace {

Bytes packetOf(size_t length, uint8_t seed) {
  Bytes p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(seed ^ (i * 7));
  p[0] = 0xD0;  // a reply code (2000): the send takes no turn
  p[1] = 0x07;
  return p;
}

std::vector<ioctlshim::Call> callsOf(unsigned long request) {
  std::vector<ioctlshim::Call> found;
  for (const ioctlshim::Call &c : ioctlshim::calls())
    if (c.request == request) found.push_back(c);
  return found;
}

// What the driver had before serwire came: RS485 off with settings of another program's, and
// flags of its own.
serial_rs485 foreignRs485() {
  serial_rs485 r{};
  r.flags = SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX;
  r.delay_rts_before_send = 9;
  r.delay_rts_after_send = 8;
  return r;
}
serial_struct foreignSerial() {
  serial_struct s{};
  s.flags = ASYNC_SKIP_TEST;
  s.baud_base = 115200;
  return s;
}

class SerialLine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.ok()); }
  void TearDown() override { ioctlshim::reset(false); }
  std::string text(const std::string &options) const { return pty.path() + options; }
  testpty::Pty pty;
};

}  // namespace

TEST_F(SerialLine, Rs485AsksForDirectionControlAndPutsTheOldSettingsBack) {
  struct Case {
    const char *options;
    uint32_t sendFlag;  // SER_RS485_RTS_ON_SEND or _AFTER_SEND
    uint32_t before, after;
  } cases[] = {
      {";rs485", SER_RS485_RTS_ON_SEND, 0, 0},
      {";rs485;rts=low;rtsdelay=3/4", SER_RS485_RTS_AFTER_SEND, 3, 4},
      {";rtsdelay=0/100", SER_RS485_RTS_ON_SEND, 0, 100},  // a delay alone means RS485
      {";rts=high", SER_RS485_RTS_ON_SEND, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    ioctlshim::reset(true, foreignRs485(), foreignSerial());
    const intptr_t line = ZEZAVE_INIT(text(c.options).c_str(), 1, 115200);
    ASSERT_NE(line, 0);
    const serial_rs485 now = ioctlshim::currentRs485();
    EXPECT_EQ(now.flags & SER_RS485_ENABLED, SER_RS485_ENABLED);
    EXPECT_EQ(now.flags & (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND), c.sendFlag);
    EXPECT_EQ(now.flags & SER_RS485_RX_DURING_TX, 0u) << "the receiver is off while we send";
    EXPECT_EQ(now.delay_rts_before_send, c.before);
    EXPECT_EQ(now.delay_rts_after_send, c.after);
    EXPECT_EQ(ioctlshim::currentSerial().flags, ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY);
    EXPECT_EQ(callsOf(TIOCGRS485).size(), 1u);

    // Frames go out as ever.
    const Bytes packet = packetOf(12, 3);
    ASSERT_EQ(ZEZAVE_SEND(line, packet.data(), 12), 1);
    const Bytes frame = frameOf(packet, 1, Direction::ToDevice);
    EXPECT_EQ(pty.read(frame.size()), frame);

    ZEZAVE_CLOSE(line);
    const serial_rs485 back = ioctlshim::currentRs485(), old = foreignRs485();
    EXPECT_EQ(back.flags, old.flags);
    EXPECT_EQ(back.delay_rts_before_send, old.delay_rts_before_send);
    EXPECT_EQ(back.delay_rts_after_send, old.delay_rts_after_send);
    EXPECT_EQ(ioctlshim::currentSerial().flags, ASYNC_SKIP_TEST);
    EXPECT_EQ(ioctlshim::currentSerial().baud_base, 115200);
  }
}

TEST_F(SerialLine, Rs232AsksForLowLatencyOnlyAndLeavesALowLatencyPortAlone) {
  ioctlshim::reset(true, foreignRs485(), foreignSerial());
  intptr_t line = ZEZAVE_INIT(pty.path().c_str(), 1, 115200);
  ASSERT_NE(line, 0);
  EXPECT_TRUE(callsOf(TIOCGRS485).empty() && callsOf(TIOCSRS485).empty()) << "RS232 has no direction control";
  EXPECT_EQ(ioctlshim::currentSerial().flags, ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY);
  ZEZAVE_CLOSE(line);
  EXPECT_EQ(ioctlshim::currentSerial().flags, ASYNC_SKIP_TEST);

  serial_struct low = foreignSerial();
  low.flags |= ASYNC_LOW_LATENCY;
  ioctlshim::reset(true, foreignRs485(), low);
  line = ZEZAVE_INIT(pty.path().c_str(), 1, 115200);
  ASSERT_NE(line, 0);
  ZEZAVE_CLOSE(line);
  EXPECT_TRUE(callsOf(TIOCSSERIAL).empty()) << "a port that has low latency already is not touched";
}

TEST_F(SerialLine, ADriverThatRefusesGoesOnAsBefore) {
  ioctlshim::reset(false);  // the pseudo-terminal's own answers
  const intptr_t line = ZEZAVE_INIT(text(";rs485;rts=low").c_str(), 1, 115200);
  ASSERT_NE(line, 0);
  EXPECT_EQ(callsOf(TIOCGRS485).size(), 1u);
  EXPECT_NE(callsOf(TIOCGRS485)[0].result, 0);
  const Bytes answer = packetOf(16, 5);
  pty.write(frameOf(answer, 1, Direction::FromDevice));
  EXPECT_EQ(readPacket(line, 2000), answer);
  ZEZAVE_CLOSE(line);
  EXPECT_TRUE(callsOf(TIOCSRS485).empty()) << "nothing asked for, nothing put back";
  EXPECT_TRUE(callsOf(TIOCSSERIAL).empty());
}

TEST_F(SerialLine, TheSettingsBelongToTheLine) {
  ioctlshim::reset(true, foreignRs485(), foreignSerial());
  const std::string options = text(";rs485;rtsdelay=1/2");
  const intptr_t first = ZEZAVE_INIT(options.c_str(), 1, 115200);
  ASSERT_NE(first, 0);
  const intptr_t second = ZEZAVE_INIT(options.c_str(), 2, 115200);
  ASSERT_NE(second, 0);
  EXPECT_EQ(callsOf(TIOCSRS485).size(), 1u) << "the second session joins the line as it is";
  for (const char *other : {";rs485;rtsdelay=1/3", ";rs485;rts=low;rtsdelay=1/2", ""})
    EXPECT_EQ(ZEZAVE_INIT(text(other).c_str(), 3, 115200), 0) << "a session asking for " << other;
  ZEZAVE_CLOSE(first);
  EXPECT_TRUE(ioctlshim::currentRs485().flags & SER_RS485_ENABLED) << "the line stays while a session holds it";
  ZEZAVE_CLOSE(second);
  EXPECT_EQ(ioctlshim::currentRs485().flags, foreignRs485().flags);
  EXPECT_EQ(callsOf(TIOCSRS485).size(), 2u);
}

TEST_F(SerialLine, PortTextsWithBadOptionsAreRefused) {
  for (const char *options : {";rts=mid", ";rtsdelay=5", ";rtsdelay=101/0", ";rtsdelay=-1/0", ";rtsdelay=1/x",
                              ";rtsdelay=/", ";rs485=1", ";speed=9600", ";", ";rs485;"}) {
    EXPECT_EQ(ZEZAVE_INIT(text(options).c_str(), 1, 115200), 0) << options;
  }
  EXPECT_EQ(ZEZAVE_INIT(";rs485", 1, 115200), 0) << "no port name";
}

// A 2-wire bus hands every byte we send back to our own receiver (a transceiver whose receiver
// stays on); those frames go to the device, and a read takes only the device's answer.
TEST_F(SerialLine, TheEchoOfOurOwnFramesIsDropped) {
  const intptr_t line = ZEZAVE_INIT(text(";rs485").c_str(), 4, 115200);
  ASSERT_NE(line, 0);
  const Bytes request = packetOf(40, 1), answer = packetOf(24, 2);
  ASSERT_EQ(ZEZAVE_SEND(line, request.data(), 40), 1);
  const Bytes sent = pty.read(request.size() + kFrameOverhead);
  ASSERT_EQ(sent, frameOf(request, 4, Direction::ToDevice));
  pty.write(sent);  // the echo
  pty.write(frameOf(answer, 4, Direction::FromDevice));
  EXPECT_EQ(readPacket(line, 2000), answer);
  EXPECT_TRUE(readPacket(line, 100).empty()) << "the echo was taken for a packet";
  ZEZAVE_CLOSE(line);
}

// A USB adapter hands received bytes on in batches, up to 16 ms apart by default: a frame that
// comes in pieces with such gaps is one packet still.
TEST_F(SerialLine, AFrameInPiecesWithGapsOfSixteenMillisecondsIsOnePacket) {
  const intptr_t line = ZEZAVE_INIT(pty.path().c_str(), 1, 115200);
  ASSERT_NE(line, 0);
  const Bytes answer = packetOf(300, 9);
  const Bytes frame = frameOf(answer, 1, Direction::FromDevice);
  std::thread device([&] {
    for (size_t at = 0; at < frame.size(); at += 64) {
      const size_t n = std::min<size_t>(64, frame.size() - at);
      pty.write(frame.data() + at, n);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  });
  EXPECT_EQ(readPacket(line, 3000), answer);
  device.join();
  ZEZAVE_CLOSE(line);
}
