#include "running.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "terminal.h"

namespace qeltra::cli {

namespace {

std::atomic<int> interrupts{0};

extern "C" void onInterrupt(int) {
  if (interrupts.fetch_add(1) >= 1) std::_Exit(EXIT_INTERRUPTED);  // the second one quits at once
}

constexpr auto kProgressAfter = std::chrono::seconds(1);
// How often the wait looks at the interrupt count: a signal handler can set a flag but not wake a
// condition variable, so the wait polls; 10 ms keeps Ctrl-C well within a tenth of a second.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Touched by the main thread only (the worker never sees these).
std::function<void()> pendingClose;
bool closed = false;

}  // namespace

void watchInterrupts() {
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
}

bool interrupted() { return interrupts.load() > 0; }

void closeOnInterrupt(std::function<void()> close) { pendingClose = std::move(close); }

bool closedByInterrupt() { return closed; }

void runBlocking(const std::string &what, const std::function<void()> &call) {
  if (interrupted() && pendingClose) {  // came between two calls: close before starting another
    std::function<void()> close = std::move(pendingClose);
    pendingClose = nullptr;
    close();
    closed = true;
  }
  if (closed) throw Interrupted{what};
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::thread worker([&] {
    call();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    doneChanged.notify_all();
  });
  const bool terminal = stderrIsTerminal();
  const auto start = std::chrono::steady_clock::now();
  bool progressShown = false, interruptNoted = false;
  std::unique_lock<std::mutex> lock(mutex);
  while (!doneChanged.wait_for(lock, kPoll, [&] { return done; })) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (interrupted() && !interruptNoted) {
      interruptNoted = true;
      if (progressShown) std::fputc('\n', stderr);
      progressShown = false;
      if (pendingClose) {
        // The close ends the call in flight and returns once the call has left the session.
        lock.unlock();
        std::function<void()> close = std::move(pendingClose);
        pendingClose = nullptr;
        close();
        closed = true;
        lock.lock();
        continue;
      }
      std::fprintf(stderr, "qeltra: interrupted; the session is closed once %s returns (Ctrl-C again: quit now)\n",
                   what.c_str());
    }
    if (terminal && elapsed >= kProgressAfter && !interruptNoted) {
      const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      std::fprintf(stderr, "\rqeltra: %s running for %ld s ", what.c_str(), seconds);
      std::fflush(stderr);
      progressShown = true;
    }
  }
  lock.unlock();
  worker.join();
  if (progressShown) {
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(what.size()) + 32, "");
    std::fflush(stderr);
  }
  if (closed) throw Interrupted{what};
}

}  // namespace qeltra::cli
