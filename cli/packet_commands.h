// The packet layer from the qeltra tool: events, send, upload, download and read over a session of
// its own (UDP, RS232, RS485, dial-up), and the words for a Connect that failed.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace qeltra::cli {

// Adds the subcommands events, send, upload, download and read; each sets `status` when it runs.
void addPacketCommands(CLI::App &app, Common &common, int &status);

// Why Connect gave no handle (QELTRA_LASTERROR holds the reason), in words, with the exit status:
// 3 for a refused password or name, 2 for a string that opens nothing, else 1.
struct ConnectFailure {
  std::string words;
  int status;
  int32_t reason;
};
ConnectFailure connectFailure(const std::string &connection, const std::string &protocol);

}  // namespace qeltra::cli
