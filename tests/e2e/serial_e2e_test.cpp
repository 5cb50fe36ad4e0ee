// The packet layer over serwire end to end: libqeltra, the serial transport and the in-process
// simulator's serial side on a pseudo-terminal. Events, bulk transfers through the fault stage,
// device ids on a shared line, the dial-up through the simulated modem, and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "qeltra.h"
#include "sim/simulator.h"
#include "support/pty.h"
#include "harness/random_bytes.h"

using namespace qeltra;
using Clock = std::chrono::steady_clock;

namespace {

using testpty::descriptorsOn;

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::vector<uint8_t> incompressible(size_t size, uint32_t seed) { return testdata::randomBytes(size, seed); }

// Descriptors of this process open on `path`.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> seen;
  static void QELTRA_CALL callback(intptr_t context, uint32_t value, int32_t length, const void *data) {
    auto *e = reinterpret_cast<Events *>(context);
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::lock_guard lock(e->mutex);
    e->seen.emplace_back(value, std::vector<uint8_t>(bytes, bytes + length));
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

class SerialEndToEnd : public ::testing::Test {
 protected:
  void start(sim::Options options = {}) {
    options.serial.enabled = true;
    simulator = std::make_unique<sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(simulator->start(&error)) << error;
    port = simulator->serialPath();
    ASSERT_FALSE(port.empty());
  }
  void startModem(sim::ModemOptions modem) {
    sim::Options options;
    options.serial.modem = std::move(modem);
    options.serial.modem.enabled = true;
    start(options);
  }
  void *open(int32_t deviceId = 1, Events *events = nullptr) {
    return QELTRA_INIT("serwire.dll", port.c_str(), deviceId, 115200, events ? Events::callback : nullptr,
                       reinterpret_cast<intptr_t>(events), 0);
  }
  void *dial(const char *number) {
    return QELTRA_INITEX("serwire.dll", port.c_str(), 1, 115200, nullptr, 0, 0, number);
  }
  std::unique_ptr<sim::Simulator> simulator;
  std::string port;
};

}  // namespace

TEST_F(SerialEndToEnd, CommandsAndEventsOverTheLine) {
  start();
  Events events;
  void *s = open(1, &events);
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  for (int i = 0; i < 50; ++i) {
    uint8_t buffer[1024];
    for (size_t k = 0; k < sizeof buffer; ++k) buffer[k] = static_cast<uint8_t>(k * 3 + i);
    const std::vector<uint8_t> sent(buffer, buffer + sizeof buffer);
    int16_t word = sim::OP_ECHO;
    QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 1000);
    ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK));
    ASSERT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof buffer), sent);
  }
  const uint8_t data[] = {1, 2, 3, 4, 5};
  for (uint16_t value = 1; value <= 3; ++value) ASSERT_TRUE(simulator->sendEvent(value, data));
  const auto t0 = Clock::now();
  while (events.size() < 3 && msSince(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(events.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events.seen[i].first, i + 1);
    EXPECT_EQ(events.seen[i].second, std::vector<uint8_t>(std::begin(data), std::end(data)));
  }
  QELTRA_CLOSE(s);
  EXPECT_EQ(simulator->commandCount(OP_CLOSE_SESSION), 1u);
}

// On a shared RS485 line a device answers only frames with its id, and the host takes only its
// device's answers: the wrong id finds no device; a failed open leaves the port closed.
TEST_F(SerialEndToEnd, DeviceIdsOnTheLine) {
  sim::Options options;
  options.serial.deviceId = 42;
  start(options);
  const size_t before = descriptorsOn(port);
  EXPECT_EQ(open(41), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -7);
  EXPECT_EQ(simulator->commandCount(OP_OPEN_SESSION), 0u);
  EXPECT_EQ(descriptorsOn(port), before);
  void *s = open(42);
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  QELTRA_CLOSE(s);
  EXPECT_EQ(descriptorsOn(port), before);

  EXPECT_EQ(QELTRA_INIT("serwire.dll", port.c_str(), 42, 12345, nullptr, 0, 0), nullptr);  // no such rate
  EXPECT_EQ(QELTRA_LASTERROR(), -2);
  EXPECT_EQ(QELTRA_INIT("serwire.dll", "/dev/null", 42, 115200, nullptr, 0, 0), nullptr);  // not a terminal
  EXPECT_EQ(QELTRA_LASTERROR(), -2);
}

