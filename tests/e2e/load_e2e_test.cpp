// 256 sessions to one simulator at once, each on a thread of its own, each exchanging commands and
// receiving an event after every reply: no event is lost or delivered twice, no session sees
// another's reply or event, and threads, descriptors and heap come back to where they started.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "qeltra.h"
#include "sim/simulator.h"

using namespace qeltra;

namespace {

constexpr uint16_t kCommand = 310;  // answered, then followed by an event for the same session
constexpr int kSessions = 256, kCommands = 200;

size_t entries(const char *directory) {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

// What one session's callback saw.
struct Events {
  int index = 0;
  std::mutex mutex;
  std::vector<int> numbers;  // the command number each event carried, in arrival order
  int foreign = 0;           // events that named another session
  std::atomic<int> count{0};
};

void QELTRA_CALL onEvent(intptr_t context, uint32_t /*value*/, int32_t length, const void *data) {
  auto *events = reinterpret_cast<Events *>(context);
  int32_t fields[2] = {-1, -1};
  if (length == static_cast<int32_t>(sizeof fields)) std::memcpy(fields, data, sizeof fields);
  {
    std::lock_guard lock(events->mutex);
    if (fields[0] != events->index) ++events->foreign;
    events->numbers.push_back(fields[1]);
  }
  ++events->count;
}

TEST(Load, TwoHundredFiftySixSessionsAtOnce) {
  sim::Simulator simulator;
  ASSERT_TRUE(simulator.start());
  simulator.setHandler(kCommand, [](const sim::Request &r) {
    std::vector<uint8_t> answer(r.data().begin(), r.data().end());
    for (auto &b : answer) b = static_cast<uint8_t>(~b);
    r.reply(REPLY_OK, answer);
    int32_t fields[2] = {-1, -1};
    if (r.data().size() == sizeof fields) std::memcpy(fields, r.data().data(), sizeof fields);
    // Event numbers 1, 2, ... per session: each differs from the one before, so none is a repeat.
    r.send(OP_EVENT, 0, static_cast<uint16_t>(fields[1] + 1), r.data());
  });
  // One session first, so that what stays loaded for the process (libraries, the thread pool of the
  // runtime) is not counted as growth.
  {
    void *warm = QELTRA_INIT("netwire.dll", "127.0.0.1", simulator.udpPort(), 0, nullptr, 0, 0);
    ASSERT_NE(warm, nullptr);
    QELTRA_CLOSE(warm);
  }
  const size_t threadsBefore = entries("/proc/self/task"), fdsBefore = entries("/proc/self/fd");
  const size_t heapBefore = mallinfo2().uordblks;

  std::vector<Events> events(kSessions);
  std::atomic<int> badReplies{0}, failedOpens{0}, failedCommands{0};
  std::latch start(kSessions);
  std::vector<std::thread> threads;
  const auto began = std::chrono::steady_clock::now();
  for (int k = 0; k < kSessions; ++k) {
    events[k].index = k;
    threads.emplace_back([&, k] {
      start.arrive_and_wait();
      void *session = QELTRA_INIT("netwire.dll", "127.0.0.1", simulator.udpPort(), 0, onEvent,
                                  reinterpret_cast<intptr_t>(&events[k]), 0);
      if (session == nullptr) {
        ++failedOpens;
        return;
      }
      for (int i = 0; i < kCommands; ++i) {
        int32_t fields[2] = {k, i};
        uint8_t buffer[16];
        std::memcpy(buffer, fields, sizeof fields);
        int16_t word = static_cast<int16_t>(kCommand);
        QELTRA_SENDCMD(session, &word, buffer, sizeof fields, sizeof fields, 5000);
        if (word != static_cast<int16_t>(REPLY_OK)) {
          ++failedCommands;
          continue;
        }
        for (auto &b : buffer) b = static_cast<uint8_t>(~b);
        if (std::memcmp(buffer, fields, sizeof fields) != 0) ++badReplies;
      }
      // The last event may still be on its way.
      for (int wait = 0; wait < 500 && events[k].count < kCommands; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      QELTRA_CLOSE(session);
    });
  }
  for (auto &t : threads) t.join();
  std::printf("%d sessions x %d commands with events: %.2f s\n", kSessions, kCommands,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  EXPECT_EQ(failedOpens, 0);
  EXPECT_EQ(failedCommands, 0);
  EXPECT_EQ(badReplies, 0);
  for (Events &e : events) {
    std::lock_guard lock(e.mutex);
    EXPECT_EQ(e.foreign, 0) << "session " << e.index;
    std::vector<int> expected(kCommands);
    for (int i = 0; i < kCommands; ++i) expected[i] = i;
    EXPECT_EQ(e.numbers, expected) << "session " << e.index << ": events lost, repeated or out of order";
  }

  // Every receive thread has been joined and every descriptor closed by the time QELTRA_CLOSE
  // returned; the heap holds at most a little more than before (the allocator's own caches).
  EXPECT_EQ(entries("/proc/self/task"), threadsBefore);
  EXPECT_EQ(entries("/proc/self/fd"), fdsBefore);
  const size_t heapAfter = mallinfo2().uordblks;
  EXPECT_LE(heapAfter, heapBefore + (1u << 20)) << "heap grew from " << heapBefore << " to " << heapAfter;
}

}  // namespace
