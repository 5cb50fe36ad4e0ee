// The admission of callers to an object that several threads share and one of them closes (a
// session, a device handle): one call inside at a time, none admitted once closing has begun, and
// the closer releases the object only after every caller has left it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qeltra::platform {

class CallGate {
 public:
  // Counts the caller in and, unless closing has begun, waits for the call inside to end. True when
  // admitted (the caller then holds the gate); either way the caller ends with `leave`.
  bool enter() {
    callers_.fetch_add(1, std::memory_order_acq_rel);
    if (closing()) return false;
    lock_.lock();
    if (closing()) {
      lock_.unlock();
      return false;
    }
    return true;
  }
  // The caller's last access to the object: the closer may release it as soon as the count is 0.
  void leave(bool admitted) {
    if (admitted) lock_.unlock();
    callers_.fetch_sub(1, std::memory_order_acq_rel);
  }

  void close() { closing_.store(true, std::memory_order_release); }  // no caller is admitted from now on
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  bool occupied() const { return callers_.load(std::memory_order_acquire) != 0; }  // inside or waiting to enter

  // Returns once no caller is left; `nudge(round)` runs before each pause of 1 ms.
  template <class Nudge>
  void waitEmpty(Nudge nudge) const {
    for (uint32_t round = 0; occupied(); ++round) {
      nudge(round);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void waitEmpty() const {
    waitEmpty([](uint32_t) {});
  }

 private:
  std::mutex lock_;
  std::atomic<int32_t> callers_{0};
  std::atomic<bool> closing_{false};
};

}  // namespace qeltra::platform
