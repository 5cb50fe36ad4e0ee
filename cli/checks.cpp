/*
 * Works out, before a device or port is opened, whether a command can go ahead, and words the
 * reason when it cannot. The key, protocol and number tables are generated from the macro lists of
 * the public header, and the connection check runs an entry through them in stages, stopping at
 * the first problem. The request helpers work on plain text: they measure a request against a
 * packet limit or join fields into a record. The serial helpers look at the port's path on POSIX
 * systems and find nothing to report on Windows. Problems come back as text, with an empty string
 * meaning none was found.
 */
#include "checks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "reply.h"

namespace qeltra::cli {

namespace {

// The connection string's keys, protocols and numbers (QELTRA_CONNECTION_* in qeltra.h).
#define QELTRA_KEY_TEXT_(key) #key,
// The list macro is expanded with a helper that turns a key into its text, so a key added to that
// list is accepted here and named in the error message without a change to this file.
constexpr const char *kKeys[] = {QELTRA_CONNECTION_KEYS(QELTRA_KEY_TEXT_)};
#undef QELTRA_KEY_TEXT_

struct Protocol {
  const char *name, *family;
};
#define QELTRA_PROTOCOL_ENTRY_(name, family) {#name, #family},
constexpr Protocol kProtocols[] = {QELTRA_CONNECTION_PROTOCOLS(QELTRA_PROTOCOL_ENTRY_)};
#undef QELTRA_PROTOCOL_ENTRY_

// The bounds are inclusive. The family says which protocols read the number; "ANY" applies it to
// all of them.
struct Range {
  const char *key, *family;
  int64_t low, high;
};
#define QELTRA_NUMBER_ENTRY_(key, family, low, high) {#key, #family, low, high},
constexpr Range kNumbers[] = {QELTRA_CONNECTION_NUMBERS(QELTRA_NUMBER_ENTRY_)};
#undef QELTRA_NUMBER_ENTRY_

// The protocol's family (UDP, SERIAL, HTTP), or "" for no protocol.
std::string familyOf(const std::string &protocol) {
  for (const Protocol &p : kProtocols)
    if (protocol == p.name) return p.family;
  return {};
}

// The names joined by ", ", the last one by `last` (", " or " or ").
template <class Items, class Name>
std::string joined(const Items &items, Name name, const char *last) {
  std::string text;
  const size_t n = std::size(items);
  // The test for the first item comes before the one for the last, so a single item gets no
  // separator. Three items A, B, C with " or " as `last` give "A, B or C".
  for (size_t i = 0; i < n; ++i) text += (i == 0 ? "" : i + 1 == n ? last : ", ") + std::string(name(items[i]));
  return text;
}

bool isKey(const std::string &key) {
  for (const char *k : kKeys)
    if (key == k) return true;
  return false;
}

// Accepts an optional minus sign and decimal digits, nothing else: "+5", " 5", "5x" and "" are
// refused.
bool decimalIn(const std::string &text, int64_t low, int64_t high) {
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  // Refuses an empty text or a lone "-". The limit of 10 digits keeps the value well inside 64
  // bits, so std::stoll below cannot throw; leading zeros count towards it.
  if (i == text.size() || text.size() - i > 10) return false;
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  const int64_t value = std::stoll(text);
  return value >= low && value <= high;
}

// The rates a POSIX serial line is set to (serwire takes these; Windows drivers take any from 50 to
// 4000000).
constexpr std::array<int64_t, 23> kSerialRates = {50,     75,     110,    134,    150,     200,     300,    600,
                                                  1200,   1800,   2400,   4800,   9600,    19200,   38400,  57600,
                                                  115200, 230400, 460800, 921600, 1000000, 2000000, 4000000};
// On Windows the first and last entries serve as the bounds of a range, so the table must stay in
// ascending order.
bool serialRateSupported(int64_t rate) {
#if defined(_WIN32)
  return rate >= kSerialRates.front() && rate <= kSerialRates.back();
#else
  return std::find(kSerialRates.begin(), kSerialRates.end(), rate) != kSerialRates.end();
#endif
}

}  // namespace

// An unknown protocol has an empty family and so gives false, as HTTP does.
bool isPacketProtocol(const std::string &protocol) {
  const std::string family = familyOf(protocol);
  return family == "UDP" || family == "SERIAL";
}

// The order of the stages matters: entries are split and their keys checked first, then the
// protocol is resolved, because its family decides which numbers and combinations are examined.
ConnectionCheck checkConnection(const std::string &connection) {
  ConnectionCheck check;
  std::map<std::string, std::string> values;  // the first entry of a key counts, as in Connect
  size_t start = 0;
  // The `<=` lets an empty entry at the end be seen: for "a=1," the last round starts at 4, the
  // size, and takes "", which is refused as not key=value. An empty connection string is refused
  // the same way.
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
      check.error = "unknown key \"" + key + "\" (the keys are " +
                    joined(kKeys, [](const char *k) { return k; }, ", ") + "; exactly so, without blanks)";
      return check;
    }
    // emplace leaves an existing key alone, which is what makes the first entry count. The value
    // starts after the first "=", so it may contain further ones.
    values.emplace(key, entry.substr(equals + 1));
    start = end + 1;
  }
  // Copied before the lookups with values[...] below, which insert empty entries for absent keys;
  // the caller's map holds just what was given.
  check.values = values;
  const auto protocol = values.find("protocol");
  if (protocol == values.end()) {
    check.error = "no protocol key (protocol=" + joined(kProtocols, [](const Protocol &p) { return p.name; }, " or ") + ")";
    return check;
  }
  const std::string &p = protocol->second;
  const std::string family = familyOf(p);
  if (family.empty()) {
    check.error = "the protocol \"" + p + "\" is not one of " +
                  joined(kProtocols, [](const Protocol &q) { return q.name; }, ", ") + " (exactly so)";
    return check;
  }
  for (const Range &range : kNumbers) {
    if (std::string(range.family) != "ANY" && range.family != family) continue;
    const auto found = values.find(range.key);
    // An absent or empty number passes, leaving the default to the connection code.
    if (found == values.end() || found->second.empty() || decimalIn(found->second, range.low, range.high)) continue;
    const std::string shown = std::string(range.key) == "passwd" ? "***" : "\"" + found->second + "\"";
    check.error = std::string(range.key) + "=" + shown + " is not a number from " + std::to_string(range.low) +
                  " to " + std::to_string(range.high);
    return check;
  }
  if (values.count("dial") != 0 && family != "SERIAL") {
    check.error = "dial=NUMBER dials through a modem on a serial line: it needs protocol=RS232 or RS485";
    return check;
  }
  if (p == "UDP" && values["ipaddress"].empty()) {
    check.error = "UDP needs ipaddress=ADDRESS";
    return check;
  }
  // An address with a port attached ("127.0.0.1:4370", "[::1]:4370", "host:80"; a bare IPv6 address
  // has two colons or more) would fail only at open.
  const std::string &address = values["ipaddress"];
  if (!address.empty() && (address.front() == '[' || std::count(address.begin(), address.end(), ':') == 1)) {
    check.error = "ipaddress=\"" + address + "\" holds a port: give the address alone and the port as port=";
    return check;
  }
  // The order of the conditions matters: std::stoll throws on an empty text, so the emptiness test
  // must come first.
  if (family == "SERIAL" && !values["baudrate"].empty() && !serialRateSupported(std::stoll(values["baudrate"]))) {
    check.error = "baudrate=" + values["baudrate"] + " is not a rate the serial line supports (" +
                  joined(kSerialRates, [](int64_t r) { return std::to_string(r); }, ", ") + ")";
    return check;
  }
  // Set after the last check, so both stay empty when an error is returned.
  check.protocol = p;
  check.family = family;
  return check;
}

