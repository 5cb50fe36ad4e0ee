// Checks the tool makes before it opens anything: the connection string, and whether a request
// text fits the one packet it travels in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qeltra.h"

namespace qeltra::cli {

struct ConnectionCheck {
  std::string protocol;  // the "protocol" value, when the string is usable
  std::string family;    // the protocol's family then: UDP, SERIAL or HTTP
  std::map<std::string, std::string> values;  // the entries given, the first of each key counting, as in Connect
  std::string error;     // empty when usable; otherwise names the key and the value (passwords masked)
  // The value given for `key`, or "" (a serial link's port path: value("port")).
  std::string value(const std::string &key) const {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  }
};
// Keys are protocol, ipaddress, port, timeout, passwd, baudrate, deviceid, name and dial (serial links
// only), exactly so; the
// numbers the chosen protocol reads must be decimal and in range, as Connect would otherwise read a
// wrong value (a non-numeric port as 0) without a word.
ConnectionCheck checkConnection(const std::string &connection);
bool isPacketProtocol(const std::string &protocol);  // UDP, RS232, RS485: the limits below apply

// Before a serial port is opened: empty when the path can be opened as far as its file says, else
// the cause (missing, not a character device, permission denied with the group that owns it).
std::string serialPortProblem(const std::string &port);
// After an open failed: the cause found by looking at the path (including: it is no terminal), or
// empty when none was found.
std::string serialOpenCause(const std::string &port);

// One request packet carries 1024 data bytes: a query's request text (with its terminator) goes behind
// three bytes of its own, an update's behind two marker bytes.
inline constexpr int32_t QUERY_REQUEST_MAX = QELTRA_QUERY_REQUEST_MAX;
inline constexpr int32_t UPDATE_REQUEST_MAX = QELTRA_UPDATE_REQUEST_MAX;

// The request text a device data function composes: "Action=<action>&Table=<table>", then
// "&<data>" when `data` is given (DataUpdate), then "&<name>=<value>" for each part given.
struct RequestPart {
  const char *name;
  const std::optional<std::string> *value;
};
size_t requestLength(const std::string &action, const std::string &table, const std::optional<std::string> &data,
                     std::initializer_list<RequestPart> parts);
// DATA given as arguments: one argument is the data text itself (or @FILE, or - for standard
// input); several are one field=value each, joined by tabs into one record. Empty when usable (the
// text in `data`), otherwise why not: an argument of several that is no field=value, or a single
// text without tabs whose value holds " name=" (fields separated by blanks, which would be stored
// as one value).
std::string joinFields(const std::vector<std::string> &parts, std::optional<std::string> &data);

// Empty when `length` fits `limit`; otherwise the words "request too long: ...".
std::string tooLong(const std::string &function, size_t length, int32_t limit);

}  // namespace qeltra::cli
