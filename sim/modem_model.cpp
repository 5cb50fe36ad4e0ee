#include "sim/modem_model.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qeltra::sim {

namespace {
constexpr size_t kCommandLineMax = 64;  // a longer command line is refused with "ERROR"
constexpr char kEscapeHangup[] = "+++ATH\r";

std::span<const uint8_t> bytesOf(const char *text, size_t size) {
  return {reinterpret_cast<const uint8_t *>(text), size};
}
}  // namespace

void Modem::reset(const ModemOptions &options) {
  options_ = options;
  online_ = !options_.enabled;
  commandLine_.clear();
  lastByte_ = 0;
  escapeWindow_.clear();
}

ModemCounters Modem::counters() const {
  std::lock_guard lock(countersMutex_);
  return counters_;
}

void Modem::count(uint32_t ModemCounters::*counter) {
  std::lock_guard lock(countersMutex_);
  ++(counters_.*counter);
}

void Modem::writeText(const char *text) { write(bytesOf(text, std::strlen(text)), true); }

// The modem's own text. On a slow line each byte goes out alone, after its gap (a stop cuts the wait
// short); the modem takes no further command meanwhile, as its text goes out ahead of any echo.
void Modem::write(std::span<const uint8_t> bytes, bool captured) {
  if (options_.byteGapMs <= 0 && options_.lateLineFeedMs <= 0) {
    line_.writeLine(bytes, captured);
    if (!bytes.empty()) lastByte_ = bytes.back();
    return;
  }
  if (captured) line_.captureSent(bytes);
  for (const uint8_t byte : bytes) {
    int gap = lastByte_ != 0 ? options_.byteGapMs : 0;
    if (byte == '\n' && lastByte_ == '\r') gap = std::max(gap, options_.lateLineFeedMs);
    if (gap > 0 && line_.stoppedWithin(gap)) return;
    line_.writeLine(std::span<const uint8_t>(&byte, 1), false);
    lastByte_ = byte;
  }
}

bool Modem::escapeByte(uint8_t byte) {
  if (!options_.enabled) return false;
  escapeWindow_.push_back(static_cast<char>(byte));
  if (escapeWindow_.size() > sizeof kEscapeHangup - 1) escapeWindow_.erase(0, 1);
  return escapeWindow_ == kEscapeHangup;
}

void Modem::hangUp() {
  line_.capture(true, bytesOf(kEscapeHangup, sizeof kEscapeHangup - 1));
  online_ = false;
  line_.framesAfresh();
  escapeWindow_.clear();
  count(&ModemCounters::hangups);
  if (!options_.silent) writeText("\r\nOK\r\n");
}

void Modem::commandByte(uint8_t byte) {
  // The echo; a capture shows the command and its echo once the line is complete.
  if (!options_.silent) write(std::span<const uint8_t>(&byte, 1), false);
  if (byte == '\n') return;
  if (byte != '\r') {
    if (commandLine_.size() <= kCommandLineMax) commandLine_.push_back(static_cast<char>(byte));
    return;
  }
  std::string line;
  line.swap(commandLine_);
  const std::string text = line + "\r";
  line_.capture(true, bytesOf(text.data(), text.size()));
  if (!options_.silent) line_.capture(false, bytesOf(text.data(), text.size()));
  if (!line.empty()) command(line);
}

void Modem::command(const std::string &line) {
  count(&ModemCounters::commands);
  if (options_.silent) return;
  std::string upper(line);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.size() > kCommandLineMax || !(upper.starts_with("AT") || upper.starts_with("+++AT"))) {
    writeText("\r\nERROR\r\n");
    return;
  }
  if (upper.starts_with("ATD")) {
    std::string number = line.substr(3);
    if (!number.empty() && (number[0] == 'T' || number[0] == 'P' || number[0] == 't' || number[0] == 'p'))
      number.erase(0, 1);
    count(&ModemCounters::dials);
    const auto &refused = options_.refused;
    if (std::find(refused.begin(), refused.end(), number) != refused.end()) {
      writeText("\r\nNO CARRIER\r\n");
      return;
    }
    // The wait for the carrier; a stop cuts it short.
    if (options_.connectDelayMs > 0 && line_.stoppedWithin(options_.connectDelayMs)) return;
    line_.framesAfresh();
    escapeWindow_.clear();
    online_ = true;
    count(&ModemCounters::connects);
    writeText("\r\nCONNECT 115200\r\n");
    return;
  }
  if (upper == "ATH" || upper == "ATH0" || upper == "+++ATH") count(&ModemCounters::hangups);
  writeText("\r\nOK\r\n");
}

}  // namespace qeltra::sim
