// qeltra demo: the simulator in-process on an ephemeral loopback port and a pseudo-terminal, then a
// tour of the library.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "qeltra.h"
#include "sim/datamodel.h"  // sim.data(): the device's tables and real-time log
#include "sim/simulator.h"

namespace qeltra::cli {

namespace {

// Runs one scripted tour against a simulator started in this process, first through raw packet
// calls, then the table calls over UDP, then a count over serial, and last a BMP file that needs
// no device. Each check is a lambda handed to Steps, which times it, prints a line and folds its
// result into the exit status. The order matters: the event sent in the packet part and the users
// appended over UDP are looked up again in the real-time log, and the serial part expects those
// same users. A part whose session cannot be opened ends early, while the later parts still run.
constexpr int16_t kEchoCommand = 201;
// Milliseconds, for the echo command only; the connection strings below carry their own timeout.
constexpr int32_t kTimeoutMs = 2000;

// Events the packet layer delivers on its receive thread.
struct EventLog {
  // Guards events, which the receive thread appends to while the demo's thread waits and reads.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<uint32_t, std::string>> events;

  // The context is the EventLog's address passed to QELTRA_INIT, so the log must outlive the
  // session. The bytes are copied into a string, so nothing here depends on the data pointer after
  // the return. A length of zero or less is stored as an empty text.
  static void QELTRA_CALL callback(intptr_t context, uint32_t value, int32_t length, const void *data) {
    auto *log = reinterpret_cast<EventLog *>(context);
    std::lock_guard lock(log->mutex);
    log->events.emplace_back(value, std::string(static_cast<const char *>(data), length > 0 ? length : 0));
    log->arrived.notify_all();
  }
  // Counts every event since the log was created, not just new ones, so an event that arrived
  // before the call satisfies it at once. Returns false if the limit passes first.
  bool waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return events.size() >= count; });
  }
};

// One line per step: status, time, what happened. Remembers whether every step worked.
class Steps {
 public:
  // The step fills in the detail text whether it works or not, and the time covers the step alone,
  // not the printing. The flush shows the line before the next step, which may block for seconds.
  bool run(const std::string &name, const std::function<bool(std::string &)> &step) {
    std::string detail;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = step(detail);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %-4s %-34s %9.2f ms  %s\n", ok ? "ok" : "FAIL", name.c_str(), ms, detail.c_str());
    std::fflush(stdout);
    // One failure sticks: later successes cannot turn this back to true.
    allOk_ = allOk_ && ok;
    return ok;
  }
  bool allOk() const { return allOk_; }

 private:
  bool allOk_ = true;
};

// A 64 x 32 gray test card: a horizontal ramp with a dark diagonal band.
std::string sampleDescription(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The band is six pixels wide and moves two to the right per row, wrapping at 64: columns 0
      // to 5 in row 0, 2 to 7 in row 1, and 62, 63 and 0 to 3 in row 31. Adding 64 keeps the left
      // side of % from going negative, which holds up to 32 rows; a taller card would need a
      // larger offset.
      const bool band = (x - 2 * y + 64) % 64 < 6;
      // Scales column 0 to 0 and the last column to 255, so the width must be at least 2.
      pixels[static_cast<size_t>(y * width + x)] = band ? 16 : static_cast<uint8_t>(x * 255 / (width - 1));
    }
  // Base64 turns each started group of three bytes into four characters, and one byte is added on
  // top: 2048 pixels make 683 groups, so 2733 bytes. The resize below cuts the text to the length
  // reported, or to nothing if that is not positive.
  std::string text(4 * ((pixels.size() + 2) / 3) + 1, '\0');
  const int32_t length = base64_encode(pixels.data(), static_cast<uint32_t>(pixels.size()), text.data());
  text.resize(static_cast<size_t>(length > 0 ? length : 0));
  return "Width:" + std::to_string(width) + "\nHeight:" + std::to_string(height) + "\nImage:" + text;
}