// A pseudo-terminal moves bytes at memory speed whatever the baud rate; the fault stage duplicates
// and reorders packets in both directions. (Lost and damaged packets cost the bulk transfers their
// prescribed silences of seconds each; damaged frames are the frame tests' part.)
TEST_F(SerialEndToEnd, BulkTransfersByteExactThroughTheFaultStage) {
  sim::Options options;
  options.outbound.duplicate = 0.02;
  options.outbound.reorder = 0.01;
  options.inbound.duplicate = 0.05;
  options.inbound.reorder = 0.02;
  options.faultSeed = 5;
  start(options);
  void *s = open();
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();

  const auto answer = incompressible(1u << 20, 3);
  simulator->bulk().setProvider(120, [&](std::span<const uint8_t>) { return answer; });
  std::vector<uint8_t> buffer(answer.size() + 16, 0xEE);
  int16_t word = 120;
  const int32_t result =
      QELTRA_READDATA(s, &word, buffer.data(), static_cast<int32_t>(buffer.size()), 0, 131072, 2000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  ASSERT_EQ(result, static_cast<int32_t>(answer.size()));
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), buffer.begin())) << "the read differs";

  const auto block = incompressible(64 * 1024, 4);
  std::mutex seenMutex;  // the device's thread writes it, a duplicated command even after the answer
  std::vector<uint8_t> seen;
  simulator->bulk().setConsumer(OP_TEXT_UPDATE, [&](std::span<const uint8_t>, std::span<const uint8_t> data) {
    std::lock_guard lock(seenMutex);
    seen.assign(data.begin(), data.end());
    return sim::UploadReply{REPLY_OK, {}, {}};
  });
  const uint8_t request[] = {0x99, 0x99, 'x', 0};
  word = OP_TEXT_UPDATE;
  QELTRA_SENDCMDDATA(s, &word, block.data(), static_cast<int32_t>(block.size()), request, sizeof request, 1000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  QELTRA_CLOSE(s);
  simulator->bulk().setConsumer(OP_TEXT_UPDATE, nullptr);
  {
    std::lock_guard lock(seenMutex);
    EXPECT_TRUE(seen == block) << "the device received " << seen.size() << " bytes";
  }
  const auto out = simulator->faultCounters(sim::Direction::Outbound);
  const auto in = simulator->faultCounters(sim::Direction::Inbound);
  EXPECT_GT(out.duplicated + out.reordered, 0u);
  EXPECT_GT(in.duplicated + in.reordered, 0u);
  std::printf("block streams %u; faults out: %u duplicated, %u reordered of %u; in: %u duplicated, %u reordered of %u\n",
              simulator->bulk().counters().streams, out.duplicated,
              out.reordered, out.passed, in.duplicated, in.reordered, in.passed);
}

TEST_F(SerialEndToEnd, CloseIsPromptWhileAReadIsPending) {
  start();
  void *s = open();
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the receive thread sits in its read
  const auto t0 = Clock::now();
  QELTRA_CLOSE(s);
  // A close that waited out the read would take the rest of its 1000 ms, at least 950 ms; a prompt
  // one takes about 10 ms (under 40 on a loaded 2-core machine), so 900 leaves room for a loaded
  // machine and still tells the two apart. A sleep that runs long only weakens the test.
  EXPECT_LT(msSince(t0), 900);
}

// Probe, dial, open, commands, and the close's "+++ATH\r", which the thread in packet mode never
// reports: two attempts of 3000 ms and no more.
TEST_F(SerialEndToEnd, DialUpThroughTheModem) {
  startModem({});
  void *s = dial("5551234");
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  EXPECT_EQ(QELTRA_LASTERROR(), 0);
  EXPECT_TRUE(simulator->modemOnline());
  uint8_t buffer[16] = "over the modem";
  int16_t word = sim::OP_ECHO;
  QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 2000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), "over the modem");
  const auto t0 = Clock::now();
  QELTRA_CLOSE(s);
  const int64_t closeMs = msSince(t0);
  EXPECT_GE(closeMs, 5900);
  EXPECT_LT(closeMs, 11000);
  EXPECT_FALSE(simulator->modemOnline());
  EXPECT_EQ(simulator->commandCount(OP_CLOSE_SESSION), 1u);
  const sim::ModemCounters modem = simulator->modemCounters();
  EXPECT_EQ(modem.dials, 1u);
  EXPECT_EQ(modem.connects, 1u);
  EXPECT_GE(modem.hangups, 1u);
}

// A slow line hands the modem's answers over in pieces: the probe's "OK\r" may be taken before its
// LF has come, which then arrives ahead of the dial's answer. The dial still opens the session, and
// packets pass once connected.
struct SlowLine {
  const char *name;
  int byteGapMs, lateLineFeedMs;
};
void PrintTo(const SlowLine &l, std::ostream *os) { *os << l.name; }
class SerialSlowLine : public SerialEndToEnd, public ::testing::WithParamInterface<SlowLine> {};