// Counts the characters without building the text, and without a terminator. For Count on table
// "user" with Filter "Pin=1": 14 fixed + 5 + 4 = 23, then 2 + 6 + 5 = 13 for the filter, 36 in
// all.
size_t requestLength(const std::string &action, const std::string &table, const std::optional<std::string> &data,
                     std::initializer_list<RequestPart> parts) {
  size_t length = std::string("Action=&Table=").size() + action.size() + table.size();
  if (data) length += 1 + data->size();
  for (const RequestPart &part : parts)
    if (*part.value) length += 2 + std::string(part.name).size() + (*part.value)->size();
  return length;
}

std::string joinFields(const std::vector<std::string> &parts, std::optional<std::string> &data) {
  const auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
  if (parts.size() == 1) {
    const std::string &text = parts[0];
    data = text;
    // Standard input, a file reference and text already holding tabs or line breaks are taken as
    // they are, without the search for blanks.
    if (text == "-" || text.rfind('@', 0) == 0 || text.find_first_of("\t\r\n") != std::string::npos) return {};
    // "pin=9 name=x": a blank, a name and "=" inside the first value.
    const size_t equals = text.find('=');
    // The search starts at the first "=", so blanks before it are ignored. In "pin=9 name=x" the
    // blank at 5 is followed by a name ending at "=" and is reported; "name=John Smith" passes, as
    // no "=" follows "Smith".
    for (size_t blank = text.find(' ', equals == std::string::npos ? 0 : equals); blank != std::string::npos;
         blank = text.find(' ', blank + 1)) {
      size_t end = blank + 1;
      while (end < text.size() && isName(text[end])) ++end;
      if (end > blank + 1 && end < text.size() && text[end] == '=')
        return "DATA \"" + text + "\" looks like fields separated by blanks, which would be one value: give each " +
               "field as an argument of its own (" + text.substr(0, blank) + " " + text.substr(blank + 1) +
               ") or separate them with tabs";
    }
    return {};
  }
  std::string joined;
  for (const std::string &part : parts) {
    const size_t equals = part.find('=');
    // A field needs a name before its "=", though its value may be empty. Tabs and line breaks are
    // refused because a tab separates the fields in the joined record.
    if (equals == 0 || equals == std::string::npos || part.find_first_of("\t\r\n") != std::string::npos)
      return "DATA given as several arguments takes one field=value each: \"" + part + "\" is not one";
    joined += (joined.empty() ? "" : "\t") + part;
  }
  data = std::move(joined);
  return {};
}

