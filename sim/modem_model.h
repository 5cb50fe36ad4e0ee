// The simulated modem in front of the serial link (sim/serial_link.h). The line first speaks AT
// commands:
//
//   command mode  every byte is echoed; "AT" -> "OK"; "ATD<number>" -> "CONNECT 115200" after the
//                 connect delay, or "NO CARRIER" for a refused number; "ATH" -> "OK"
//   online        frames pass both ways; "+++ATH\r" hangs up (answer "OK", back to command mode)
//
// A silent modem answers nothing at all, echo included. While a modem is not connected, nothing the
// device sends reaches the line. A slow line (ModemOptions::byteGapMs, lateLineFeedMs) passes the
// modem's text on a byte at a time, as a 2400-baud line or a serial adapter's latency timer does:
// the client may see an answer's CR well before its LF.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qeltra::sim {

struct ModemOptions {
  bool enabled = false;
  bool silent = false;               // answers nothing, not even the echo
  std::vector<std::string> refused;  // numbers answered with "NO CARRIER"
  int connectDelayMs = 100;          // from the dial command to "CONNECT 115200"
  int byteGapMs = 0;                 // slow line: the modem's text (echo included) a byte this often
  int lateLineFeedMs = 0;            // slow line: the LF of every CR LF this long after its CR
};

struct ModemCounters {
  uint32_t commands = 0;  // command lines taken
  uint32_t dials = 0;     // "ATD" commands
  uint32_t connects = 0;
  uint32_t hangups = 0;   // "+++ATH" while online, and "ATH"
};

// What the modem needs of the line it sits on. Called on the line's receive thread.
class ModemLine {
 public:
  // Writes the bytes to the client; with `captured`, into the capture too, in the line's order.
  virtual void writeLine(std::span<const uint8_t> bytes, bool captured) = 0;
  // Writes the bytes into the capture only (no capture: nothing).
  virtual void capture(bool inbound, std::span<const uint8_t> bytes) = 0;
  // Writes bytes sent to the client into the capture, in the line's order with writeLine().
  virtual void captureSent(std::span<const uint8_t> bytes) = 0;
  // Waits up to `ms`; true when the line is stopped meanwhile.
  virtual bool stoppedWithin(int ms) = 0;
  // The carrier came or went: the line drops any partial host frame and tells the bus that no
  // host frame is open.
  virtual void framesAfresh() = 0;

 protected:
  ~ModemLine() = default;
};

// The modem's state machine. Everything but online() and counters() runs on the line's receive
// thread.
class Modem {
 public:
  explicit Modem(ModemLine &line) : line_(line) {}
  Modem(const Modem &) = delete;
  Modem &operator=(const Modem &) = delete;

  // A fresh line: online at once without a modem, in command mode with one. The counters go on.
  void reset(const ModemOptions &options);
  bool online() const { return online_.load(); }
  ModemCounters counters() const;

  // One byte from the client in command mode.
  void commandByte(uint8_t byte);
  // One byte from the client online; true when it completed "+++ATH\r" (never without a modem).
  bool escapeByte(uint8_t byte);
  // Hangs up after escapeByte() found the escape, once the bytes before it are taken: back to
  // command mode, answer "OK".
  void hangUp();

 private:
  void command(const std::string &line);
  void writeText(const char *text);
  void write(std::span<const uint8_t> bytes, bool captured);
  void count(uint32_t ModemCounters::*counter);

  ModemLine &line_;
  ModemOptions options_;
  std::atomic<bool> online_{false};
  std::string commandLine_;
  uint8_t lastByte_ = 0;  // the byte the modem sent last, for the slow line's late LF
  std::string escapeWindow_;
  mutable std::mutex countersMutex_;
  ModemCounters counters_;
};

}  // namespace qeltra::sim
