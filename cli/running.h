// Running the library's blocking calls so that the tool stays responsive: each call runs on a
// worker thread while the main thread waits. The wait notices Ctrl-C (SIGINT, SIGTERM) and, when
// standard error is a terminal, shows a progress line for a call that runs longer than a second.
//
// An interrupt ends the running call at once: the main thread closes the session the call runs on
// (the close a command registered with closeOnInterrupt), which makes the call return promptly; the
// library releases the session once the call has left it. runBlocking then throws Interrupted, so
// nothing further is asked of the closed session. Without a registered close (during Connect) the
// call is waited for. A second Ctrl-C quits at once.
#pragma once

#include <functional>
#include <string>

namespace qeltra::cli {

inline constexpr int EXIT_INTERRUPTED = 130;  // 128 + SIGINT, as shells report it

// Installs the SIGINT and SIGTERM handlers for the tool's life.
void watchInterrupts();
bool interrupted();

// Thrown by runBlocking once an interrupt closed the session: `what` names the call it ended.
struct Interrupted {
  std::string what;
};

// The close to run on the main thread when an interrupt comes while a call runs (empty: none).
// It runs at most once; closedByInterrupt() then says so, and the session is gone.
void closeOnInterrupt(std::function<void()> close);
bool closedByInterrupt();

// Runs `call` on a worker thread and waits for it as above; `what` names it in the progress line.
// After an interrupt has closed the session, it runs nothing and throws Interrupted.
void runBlocking(const std::string &what, const std::function<void()> &call);

template <class Call>
auto blocking(const std::string &what, Call call) -> decltype(call()) {
  decltype(call()) result{};
  runBlocking(what, [&] { result = call(); });
  return result;
}

}  // namespace qeltra::cli
