/*
 * Adds the commands that work on a raw packet session: events, send, upload, download and read. A
 * command that takes DATA first turns it into request bytes and checks their size, so that a usage
 * error costs no connection. Then openSession checks the connection string and opens the link, the
 * library call runs inside blocking(), and the session is closed before the reply word is judged.
 * The events command instead receives its data on another thread, through a queue guarded by a
 * mutex. Failures to open are put into words by connectFailure.
 */
#include "packet_commands.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "checks.h"
#include "qeltra.h"
#include "qeltra_util.h"
#include "reply.h"
#include "running.h"

namespace qeltra::cli {

namespace {

constexpr int32_t kPacketData = 1024;             // data bytes of one request packet

// A missing key and an empty value both give the fallback. Any other value must begin with a
// number that fits 64 bits, because std::stoll throws otherwise.
int32_t number(const std::map<std::string, std::string> &values, const char *key, int32_t fallback) {
  const auto found = values.find(key);
  if (found == values.end() || found->second.empty()) return fallback;
  return static_cast<int32_t>(std::stoll(found->second));
}

std::string hex(const uint8_t *bytes, size_t count) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 15];
  }
  return text;
}

// An empty string is valid and gives no bytes. After false, `bytes` may hold the pairs decoded
// before the bad one, so it must not be used.
bool fromHex(const std::string &text, std::vector<uint8_t> &bytes) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "c9" is 12 and 9, which gives 201.
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

// The arguments every packet command shares.
struct PacketArgs {
  std::string dial;  // --dial: dials through a modem on the serial line
  int32_t code = 0;
  std::optional<std::string> data;  // request: text (sent with its terminator) or, with --hex, bytes
  bool hexData = false;
  std::string file;
  // Zero, the default, sets no limit on the number of events.
  int64_t count = 0;
  // Zero here also means no limit.
  double seconds = 0;
};

// The request bytes of DATA; false (explained) when --hex is given bytes that are not hex.
bool requestBytes(const PacketArgs &args, std::vector<uint8_t> &bytes) {
  bytes.clear();
  // No DATA at all gives an empty request, whereas an empty DATA argument gives a single zero
  // byte, the terminator.
  if (!args.data) return true;
  if (args.hexData) {
    if (fromHex(*args.data, bytes)) return true;
    std::cerr << "qeltra: --hex DATA must be pairs of hex digits\n";
    return false;
  }
  bytes.assign(args.data->begin(), args.data->end());
  bytes.push_back(0);  // the device's text requests end with their terminator
  return true;
}

// Carries events from the receive thread to runEvents. The library is given this object's address,
// so it must stay in place until the session is closed, and `queue` may be touched only with
// `mutex` held.
struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> queue;
  // Runs on the session's receive thread: hands the event to the main thread.
  static void QELTRA_CALL callback(intptr_t context, uint32_t value, int32_t length, const void *data) {
    // The context is the address that openSession passed as an integer.
    auto *events = reinterpret_cast<Events *>(context);
    const auto *bytes = static_cast<const uint8_t *>(data);
    // The event waits in the queue after this call has returned, so it needs its own copy of the
    // bytes. The copy is made before the lock is taken, which keeps the lock short.
    std::vector<uint8_t> copy;
    if (bytes != nullptr && length > 0) copy.assign(bytes, bytes + length);
    std::lock_guard lock(events->mutex);
    events->queue.emplace_back(value, std::move(copy));
    // Wakes runEvents from its timed wait, so an event need not sit until the wait runs out.
    events->arrived.notify_all();
  }
};

// An open session and what the commands need to know of its link.
struct Session {
  // Null means that no session is open; closeSession relies on it.
  void *handle = nullptr;
  int32_t timeout = 5000;
  int32_t blockSize = 131072;
};

