// Several devices on one RS485 line: libqeltra over serwire to the in-process simulator serving
// devices 1, 2 and 3 on one pseudo-terminal. Sessions of one process share the line: each sees
// only its own device, the line carries one transaction at a time (the simulator counts frames
// that overlap), an id with no device times out alone, and the combinations a line cannot take are
// refused at the open. A full bus of 32 devices at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "qeltra.h"
#include "sim/simulator.h"
#include "support/bus_rounds.h"
#include "support/pty.h"
#include "harness/random_bytes.h"

using namespace qeltra;
using Clock = std::chrono::steady_clock;

namespace {

using testpty::descriptorsOn;

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

struct Events {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> seen;
  static void QELTRA_CALL callback(intptr_t context, uint32_t, int32_t length, const void *data) {
    auto *e = reinterpret_cast<Events *>(context);
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::lock_guard lock(e->mutex);
    e->seen.emplace_back(bytes, bytes + length);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options options;
    options.serial.enabled = true;
    options.serial.deviceIds = {1, 2, 3};
    options.serial.log = [](const std::string &l) { fprintf(stderr, "%s\n", l.c_str()); };
    simulator = std::make_unique<sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(simulator->start(&error)) << error;
    port = simulator->serialPath();
    for (uint8_t id = 1; id <= 3; ++id) {
      ASSERT_NE(simulator->lineData(id), nullptr);
      simulator->lineData(id)->setClockText("2026-12-26 0" + std::to_string(id) + ":00:00");
    }
    EXPECT_EQ(simulator->lineDevice(4), nullptr);
  }
  std::string rs485(int id, int32_t baud = 115200) const {
    return "protocol=RS485,port=" + port + ",baudrate=" + std::to_string(baud) + ",deviceid=" + std::to_string(id) +
           ",timeout=2000";
  }
  void *open(int32_t id, Events *events = nullptr, int32_t baud = 115200) {
    return QELTRA_INIT("serwire.dll", port.c_str(), id, baud, events ? Events::callback : nullptr,
                       reinterpret_cast<intptr_t>(events), 0);
  }
  std::unique_ptr<sim::Simulator> simulator;
  std::string port;
};

}  // namespace

// Three threads at once, one per device: appends (uploads), queries (buffered reads of several
// blocks) and counts, each answer exactly its own device's; a fourth thread asks for an id with no
// device and fails alone. Then one handle closes and the other two go on; the last close closes
// the port.
TEST_F(Bus, ThreeDevicesAtOnceEachGetsOnlyItsOwnData) {
  constexpr int kRounds = 4, kUsersPerRound = 60;
  std::atomic<bool> failed{false};
  void *handles[4] = {};
  std::vector<std::thread> threads;
  busrounds::startThreeDevices(threads, handles, [this](int id) { return rs485(id); }, kRounds, kUsersPerRound, failed);
  std::atomic<int64_t> absentMs{0};
  threads.emplace_back([&] {
    const auto t0 = Clock::now();
    void *h = Connect(rs485(9).c_str());
    absentMs = msSince(t0);
    EXPECT_EQ(h, nullptr) << "no device 9 on the line";
    EXPECT_EQ(QELTRA_LASTERROR(), QELTRA_STAGE_REJECTED);
    if (h != nullptr) Disconnect(h);
  });
  for (auto &t : threads) t.join();
  ASSERT_FALSE(failed);
  EXPECT_LT(absentMs.load(), 20000);
  for (uint8_t id = 1; id <= 3; ++id) EXPECT_EQ(simulator->lineData(id)->recordCount("user"), size_t{kRounds * kUsersPerRound});

  EXPECT_EQ(descriptorsOn(port), 2u) << "one open line, beside the simulator's own end";
  Disconnect(handles[2]);
  for (int id : {1, 3}) EXPECT_EQ(DataCount(handles[id], "user", nullptr, nullptr), kRounds * kUsersPerRound) << id;
  void *again = Connect(rs485(2).c_str());  // the id is free again
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(DataCount(again, "user", nullptr, nullptr), kRounds * kUsersPerRound);
  for (void *h : {again, handles[1], handles[3]}) Disconnect(h);
  EXPECT_EQ(descriptorsOn(port), 1u) << "the last close closes the port";
  EXPECT_EQ(simulator->serialOverlaps(), 0u);
}

