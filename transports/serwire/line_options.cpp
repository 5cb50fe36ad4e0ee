// The options of a port text: "NAME;rs485;rts=low;rtsdelay=1/2" (port.h).
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "port.h"

namespace serwire {

namespace {

// The whole text must be a number: from_chars stops at the "m" of "5ms", so the end test refuses
// it. A number such as 101 is refused only after it has been written to *ms.
bool delayOf(std::string_view text, int32_t *ms) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *ms);
  return error == std::errc() && end == text.data() + text.size() && *ms >= 0 && *ms <= kMaxRtsDelayMs;
}

bool apply(std::string_view entry, LineOptions *options) {
  const size_t equals = entry.find('=');
  const std::string_view key = entry.substr(0, equals);
  const bool valued = equals != std::string_view::npos;
  const std::string_view value = valued ? entry.substr(equals + 1) : std::string_view();
  if (key == "rs485" && !valued) {
    options->rs485 = true;
    return true;
  }
  // A bare "rts" has an empty value, matches neither level and ends as an unknown entry.
  if (key == "rts" && (value == "high" || value == "low")) {
    options->rs485 = true;
    options->rtsHighOnSend = value == "high";
    return true;
  }
  if (key == "rtsdelay" && valued) {
    const size_t slash = value.find('/');
    if (slash == std::string_view::npos) return false;
    options->rs485 = true;
    return delayOf(value.substr(0, slash), &options->delayBeforeMs) &&
           delayOf(value.substr(slash + 1), &options->delayAfterMs);
  }
  return false;
}

}  // namespace

// On false, *options may already hold the entries applied before the bad one.
bool parsePortText(const char *text, std::string *name, LineOptions *options) {
  *options = LineOptions{};
  if (text == nullptr) return false;
  const std::string_view all(text);
  const size_t first = all.find(';');
  *name = std::string(all.substr(0, first));
  if (name->empty()) return false;
  size_t at = first;
  // In "COM5;rs485;rts=low", at is 4 and next is 10, giving "rs485"; then next is npos and the
  // entry is "rts=low". A trailing ';' yields an empty entry, which apply refuses.
  while (at != std::string_view::npos) {
    const size_t next = all.find(';', at + 1);
    const std::string_view entry = all.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (!apply(entry, options)) return false;
    at = next;
  }
  return true;
}

}  // namespace serwire
