// Running the library's blocking calls so that the tool stays responsive: each call runs on a
// worker thread while the main thread waits. The wait notices Ctrl-C (SIGINT) and, when standard
// error is a terminal, shows a progress line for a call that runs longer than a second (the calls
// block, so the time spent is what can be shown).
//
// An interrupt does not cut a call short (the library's calls on one handle must not overlap, and the
// session is to be closed properly): the running call is waited for, and then the command ends and
// closes its session. A second Ctrl-C quits at once, without closing.
#pragma once

#include <functional>
#include <string>

namespace qeltra::cli {

inline constexpr int EXIT_INTERRUPTED = 130;  // 128 + SIGINT, as shells report it

// Installs the SIGINT and SIGTERM handlers for the tool's life.
void watchInterrupts();
bool interrupted();

// Runs `call` on a worker thread and waits for it as above; `what` names it in the progress line.
void runBlocking(const std::string &what, const std::function<void()> &call);

template <class Call>
auto blocking(const std::string &what, Call call) -> decltype(call()) {
  decltype(call()) result{};
  runBlocking(what, [&] { result = call(); });
  return result;
}

}  // namespace qeltra::cli
