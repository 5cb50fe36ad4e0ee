// The platform's manual-reset events: their state and time-outs, the paths that must stay out of
// the kernel, and the races between setters, resetters and waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/platform.h"

#if defined(__linux__)
#include <dlfcn.h>
#include <sys/syscall.h>

#include <cstdarg>

// The events enter the kernel through syscall(2) (futex) and nowhere else; counting the calls made
// through it tells a path that stays in user space from one that does not.
namespace {
std::atomic<int> futexCalls{0};
}
extern "C" long syscall(long number, ...) noexcept {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long &x : a) x = va_arg(args, long);
  va_end(args);
  if (number == SYS_futex) futexCalls.fetch_add(1);
  using Real = long (*)(long, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
#endif

using namespace qeltra::platform;
using Clock = std::chrono::steady_clock;

namespace {

struct EventHandle {
  Event *e;
  explicit EventHandle(bool initiallySet) : e(createEvent(initiallySet)) {}
  ~EventHandle() { destroyEvent(e); }
  operator Event *() const { return e; }
};

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A wait that a set should end is given this long: only a lost wake-up runs into it.
constexpr int32_t kLongWaitMs = 10000;

}  // namespace

TEST(Event, StateFollowsSetAndResetWithoutEnteringTheKernelWhileNobodyWaits) {
#if defined(__linux__)
  const int before = futexCalls.load();
#endif
  for (const bool initiallySet : {false, true}) {
    SCOPED_TRACE(initiallySet ? "created set" : "created clear");
    EventHandle e(initiallySet);
    ASSERT_NE(e.e, nullptr);
    EXPECT_EQ(waitEvent(e, 0), initiallySet);
    EXPECT_EQ(waitEvent(e, -5), initiallySet);  // a negative time-out polls
    setEvent(e);
    setEvent(e);  // twice is once
    EXPECT_TRUE(waitEvent(e, 0));
    EXPECT_TRUE(waitEvent(e, kLongWaitMs));  // a set event returns at once, however long the wait
    EXPECT_TRUE(waitEvent(e, 0));            // manual reset: waits do not consume it
    resetEvent(e);
    resetEvent(e);
    EXPECT_FALSE(waitEvent(e, 0));
    setEvent(e);
    EXPECT_TRUE(waitEvent(e, 0));
  }
#if defined(__linux__)
  EXPECT_EQ(futexCalls.load(), before) << "a set, reset or poll with nobody waiting entered the kernel";
#endif
}

TEST(Event, TimedWaitOnAClearEventLastsItsTimeOut) {
  EventHandle e(false);
  for (const int32_t ms : {1, 30, 120}) {
    SCOPED_TRACE(ms);
    const auto t0 = Clock::now();
    EXPECT_FALSE(waitEvent(e, ms));
    const int64_t took = msSince(t0);
    EXPECT_GE(took, ms - 1);  // millisecond tick granularity
    EXPECT_LT(took, ms + 5000);
  }
  // A set after a waiter gave up is seen by the next poll; the given-up wait leaves no trace.
  setEvent(e);
  EXPECT_TRUE(waitEvent(e, 0));
}

// Returns once a waiter started after `futexBefore` was read has gone to block in the kernel.
void awaitBlockedWaiter(int futexBefore) {
#if defined(__linux__)
  const auto t0 = Clock::now();
  while (futexCalls.load() == futexBefore && msSince(t0) < kLongWaitMs) std::this_thread::yield();
  ASSERT_NE(futexCalls.load(), futexBefore) << "the waiter never blocked";
#else
  (void)futexBefore;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
}

int futexCount() {
#if defined(__linux__)
  return futexCalls.load();
#else
  return 0;
#endif
}

// A waiter blocked at a set is released by it, also when a reset follows at once, before the
// waiter had a chance to run.
TEST(Event, SetReleasesABlockedWaiterEvenWhenResetAtOnce) {
  for (const bool resetAtOnce : {false, true}) {
    SCOPED_TRACE(resetAtOnce ? "set, reset at once" : "set");
    EventHandle e(false);
    std::atomic<bool> result{false};
    std::atomic<int64_t> took{-1};
    const int before = futexCount();
    std::thread waiter([&] {
      const auto t0 = Clock::now();
      result = waitEvent(e, kLongWaitMs);
      took = msSince(t0);
    });
    awaitBlockedWaiter(before);
    setEvent(e);
    if (resetAtOnce) resetEvent(e);
    waiter.join();
    EXPECT_TRUE(result.load());
    EXPECT_LT(took.load(), kLongWaitMs / 2);
    EXPECT_EQ(waitEvent(e, 0), !resetAtOnce);
  }
}

// The set in two halves: the first is seen by polls at once, the second releases the blocked waiter.
TEST(Event, QuietSetIsSeenAtOnceAndItsWakeReleasesTheWaiter) {
  EventHandle e(false);
  std::atomic<bool> result{false};
  const int before = futexCount();
  std::thread waiter([&] { result = waitEvent(e, kLongWaitMs); });
  awaitBlockedWaiter(before);
  setEventQuietly(e);
  EXPECT_TRUE(waitEvent(e, 0));
  wakeWaiters(e);
  waiter.join();
  EXPECT_TRUE(result.load());
}

// Two threads hand a counter back and forth through two events, each resetting its own before it
// answers: a set lost between a waiter's look at the state and its sleep shows as a wait that runs
// out. The counter is a plain variable: TSan sees the events' hand-over as its only ordering.
TEST(Event, PingPongLosesNoWakeUpAndOrdersThePlainDataItHandsOver) {
  EventHandle ping(false), pong(false);
  constexpr int kRounds = 5000;
  int shared = 0;  // written by whoever holds the turn
  std::atomic<bool> lost{false};
  std::thread other([&] {
    for (int i = 0; i < kRounds && !lost; ++i) {
      if (!waitEvent(ping, kLongWaitMs)) {
        lost = true;
        break;
      }
      resetEvent(ping);
      ++shared;
      setEvent(pong);
    }
  });
  for (int i = 0; i < kRounds && !lost; ++i) {
    ++shared;
    setEvent(ping);
    if (!waitEvent(pong, kLongWaitMs)) {
      lost = true;
      break;
    }
    resetEvent(pong);
  }
  other.join();
  EXPECT_FALSE(lost.load());
  EXPECT_EQ(shared, 2 * kRounds);
}

// Every thread blocked at a set is released by it, in every round.
TEST(Event, OneSetReleasesEveryWaiter) {
  constexpr int kWaiters = 8, kRounds = 50;
  EventHandle go(false);
  std::vector<EventHandle *> done;
  for (int i = 0; i < kWaiters; ++i) done.push_back(new EventHandle(false));
  std::atomic<int> released{0}, missed{0};
  std::atomic<int> round{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        if (waitEvent(go, kLongWaitMs)) ++released;
        else ++missed;
        setEvent(*done[w]);
        // The next round begins once the main thread has reset `go` and moved `round` on.
        while (round.load() == r) std::this_thread::yield();
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    setEvent(go);
    for (auto *d : done) {
      EXPECT_TRUE(waitEvent(*d, kLongWaitMs));
      resetEvent(*d);
    }
    resetEvent(go);
    round.store(r + 1);
  }
  for (auto &t : waiters) t.join();
  for (auto *d : done) delete d;
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(released.load(), kWaiters * kRounds);
}

// Sets and resets racing from two threads while others wait with short time-outs: nothing hangs,
// the state word is never torn, and it ends as the last call left it.
TEST(Event, SetRacingResetKeepsAConsistentState) {
  constexpr int kWaiters = 3, kWaitsEach = 100;
  EventHandle e(false);
  std::atomic<int> waits{0};
  // The racers go on until the waiters are through (bounded in count either way).
  auto racing = [&] { return waits.load() < kWaiters * kWaitsEach; };
  std::thread setter([&] {
    for (int i = 0; i < 1000000 && racing(); ++i) setEvent(e);
  });
  std::thread resetter([&] {
    for (int i = 0; i < 1000000 && racing(); ++i) resetEvent(e);
  });
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w)
    waiters.emplace_back([&] {
      for (int i = 0; i < kWaitsEach; ++i) {
        waitEvent(e, 1);
        ++waits;
      }
    });
  for (auto &t : waiters) t.join();
  setter.join();
  resetter.join();
  EXPECT_EQ(waits.load(), kWaiters * kWaitsEach);
  setEvent(e);
  EXPECT_TRUE(waitEvent(e, 0));
  resetEvent(e);
  EXPECT_FALSE(waitEvent(e, 0));
  EXPECT_FALSE(waitEvent(e, 5));
  // A waiter blocked now is still released by the next set.
  std::atomic<bool> result{false};
  std::thread last([&] { result = waitEvent(e, kLongWaitMs); });
  setEvent(e);
  last.join();
  EXPECT_TRUE(result.load());
}
