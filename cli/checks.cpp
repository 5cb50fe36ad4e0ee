#include "checks.h"

#include <array>
#include <map>

#include "reply.h"

namespace qeltra::cli {

namespace {

constexpr std::array<const char *, 9> kKeys = {"protocol", "ipaddress", "port", "timeout", "passwd",
                                               "baudrate", "deviceid",  "name", "dial"};

bool isKey(const std::string &key) {
  for (const char *k : kKeys)
    if (key == k) return true;
  return false;
}

bool decimalIn(const std::string &text, int64_t low, int64_t high) {
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 10) return false;
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  const int64_t value = std::stoll(text);
  return value >= low && value <= high;
}

}  // namespace

bool isPacketProtocol(const std::string &protocol) {
  return protocol == "UDP" || protocol == "RS232" || protocol == "RS485";
}

ConnectionCheck checkConnection(const std::string &connection) {
  ConnectionCheck check;
  std::map<std::string, std::string> values;  // the first entry of a key counts, as in Connect
  size_t start = 0;
  while (start <= connection.size()) {
    const size_t end = std::min(connection.find(',', start), connection.size());
    const std::string entry = connection.substr(start, end - start);
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      check.error = "the entry \"" + maskSecrets(entry) + "\" is not key=value";
      return check;
    }
    const std::string key = entry.substr(0, equals);
    if (!isKey(key)) {
      check.error = "unknown key \"" + key +
                    "\" (the keys are protocol, ipaddress, port, timeout, passwd, baudrate, deviceid, name, dial; "
                    "exactly so, without blanks)";
      return check;
    }
    values.emplace(key, entry.substr(equals + 1));
    start = end + 1;
  }
  const auto protocol = values.find("protocol");
  if (protocol == values.end()) {
    check.error = "no protocol key (protocol=UDP, RS232, RS485, HTTP or HTTPS)";
    return check;
  }
  const std::string &p = protocol->second;
  const bool http = p == "HTTP" || p == "HTTPS";
  if (!isPacketProtocol(p) && !http) {
    check.error = "the protocol \"" + p + "\" is not one of UDP, RS232, RS485, HTTP, HTTPS (exactly so)";
    return check;
  }
  struct Range {
    const char *key;
    int64_t low, high;
  };
  std::vector<Range> numbers = {{"timeout", 0, INT32_MAX}};
  if (p == "UDP") numbers.insert(numbers.end(), {{"port", 1, 65535}, {"passwd", INT32_MIN, UINT32_MAX}});
  if (p == "RS232" || p == "RS485")
    numbers.insert(numbers.end(), {{"baudrate", 1, INT32_MAX}, {"deviceid", 0, INT32_MAX}, {"passwd", INT32_MIN, UINT32_MAX}});
  if (http) numbers.push_back({"port", 1, 65535});
  for (const Range &range : numbers) {
    const auto found = values.find(range.key);
    if (found == values.end() || found->second.empty() || decimalIn(found->second, range.low, range.high)) continue;
    const std::string shown = std::string(range.key) == "passwd" ? "***" : "\"" + found->second + "\"";
    check.error = std::string(range.key) + "=" + shown + " is not a number from " + std::to_string(range.low) +
                  " to " + std::to_string(range.high);
    return check;
  }
  if (values.count("dial") != 0 && p != "RS232" && p != "RS485") {
    check.error = "dial=NUMBER dials through a modem on a serial line: it needs protocol=RS232 or RS485";
    return check;
  }
  if (p == "UDP" && values["ipaddress"].empty()) {
    check.error = "UDP needs ipaddress=ADDRESS";
    return check;
  }
  check.protocol = p;
  return check;
}

size_t requestLength(const std::string &action, const std::string &table, const std::optional<std::string> &data,
                     std::initializer_list<RequestPart> parts) {
  size_t length = std::string("Action=&Table=").size() + action.size() + table.size();
  if (data) length += 1 + data->size();
  for (const RequestPart &part : parts)
    if (*part.value) length += 2 + std::string(part.name).size() + (*part.value)->size();
  return length;
}

std::string tooLong(const std::string &function, size_t length, int32_t limit) {
  if (length <= static_cast<size_t>(limit)) return {};
  return "request too long: the " + function + " request text has " + std::to_string(length) +
         " characters; one packet carries at most " + std::to_string(limit);
}

}  // namespace qeltra::cli
