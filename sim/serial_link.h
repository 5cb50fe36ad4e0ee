// The serial link of the simulator: a pseudo-terminal pair whose slave end stands in for the
// device's serial port. Clients open the slave by its path (path()) as they would a serial port;
// the link reads the master end, takes the frames addressed to its device id out of the byte
// stream (transports/serwire/frame.h) and hands their packets to the device model; answers go back
// framed. With a modem in front, the line first speaks AT commands:
//
//   command mode  every byte is echoed; "AT" -> "OK"; "ATD<number>" -> "CONNECT 115200" after the
//                 connect delay, or "NO CARRIER" for a refused number; "ATH" -> "OK"
//   online        frames pass both ways; "+++ATH\r" hangs up (answer "OK", back to command mode)
//
// A silent modem answers nothing at all, echo included. While a modem is not connected, nothing the
// device sends reaches the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "sim/capture.h"
#include "sim/faults.h"
#include "sim/link.h"
#include "wake_posix.h"

namespace qeltra::sim {

struct ModemOptions {
  bool enabled = false;
  bool silent = false;               // answers nothing, not even the echo
  std::vector<std::string> refused;  // numbers answered with "NO CARRIER"
  int connectDelayMs = 100;          // from the dial command to "CONNECT 115200"
};

struct SerialOptions {
  bool enabled = false;
  uint8_t deviceId = 1;
  ModemOptions modem;
};

struct ModemCounters {
  uint32_t commands = 0;  // command lines taken
  uint32_t dials = 0;     // "ATD" commands
  uint32_t connects = 0;
  uint32_t hangups = 0;   // "+++ATH" while online, and "ATH"
};

// Bytes that crossed the line, framing and modem text included.
struct LineCounters {
  uint64_t received = 0;  // from the client
  uint64_t sent = 0;      // to the client
};

class SerialLink : public PacketSink {
 public:
  SerialLink() = default;
  ~SerialLink() override;
  SerialLink(const SerialLink &) = delete;
  SerialLink &operator=(const SerialLink &) = delete;

  // Opens the pseudo-terminal pair; false (with the reason in `error`) when the system has none.
  bool open(const SerialOptions &options, std::string &error);
  // Starts the thread that reads the line and hands every packet to `handler`.
  void start(PacketHandler &handler);
  void stop();
  void close();

  // The slave end's path ("/dev/pts/N"), which clients open.
  std::string path() const { return path_; }
  bool online() const { return online_.load(); }
  ModemCounters modemCounters() const;
  LineCounters lineCounters() const { return {received_.load(), sent_.load()}; }

  // Every frame received and sent from now on, and the modem's dialogue, is also written to
  // `capture` (null: none), as an interface of its own. Set it after open() and before start().
  void setCapture(CaptureWriter *capture);
  // Every frame sent from now on passes `noise` (null: none) on its way to the line. Set it before
  // start().
  void setNoise(LineNoise *noise) { noise_ = noise; }

  void send(const Peer &to, std::span<const uint8_t> packet) override;

 private:
  void receiveLoop(PacketHandler &handler);
  void takeFrames(PacketHandler &handler);
  void modemByte(uint8_t byte);
  void modemCommand(const std::string &line);
  void writeLine(std::span<const uint8_t> bytes, bool captured = true);
  void capture(bool inbound, std::span<const uint8_t> bytes);
  void writeText(const char *text);

  SerialOptions options_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never sees a hang-up between clients
  std::string path_;
  transport_posix::Wake wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex writeMutex_;
  CaptureWriter *capture_ = nullptr;
  LineNoise *noise_ = nullptr;
  int captureInterface_ = -1;
  serwire::FrameReader reader_{serwire::Direction::ToDevice, 1};  // receive thread only
  // The modem (receive thread, but for the flag and counters).
  std::atomic<uint64_t> received_{0}, sent_{0};
  std::atomic<bool> online_{false};
  std::string commandLine_;
  std::string escapeWindow_;
  mutable std::mutex countersMutex_;
  ModemCounters counters_;
};

}  // namespace qeltra::sim
