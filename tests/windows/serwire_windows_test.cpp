// serwire.dll on a Win32 COM port under Wine, whose dosdevices entry names the pseudo-terminal of
// the Linux simulator's serial side (port name in QELTRA_SIM_SERIAL, see with_simulator.py):
// what is not a COM port is refused, a packet's frame goes out and the device's frame comes back,
// the terminal read cuts a pending read short, and a session, an event and Connect over RS232 run
// through qeltra.dll. With the simulated modem in front (SerwireThroughTheModem), the dial-up's
// raw text goes both ways.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "qeltra.h"
#include "qeltra_transport.h"

using namespace qeltra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t OP_ECHO = 201;         // the simulator answers with the request's data
constexpr uint16_t OP_RAISE_EVENT = 202;  // the simulator answers, then sends an event

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class SerwireOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *name = std::getenv("QELTRA_SIM_SERIAL");
    ASSERT_NE(name, nullptr) << "QELTRA_SIM_SERIAL is not set: run through with_simulator.py --serial";
    port = name;
  }
  std::string port;
};

std::vector<uint8_t> packet(uint16_t code, uint16_t session, uint16_t sequence, std::vector<uint8_t> data = {}) {
  std::vector<uint8_t> bytes(HEADER_SIZE + data.size());
  bytes.resize(static_cast<size_t>(buildPacket(bytes, code, session, sequence, data)));
  return bytes;
}

TEST_F(SerwireOnWindows, RefusesWhatIsNotAComPortAtAUsableRate) {
  char file[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(".", "ser", 0, file), 0u);
  const struct {
    const char *what;
    std::string name;
    int32_t deviceId, baud;
  } refused[] = {
      {"no such port", "COM97", 1, 115200},
      {"a character device that is no COM port", "NUL", 1, 115200},
      {"a plain file", file, 1, 115200},
      {"empty name", "", 1, 115200},
      {"zero rate", port, 1, 0},
      {"device id above 255", port, 256, 115200},
  };
  for (const auto &c : refused) EXPECT_EQ(ZEZAVE_INIT(c.name.c_str(), c.deviceId, c.baud), 0) << c.what;
  EXPECT_EQ(ZEZAVE_INIT(nullptr, 1, 115200), 0);
  DeleteFileA(file);
  // The port is free again after every refusal, by either of its names.
  for (const std::string &name : {port, "\\\\.\\" + port}) {
    const intptr_t line = ZEZAVE_INIT(name.c_str(), 1, 115200);
    EXPECT_NE(line, 0) << name;
    ZEZAVE_CLOSE(line);
  }
}

// A packet goes out in its frame and the device's answer comes back as one packet, checksum intact.
TEST_F(SerwireOnWindows, FramesRoundTrip) {
  const intptr_t line = ZEZAVE_INIT(port.c_str(), 1, 115200);
  ASSERT_NE(line, 0);
  const std::vector<uint8_t> open = packet(OP_OPEN_SESSION, 0, 1);
  ASSERT_EQ(ZEZAVE_SEND(line, open.data(), static_cast<int32_t>(open.size())), 1);
  uint8_t reply[MAX_PACKET];
  const int32_t n = ZEZAVE_READ(line, reply, MAX_PACKET, 3000);
  ASSERT_GE(n, HEADER_SIZE);
  ASSERT_TRUE(checksumMatches(std::span<const uint8_t>(reply, static_cast<size_t>(n))));
  const PacketHeader opened = readHeader(reply);
  EXPECT_EQ(opened.code, REPLY_OK);
  EXPECT_EQ(opened.sequence, 1);

  std::vector<uint8_t> data(MAX_DATA);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> echo = packet(OP_ECHO, opened.session, 2, data);
  ASSERT_EQ(ZEZAVE_SEND(line, echo.data(), static_cast<int32_t>(echo.size())), 1);
  ASSERT_EQ(ZEZAVE_READ(line, reply, MAX_PACKET, 3000), MAX_PACKET);
  EXPECT_EQ(readHeader(reply).code, REPLY_OK);
  EXPECT_EQ(std::vector<uint8_t>(reply + HEADER_SIZE, reply + MAX_PACKET), data);

  const std::vector<uint8_t> close = packet(OP_CLOSE_SESSION, opened.session, 3);
  ASSERT_EQ(ZEZAVE_SEND(line, close.data(), static_cast<int32_t>(close.size())), 1);
  EXPECT_GE(ZEZAVE_READ(line, reply, MAX_PACKET, 3000), HEADER_SIZE);
  EXPECT_EQ(ZEZAVE_SEND(line, close.data(), 7), 0);  // not a packet
  ZEZAVE_CLOSE(line);
}