// Only a failed open ends this early. After a failed echo or event the close step still runs, and
// it must, because the session holds a pointer to the local event log.
void packetSteps(Steps &steps, qeltra::sim::Simulator &sim, uint16_t port) {
  EventLog events;
  void *session = nullptr;
  steps.run("open a packet session", [&](std::string &detail) {
    session = QELTRA_INIT("netwire.dll", "127.0.0.1", port, 0, &EventLog::callback,
                          reinterpret_cast<intptr_t>(&events), 0);
    if (session == nullptr) {
      const int32_t stage = QELTRA_LASTERROR();
      detail = "QELTRA_INIT failed at stage " + std::to_string(stage) + ": " + explainOpenStage(stage);
      return false;
    }
    detail = "QELTRA_INIT over netwire.dll to 127.0.0.1:" + std::to_string(port);
    return true;
  });
  if (session == nullptr) return;
  steps.run("send a command (201, echo)", [&](std::string &detail) {
    const std::string message = "hello from qeltra demo";
    // The call is told of one byte less than the buffer holds, so the last zero stays and the text
    // can be read back as a C string.
    std::vector<char> buffer(1024, '\0');
    std::memcpy(buffer.data(), message.data(), message.size());
    // Passed by address: it goes in as the command and is then checked as the reply code.
    int16_t command = kEchoCommand;
    // The reply's data replace the request in the buffer; the rest of it stays zero.
    QELTRA_SENDCMD(session, &command, buffer.data(), static_cast<int32_t>(buffer.size()) - 1,
                   static_cast<int32_t>(message.size()), kTimeoutMs);
    const std::string echoed(buffer.data());
    detail = "QELTRA_SENDCMD: reply code " + std::to_string(command) + ", echoed \"" + echoed + "\"";
    return command == QELTRA_REPLY_OK && echoed == message;
  });
  steps.run("receive a real-time event", [&](std::string &detail) {
    const std::string text = "door 1 opened";
    sim.sendEvent(7, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    if (!events.waitFor(1, std::chrono::milliseconds(3000))) {
      detail = "no event within 3 s";
      return false;
    }
    // waitFor has released the mutex by now, and the receive thread may still append, so reading
    // the entry needs the lock again.
    std::lock_guard lock(events.mutex);
    detail = "callback got value " + std::to_string(events.events[0].first) + " \"" + events.events[0].second + "\"";
    return events.events[0].first == 7 && events.events[0].second == text;
  });
  steps.run("close the packet session", [&](std::string &detail) {
    QELTRA_CLOSE(session);
    detail = "QELTRA_CLOSE";
    return true;
  });
}

std::string failure(const std::string &what, int32_t result) {
  return what + " returned " + std::to_string(result) + ": " + explainResult(result);
}

// Renders the table to a string first, so that each of its lines can be printed with a margin that
// sets it under its step.
void indent(const Reply &reply) {
  std::ostringstream table;
  printRecords(table, reply, Format::Table);
  std::istringstream lines(table.str());
  for (std::string line; std::getline(lines, line);) std::printf("         %s\n", line.c_str());
}

void dataSteps(Steps &steps, uint16_t port, int users) {
  const std::string connection =
      "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(port) + ",timeout=2000,passwd=0";
  void *handle = nullptr;
  steps.run("connect (Connect)", [&](std::string &detail) {
    handle = Connect(connection.c_str());
    detail = maskSecrets(connection);
    if (handle == nullptr) detail += ": no handle, last open stage " + std::to_string(QELTRA_LASTERROR());
    return handle != nullptr;
  });
  if (handle == nullptr) return;

  steps.run("read the device clock (InfoQuery)", [&](std::string &detail) {
    std::string reply;
    const int32_t result = infoText(handle, "System.GetTime", reply);
    const Reply parsed = parseReply(reply);
    // One record with at least one field must be there before the indexing below.
    if (result != 1 || parsed.records.size() != 1 || parsed.records[0].empty()) {
      detail = failure("InfoQuery", result);
      return false;
    }
    detail = parsed.records[0][0].first + "=" + parsed.records[0][0].second;
    return parsed.records[0][0].first == "System.GetTime";
  });

  // The text to send and the records expected back are built in the same loop so they cannot drift
  // apart. Pin 1 gives name "Demo User 1" and cardno 4101. Fields are compared in order, so they
  // must follow the list in the query below.
  std::string block;
  Reply expected{users, {}};
  for (int pin = 1; pin <= users; ++pin) {
    expected.records.push_back({{"pin", std::to_string(pin)}, {"name", "Demo User " + std::to_string(pin)},
                                {"cardno", std::to_string(4100 + pin)}});
    block += "pin=" + std::to_string(pin) + "\tname=Demo User " + std::to_string(pin) +
             "\tcardno=" + std::to_string(4100 + pin) + "\r\n";
  }
  steps.run("append users (DataAppend)", [&](std::string &detail) {
    const int32_t result = DataAppend(handle, "user", block.c_str(), nullptr);
    // The simulator reports the records affected by an update.
    detail = updateWorked(result) ? std::to_string(result) + " records to table user" : failure("DataAppend", result);
    // Stricter than updateWorked, which only picks the wording: the number affected must equal the
    // number sent.
    return result == users;
  });
  steps.run("count them (DataCount)", [&](std::string &detail) {
    const int32_t result = DataCount(handle, "user", nullptr, nullptr);
    detail = result >= 0 ? std::to_string(result) + " users" : failure("DataCount", result);
    // Passes only if the table holds nothing but the users just appended.
    return result == users;
  });
  // Kept outside the step so the records can be printed after its status line, and only when the
  // step worked.
  Reply back;
  const bool queried = steps.run("query them back (DataQuery)", [&](std::string &detail) {
    std::string reply;
    const int32_t result = queryText(handle, "user", "pin,name,cardno", nullptr, nullptr, reply);
    if (result < 0) {
      detail = failure("DataQuery", result);
      return false;
    }
    back = parseReply(reply);
    const bool same = back.records == expected.records;
    detail = std::to_string(back.records.size()) + " records, fields pin,name,cardno, " +
             (same ? "as appended" : "NOT as appended");
    return result == users && same;
  });
  if (queried) indent(back);

  // The device logged the event it sent and the append (eventtype 0 and 200, see sim/datamodel.h).
  Reply log;
  const bool logged = steps.run("read the real-time log (GetRTLog)", [&](std::string &detail) {
    std::string reply;
    const int32_t result = rtlogText(handle, reply);
    if (result < 0) {
      detail = failure("GetRTLog", result);
      return false;
    }
    log = parseReply(reply);
    // Both pairs must sit in the same record; finding them in two different ones does not count.
    const auto has = [&](const char *eventtype, const std::string &cardno) {
      return std::any_of(log.records.begin(), log.records.end(), [&](const Record &record) {
        return std::find(record.begin(), record.end(), std::pair<std::string, std::string>("eventtype", eventtype)) !=
                   record.end() &&
               std::find(record.begin(), record.end(), std::pair<std::string, std::string>("cardno", cardno)) !=
                   record.end();
      });
    };
    // The event was sent with value 7, and the append is looked up by its record count, so with
    // five users the second match is eventtype 200 with cardno 5.
    const bool both = has("0", "7") && has("200", std::to_string(users));
    detail = std::to_string(log.records.size()) + " records" + (both ? ": the event sent and the append" : "");
    return result == static_cast<int32_t>(log.records.size()) && both;
  });
  if (logged) indent(log);

  steps.run("disconnect (Disconnect)", [&](std::string &detail) {
    Disconnect(handle);
    detail = "Disconnect";
    return true;
  });
}

// The same device over a serial line: the simulator's pseudo-terminal stands in for the port.
void serialSteps(Steps &steps, const std::string &port, int users) {
  const std::string connection = "protocol=RS232,port=" + port + ",baudrate=115200,deviceid=1,timeout=2000";
  void *handle = nullptr;
  steps.run("connect over serial (Connect)", [&](std::string &detail) {
    handle = Connect(connection.c_str());
    // Shown unmasked, as this string carries no password.
    detail = connection;
    if (handle == nullptr) detail += ": no handle, last open stage " + std::to_string(QELTRA_LASTERROR());
    return handle != nullptr;
  });
  if (handle == nullptr) return;
  steps.run("count over serial (DataCount)", [&](std::string &detail) {
    const int32_t result = DataCount(handle, "user", nullptr, nullptr);
    detail = result >= 0 ? std::to_string(result) + " users, the same device" : failure("DataCount", result);
    // The users were written over UDP, so an equal count shows that both links reach the same
    // tables.
    return result == users;
  });
  Disconnect(handle);
}

void bmpStep(Steps &steps, const std::string &out) {
  steps.run("write a sample BMP", [&](std::string &detail) {
    const int width = 64, height = 32;
    const int32_t result = Base64WriteToBMP(sampleDescription(width, height).c_str(), out.c_str());
    if (result != QELTRA_BMP_OK) {
      detail = "Base64WriteToBMP returned " + std::to_string(result) + ": " + explainBmpResult(result);
      return false;
    }
    std::error_code error;
    // With an error code, a missing file fails the step instead of throwing.
    const auto size = std::filesystem::file_size(out, error);
    // One byte per pixel on top of 1078, so 3126 for 64 x 32. BMP rows are padded to a multiple of
    // four bytes, so this sum holds only for widths divisible by four.
    const auto expected = static_cast<std::uintmax_t>(1078 + width * height);
    detail = out + ", " + std::to_string(width) + " x " + std::to_string(height) + ", " +
             (error ? std::string("size unknown") : std::to_string(size) + " bytes");
    return !error && size == expected;
  });
}

}  // namespace

int runDemo(const DemoArgs &args) {
  std::printf("qeltra demo: the device simulator runs inside this process on a loopback port\n");
  Steps steps;
  qeltra::sim::Options options;
  // Must be set before the simulator is constructed from these options.
  options.serial.enabled = true;  // the same device on a pseudo-terminal, for the serial step
  qeltra::sim::Simulator sim(options);
  uint16_t port = 0;
  const bool started = steps.run("start the simulator", [&](std::string &detail) {
    std::string error;
    if (!sim.start(&error)) {
      detail = error;
      return false;
    }
    // The port is ephemeral, so it is known only once the simulator has started.
    port = sim.udpPort();
    detail = "listening on udp " + sim.udpEndpoint() + " and serial " + sim.serialPath();
    return true;
  });
  if (started) {
    packetSteps(steps, sim, port);
    dataSteps(steps, port, args.users);
    serialSteps(steps, sim.serialPath(), args.users);
  }
  // Runs even when the simulator did not start, since it only uses the library and a file.
  bmpStep(steps, args.out);
  sim.stop();
  std::printf(steps.allOk() ? "qeltra demo: every step worked\n" : "qeltra demo: some steps failed\n");
  return steps.allOk() ? 0 : 1;
}

}  // namespace qeltra::cli