// Sessions with event callbacks on the three devices: commands and buffered reads run at once
// while every device sends events; each event reaches the session of its own device. Then an
// upload on one device while the others stay open.
TEST_F(Bus, EventsReachTheSessionOfTheirDevice) {
  constexpr int kEvents = 20;
  Events events[4];
  void *sessions[4] = {};
  for (int id = 1; id <= 3; ++id) {
    sessions[id] = open(id, &events[id]);
    ASSERT_NE(sessions[id], nullptr) << QELTRA_LASTERROR();
    const auto answer = testdata::randomBytes(40000, static_cast<uint32_t>(id));
    simulator->lineBulk(static_cast<uint8_t>(id))->setProvider(120, [answer](std::span<const uint8_t>) { return answer; });
  }
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int id = 1; id <= 3; ++id) {
    threads.emplace_back([&, id] {
      void *s = sessions[id];
      const auto answer = testdata::randomBytes(40000, static_cast<uint32_t>(id));
      for (int i = 0; i < kEvents && !failed; ++i) {
        // Every device numbers its events from 1, as devices do: the same number on another
        // device's session is a new event.
        const uint8_t data[8] = {static_cast<uint8_t>(id), static_cast<uint8_t>(i)};
        if (!simulator->lineDevice(static_cast<uint8_t>(id))->sendEvent(7, data, static_cast<uint16_t>(i + 1))) {
          ADD_FAILURE() << "device " << id << " has no session for its event";
          failed = true;
        }
        uint8_t echo[16];
        std::fill(std::begin(echo), std::end(echo), static_cast<uint8_t>(id + i));
        int16_t word = sim::OP_ECHO;
        QELTRA_SENDCMD(s, &word, echo, sizeof echo, sizeof echo, 1000);
        if (word != static_cast<int16_t>(REPLY_OK) || echo[0] != static_cast<uint8_t>(id + i)) {
          ADD_FAILURE() << "device " << id << ": echo " << i << " gave " << word;
          failed = true;
        }
        if (i % 5 == 0) {
          std::vector<uint8_t> buffer(answer.size());
          word = 120;
          const int32_t n = QELTRA_READDATA(s, &word, buffer.data(), static_cast<int32_t>(buffer.size()), 0, 8192, 2000);
          if (n != static_cast<int32_t>(answer.size()) || buffer != answer) {
            ADD_FAILURE() << "device " << id << ": buffered read gave " << n;
            failed = true;
          }
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  ASSERT_FALSE(failed);
  const auto t0 = Clock::now();
  while (msSince(t0) < 10000 && (events[1].size() < kEvents || events[2].size() < kEvents || events[3].size() < kEvents))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int id = 1; id <= 3; ++id) {
    std::lock_guard lock(events[id].mutex);
    ASSERT_EQ(events[id].seen.size(), size_t{kEvents}) << "device " << id;
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_EQ(events[id].seen[static_cast<size_t>(i)].size(), 8u);
      EXPECT_EQ(events[id].seen[static_cast<size_t>(i)][0], id) << "an event of another device";
      EXPECT_EQ(events[id].seen[static_cast<size_t>(i)][1], i);
    }
  }
  const auto block = testdata::randomBytes(30000, 9);
  std::vector<uint8_t> seen;
  std::mutex seenMutex;
  simulator->lineBulk(2)->setConsumer(OP_TEXT_UPDATE, [&](std::span<const uint8_t>, std::span<const uint8_t> data) {
    std::lock_guard lock(seenMutex);
    seen.assign(data.begin(), data.end());
    return sim::UploadReply{REPLY_OK, {}, {}};
  });
  const uint8_t request[] = {'x', 0};
  int16_t word = OP_TEXT_UPDATE;
  QELTRA_SENDCMDDATA(sessions[2], &word, block.data(), static_cast<int32_t>(block.size()), request, sizeof request, 1000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  for (int id = 1; id <= 3; ++id) QELTRA_CLOSE(sessions[id]);
  simulator->lineBulk(2)->setConsumer(OP_TEXT_UPDATE, nullptr);
  {
    std::lock_guard lock(seenMutex);
    EXPECT_TRUE(seen == block);
  }
  for (uint8_t id = 1; id <= 3; ++id) EXPECT_EQ(simulator->lineDevice(id)->commandCount(OP_CLOSE_SESSION), 1u);
  EXPECT_EQ(simulator->serialOverlaps(), 0u);
}

// What one line cannot take fails at the transport's open, and leaves the sessions on it working.
TEST_F(Bus, RefusedOpensFailCleanly) {
  void *s = open(1);
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  const struct {
    const char *what;
    int32_t id, baud;
  } refused[] = {{"an id already open on the port", 1, 115200}, {"another baud rate", 2, 9600}};
  for (const auto &c : refused) {
    EXPECT_EQ(open(c.id, nullptr, c.baud), nullptr) << c.what;
    EXPECT_EQ(QELTRA_LASTERROR(), QELTRA_STAGE_TRANSPORT_FAILED) << c.what;
    EXPECT_EQ(Connect(rs485(c.id, c.baud).c_str()), nullptr) << c.what;
  }
  EXPECT_EQ(simulator->lineDevice(1)->commandCount(OP_OPEN_SESSION), 1u);
  EXPECT_EQ(simulator->lineDevice(2)->commandCount(OP_OPEN_SESSION), 0u);
  uint8_t buffer[8] = "still";
  int16_t word = sim::OP_ECHO;
  QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 1000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  QELTRA_CLOSE(s);
  s = open(2, nullptr, 9600);  // the port is closed: any rate opens it anew
  ASSERT_NE(s, nullptr) << QELTRA_LASTERROR();
  QELTRA_CLOSE(s);
}

// A full bus without repeaters: 32 devices, a session and a thread each, commands at once.
TEST(FullBus, ThirtyTwoDevices) {
  constexpr int kDevices = 32, kCommands = 20;
  sim::Options options;
  options.serial.enabled = true;
  for (int id = 1; id <= kDevices; ++id) options.serial.deviceIds.push_back(static_cast<uint8_t>(id));
  sim::Simulator simulator(options);
  std::string error;
  ASSERT_TRUE(simulator.start(&error)) << error;
  const std::string port = simulator.serialPath();
  std::atomic<int> exact{0};
  std::vector<std::thread> threads;
  for (int id = 1; id <= kDevices; ++id) {
    threads.emplace_back([&, id] {
      void *s = QELTRA_INIT("serwire.dll", port.c_str(), id, 115200, nullptr, 0, 0);
      if (s == nullptr) {
        ADD_FAILURE() << "device " << id << ": " << QELTRA_LASTERROR();
        return;
      }
      for (int i = 0; i < kCommands; ++i) {
        uint8_t buffer[32];
        std::fill(std::begin(buffer), std::end(buffer), static_cast<uint8_t>(id * 7 + i));
        int16_t word = sim::OP_ECHO;
        QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 2000);
        if (word == static_cast<int16_t>(REPLY_OK) && buffer[31] == static_cast<uint8_t>(id * 7 + i)) ++exact;
      }
      QELTRA_CLOSE(s);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(exact.load(), kDevices * kCommands);
  for (uint8_t id = 1; id <= kDevices; ++id) EXPECT_EQ(simulator.lineDevice(id)->commandCount(sim::OP_ECHO), uint32_t{kCommands}) << int{id};
  EXPECT_EQ(simulator.serialOverlaps(), 0u);
}
