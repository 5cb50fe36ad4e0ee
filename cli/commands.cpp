#include "commands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <cstring>
#include <vector>

#include "checks.h"
#include "packet_commands.h"
#include "qeltra_util.h"
#include "running.h"

namespace qeltra::cli {

namespace {
bool jsonErrors = false;
}  // namespace

void setJsonErrors(bool on) { jsonErrors = on; }

int report(const std::string &words, int status, std::optional<int32_t> result) {
  std::cerr << "qeltra: " << words << "\n";
  if (jsonErrors) {
    std::cout << "{\"error\": " << jsonString(words) << ", \"status\": " << status;
    if (result) std::cout << ", \"result\": " << *result;
    std::cout << "}\n" << std::flush;
  }
  return status;
}

namespace {

constexpr int32_t kFirstCapacity = QELTRA_REPLY_CAPACITY_FIRST;
constexpr int32_t kLastCapacity = QELTRA_REPLY_CAPACITY_LAST;
constexpr int32_t kReplyTooLarge = QELTRA_RESULT_REPLY_TOO_LARGE;

// Calls `call(buffer, capacity)` with room for capacity + 1 bytes, growing while the reply does not
// fit (-100 on every link), unless the -100 is the device's own answer ("Result=-100").
template <class Call>
int32_t queryGrowing(Call call, std::string &reply) {
  std::vector<char> buffer;
  for (int32_t capacity = kFirstCapacity;; capacity *= QELTRA_REPLY_CAPACITY_FACTOR) {
    buffer.assign(static_cast<size_t>(capacity) + 1, '\0');
    const int32_t result = call(buffer.data(), capacity);
    if (result == kReplyTooLarge && !deviceNumber(buffer.data(), result) && capacity < kLastCapacity) continue;
    buffer.back() = '\0';
    reply.assign(buffer.data());
    return result;
  }
}

const char *orNull(const std::optional<std::string> &text) { return text ? text->c_str() : nullptr; }

// The exit status for a device data function's failed result.
int statusFor(int32_t result) {
  if (result == QELTRA_RESULT_BAD_REQUEST) return EXIT_USAGE;  // refused before anything was sent
  if (result == QELTRA_RESULT_HTTP_UNAUTHORIZED) return EXIT_AUTH;
  if (qeltra_result_text(result) != nullptr) return EXIT_FAILED;
  return EXIT_REFUSED;  // the device's own number
}

// A result without a text: the library's code or the device's own number alike.
int fail(const std::string &what, int32_t result) {
  return report(what + " failed: " + explainEitherCode(result), statusFor(result), result);
}

// A query's result, whose reply text tells the device's number from the library's code.
int failQuery(const std::string &what, int32_t result, const std::string &text) {
  return report(what + " failed: " + explainQueryResult(text, result), deviceNumber(text, result) ? EXIT_REFUSED : statusFor(result),
                result);
}

int usage(const std::string &words) { return report(words, EXIT_USAGE); }

// The arguments in the device's encoding; a usage error (exit 2) when one holds a character that
// encoding has no byte for.
int toDevice(const Common &common, std::initializer_list<std::optional<std::string> *> texts) {
  for (std::optional<std::string> *text : texts) {
    if (!*text) continue;
    std::string converted, error;
    if (!utf8ToDevice(**text, common.encoding, converted, error)) return usage(error);
    *text = std::move(converted);
  }
  return EXIT_OK;
}

int toDevice(const Common &common, DataArgs &args) {
  std::optional<std::string> table = args.table;
  if (const int refused = toDevice(common, {&table, &args.fields, &args.filter, &args.options, &args.data}))
    return refused;
  args.table = *table;
  return EXIT_OK;
}

// The protocol of the connection string being used (set by withDevice).
std::string currentProtocol;

// Empty when the request fits its packet (or the link is HTTP); otherwise the words why not.
std::string checkLength(const std::string &function, size_t length, int32_t limit) {
  return isPacketProtocol(currentProtocol) ? tooLong(function, length, limit) : std::string();
}

// Opens the device, runs `body(handle)` and closes it again. The library's calls run through
// `blocking` (progress and Ctrl-C): an interrupt closes the session at once, ending the call in
// flight, and the status is 130, unless the body took the interrupt as its normal end (sets
// `interruptEnds`).
bool interruptEnds = false;

template <class Body>
int withDevice(const Common &common, Body body) {
  if (common.connect.empty()) {
    return usage("no connection string: give --connect STRING (or @FILE) or set QELTRA_CONNECT\n"
                 "  for example: --connect protocol=UDP,ipaddress=127.0.0.1,port=4370,timeout=2000,passwd=0");
  }
  const ConnectionCheck check = checkConnection(common.connect);
  if (!check.error.empty()) return usage("connection string " + maskSecrets(common.connect) + ": " + check.error);
  currentProtocol = check.protocol;
  const bool serial = check.family == "SERIAL";
  if (serial)
    if (const std::string problem = serialPortProblem(check.value("port")); !problem.empty())
      return report("cannot connect to " + maskSecrets(common.connect) + ": " + problem, EXIT_FAILED);
  watchInterrupts();
  void *handle = blocking("Connect", [&] { return Connect(common.connect.c_str()); });
  if (handle == nullptr) {
    if (interrupted()) return EXIT_INTERRUPTED;
    const std::string where = "cannot connect to " + maskSecrets(common.connect) + ": ";
    // One account per reason: what the open reached and why it stopped there.
    ConnectFailure failure = connectFailure(check);
    if (failure.reason == QELTRA_STAGE_TRANSPORT_FAILED && serial)
      if (const std::string cause = serialOpenCause(check.value("port")); !cause.empty()) failure.words += " (" + cause + ")";
    return report(where + failure.words, failure.status, failure.reason);
  }
  // Ctrl-C from here on closes the session at once, ending the call in flight.
  closeOnInterrupt([handle] { Disconnect(handle); });
  int status = EXIT_INTERRUPTED;
  std::string ended;  // the call an interrupt ended
  try {
    if (!interrupted()) status = body(handle);
  } catch (const Interrupted &interrupt) {
    ended = interrupt.what;
  }
  closeOnInterrupt(nullptr);
  if (!closedByInterrupt()) Disconnect(handle);  // sends the close
  if (interrupted() && !interruptEnds) {
    return report(std::string("interrupted") + (ended.empty() ? "" : " during " + ended) + "; the session is closed",
                  EXIT_INTERRUPTED);
  }
  return ended.empty() ? status : EXIT_OK;  // a follow ended by Ctrl-C during a poll
}

// Each device data function through `blocking`, named in the progress line.
#define QELTRA_BLOCKING(function, ...) blocking(#function, [&] { return function(__VA_ARGS__); })

// An update the device did not confirm (-902) may have been refused or never answered: a query on the
// same table (or of the clock) tells which, so the status says whether the device refused it.
int failUpdate(void *handle, const std::string &what, int32_t result, const std::string *table) {
  if (result != QELTRA_RESULT_NOT_OK) return fail(what, result);
  const int32_t probe = table != nullptr ? QELTRA_BLOCKING(DataCount, handle, table->c_str(), nullptr, nullptr)
                                         : [&] {
                                             std::string reply;
                                             return blocking("InfoQuery", [&] { return infoText(handle, "System.GetTime", reply); });
                                           }();
  if (probe < 0 && qeltra_result_text(probe) == nullptr) {
    const char *words = qeltra_device_code_text(probe);
    return report(what + " failed with result " + std::to_string(result) + ": the device refused the request: " +
                      (words != nullptr ? words : "its number " + std::to_string(probe)),
                  EXIT_REFUSED, result);
  }
  if (probe >= 0) {
    return report(what + " failed with result " + std::to_string(result) +
                      ": the device refused the request (it answers, so the data or a field name was not accepted)",
                  EXIT_REFUSED, result);
  }
  return fail(what, result);
}

int printReply(const Common &common, const std::string &what, int32_t result, const std::string &text) {
  if (result < 0) return failQuery(what, result, text);
  printRecords(std::cout, parseReply(text), common.format, common.encoding);
  return 0;
}

// An update: its value (the simulator's count of records affected) when the device confirmed it.
int printUpdate(const Common &common, void *handle, const std::string &what, int32_t result,
                const std::string *table) {
  if (!updateWorked(result)) return failUpdate(handle, what, result, table);
  printResult(std::cout, result, common.format);
  return 0;
}

int printNumber(const Common &common, const std::string &what, int32_t result) {
  if (result < 0) return fail(what, result);
  printResult(std::cout, result, common.format);
  return 0;
}

}  // namespace

bool updateWorked(int32_t result) {
  return result != QELTRA_RESULT_NULL_HANDLE && result != QELTRA_RESULT_BAD_REQUEST && result != QELTRA_RESULT_NOT_OK;
}

int32_t queryText(void *handle, const char *table, const char *fields, const char *filter, const char *options,
                  std::string &reply) {
  return queryGrowing(
      [&](char *buffer, int32_t capacity) { return DataQuery(handle, buffer, capacity, table, fields, filter, options); },
      reply);
}

int32_t infoText(void *handle, const char *items, std::string &reply) {
  return queryGrowing([&](char *buffer, int32_t capacity) { return InfoQuery(handle, buffer, capacity, items); },
                      reply);
}

int32_t rtlogText(void *handle, std::string &reply) {
  return queryGrowing([&](char *buffer, int32_t capacity) { return GetRTLog(handle, buffer, capacity); }, reply);
}

int runInfo(const Common &common, const std::string &givenItems) {
  std::optional<std::string> converted = givenItems;
  if (const int refused = toDevice(common, {&converted})) return refused;
  const std::string &items = *converted;
  return withDevice(common, [&](void *handle) {
    if (const std::string why = checkLength("InfoQuery", std::string("Action=InfoQuery&Items=").size() + items.size(),
                                            QUERY_REQUEST_MAX);
        !why.empty())
      return usage(why);
    std::string reply;
    const int32_t result = blocking("InfoQuery", [&] { return infoText(handle, items.c_str(), reply); });
    return printReply(common, "InfoQuery", result, reply);
  });
}

int runQuery(const Common &common, const DataArgs &given) {
  DataArgs args = given;
  if (const int refused = toDevice(common, args)) return refused;
  return withDevice(common, [&](void *handle) {
    if (const std::string why = checkLength(
            "DataQuery",
            requestLength("Query", args.table, std::nullopt,
                          {{"Fields", &args.fields}, {"Filter", &args.filter}, {"Options", &args.options}}),
            QUERY_REQUEST_MAX);
        !why.empty())
      return usage(why);
    std::string reply;
    const int32_t result = blocking("DataQuery", [&] {
      return queryText(handle, args.table.c_str(), orNull(args.fields), orNull(args.filter), orNull(args.options),
                       reply);
    });
    return printReply(common, "DataQuery", result, reply);
  });
}

int runCount(const Common &common, const DataArgs &given) {
  DataArgs args = given;
  if (const int refused = toDevice(common, args)) return refused;
  return withDevice(common, [&](void *handle) {
    if (const std::string why = checkLength(
            "DataCount", requestLength("Count", args.table, std::nullopt, {{"Filter", &args.filter}, {"Options", &args.options}}),
            QUERY_REQUEST_MAX);
        !why.empty())
      return usage(why);
    return printNumber(common, "DataCount",
                       QELTRA_BLOCKING(DataCount, handle, args.table.c_str(), orNull(args.filter), orNull(args.options)));
  });
}

int runAppend(const Common &common, const DataArgs &given) {
  DataArgs args = given;
  if (const int refused = toDevice(common, args)) return refused;
  return withDevice(common, [&](void *handle) {
    if (const std::string why = checkLength(
            "DataAppend", requestLength("Append", args.table, std::nullopt, {{"Options", &args.options}}),
            UPDATE_REQUEST_MAX);
        !why.empty())
      return usage(why);
    return printUpdate(common, handle, "DataAppend",
                       QELTRA_BLOCKING(DataAppend, handle, args.table.c_str(), orNull(args.data), orNull(args.options)),
                       &args.table);
  });
}

// An update or delete without a filter changes every record of the table: only with --all.
int wholeTable(const std::string &command, const DataArgs &args) {
  if (args.filter || args.all) return EXIT_OK;
  return usage(command + " without --filter would change every record of " + args.table +
               ": give --filter W, or --all to change them all");
}

int runUpdate(const Common &common, const DataArgs &given) {
  DataArgs args = given;
  if (const int refused = toDevice(common, args)) return refused;
  if (const int refused = wholeTable("update", args)) return refused;
  return withDevice(common, [&](void *handle) {
    if (const std::string why = checkLength(
            "DataUpdate",
            requestLength("Update", args.table, args.data, {{"Filter", &args.filter}, {"Options", &args.options}}),
            UPDATE_REQUEST_MAX);
        !why.empty())
      return usage(why);
    return printUpdate(common, handle, "DataUpdate",
                       QELTRA_BLOCKING(DataUpdate, handle, args.table.c_str(), orNull(args.data), orNull(args.filter),
                                       orNull(args.options)),
                       &args.table);
  });
}

int runDelete(const Common &common, const DataArgs &given) {
  DataArgs args = given;
  if (const int refused = toDevice(common, args)) return refused;
  if (const int refused = wholeTable("delete", args)) return refused;
  return withDevice(common, [&](void *handle) {
    if (const std::string why = checkLength(
            "DataDelete", requestLength("Delete", args.table, std::nullopt, {{"Filter", &args.filter}, {"Options", &args.options}}),
            QUERY_REQUEST_MAX);
        !why.empty())
      return usage(why);
    return printNumber(common, "DataDelete",
                       QELTRA_BLOCKING(DataDelete, handle, args.table.c_str(), orNull(args.filter), orNull(args.options)));
  });
}

int runSet(const Common &common, const std::string &givenData) {
  std::optional<std::string> converted = givenData;
  if (const int refused = toDevice(common, {&converted})) return refused;
  const std::string &data = *converted;
  return withDevice(common, [&](void *handle) {
    return printUpdate(common, handle, "InfoUpdate", QELTRA_BLOCKING(InfoUpdate, handle, data.c_str()), nullptr);
  });
}

int runRtlog(const Common &common, const RtlogArgs &args) {
  return withDevice(common, [&](void *handle) {
    std::string reply;
    int32_t result = blocking("GetRTLog", [&] { return rtlogText(handle, reply); });
    if (result < 0) return failQuery("GetRTLog", result, reply);
    Reply first = parseReply(reply);
    if (!args.follow) {
      printRecords(std::cout, first, common.format, common.encoding);
      return 0;
    }
    // Following: one line per new record (JSON lines with --json), until interrupted (its normal end:
    // status 0) or a bound is reached.
    interruptEnds = true;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    int64_t printed = 0;
    std::vector<std::string> csvColumns;  // of the first record; later rows follow them
    std::vector<Record> previous;
    // One line per new record: field=value pairs, a JSON object, or a CSV row under one header.
    auto emit = [&](const std::vector<Record> &given) {
      for (const Record &raw : given) {
        if (args.count > 0 && printed >= args.count) return;
        // JSON converts the raw record itself; the other forms print it converted to UTF-8.
        const Record record = common.format == Format::Json ? Record{} : recordToUtf8(raw, common.encoding);
        if (common.format == Format::Json) {
          std::cout << jsonRecord(raw, common.encoding) << "\n";
        } else if (common.format == Format::Csv) {
          if (csvColumns.empty()) {
            for (const auto &field : record) csvColumns.push_back(field.first);
            Reply header{0, {record}};
            std::ostringstream text;
            printRecords(text, header, Format::Csv);
            std::cout << text.str();
          } else {
            for (size_t c = 0; c < csvColumns.size(); ++c) {
              std::string value;
              for (const auto &[field, text] : record)
                if (field == csvColumns[c]) value = text;
              std::cout << (c ? "," : "") << csvField(value);
            }
            std::cout << "\r\n";
          }
        } else {
          std::cout << pairsLine(record) << "\n";
        }
        std::cout << std::flush;
        ++printed;
      }
    };
    emit(first.records);
    previous = first.records;
    int status = 0;
    while (!interrupted() && (args.count == 0 || printed < args.count) && (args.seconds <= 0 || elapsed() < args.seconds)) {
      // Sleep in short steps so that an interrupt or the time bound ends the wait promptly.
      const auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.intervalMs);
      while (!interrupted() && std::chrono::steady_clock::now() < wake && (args.seconds <= 0 || elapsed() < args.seconds))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (interrupted() || (args.seconds > 0 && elapsed() >= args.seconds)) break;
      result = blocking("GetRTLog", [&] { return rtlogText(handle, reply); });
      if (result < 0) {
        status = failQuery("GetRTLog", result, reply);
        break;
      }
      const Reply now = parseReply(reply);
      emit(newRecords(previous, now.records));
      previous = now.records;
    }
    return status;
  });
}

