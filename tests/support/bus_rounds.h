// The work of one device's thread in the bus tests (Linux and Windows): rounds of an append, a
// count and a query of every record so far on an open device handle, each answer checked exactly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qeltra.h"

namespace busrounds {

inline std::string userLine(int id, int pin) {
  return "pin=" + std::to_string(pin) + "\tname=device " + std::to_string(id) + " user " + std::to_string(pin);
}

// Empty when every answer was exact; else what differed first. `failed` ends the rounds early
// (another thread failed) when it turns true.
template <class Flag>
std::string run(void *handle, int id, int rounds, int usersPerRound, const Flag &failed) {
  std::string all;
  std::vector<char> buffer(1 << 16);
  for (int round = 0; round < rounds && !failed; ++round) {
    std::string block;
    for (int k = 1; k <= usersPerRound; ++k) block += userLine(id, round * usersPerRound + k) + "\r\n";
    all += block;
    const int32_t expected = (round + 1) * usersPerRound;
    const int32_t appended = DataAppend(handle, "user", block.c_str(), nullptr);
    const int32_t counted = DataCount(handle, "user", nullptr, nullptr);
    const int32_t queried =
        DataQuery(handle, buffer.data(), static_cast<int32_t>(buffer.size()) - 1, "user", "pin,name", nullptr, nullptr);
    const bool exact = queried > 0 && std::string(buffer.data()) == "Result=" + std::to_string(expected) + "\r\n" + all;
    if (appended != usersPerRound || counted != expected || queried != expected || !exact)
      return "device " + std::to_string(id) + " round " + std::to_string(round) + ": appended " +
             std::to_string(appended) + ", counted " + std::to_string(counted) + ", queried " + std::to_string(queried) +
             (exact ? "" : ", the reply differs");
  }
  return {};
}

// Starts a thread for each of the devices 1, 2 and 3: it connects `connection(id)` into
// handles[id] and runs the rounds on it; a device that does not connect or answers wrong is a test
// failure and sets `failed`, which ends the others' rounds.
template <class Connection>
void startThreeDevices(std::vector<std::thread> &threads, void *(&handles)[4], Connection connection, int rounds,
                       int usersPerRound, std::atomic<bool> &failed) {
  for (int id = 1; id <= 3; ++id) {
    threads.emplace_back([&handles, &failed, connection, id, rounds, usersPerRound] {
      void *h = Connect(connection(id).c_str());
      handles[id] = h;
      if (h == nullptr) {
        ADD_FAILURE() << "device " << id << " did not connect: " << QELTRA_LASTERROR();
        failed = true;
        return;
      }
      const std::string fault = run(h, id, rounds, usersPerRound, failed);
      if (!fault.empty()) {
        ADD_FAILURE() << fault;
        failed = true;
      }
    });
  }
}

}  // namespace busrounds