TEST_P(SerialSlowLine, DialOpens) {
  sim::ModemOptions modem;
  modem.connectDelayMs = 0;
  modem.byteGapMs = GetParam().byteGapMs;
  modem.lateLineFeedMs = GetParam().lateLineFeedMs;
  startModem(modem);
  void *s = dial("5551234");
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  EXPECT_EQ(QELTRA_LASTERROR(), 0);
  uint8_t buffer[16] = "over slow lines";
  int16_t word = sim::OP_ECHO;
  QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 2000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), "over slow lines");
  QELTRA_CLOSE(s);
  const sim::ModemCounters counters = simulator->modemCounters();
  EXPECT_EQ(counters.dials, 1u);
  EXPECT_EQ(counters.connects, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modem, SerialSlowLine,
                         ::testing::Values(SlowLine{"LineFeed1msLate", 0, 1}, SlowLine{"LineFeed4msLate", 0, 4},
                                           SlowLine{"LineFeed16msLate", 0, 16}, SlowLine{"EveryByte4msApart", 4, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The simulated modem answers the probe and a refused dial at once: each open sees the probe's
// answer on its first attempt (two commands per open, never a repeated probe) and fails on the dial.
TEST_F(SerialEndToEnd, RefusedNumberFailsTheOpenAndLeavesNothingOpen) {
  sim::ModemOptions modem;
  modem.refused = {"5550000"};
  modem.connectDelayMs = 0;
  startModem(modem);
  const size_t before = descriptorsOn(port);
  for (uint32_t i = 1; i <= 5; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(dial("5550000"), nullptr);
    EXPECT_EQ(QELTRA_LASTERROR(), -100);
    // An open takes about 15 ms on a loaded 2-core machine; any wait of the probe's or a command's
    // 3000 ms, or of the dial's 30 s, ends past the bound.
    EXPECT_LT(msSince(t0), 2900);
    const sim::ModemCounters modem = simulator->modemCounters();
    EXPECT_EQ(modem.commands, 2 * i);
    EXPECT_EQ(modem.dials, i);
    EXPECT_EQ(modem.connects, 0u);
    EXPECT_EQ(descriptorsOn(port), before);
  }
  EXPECT_EQ(simulator->commandCount(OP_OPEN_SESSION), 0u);
}

TEST_F(SerialEndToEnd, SilentModemFailsAfterTheProbesTwoAttempts) {
  sim::ModemOptions modem;
  modem.silent = true;
  startModem(modem);
  const auto t0 = Clock::now();
  EXPECT_EQ(dial("5551234"), nullptr);
  const int64_t elapsed = msSince(t0);
  EXPECT_EQ(QELTRA_LASTERROR(), -100);
  EXPECT_GE(elapsed, 5900);
  EXPECT_LT(elapsed, 9000);
  EXPECT_EQ(simulator->modemCounters().commands, 2u);  // the probe, twice; no dial
  EXPECT_EQ(simulator->modemCounters().dials, 0u);
}

// The test plays the modem on a pseudo-terminal and answers the probe with text that fills the
// 1032-byte answer buffer: the transport cuts it within the buffer, the open's scans stay inside it
// (three line ends just at its end leave no room for "OK"), and the open fails at once with -100.
TEST(SerialModemAnswers, AnswersAsLongAsTheBufferFailTheOpenCleanly) {
  const std::string junk(1028, 'A');
  for (const std::string &answer : {std::string(3000, 'A'), "AT\r" + junk + "\r\n\rOK\r\n"}) {
    testpty::Pty modem;
    ASSERT_TRUE(modem.ok());
    std::atomic<bool> done{false};
    std::atomic<int> probes{0};
    std::thread play([&] {
      std::string heard;
      while (!done) {
        const auto bytes = modem.read(64, 50);
        heard.append(bytes.begin(), bytes.end());
        for (size_t at; (at = heard.find("AT\r")) != std::string::npos; heard.erase(0, at + 3)) {
          ++probes;
          modem.write(answer);
        }
      }
    });
    const auto t0 = Clock::now();
    void *s = QELTRA_INITEX("serwire.dll", modem.path().c_str(), 1, 115200, nullptr, 0, 0, "5551234");
    const int64_t elapsed = msSince(t0);
    done = true;
    play.join();
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(QELTRA_LASTERROR(), -100);
    // Fails at once (about 100 ms on a loaded 2-core machine); a second probe attempt would make it
    // 6000 ms.
    EXPECT_LT(elapsed, 5000) << "the probe's first answer was taken";
    EXPECT_EQ(probes.load(), 1);
  }
}