std::string tooLong(const std::string &function, size_t length, int32_t limit) {
  if (length <= static_cast<size_t>(limit)) return {};
  return "request too long: the " + function + " request text has " + std::to_string(length) +
         " characters; one packet carries at most " + std::to_string(limit);
}

std::string serialPortProblem(const std::string &port) {
#if defined(_WIN32)
  (void)port;
  return {};
#else
  struct stat info{};
  if (stat(port.c_str(), &info) != 0) {
    if (errno == ENOENT) return "the serial port " + port + " does not exist";
    return "the serial port " + port + " cannot be examined: " + std::strerror(errno);
  }
  if (!S_ISCHR(info.st_mode)) return port + " is not a terminal (a serial port or pseudo-terminal)";
  // A failure other than EACCES is passed over here and left for the open itself to show.
  if (access(port.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
    const group *owner = getgrgid(info.st_gid);
    // A group without an entry in the group database is shown by its number.
    const std::string name = owner != nullptr ? owner->gr_name : std::to_string(info.st_gid);
    return "permission denied on the serial port " + port + ": it belongs to the group " + name +
           "; add the user to it (e.g. adduser $USER " + name + ") and log in again";
  }
  return {};
#endif
}

std::string serialOpenCause(const std::string &port) {
#if defined(_WIN32)
  (void)port;
  return {};
#else
  // The path is examined first because that gives the more helpful words, such as the group to
  // join.
  if (std::string problem = serialPortProblem(port); !problem.empty()) return problem;
  // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK keeps
  // the open from waiting for a carrier signal on the line.
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "the serial port " + port + " cannot be opened: " + std::strerror(errno);
  const bool terminal = isatty(fd) == 1;
  close(fd);
  return terminal ? std::string() : port + " is not a terminal (a serial port or pseudo-terminal)";
#endif
}

}  // namespace qeltra::cli