// Opens a packet session from the connection string (and --dial); 0 when open, else the exit status
// (explained).
int openSession(const Common &common, const PacketArgs &args, Events *events, Session &session) {
  // The checks run from the general to the particular, and each one returns before anything has
  // been opened, so a caller that gets a nonzero status has nothing to close.
  if (common.connect.empty()) return report("no connection string: give --connect STRING or set QELTRA_CONNECT", EXIT_USAGE);
  const ConnectionCheck check = checkConnection(common.connect);
  if (!check.error.empty())
    return report("connection string " + maskSecrets(common.connect) + ": " + check.error, EXIT_USAGE);
  if (!isPacketProtocol(check.protocol))
    return report("the packet commands need a packet link (protocol=UDP, RS232 or RS485), not " + check.protocol,
                  EXIT_USAGE);
  const auto &values = check.values;
  const bool serial = check.family == "SERIAL";
  if (!args.dial.empty() && !serial) return report("--dial needs a serial link (protocol=RS232 or RS485)", EXIT_USAGE);
  // Tells a missing key (no value) from an empty one (an empty string), a difference that number()
  // does not make.
  const auto text = [&](const char *key) -> std::optional<std::string> {
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  // The key "port" has two meanings: on a serial link it names the line and is the address, on a
  // network link it is the numeric port read into param1 below.
  const std::optional<std::string> address = text(serial ? "port" : "ipaddress");
  std::optional<std::string> dial = text("dial");
  // The command-line option wins over a dial entry in the connection string.
  if (!args.dial.empty()) dial = args.dial;
  session.timeout = number(values, "timeout", 5000);
  // Only runRead's buffered form uses this size. The last value is for RS485, the one packet
  // protocol left after UDP and RS232.
  session.blockSize = check.protocol == "UDP" ? 131072 : check.protocol == "RS232" ? 16384 : 8192;
  const std::string passwd = text("passwd").value_or("");
  // Goes through the unsigned type so that a password above the signed maximum keeps its 32 bits:
  // 4294967295 is passed as -1. A missing or empty password is 0.
  const auto password = static_cast<int32_t>(static_cast<uint32_t>(passwd.empty() ? 0 : std::stoll(passwd)));
  const int32_t param1 = serial ? number(values, "deviceid", 1) : number(values, "port", 4370);
  const int32_t param2 = serial ? number(values, "baudrate", 115200) : 0;
  // Stands before the open, so that an interrupt during a slow connection attempt can be noticed
  // as well.
  watchInterrupts();
  // The c_str() pointers belong to `address` and `dial`, which live until this function returns
  // and so outlast the call.
  session.handle = blocking("QELTRA_INITEX", [&] {
    return QELTRA_INITEX(serial ? "serwire.dll" : "netwire.dll", address ? address->c_str() : nullptr, param1, param2,
                         events != nullptr ? Events::callback : nullptr, reinterpret_cast<intptr_t>(events), password,
                         dial ? dial->c_str() : nullptr);
  });
  if (session.handle != nullptr) return EXIT_OK;
  // Tested before the failure is explained: an interrupted attempt ends with its own status and no
  // message about the link.
  if (interrupted()) return EXIT_INTERRUPTED;
  const ConnectFailure failure = connectFailure(check);
  return report("cannot open a session to " + maskSecrets(common.connect) + ": " + failure.words, failure.status,
                failure.reason);
}

// Does nothing without an open session, and clears the handle so that a second call does nothing
// either.
void closeSession(Session &session) {
  if (session.handle != nullptr) blocking("QELTRA_CLOSE", [&] {
      QELTRA_CLOSE(session.handle);
      // Gives blocking() a value to return, like the other calls made through it.
      return 0;
    });
  session.handle = nullptr;
}

// Words for a command word that is not REPLY_OK, and the exit status.
int failedWord(const std::string &what, int16_t word) {
  const char *text = qeltra_status_text(word);
  std::cerr << "qeltra: " << what << ": command word " << word << ": "
            << (text != nullptr ? text : "a reply code the library does not name") << "\n";
  return word == QELTRA_REPLY_ERROR ? EXIT_REFUSED : EXIT_FAILED;
}

// The flush comes before the test, so that an error that only shows when the buffered bytes are
// written is still reported. `count` must not exceed the size of `bytes`.
bool writeOutput(const std::vector<uint8_t> &bytes, size_t count) {
  std::cout.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(count));
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

int runEvents(const Common &common, const PacketArgs &args) {
  Events events;
  Session session;
  if (const int status = openSession(common, args, &events, session); status != EXIT_OK) return status;
  const auto start = std::chrono::steady_clock::now();
  int64_t printed = 0;
  // The lock is held for the whole loop and given up only inside the wait, so a callback that
  // arrives during printing waits until the queue is drained.
  std::unique_lock lock(events.mutex);
  while (!interrupted() && (args.count == 0 || printed < args.count)) {
    if (args.seconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= args.seconds)
      break;
    // The wait is limited to 100 ms so that the loop gets back to its interrupt and time checks
    // when no event comes. With --seconds 2 and a silent device the command therefore ends at
    // about 2.1 seconds at the latest.
    events.arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return !events.queue.empty(); });
    // The count is tested again for each event, since several can be queued at once: with --count
    // 3 and five waiting, three are printed.
    while (!events.queue.empty() && (args.count == 0 || printed < args.count)) {
      // Moved into a local pair first, because pop_front destroys the element.
      const auto [value, data] = std::move(events.queue.front());
      events.queue.pop_front();
      if (common.format == Format::Json)
        std::cout << "{\"value\": " << value << ", \"data\": \"" << hex(data.data(), data.size()) << "\"}\n";
      else
        std::cout << "event " << value << " (" << data.size() << " bytes) " << hex(data.data(), data.size()) << "\n";
      // Flushed per event, so a program reading from a pipe sees each one as it happens.
      std::cout.flush();
      ++printed;
    }
  }
  // Released before the close: a callback waiting for the mutex could not finish otherwise, and a
  // close that waits for the receive thread would hang.
  lock.unlock();
  closeSession(session);  // Ctrl-C is this command's normal end
  return EXIT_OK;
}

