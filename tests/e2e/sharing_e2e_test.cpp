// A session or a device handle used by more than one thread, and closed under a call: over netwire
// to the in-process simulator. Calls on one session are served one at a time, each thread gets its
// own reply, a call from the session's own event callback fails at once, and QELTRA_CLOSE or
// Disconnect while another thread is inside a call ends that call promptly and releases the
// session only after it has left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "qeltra.h"
#include "sim/simulator.h"

using namespace qeltra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kCommand = 300;  // answered with its data turned around, after a short delay
constexpr uint16_t kSilent = 301;   // never answered

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class Sharing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(simulator.start());
    simulator.setHandler(kCommand, [](const sim::Request &r) {
      std::vector<uint8_t> answer(r.data().rbegin(), r.data().rend());
      r.reply(REPLY_OK, answer);
    });
    simulator.setHandler(kSilent, [](const sim::Request &) {});
  }
  void *open(QeltraEventCallback callback = nullptr, intptr_t context = 0) {
    return QELTRA_INIT("netwire.dll", "127.0.0.1", simulator.udpPort(), 0, callback, context, 0);
  }
  sim::Simulator simulator;
};

TEST_F(Sharing, TwoThreadsOnOneSessionEachGetTheirOwnReplies) {
  void *s = open();
  ASSERT_NE(s, nullptr);
  std::atomic<int> own{0}, foreign{0}, failed{0};
  auto caller = [&](uint8_t tag) {
    for (int i = 0; i < 400; ++i) {
      uint8_t buffer[8] = {tag, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1, 2, 3, 4, tag};
      buffer[6] = static_cast<uint8_t>(~tag);
      int16_t word = static_cast<int16_t>(kCommand);
      QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 2000);
      if (word != static_cast<int16_t>(REPLY_OK)) {
        ++failed;
        continue;
      }
      // The reply is the request backwards: its own, or another thread's.
      const bool mine = buffer[7] == tag && buffer[6] == static_cast<uint8_t>(i) &&
                        buffer[5] == static_cast<uint8_t>(i >> 8) && buffer[1] == static_cast<uint8_t>(~tag);
      ++(mine ? own : foreign);
    }
  };
  std::thread a(caller, 0xA1), b(caller, 0xB2);
  a.join();
  b.join();
  QELTRA_CLOSE(s);
  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(own, 800);
}

struct CallbackCalls {
  void *self = nullptr;   // the session whose callback this is
  void *other = nullptr;  // another open session
  std::atomic<int> runs{0};
  std::atomic<int16_t> ownWord{0}, otherWord{0};
  std::atomic<int64_t> ownMs{-1};
};

void QELTRA_CALL callsFromCallback(intptr_t context, uint32_t, int32_t, const void *) {
  auto *c = reinterpret_cast<CallbackCalls *>(context);
  if (c->runs++ != 0 || c->self == nullptr) return;
  const auto start = Clock::now();
  int16_t word = static_cast<int16_t>(kCommand);
  uint8_t buffer[4] = {1, 2, 3, 4};
  QELTRA_SENDCMD(c->self, &word, buffer, sizeof buffer, sizeof buffer, 3000);
  c->ownMs = msSince(start);
  c->ownWord = word;
  word = static_cast<int16_t>(kCommand);
  QELTRA_SENDCMD(c->other, &word, buffer, sizeof buffer, sizeof buffer, 3000);
  c->otherWord = word;
}

TEST_F(Sharing, ACallFromTheSessionsOwnCallbackFailsAtOnce) {
  CallbackCalls calls;
  void *other = open();
  ASSERT_NE(other, nullptr);
  calls.other = other;
  void *s = open(callsFromCallback, reinterpret_cast<intptr_t>(&calls));
  ASSERT_NE(s, nullptr);
  calls.self = s;
  ASSERT_TRUE(simulator.sendEvent(7, std::vector<uint8_t>{1}));
  for (int i = 0; i < 500 && calls.otherWord == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.ownWord, QELTRA_STATUS_LINK_FAILED);
  EXPECT_LT(calls.ownMs, 2500);  // of its 3000 ms time-out
  EXPECT_EQ(calls.otherWord, static_cast<int16_t>(REPLY_OK));  // another session is fine
  // The session itself works on: the callback's thread reads again.
  int16_t word = static_cast<int16_t>(kCommand);
  uint8_t buffer[2] = {5, 6};
  QELTRA_SENDCMD(s, &word, buffer, sizeof buffer, sizeof buffer, 2000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  QELTRA_CLOSE(s);
  QELTRA_CLOSE(other);
}

// QELTRA_CLOSE from another thread while a call waits: a command for its reply, a buffered read
// for a block that never comes.
TEST_F(Sharing, CloseWhileACallIsInFlightEndsItPromptly) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered read" : "command");
    if (buffered) {
      // The device prepares a buffer and then never sends a block.
      simulator.setHandler(OP_BUFFER_PREPARE, [](const sim::Request &r) {
        uint8_t info[13] = {0, 0x00, 0x10, 0, 0, 0x00, 0x10, 0, 0, 1, 0, 0, 0};  // 4096 stored and result
        r.reply(REPLY_OK, info);
      });
      simulator.setHandler(OP_BUFFER_READ, [](const sim::Request &) {});
    }
    void *s = open();
    ASSERT_NE(s, nullptr);
    std::atomic<int16_t> word{0};
    std::atomic<int64_t> callMs{-1};
    std::thread caller([&] {
      const auto start = Clock::now();
      std::vector<uint8_t> buffer(8192);
      int16_t w = static_cast<int16_t>(buffered ? 120 : kSilent);
      if (buffered) QELTRA_READDATA(s, &w, buffer.data(), static_cast<int32_t>(buffer.size()), 0, 131072, 2000);
      else QELTRA_SENDCMD(s, &w, buffer.data(), 16, 0, 20000);
      word = w;
      callMs = msSince(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto closeStart = Clock::now();
    QELTRA_CLOSE(s);
    const int64_t closeMs = msSince(closeStart);
    caller.join();
    EXPECT_LT(word, 0);
    EXPECT_LT(callMs, 3000);  // of a wait of 20 s and more
    EXPECT_LT(closeMs, 3000);
  }
}

TEST_F(Sharing, DisconnectWhileAQueryIsInFlightEndsItPromptly) {
  const std::string connection =
      "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(simulator.udpPort()) + ",timeout=2000,passwd=0";
  void *device = Connect(connection.c_str());
  ASSERT_NE(device, nullptr);
  // From now on the device prepares every answer and never sends a block of it.
  simulator.setHandler(OP_BUFFER_PREPARE, [](const sim::Request &r) {
    uint8_t info[13] = {0, 0x00, 0x10, 0, 0, 0x00, 0x10, 0, 0, 1, 0, 0, 0};
    r.reply(REPLY_OK, info);
  });
  simulator.setHandler(OP_BUFFER_READ, [](const sim::Request &) {});
  std::atomic<int32_t> result{1};
  std::atomic<int64_t> callMs{-1};
  std::thread caller([&] {
    const auto start = Clock::now();
    std::vector<char> buffer(65536);
    result = DataQuery(device, buffer.data(), static_cast<int32_t>(buffer.size()) - 1, "user", "", "", "");
    callMs = msSince(start);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Disconnect(device);
  caller.join();
  EXPECT_EQ(result, QELTRA_RESULT_NOT_OK);
  EXPECT_LT(callMs, 3000);
}

}  // namespace