TEST_F(SerwireOnWindows, TerminalReadCutsAPendingReadAndTheNextOne) {
  const intptr_t line = ZEZAVE_INIT(port.c_str(), 1, 115200);
  ASSERT_NE(line, 0);
  uint8_t buffer[MAX_PACKET];
  std::thread cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ZEZAVE_TERMINALREAD(line);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(ZEZAVE_READ(line, buffer, MAX_PACKET, 20000), 0);
  EXPECT_LT(msSince(t0), 10000);
  cutter.join();

  ZEZAVE_TERMINALREAD(line);  // no read pending: the next one returns at once ...
  t0 = Clock::now();
  EXPECT_EQ(ZEZAVE_READ(line, buffer, MAX_PACKET, 20000), 0);
  EXPECT_LT(msSince(t0), 10000);
  t0 = Clock::now();  // ... and only that one
  EXPECT_EQ(ZEZAVE_READ(line, buffer, MAX_PACKET, 300), 0);
  EXPECT_GE(msSince(t0), 250);
  ZEZAVE_CLOSE(line);
}

struct Events {
  std::atomic<int> count{0};
  std::atomic<uint32_t> lastValue{UINT32_MAX};
  static void QELTRA_CALL callback(intptr_t context, uint32_t value, int32_t, const void *) {
    auto *events = reinterpret_cast<Events *>(context);
    events->lastValue = value;
    ++events->count;
  }
};

// A packet session over the line: commands with full packets both ways and an event.
TEST_F(SerwireOnWindows, SessionOverTheLine) {
  Events events;
  void *s = QELTRA_INIT("serwire.dll", port.c_str(), 1, 115200, Events::callback, reinterpret_cast<intptr_t>(&events), 0);
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  for (int i = 0; i < 20; ++i) {
    uint8_t buffer[MAX_DATA];
    for (size_t k = 0; k < sizeof buffer; ++k) buffer[k] = static_cast<uint8_t>(k * 3 + i);
    const std::vector<uint8_t> sent(buffer, buffer + sizeof buffer);
    int16_t word = OP_ECHO;
    QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 2000);
    ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK));
    ASSERT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof buffer), sent);
  }
  uint8_t payload[4] = {9, 8, 7, 6};
  int16_t word = OP_RAISE_EVENT;
  QELTRA_SENDCMD(s, &word, payload, sizeof payload, sizeof payload, 2000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  const auto t0 = Clock::now();
  while (events.count == 0 && msSince(t0) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(events.count, 1);
  EXPECT_EQ(events.lastValue, 0u);
  QELTRA_CLOSE(s);
}

// Connect over RS232 reads the device's clock; an upload and a buffered read go over the line.
TEST_F(SerwireOnWindows, ConnectOverRs232) {
  const std::string text = "protocol=RS232,port=" + port + ",baudrate=115200,deviceid=1,timeout=5000";
  void *handle = Connect(text.c_str());
  ASSERT_NE(handle, nullptr) << QELTRA_LASTERROR();
  std::string records;
  for (int pin = 1; pin <= 200; ++pin) records += "pin=" + std::to_string(pin) + "\tname=serial user " + std::to_string(pin) + "\r\n";
  EXPECT_EQ(DataAppend(handle, "user", records.c_str(), nullptr), 200);
  EXPECT_EQ(DataCount(handle, "user", nullptr, nullptr), 200);
  std::vector<char> buffer(65537);
  EXPECT_EQ(DataQuery(handle, buffer.data(), 65536, "user", "pin,name", nullptr, nullptr), 200);
  EXPECT_EQ(std::string(buffer.data()), "Result=200\r\n" + records);
  Disconnect(handle);
}

// A refused number fails the open at the dial; a dialled line carries packets and is hung up.
using SerwireThroughTheModem = SerwireOnWindows;
TEST_F(SerwireThroughTheModem, DialsTalksAndHangsUp) {
  EXPECT_EQ(QELTRA_INITEX("serwire.dll", port.c_str(), 1, 115200, nullptr, 0, 0, "5550000"), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -100);
  void *s = QELTRA_INITEX("serwire.dll", port.c_str(), 1, 115200, nullptr, 0, 0, "5551234");
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  uint8_t buffer[16] = "over the modem";
  int16_t word = OP_ECHO;
  QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 2000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), "over the modem");
  QELTRA_CLOSE(s);
  // Hung up: the next dial gets through again.
  s = QELTRA_INITEX("serwire.dll", port.c_str(), 1, 115200, nullptr, 0, 0, "5551234");
  EXPECT_NE(s, nullptr) << QELTRA_LASTERROR();
  QELTRA_CLOSE(s);
}

}  // namespace