int runSend(const Common &common, const PacketArgs &args) {
  std::vector<uint8_t> request;
  if (!requestBytes(args, request)) return EXIT_USAGE;
  // The terminator counts, so a text of 1023 characters just fits and one of 1024 does not.
  if (request.size() > static_cast<size_t>(kPacketData)) {
    std::cerr << "qeltra: DATA has " << request.size() << " bytes; one packet carries at most " << kPacketData << "\n";
    return EXIT_USAGE;
  }
  Session session;
  if (const int status = openSession(common, args, nullptr, session); status != EXIT_OK) return status;
  // The reply's data land at the start of the buffer; the packet layer does not report their
  // length, so the bytes shown are the buffer up to its last byte that is not zero.
  std::vector<uint8_t> buffer(kPacketData, 0);
  // One buffer serves both ways: it holds the request when the call starts and the reply when it
  // returns.
  std::copy(request.begin(), request.end(), buffer.begin());
  // In and out: the command code goes in and the reply word comes back. Codes above 32767 turn
  // negative but keep their 16 bits, so 40000 is passed as -25536.
  int16_t word = static_cast<int16_t>(args.code);
  const int32_t result = blocking("QELTRA_SENDCMD", [&] {
    return QELTRA_SENDCMD(session.handle, &word, buffer.data(), kPacketData, static_cast<int32_t>(request.size()),
                          session.timeout);
  });
  closeSession(session);
  // The word alone decides success here, and all three OK words are accepted; `result` is only
  // printed.
  if (word != QELTRA_REPLY_OK && word != QELTRA_REPLY_OK_DATA && word != QELTRA_REPLY_OK_EMPTY)
    return failedWord("QELTRA_SENDCMD " + std::to_string(args.code), word);
  // A buffer of 01 00 02 followed by zeros leaves used at 3 and prints 010002; one of zeros only
  // prints no digits.
  size_t used = buffer.size();
  while (used > 0 && buffer[used - 1] == 0) --used;
  if (common.format == Format::Json)
    std::cout << "{\"command\": " << args.code << ", \"reply\": " << word << ", \"result\": " << result
              << ", \"data\": \"" << hex(buffer.data(), used) << "\"}\n";
  else
    std::cout << "reply " << word << ", result " << result << ", data " << hex(buffer.data(), used) << "\n";
  return EXIT_OK;
}

int runUpload(const Common &common, const PacketArgs &args) {
  std::string block;
  // The block is read first, so an unreadable file ends the command before any connection is made.
  if (!readInput(args.file, block)) return EXIT_FAILED;
  std::vector<uint8_t> request;
  if (!requestBytes(args, request)) return EXIT_USAGE;
  // A text update's request opens with the update marker.
  if (args.code == QELTRA_OP_TEXT_UPDATE && !args.hexData && args.data)
    request.insert(request.begin(), {0x99, 0x99});
  // Checked after the marker has been added. A text update can thus carry 1021 characters: two
  // marker bytes and the terminator take up the rest of the 1024.
  if (request.size() > static_cast<size_t>(kPacketData)) {
    std::cerr << "qeltra: the request has " << request.size() << " bytes; one packet carries at most " << kPacketData
              << "\n";
    return EXIT_USAGE;
  }
  Session session;
  if (const int status = openSession(common, args, nullptr, session); status != EXIT_OK) return status;
  int16_t word = static_cast<int16_t>(args.code);
  // The file's contents go as the data block and DATA as the request of the command that follows
  // it. An empty file is passed on with length 0.
  const int32_t result = blocking("QELTRA_SENDCMDDATA", [&] {
    return QELTRA_SENDCMDDATA(session.handle, &word, block.data(), static_cast<int32_t>(block.size()), request.data(),
                              static_cast<int32_t>(request.size()), session.timeout);
  });
  closeSession(session);
  // Stricter than runSend: only QELTRA_REPLY_OK counts as success here.
  if (word != QELTRA_REPLY_OK) return failedWord("QELTRA_SENDCMDDATA " + std::to_string(args.code), word);
  if (common.format == Format::Json)
    std::cout << "{\"command\": " << args.code << ", \"reply\": " << word << ", \"result\": " << result
              << ", \"uploaded\": " << block.size() << "}\n";
  else
    std::cout << "uploaded " << block.size() << " bytes; reply " << word << ", result " << result << "\n";
  return EXIT_OK;
}

