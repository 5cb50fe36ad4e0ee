// The packet layer from the qeltra tool: events, send, upload, download and read over a session of
// its own (UDP, RS232, RS485, dial-up), and the words for a Connect that failed.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "checks.h"
#include "commands.h"

namespace qeltra::cli {

// Adds the subcommands events, send, upload, download and read; `run` wraps each as the tool's
// other commands are wrapped (format, encoding, --connect @FILE, the exit status).
using CommandRunner = std::function<std::function<void()>(std::function<int()>)>;
void addPacketCommands(CLI::App &app, const Common &common, const CommandRunner &run);

// Why Connect (or a packet session's open) gave no handle for the checked string `check`
// (QELTRA_LASTERROR holds the reason), in words, with the exit status:
// 3 for a refused password or name, 2 for a string that opens nothing, else 1.
struct ConnectFailure {
  std::string words;
  int status;
  int32_t reason;
};
ConnectFailure connectFailure(const ConnectionCheck &check);

}  // namespace qeltra::cli
