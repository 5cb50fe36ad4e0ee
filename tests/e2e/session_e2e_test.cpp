// Sessions end to end: the library over netwire to the in-process simulator on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qeltra.h"
#include "sim/simulator.h"

using namespace qeltra;
using Clock = std::chrono::steady_clock;

namespace {

struct Events {
  std::mutex mutex;
  std::vector<uint32_t> values;
  static void QELTRA_CALL callback(intptr_t context, uint32_t value, int32_t, const void *) {
    auto *e = reinterpret_cast<Events *>(context);
    std::lock_guard lock(e->mutex);
    e->values.push_back(value);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return values.size();
  }
};

class EndToEnd : public ::testing::Test {
 protected:
  void start(std::optional<uint32_t> password = {}, int eventEveryMs = 0) {
    sim::Options options;
    options.device.password = password;
    options.device.eventEveryMs = eventEveryMs;
    start(options);
  }
  void start(const sim::Options &options) {
    simulator = std::make_unique<sim::Simulator>(options);
    ASSERT_TRUE(simulator->start());
  }
  void *open(int32_t password = 0, Events *events = nullptr) {
    return QELTRA_INIT("netwire.dll", "127.0.0.1", simulator->udpPort(), 0, events ? Events::callback : nullptr,
                       reinterpret_cast<intptr_t>(events), password);
  }
  std::unique_ptr<sim::Simulator> simulator;
};

TEST_F(EndToEnd, OpenEchoClose) {
  start();
  void *s = open();
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  uint8_t buffer[32] = "hello, device";
  int16_t word = sim::OP_ECHO;
  QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, 14, 1000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), "hello, device");
  word = 4321;  // a command the device does not know
  QELTRA_SENDCMD(s, &word, nullptr, 0, 0, 1000);
  EXPECT_EQ(word, -1);
  QELTRA_CLOSE(s);
  EXPECT_EQ(simulator->commandCount(OP_CLOSE_SESSION), 1u);
}

TEST_F(EndToEnd, Authentication) {
  start(0x2468ACE);
  void *s = open(0x2468ACE);
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  EXPECT_EQ(QELTRA_LASTERROR(), 0);
  int16_t word = sim::OP_ECHO;
  QELTRA_SENDCMD(s, &word, nullptr, 0, 0, 1000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  QELTRA_CLOSE(s);
  EXPECT_EQ(open(0x2468ACF), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -6);
}

TEST_F(EndToEnd, NoDeviceAndBadAddresses) {
  start();
  const uint16_t port = simulator->udpPort();
  simulator->stop();
  EXPECT_EQ(QELTRA_INIT("netwire.dll", "127.0.0.1", port, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -7);
  EXPECT_EQ(QELTRA_INIT("netwire.dll", "", 4370, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -2);
  EXPECT_EQ(QELTRA_INIT("netwire.dll", "127.0.0.1", 70000, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -2);
}

// Many exchanges while the device interleaves events: no reply lost, stale or torn, and every event
// reaches the callback.
TEST_F(EndToEnd, StressExchangesWithEvents) {
  start({}, 1);
  Events events;
  void *s = open(0, &events);
  ASSERT_NE(s, nullptr);
  const int count = 20000;
  const auto t0 = Clock::now();
  int done = 0;
  for (; done < count && Clock::now() - t0 < std::chrono::seconds(90); ++done) {
    uint8_t buffer[24];
    for (int i = 0; i < 24; ++i) buffer[i] = static_cast<uint8_t>(done * 7 + i);
    int16_t word = sim::OP_ECHO;
    QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 1000);
    ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK)) << "exchange " << done;
    for (int i = 0; i < 24; ++i) ASSERT_EQ(buffer[i], static_cast<uint8_t>(done * 7 + i)) << "exchange " << done;
  }
  EXPECT_EQ(done, count);
  QELTRA_CLOSE(s);
  EXPECT_GT(events.size(), 0u);
  const auto c = simulator->counters();
  EXPECT_GT(c.acknowledgements, 0u);
}

// A link that delivers every packet of the device twice: the copy of each reply, read after its
// command returned, is dropped, and the events that follow are delivered without another command.
TEST_F(EndToEnd, DuplicatedRepliesDoNotHoldEvents) {
  sim::Options options;
  options.outbound.duplicate = 1.0;
  start(options);
  Events events;
  void *s = open(0, &events);
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  for (uint16_t i = 0; i < 4; ++i) {
    uint8_t buffer[8] = {static_cast<uint8_t>(i)};
    int16_t word = sim::OP_ECHO;
    QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, 1, 1000);
    ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK));
    EXPECT_EQ(buffer[0], i);
    ASSERT_TRUE(simulator->sendEvent(static_cast<uint16_t>(100 + i), {}));
    const auto t0 = Clock::now();
    while (events.size() < i + 1u && Clock::now() - t0 < std::chrono::seconds(2))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(events.size(), i + 1u) << "event " << i << " waits for another command";
  }
  QELTRA_CLOSE(s);
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.values, (std::vector<uint32_t>{100, 101, 102, 103}));  // each once, copies dropped
  EXPECT_GT(simulator->faultCounters(sim::Direction::Outbound).duplicated, 0u);
}

TEST_F(EndToEnd, IdleSessionClosesPromptly) {
  start();
  void *s = open();
  ASSERT_NE(s, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the receive thread sits in its read
  const auto t0 = Clock::now();
  QELTRA_CLOSE(s);
  // Waiting out the read would take the rest of its 1000 ms (at least 950); a prompt close about 10
  // (under 40 on a loaded 2-core machine). A sleep that runs long only weakens the test.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));
}

}  // namespace
