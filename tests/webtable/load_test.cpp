// 256 device handles at once against one simulator, half over UDP (whose queries are buffered
// reads: every peer keeps a prepared buffer of its own) and half over HTTP (each a kept-alive
// connection of its own): every query's answer is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qeltra.h"
#include "sim/simulator.h"

namespace {

constexpr int kHandles = 256, kQueries = 4, kRows = 120;

TEST(Load, TwoHundredFiftySixHandlesOverUdpAndHttpToOneSimulator) {
  qeltra::sim::Options options;
  options.http.emplace();
  qeltra::sim::Simulator simulator(options);
  ASSERT_TRUE(simulator.start());
  simulator.data().setClockText("2026-12-22 10:11:12");
  // Rows of about 40 bytes: the whole table is an answer of several chunks.
  std::string rows, expected = "Result=" + std::to_string(kRows) + "\r\n";
  for (int pin = 1; pin <= kRows; ++pin) {
    const std::string row = "pin=" + std::to_string(pin) + "\tname=user-" + std::to_string(pin * 7919);
    rows += row + "\r\n";
  }
  void *loader = Connect(("protocol=HTTP,ipaddress=127.0.0.1,port=" + std::to_string(simulator.httpPort()) +
                          ",name=admin,passwd=admin").c_str());
  ASSERT_NE(loader, nullptr);
  ASSERT_EQ(DataAppend(loader, "user", rows.c_str(), nullptr), kRows);
  std::vector<char> check(1 << 16);
  ASSERT_EQ(DataQuery(loader, check.data(), static_cast<int32_t>(check.size()) - 1, "user", "pin,name", nullptr, nullptr),
            kRows);
  expected = check.data();
  Disconnect(loader);

  std::atomic<int> opened{0}, exact{0}, wrong{0};
  std::latch allOpen(kHandles);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandles; ++i) {
    threads.emplace_back([&, i] {
      const bool udp = i % 2 == 0;
      const std::string text =
          udp ? "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(simulator.udpPort()) + ",timeout=10000,passwd=0"
              : "protocol=HTTP,ipaddress=127.0.0.1,port=" + std::to_string(simulator.httpPort()) +
                    ",timeout=20000,name=admin,passwd=admin";
      void *handle = Connect(text.c_str());
      if (handle != nullptr) ++opened;
      allOpen.count_down();
      allOpen.wait();  // every handle is open before any queries: all of them at once
      std::vector<char> buffer(1 << 16);
      for (int q = 0; q < kQueries && handle != nullptr; ++q) {
        const int32_t n =
            DataQuery(handle, buffer.data(), static_cast<int32_t>(buffer.size()) - 1, "user", "pin,name", nullptr, nullptr);
        if (n == kRows && expected == buffer.data())
          ++exact;
        else
          ++wrong;
      }
      Disconnect(handle);
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(opened, kHandles);
  EXPECT_EQ(exact, kHandles * kQueries);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(simulator.bulk().counters().droppedStates, 0u);
}

// Beyond the bound on peer states the one used longest ago is dropped, with a log line that names
// the peer; the peers go on being served.
TEST(Load, PeerStatesBeyondTheBoundDropTheOldestWithALogLine) {
  qeltra::sim::Options options;
  options.bulk.maxPeers = 1;
  std::mutex mutex;
  std::vector<std::string> lines;
  options.bulk.log = [&](const std::string &line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  };
  qeltra::sim::Simulator simulator(options);
  ASSERT_TRUE(simulator.start());
  simulator.data().setClockText("2026-12-22 10:11:12");
  const std::string text = "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(simulator.udpPort()) + ",passwd=0";
  void *first = Connect(text.c_str());
  void *second = Connect(text.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  char buffer[4096];
  for (void *handle : {first, second, first}) EXPECT_EQ(DataQuery(handle, buffer, 4095, "user", "pin", nullptr, nullptr), 0);
  Disconnect(first);
  Disconnect(second);
  const uint32_t dropped = simulator.bulk().counters().droppedStates;  // before the lock the log takes
  std::lock_guard lock(mutex);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("bulk: dropped the state of peer 127.0.0.1:"), std::string::npos) << lines.front();
  EXPECT_GE(dropped, 2u);
}

}  // namespace
