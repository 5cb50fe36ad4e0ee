// The serial link of the simulator: a pseudo-terminal pair whose slave end stands in for the
// device's serial port. Clients open the slave by its path (path()) as they would a serial port;
// the link reads the master end, takes the frames addressed to its device id out of the byte
// stream (transports/serwire/frame.h) and hands their packets to the device model; answers go back
// framed. A modem may sit in front (sim/modem_model.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "sim/capture.h"
#include "sim/link.h"
#include "sim/modem_model.h"
#include "wake_posix.h"

namespace qeltra::sim {

struct SerialOptions {
  bool enabled = false;
  uint8_t deviceId = 1;
  ModemOptions modem;
};

// Bytes that crossed the line, framing and modem text included.
struct LineCounters {
  uint64_t received = 0;  // from the client
  uint64_t sent = 0;      // to the client
};

class SerialLink : public PacketSink, private ModemLine {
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
  bool online() const { return modem_.online(); }
  ModemCounters modemCounters() const;
  LineCounters lineCounters() const { return {received_.load(), sent_.load()}; }

  // Every frame received and sent from now on, and the modem's dialogue, is also written to
  // `capture` (null: none), as an interface of its own. Set it after open() and before start().
  void setCapture(CaptureWriter *capture);

  void send(const Peer &to, std::span<const uint8_t> packet) override;

 private:
  void receiveLoop(PacketHandler &handler);
  void takeFrames(PacketHandler &handler);
  void writeLine(std::span<const uint8_t> bytes, bool captured = true) override;
  void capture(bool inbound, std::span<const uint8_t> bytes) override;
  void captureSent(std::span<const uint8_t> bytes) override;
  bool stoppedWithin(int ms) override;

  SerialOptions options_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never sees a hang-up between clients
  std::string path_;
  transport_posix::Wake wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex writeMutex_;
  CaptureWriter *capture_ = nullptr;
  int captureInterface_ = -1;
  serwire::FrameReader reader_{serwire::Direction::ToDevice, 1};  // receive thread only
  std::atomic<uint64_t> received_{0}, sent_{0};
  Modem modem_{*this};
};

}  // namespace qeltra::sim
