#include "checks.h"

#include <iterator>
#include <map>

#include "reply.h"

namespace qeltra::cli {

namespace {

// The connection string's keys, protocols and numbers (QELTRA_CONNECTION_* in qeltra.h).
#define QELTRA_KEY_TEXT_(key) #key,
constexpr const char *kKeys[] = {QELTRA_CONNECTION_KEYS(QELTRA_KEY_TEXT_)};
#undef QELTRA_KEY_TEXT_

struct Protocol {
  const char *name, *family;
};
#define QELTRA_PROTOCOL_ENTRY_(name, family) {#name, #family},
constexpr Protocol kProtocols[] = {QELTRA_CONNECTION_PROTOCOLS(QELTRA_PROTOCOL_ENTRY_)};
#undef QELTRA_PROTOCOL_ENTRY_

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
  for (size_t i = 0; i < n; ++i) text += (i == 0 ? "" : i + 1 == n ? last : ", ") + std::string(name(items[i]));
  return text;
}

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
  const std::string family = familyOf(protocol);
  return family == "UDP" || family == "SERIAL";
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
      check.error = "unknown key \"" + key + "\" (the keys are " +
                    joined(kKeys, [](const char *k) { return k; }, ", ") + "; exactly so, without blanks)";
      return check;
    }
    values.emplace(key, entry.substr(equals + 1));
    start = end + 1;
  }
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
    if (found == values.end() || found->second.empty() || decimalIn(found->second, range.low, range.high)) continue;
    const std::string shown = std::string(range.key) == "passwd" ? "***" : "\"" + found->second + "\"";
    check.error = std::string(range.key) + "=" + shown + " is not a number from " + std::to_string(range.low) +
                  " to " + std::to_string(range.high);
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