bool readConnection(Common &common) {
  const std::string path = common.connect.substr(1);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    report("cannot read the connection string from " + path, EXIT_USAGE);
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.find_first_of("\r\n") != std::string::npos) {
    report("the connection file " + path + " holds more than one line", EXIT_USAGE);
    return false;
  }
  common.connect = std::move(text);
  return true;
}

bool readInput(const std::string &source, std::string &text) {
  if (source == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    report("cannot read " + source, EXIT_FAILED);
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int runBmp(const std::string &descriptionSource, const std::string &outPath) {
  std::string description;
  if (!readInput(descriptionSource.rfind('@', 0) == 0 ? descriptionSource.substr(1) : descriptionSource, description))
    return EXIT_FAILED;
  if (description.find('\0') != std::string::npos) return usage("the description holds a NUL byte");
  const int32_t result = Base64WriteToBMP(description.c_str(), outPath.c_str());
  if (result != QELTRA_BMP_OK) {
    return report("Base64WriteToBMP failed with result " + std::to_string(result) + ": " + explainBmpResult(result),
                  EXIT_FAILED, result);
  }
  return 0;
}

int runBase64(bool encode) {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (encode) {
    if (input.size() > 1610612733u) {  // 4 * ceil(n / 3) must fit the signed 32-bit result
      std::cerr << "qeltra: the input is too large to encode in one piece\n";
      return 1;
    }
    std::string text(4 * ((input.size() + 2) / 3) + 1, '\0');
    const int32_t length =
        base64_encode(reinterpret_cast<const uint8_t *>(input.data()), static_cast<uint32_t>(input.size()), text.data());
    if (length < 0) {
      std::cerr << "qeltra: base64_encode failed\n";
      return 1;
    }
    std::cout.write(text.data(), length);
    std::cout << "\n";
    return 0;
  }
  if (input.find('\0') != std::string::npos) {
    std::cerr << "qeltra: the input holds a NUL byte, which is not Base64\n";
    return 1;
  }
  std::vector<uint8_t> bytes(input.size() * 3 / 4 + 3);
  const int32_t length = base64_decode(input.c_str(), bytes.data());
  // The decoder takes whole groups of four characters ('=' counts); a tail shorter than a group is
  // dropped without a word, so say so.
  const size_t significant = static_cast<size_t>(std::count_if(input.begin(), input.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  }));
  if (length >= 0 && significant % 4 != 0)
    std::cerr << "qeltra: warning: the last " << significant % 4
              << " Base64 character(s) make no whole group of four and were not decoded (is '=' padding missing?)\n";
  if (length < 0) {
    std::cerr << "qeltra: the input is not Base64 (an invalid character; only the alphabet, '=', spaces and line "
                 "breaks may appear)\n";
    return 1;
  }
  std::cout.write(reinterpret_cast<const char *>(bytes.data()), length);
  return 0;
}

}  // namespace qeltra::cli