// download (QELTRA_READDATA1) and read (QELTRA_READDATA): the answer's bytes to standard output.
int runRead(const Common &common, const PacketArgs &args, bool buffered) {
  std::vector<uint8_t> request;
  if (!requestBytes(args, request)) return EXIT_USAGE;
  // The limit is 1021 bytes, which for a text leaves 1020 characters and the terminator.
  if (request.size() > static_cast<size_t>(kPacketData) - 3) {
    std::cerr << "qeltra: DATA has " << request.size() << " bytes; at most " << kPacketData - 3 << " fit\n";
    return EXIT_USAGE;
  }
  Session session;
  if (const int status = openSession(common, args, nullptr, session); status != EXIT_OK) return status;
  std::vector<uint8_t> buffer;
  int16_t word = 0;
  int32_t result = 0;
  const char *function = buffered ? "QELTRA_READDATA" : "QELTRA_READDATA1";
  // The size of the answer is not known in advance, so the whole request is repeated with a buffer
  // larger by a fixed factor as long as the library reports that the reply is too large. The loop
  // has no condition of its own and ends only through the break.
  for (int32_t capacity = QELTRA_REPLY_CAPACITY_FIRST;; capacity *= QELTRA_REPLY_CAPACITY_FACTOR) {
    // The buffer and the word are both input and output, so each attempt has to start again with
    // zeros, the request and the command code.
    buffer.assign(static_cast<size_t>(capacity), 0);
    std::copy(request.begin(), request.end(), buffer.begin());
    word = static_cast<int16_t>(args.code);
    result = blocking(function, [&] {
      const auto length = static_cast<int32_t>(request.size());
      return buffered ? QELTRA_READDATA(session.handle, &word, buffer.data(), capacity, length, session.blockSize,
                                        session.timeout)
                      : QELTRA_READDATA1(session.handle, &word, buffer.data(), capacity, length, 1, session.timeout);
    });
    // A reply still too large at the last capacity leaves the loop with that result, which the
    // checks below turn into a failure.
    if (result != QELTRA_RESULT_REPLY_TOO_LARGE || capacity >= QELTRA_REPLY_CAPACITY_LAST || interrupted()) break;
  }
  closeSession(session);
  // The word is judged before the result, so a reply word from the device is explained first, even
  // when the result is negative too.
  if (word != QELTRA_REPLY_OK) return failedWord(std::string(function) + " " + std::to_string(args.code), word);
  // From here on the result is either an error below zero or the number of answer bytes at the
  // start of the buffer.
  if (result < 0) {
    const char *text = qeltra_result_text(result);
    std::cerr << "qeltra: " << function << " " << args.code << ": result " << result << ": "
              << (text != nullptr ? text : "failed") << "\n";
    return EXIT_FAILED;
  }
  // An answer of zero bytes writes nothing and is still a success. Only the answer goes to
  // standard output; messages use standard error, so the output can be redirected to a file.
  if (!writeOutput(buffer, static_cast<size_t>(result))) {
    std::cerr << "qeltra: cannot write the answer to standard output\n";
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

}  // namespace

// Returns before the parse starts, so whatever the callbacks use has to outlive it: `args` is
// static for that reason, and `common` must be an object that the caller keeps until the parse is
// over.
void addPacketCommands(CLI::App &app, const Common &common, const CommandRunner &run) {
  static PacketArgs args;  // the parse fills it; one subcommand runs
  // Needs no capture, because `args` has static storage.
  auto commonOptions = [](CLI::App *command, bool withData) {
    command->add_option("--dial", args.dial, "dial NUMBER through a modem on the serial line first");
    if (withData) {
      command->add_option("DATA", args.data, "request text (sent with its terminator), or hex bytes with --hex");
      command->add_flag("--hex", args.hexData, "DATA is hex bytes, sent as they are");
    }
  };
  auto *events = app.add_subcommand("events", "print the device's real-time events until Ctrl-C (--json: one object per line)");
  events->add_option("--count", args.count, "stop after N events")->check(CLI::NonNegativeNumber);
  events->add_option("--seconds", args.seconds, "stop after S seconds")->check(CLI::NonNegativeNumber);
  // The events command sends no request, so it gets --dial but neither DATA nor --hex.
  commonOptions(events, false);
  events->callback(run([&] { return runEvents(common, args); }));

  auto *send = app.add_subcommand("send", "send one command (QELTRA_SENDCMD): its reply code, result and reply bytes in hex");
  // The range matches the 16 bits of the command word, so the later cast to int16_t loses nothing.
  send->add_option("CODE", args.code, "command code, e.g. 201")->required()->check(CLI::Range(0, 65535));
  commonOptions(send, true);
  send->callback(run([&] { return runSend(common, args); }));

  auto *upload = app.add_subcommand("upload", "upload FILE as a data block, then send the command (QELTRA_SENDCMDDATA)");
  upload->add_option("CODE", args.code, "command code; 110 (a text update) puts the update marker before DATA")
      ->required()
      ->check(CLI::Range(0, 65535));
  upload->add_option("FILE", args.file, "the block: a file, or - for standard input")->required();
  commonOptions(upload, true);
  upload->callback(run([&] { return runUpload(common, args); }));

  auto *download = app.add_subcommand("download", "a multi-packet answer to standard output (QELTRA_READDATA1)");
  download->add_option("CODE", args.code, "command code, e.g. 240")->required()->check(CLI::Range(0, 65535));
  commonOptions(download, true);
  // The flag picks the library function: false is QELTRA_READDATA1, and the read command below
  // passes true for QELTRA_READDATA.
  download->callback(run([&] { return runRead(common, args, false); }));

  auto *read = app.add_subcommand("read", "a buffered answer to standard output (QELTRA_READDATA)");
  read->add_option("CODE", args.code, "command code, e.g. 240")->required()->check(CLI::Range(0, 65535));
  commonOptions(read, true);
  read->callback(run([&] { return runRead(common, args, true); }));
}

// Turns the library's last error into words, an exit status and the reason code. It is meant to be
// called straight after a failed open, with the check of the same connection string, from which it
// takes the timeout and the family.
ConnectFailure connectFailure(const ConnectionCheck &check) {
  // Read once on entry, so that every branch below judges the same code.
  const int32_t reason = QELTRA_LASTERROR();
  const auto &values = check.values;
  switch (reason) {
    case QELTRA_RESULT_HTTP_TLS:
      return {"certificate not trusted: set CURL_CA_BUNDLE or SSL_CERT_FILE", EXIT_FAILED, reason};
    case QELTRA_RESULT_HTTP_UNAUTHORIZED:
      return {"name or password refused (HTTP 401)", EXIT_AUTH, reason};
    case QELTRA_RESULT_HTTP_NETWORK:
      return {"nothing listening (no connection to the device, or it broke off)", EXIT_FAILED, reason};
    case QELTRA_RESULT_HTTP_TIMEOUT: {
      // The message quotes the timeout as the connection string gives it, and 30000 when the key
      // is missing or empty.
      const auto found = values.find("timeout");
      const std::string ms = found != values.end() && !found->second.empty() ? found->second : "30000";
      return {"no answer within " + ms + " ms", EXIT_FAILED, reason};
    }
    // Both are mistakes in what the user typed, so they end as usage errors and not as link
    // failures.
    case QELTRA_STAGE_BAD_CONNECTION_STRING:
    case QELTRA_STAGE_BAD_DIAL_STRING:
      return {qeltra_stage_text(reason), EXIT_USAGE, reason};
    default: break;
  }
  const bool http = check.family == "HTTP";
  // A code may have a result text and still be an open stage, so the text is used only below the
  // first modem stage value; the other codes go on to the stage wording.
  if (const char *text = qeltra_result_text(reason); text != nullptr && reason < QELTRA_STAGE_MODEM_FAILED)
    return {std::string(http ? "HTTP: " : "") + text + " (" + std::to_string(reason) + ")", EXIT_FAILED, reason};
  // Among the remaining stages only a failed authentication has its own exit status.
  return {"open stage " + std::to_string(reason) + ": " + explainOpenStage(reason),
          reason == QELTRA_STAGE_AUTH_FAILED ? EXIT_AUTH : EXIT_FAILED, reason};
}

}  // namespace qeltra::cli
