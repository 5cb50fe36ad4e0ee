// The library against the simulator through a seeded fault stage that drops, duplicates, reorders
// and corrupts packets in both directions: every call that reports success carries exactly the
// right data, every other call reports a failure value. Several sessions run at once, each on a
// thread of its own, so the silent waits of lost packets overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "qeltra.h"
#include "sim/simulator.h"
#include "harness/random_bytes.h"

using namespace qeltra;

namespace {

constexpr uint16_t kCommand = 300;          // answered with a transform of its data
constexpr uint16_t kBufferedCommand = 120;  // read through a prepared device buffer

sim::Options faultyLink(uint32_t seed) {
  sim::Options options;
  for (sim::FaultOptions *way : {&options.inbound, &options.outbound}) {
    way->loss = 0.05;
    way->duplicate = 0.02;
    way->reorder = 0.02;
    way->corrupt = 0.01;
  }
  options.faultSeed = seed;
  return options;
}

// The device's answer to a command: every byte of the request turned, and a byte after them all.
std::vector<uint8_t> transformed(std::span<const uint8_t> request) {
  std::vector<uint8_t> out(request.begin(), request.end());
  for (auto &b : out) b = static_cast<uint8_t>(b ^ 0xA5);
  out.push_back(static_cast<uint8_t>(request.size()));
  return out;
}

// Content that depends on the request, so that every read has an answer of its own.
std::vector<uint8_t> contentFor(std::span<const uint8_t> request) {
  uint32_t seed = 2166136261u;
  for (uint8_t b : request) seed = (seed ^ b) * 16777619u;
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(1500 + random() % 3000);
  testdata::fillRandom(random, bytes);
  return bytes;
}

// Opens a session over the faulty link; an open whose packets were lost is tried again.
void *openThroughFaults(uint16_t port) {
  for (int attempt = 0; attempt < 20; ++attempt)
    if (void *s = QELTRA_INIT("netwire.dll", "127.0.0.1", port, 0, nullptr, 0, 0)) return s;
  return nullptr;
}

struct Tally {
  std::atomic<int> exact{0}, failed{0}, wrong{0};
  void print(const char *what) const {
    std::printf("%s: %d exact, %d failed with a failure value, %d wrong\n", what, exact.load(), failed.load(),
                wrong.load());
  }
};

TEST(Faults, TenThousandCommandsAreExactOrFail) {
  sim::Simulator simulator(faultyLink(31));
  ASSERT_TRUE(simulator.start());
  simulator.setHandler(kCommand, [](const sim::Request &r) { r.reply(REPLY_OK, transformed(r.data())); });
  constexpr int kSessions = 10, kPerSession = 1000;
  Tally tally;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; ++t) {
    threads.emplace_back([&, t] {
      void *session = openThroughFaults(simulator.udpPort());
      if (session == nullptr) {
        tally.wrong += kPerSession;  // counted as wrong: no open may fail for good
        return;
      }
      std::mt19937 random(static_cast<uint32_t>(t));
      for (int i = 0; i < kPerSession; ++i) {
        uint8_t request[24];
        const int32_t length = 4 + static_cast<int32_t>(random() % 20);
        for (int32_t k = 0; k < length; ++k) request[k] = static_cast<uint8_t>(random());
        std::memcpy(request, &i, sizeof i);
        uint8_t buffer[64];
        std::memset(buffer, 0xEE, sizeof buffer);
        std::memcpy(buffer, request, static_cast<size_t>(length));
        int16_t word = static_cast<int16_t>(kCommand);
        QELTRA_SENDCMD(session, &word, buffer, sizeof buffer, length, 60);
        if (word == static_cast<int16_t>(REPLY_OK)) {
          const auto expected = transformed({request, static_cast<size_t>(length)});
          const bool same = std::memcmp(buffer, expected.data(), expected.size()) == 0 &&
                            buffer[expected.size()] == 0xEE;
          ++(same ? tally.exact : tally.wrong);
        } else {
          ++(word < 0 ? tally.failed : tally.wrong);
        }
      }
      QELTRA_CLOSE(session);
    });
  }
  for (auto &t : threads) t.join();
  tally.print("commands");
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_EQ(tally.exact + tally.failed, kSessions * kPerSession);
  EXPECT_GT(tally.exact, kSessions * kPerSession * 8 / 10);  // the retries get most of them through
  EXPECT_GT(simulator.faultCounters(sim::Direction::Outbound).dropped, 0u);
  EXPECT_GT(simulator.faultCounters(sim::Direction::Inbound).corrupted, 0u);
}

