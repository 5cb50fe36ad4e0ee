#include "commands.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "qeltra.h"

namespace qeltra::cli {

namespace {

constexpr int32_t kFirstCapacity = 1 << 20;
constexpr int32_t kLastCapacity = 1 << 28;
constexpr int32_t kReplyTooLarge = QELTRA_RESULT_REPLY_TOO_LARGE;

// Calls `call(buffer, capacity)` with room for capacity + 1 bytes, growing while the reply does not fit.
template <class Call>
int32_t queryGrowing(Call call, std::string &reply) {
  std::vector<char> buffer;
  for (int32_t capacity = kFirstCapacity;; capacity *= 4) {
    buffer.assign(static_cast<size_t>(capacity) + 1, '\0');
    const int32_t result = call(buffer.data(), capacity);
    if (result == kReplyTooLarge && capacity < kLastCapacity) continue;
    buffer.back() = '\0';
    reply.assign(buffer.data());
    return result;
  }
}

const char *orNull(const std::optional<std::string> &text) { return text ? text->c_str() : nullptr; }

int fail(const std::string &what, int32_t result) {
  std::cerr << "qeltra: " << what << " failed with result " << result << ": " << explainResult(result) << "\n";
  return 1;
}

// The value of the first "protocol" entry, as Connect reads it.
std::string protocolOf(const std::string &connection) {
  size_t start = 0;
  while (start <= connection.size()) {
    const size_t end = std::min(connection.find(',', start), connection.size());
    const std::string entry = connection.substr(start, end - start);
    if (entry.rfind("protocol=", 0) == 0) return entry.substr(9);
    start = end + 1;
  }
  return {};
}

// Opens the device, runs `body(handle)` and closes it again.
template <class Body>
int withDevice(const Common &common, Body body) {
  if (common.connect.empty()) {
    std::cerr << "qeltra: no connection string: give --connect STRING or set QELTRA_CONNECT\n"
                 "  for example: --connect protocol=UDP,ipaddress=127.0.0.1,port=4370,timeout=2000,passwd=0\n";
    return 2;
  }
  void *handle = Connect(common.connect.c_str());
  if (handle == nullptr) {
    std::cerr << "qeltra: cannot connect to " << maskSecrets(common.connect) << ": ";
    const std::string protocol = protocolOf(common.connect);
    if (protocol != "UDP" && protocol != "RS232" && protocol != "RS485" && protocol != "HTTP" && protocol != "HTTPS") {
      std::cerr << "the protocol \"" << protocol << "\" is not one of UDP, RS232, RS485, HTTP, HTTPS (exactly so)\n";
    } else {
      const int32_t stage = QELTRA_LASTERROR();
      std::cerr << "Connect returned no handle (no answer from the device, or no valid clock answer); last open stage "
                << stage << ": " << explainOpenStage(stage) << "\n";
    }
    return 1;
  }
  const int status = body(handle);
  Disconnect(handle);
  return status;
}

int printReply(const Common &common, const std::string &what, int32_t result, const std::string &text) {
  if (result < 0) return fail(what, result);
  printRecords(std::cout, parseReply(text), common.format);
  return 0;
}

// An update: its value (the simulator's count of records affected) when the device confirmed it.
int printUpdate(const Common &common, const std::string &what, int32_t result) {
  if (!updateWorked(result)) return fail(what, result);
  printResult(std::cout, result, common.format);
  return 0;
}

int printNumber(const Common &common, const std::string &what, int32_t result) {
  if (result < 0) return fail(what, result);
  printResult(std::cout, result, common.format);
  return 0;
}

volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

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

int runInfo(const Common &common, const std::string &items) {
  return withDevice(common, [&](void *handle) {
    std::string reply;
    const int32_t result = infoText(handle, items.c_str(), reply);
    return printReply(common, "InfoQuery", result, reply);
  });
}

int runQuery(const Common &common, const DataArgs &args) {
  return withDevice(common, [&](void *handle) {
    std::string reply;
    const int32_t result =
        queryText(handle, args.table.c_str(), orNull(args.fields), orNull(args.filter), orNull(args.options), reply);
    return printReply(common, "DataQuery", result, reply);
  });
}

int runCount(const Common &common, const DataArgs &args) {
  return withDevice(common, [&](void *handle) {
    return printNumber(common, "DataCount",
                       DataCount(handle, args.table.c_str(), orNull(args.filter), orNull(args.options)));
  });
}

int runAppend(const Common &common, const DataArgs &args) {
  return withDevice(common, [&](void *handle) {
    return printUpdate(common, "DataAppend",
                       DataAppend(handle, args.table.c_str(), orNull(args.data), orNull(args.options)));
  });
}

int runUpdate(const Common &common, const DataArgs &args) {
  return withDevice(common, [&](void *handle) {
    return printUpdate(common, "DataUpdate", DataUpdate(handle, args.table.c_str(), orNull(args.data),
                                                        orNull(args.filter), orNull(args.options)));
  });
}

int runDelete(const Common &common, const DataArgs &args) {
  return withDevice(common, [&](void *handle) {
    return printNumber(common, "DataDelete",
                       DataDelete(handle, args.table.c_str(), orNull(args.filter), orNull(args.options)));
  });
}

int runSet(const Common &common, const std::string &data) {
  return withDevice(common, [&](void *handle) { return printUpdate(common, "InfoUpdate", InfoUpdate(handle, data.c_str())); });
}

int runRtlog(const Common &common, const RtlogArgs &args) {
  return withDevice(common, [&](void *handle) {
    std::string reply;
    int32_t result = rtlogText(handle, reply);
    if (result < 0) return fail("GetRTLog", result);
    Reply first = parseReply(reply);
    if (!args.follow) {
      printRecords(std::cout, first, common.format);
      return 0;
    }
    // Following: one line per new record (JSON lines with --json), until interrupted or a bound is reached.
    interrupted = 0;
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    int64_t printed = 0;
    std::vector<std::string> csvColumns;  // of the first record; later rows follow them
    std::vector<Record> previous;
    // One line per new record: field=value pairs, a JSON object, or a CSV row under one header.
    auto emit = [&](const std::vector<Record> &records) {
      for (const Record &record : records) {
        if (args.count > 0 && printed >= args.count) return;
        if (common.format == Format::Json) {
          std::cout << jsonRecord(record) << "\n";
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
    while (!interrupted && (args.count == 0 || printed < args.count) && (args.seconds <= 0 || elapsed() < args.seconds)) {
      // Sleep in short steps so that an interrupt or the time bound ends the wait promptly.
      const auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.intervalMs);
      while (!interrupted && std::chrono::steady_clock::now() < wake && (args.seconds <= 0 || elapsed() < args.seconds))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (interrupted || (args.seconds > 0 && elapsed() >= args.seconds)) break;
      result = rtlogText(handle, reply);
      if (result < 0) {
        status = fail("GetRTLog", result);
        break;
      }
      const Reply now = parseReply(reply);
      emit(newRecords(previous, now.records));
      previous = now.records;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return status;
  });
}

int runBmp(const std::string &descriptionFile, const std::string &outPath) {
  std::ifstream in(descriptionFile, std::ios::binary);
  if (!in) {
    std::cerr << "qeltra: cannot read " << descriptionFile << "\n";
    return 1;
  }
  const std::string description((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int32_t result = Base64WriteToBMP(description.c_str(), outPath.c_str());
  if (result != QELTRA_BMP_OK) {
    std::cerr << "qeltra: Base64WriteToBMP failed with result " << result << ": " << explainBmpResult(result) << "\n";
    return 1;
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
  if (length < 0) {
    std::cerr << "qeltra: the input is not Base64 (an invalid character; only the alphabet, '=', spaces and line "
                 "breaks may appear)\n";
    return 1;
  }
  std::cout.write(reinterpret_cast<const char *>(bytes.data()), length);
  return 0;
}

}  // namespace qeltra::cli
