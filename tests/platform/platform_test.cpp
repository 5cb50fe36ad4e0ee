// The platform layer's manual-reset events, written against platform.h only, so the same cases run
// on every side of it: set and reset, polls, time-outs measured against the tick, a set that
// releases every waiter, and a hand-over between two threads many times in a row.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace platform = qeltra::platform;

namespace {

struct EventDeleter {
  void operator()(platform::Event *e) const { platform::destroyEvent(e); }
};
using EventPtr = std::unique_ptr<platform::Event, EventDeleter>;

EventPtr makeEvent(bool initiallySet = false) {
  EventPtr e(platform::createEvent(initiallySet));
  EXPECT_NE(e, nullptr);
  return e;
}

// Runs `body` on a platform thread; joined by join() or at the end of its scope.
template <class Body>
class Runner {
 public:
  explicit Runner(Body body) : body_(std::move(body)) {
    thread_ = platform::startThread([](void *self) { static_cast<Runner *>(self)->body_(); return 0; }, this);
    EXPECT_NE(thread_, nullptr);
  }
  ~Runner() { join(); }
  void join() {
    platform::joinThread(thread_);
    thread_ = nullptr;
  }

 private:
  Body body_;
  platform::Thread *thread_ = nullptr;
};

// Long enough that no loaded machine lets it pass while a released waiter is still asleep.
constexpr int32_t kLongWaitMs = 30000;

}  // namespace

TEST(PlatformEvent, StateAfterSetResetAndPolls) {
  struct Case {
    bool initiallySet;
    void (*step)(platform::Event *);
    bool setAfter;
  } cases[] = {
      {false, [](platform::Event *) {}, false},
      {true, [](platform::Event *) {}, true},
      {false, platform::setEvent, true},
      {true, platform::resetEvent, false},
      {true, platform::setEvent, true},      // a second set changes nothing
      {false, platform::resetEvent, false},  // nor a reset of a clear event
      {false, [](platform::Event *e) { platform::setEvent(e); platform::resetEvent(e); }, false},
      {true, [](platform::Event *e) { platform::resetEvent(e); platform::setEvent(e); }, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    EventPtr e = makeEvent(c.initiallySet);
    ASSERT_NE(e, nullptr);
    c.step(e.get());
    // Manual reset: every wait sees the same state, none consumes it; a negative time-out polls.
    for (const int32_t timeout : {0, -1, 0, 1}) EXPECT_EQ(platform::waitEvent(e.get(), timeout), c.setAfter) << "case " << i;
  }
}

// A wait on a clear event returns false no earlier than its time-out by the tick; a set event
// returns at once whatever the time-out.
TEST(PlatformEvent, TimedWaitEndsAtItsDeadline) {
  EventPtr e = makeEvent();
  for (const int32_t timeout : {1, 20, 120}) {
    const uint32_t t0 = platform::tickMs();
    EXPECT_FALSE(platform::waitEvent(e.get(), timeout));
    const uint32_t elapsed = platform::tickMs() - t0;
    EXPECT_GE(elapsed, static_cast<uint32_t>(timeout)) << timeout;
    EXPECT_LT(elapsed, static_cast<uint32_t>(timeout) + 10000u) << timeout;  // not hung
  }
  platform::setEvent(e.get());
  const uint32_t t0 = platform::tickMs();
  EXPECT_TRUE(platform::waitEvent(e.get(), kLongWaitMs));
  EXPECT_LT(platform::tickMs() - t0, static_cast<uint32_t>(kLongWaitMs / 2));
}

// One set releases every thread waiting, and each sees it set; threads that wait on the event
// after a reset time out again.
TEST(PlatformEvent, SetReleasesEveryWaiter) {
  constexpr int kWaiters = 16;
  EventPtr e = makeEvent();
  std::atomic<int> waiting{0}, released{0}, late{0};
  auto waiter = [&] {
    ++waiting;
    const uint32_t t0 = platform::tickMs();
    if (platform::waitEvent(e.get(), kLongWaitMs)) ++released;
    if (platform::tickMs() - t0 >= static_cast<uint32_t>(kLongWaitMs / 2)) ++late;
  };
  {
    std::vector<std::unique_ptr<Runner<decltype(waiter)>>> threads;
    for (int i = 0; i < kWaiters; ++i) threads.push_back(std::make_unique<Runner<decltype(waiter)>>(waiter));
    // Most are inside their wait by now; any that is not finds the event set when it gets there.
    for (int i = 0; i < 10000 && waiting.load() < kWaiters; ++i) platform::sleepMs(1);
    platform::setEvent(e.get());
  }
  EXPECT_EQ(released.load(), kWaiters);
  EXPECT_EQ(late.load(), 0);

  platform::resetEvent(e.get());
  std::atomic<int> timedOut{0};
  auto shortWaiter = [&] {
    if (!platform::waitEvent(e.get(), 30)) ++timedOut;
  };
  {
    std::vector<std::unique_ptr<Runner<decltype(shortWaiter)>>> threads;
    for (int i = 0; i < kWaiters; ++i)
      threads.push_back(std::make_unique<Runner<decltype(shortWaiter)>>(shortWaiter));
  }
  EXPECT_EQ(timedOut.load(), kWaiters);
}

// Two threads hand a turn back and forth through two events, resetting each before they answer,
// the way the receive thread and a caller pause and resume each other. A lost wake-up or a set
// that does not stay set until reset shows as a wait that times out.
TEST(PlatformEvent, HandOverBetweenTwoThreads) {
  constexpr int kRounds = 20000;
  EventPtr ping = makeEvent(), pong = makeEvent();
  std::atomic<int> answered{0};
  std::atomic<bool> stuck{false}, stop{false};
  auto partner = [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!platform::waitEvent(ping.get(), kLongWaitMs)) {
        stuck = true;
        return;
      }
      if (stop.load()) return;
      platform::resetEvent(ping.get());
      ++answered;
      platform::setEvent(pong.get());
    }
  };
  Runner<decltype(partner)> thread(partner);
  int round = 0;
  for (; round < kRounds; ++round) {
    platform::setEvent(ping.get());
    if (!platform::waitEvent(pong.get(), kLongWaitMs)) break;
    platform::resetEvent(pong.get());
    if (answered.load() != round + 1) break;  // the answer came before the partner's turn
  }
  if (round < kRounds) {  // a waiting partner ends at its next turn
    stop = true;
    platform::setEvent(ping.get());
  }
  thread.join();
  EXPECT_EQ(round, kRounds);
  EXPECT_FALSE(stuck.load());
}