TEST(Faults, TwoHundredBufferedReadsAndUploadsAreExactOrFail) {
  sim::Simulator simulator(faultyLink(47));
  ASSERT_TRUE(simulator.start());
  simulator.bulk().setProvider(kBufferedCommand, [](std::span<const uint8_t> request) { return contentFor(request); });
  std::mutex uploadsMutex;
  std::map<std::string, std::vector<uint8_t>> uploads;  // what the device's command saw, by request
  simulator.bulk().setConsumer(OP_TEXT_UPDATE, [&](std::span<const uint8_t> request, std::span<const uint8_t> data) {
    std::lock_guard lock(uploadsMutex);
    uploads[std::string(request.begin(), request.end())].assign(data.begin(), data.end());
    return sim::UploadReply{REPLY_OK, {}, {}};
  });
  constexpr int kSessions = 50, kPerSession = 2;  // 100 reads and 100 uploads
  Tally reads, sent;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; ++t) {
    threads.emplace_back([&, t] {
      void *session = openThroughFaults(simulator.udpPort());
      if (session == nullptr) {
        reads.wrong += kPerSession;
        sent.wrong += kPerSession;
        return;
      }
      for (int i = 0; i < kPerSession; ++i) {
        const std::string name = "read " + std::to_string(t) + " " + std::to_string(i);
        std::vector<uint8_t> buffer(8192, 0xEE);
        std::memcpy(buffer.data(), name.data(), name.size());
        const auto expected = contentFor({reinterpret_cast<const uint8_t *>(name.data()), name.size()});
        int16_t word = static_cast<int16_t>(kBufferedCommand);
        const int32_t n = QELTRA_READDATA(session, &word, buffer.data(), static_cast<int32_t>(buffer.size()),
                                          static_cast<int32_t>(name.size()), 131072, 2000);
        if (word == static_cast<int16_t>(REPLY_OK) && n > 0) {
          const bool same = n == static_cast<int32_t>(expected.size()) &&
                            std::equal(expected.begin(), expected.end(), buffer.begin());
          ++(same ? reads.exact : reads.wrong);
          if (!same) std::fprintf(stderr, "%s: %d bytes, not the device's %zu\n", name.c_str(), n, expected.size());
        } else if (word < 0 || n < 0) {
          ++reads.failed;
        } else {  // REPLY_ERROR too: this device refuses nothing, so a refusal means it lost the session
          ++reads.wrong;
          std::fprintf(stderr, "%s: command word %d, result %d\n", name.c_str(), word, n);
        }

        const std::string request = "upload " + std::to_string(t) + " " + std::to_string(i);
        const auto block = contentFor({reinterpret_cast<const uint8_t *>(request.data()), request.size()});
        word = static_cast<int16_t>(OP_TEXT_UPDATE);
        QELTRA_SENDCMDDATA(session, &word, block.data(), static_cast<int32_t>(block.size()), request.data(),
                           static_cast<int32_t>(request.size()), 1000);
        if (word == static_cast<int16_t>(REPLY_OK)) {
          std::lock_guard lock(uploadsMutex);
          const bool same = uploads[request] == block;
          ++(same ? sent.exact : sent.wrong);
          if (!same) std::fprintf(stderr, "%s: the device's command saw other data\n", request.c_str());
        } else if (word < 0) {
          ++sent.failed;
        } else {
          ++sent.wrong;
          std::fprintf(stderr, "%s: command word %d\n", request.c_str(), word);
        }
      }
      QELTRA_CLOSE(session);
    });
  }
  for (auto &t : threads) t.join();
  reads.print("buffered reads");
  sent.print("uploads");
  EXPECT_EQ(reads.wrong, 0);
  EXPECT_EQ(sent.wrong, 0);
  EXPECT_EQ(reads.exact + reads.failed, kSessions * kPerSession);
  EXPECT_EQ(sent.exact + sent.failed, kSessions * kPerSession);
  EXPECT_GT(reads.exact, kSessions * kPerSession / 2);
  EXPECT_GT(sent.exact, kSessions * kPerSession / 2);
}

}  // namespace
