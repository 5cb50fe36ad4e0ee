// The serial link of the simulator: a pseudo-terminal pair whose slave end stands in for the
// device's serial port. Clients open the slave by its path (path()) as they would a serial port;
// the link reads the master end, takes the frames out of the byte stream
// (transports/serwire/frame.h) and hands the packets of each device id on the line to that
// device's model; its answers go back framed with its id. Frames for an id with no device on the
// line are passed over.
//
// An RS485 line is a bus: several devices (deviceIds) share it, and a frame that overlaps another
// on the line is counted (overlaps()): a device's frame sent while the host's next frame has
// already begun to arrive (the host sent before the device had answered, or while it was sending),
// or two host frames whose bytes are interleaved (a frame that fails its check). A device's
// unasked frames (events) wait for a host frame that has begun to end before they go out.
//
// A modem may sit in front (sim/modem_model.h): until it connects, the line speaks its commands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/capture.h"
#include "sim/faults.h"
#include "sim/link.h"
#include "sim/modem_model.h"
#include "transports/serwire/frame.h"
#include "transports/wake_posix.h"

namespace qeltra::sim {

struct SerialOptions {
  bool enabled = false;
  uint8_t deviceId = 1;
  // The devices on the line, each answering its own id; empty: deviceId alone. The first one is
  // the device that start() serves.
  std::vector<uint8_t> deviceIds;
  ModemOptions modem;
  std::function<void(const std::string &)> log;  // set: a line for every overlap counted
  std::vector<uint8_t> ids() const { return deviceIds.empty() ? std::vector<uint8_t>{deviceId} : deviceIds; }
  uint8_t firstId() const { return deviceIds.empty() ? deviceId : deviceIds.front(); }  // ids().front()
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
  // Starts the thread that reads the line and hands the first device's packets to `handler`, and
  // those of every device attached before to its own.
  void start(PacketHandler &handler);
  // The handler of a further device on the line; before start().
  void attach(uint8_t deviceId, PacketHandler &handler);
  // The way back from one device: its packets go out framed with its id. The link itself, as a
  // sink, speaks for the first device.
  PacketSink &station(uint8_t deviceId);
  void stop();
  void close();

  // The slave end's path ("/dev/pts/N"), which clients open.
  std::string path() const { return path_; }
  bool online() const { return modem_.online(); }
  ModemCounters modemCounters() const;
  LineCounters lineCounters() const { return {received_.load(), sent_.load()}; }
  // Frames that overlapped others on the line (see above).
  uint64_t overlaps() const { return overlaps_.load(); }

  // Every frame received and sent from now on, and the modem's dialogue, is also written to
  // `capture` (null: none), as an interface of its own. Set it after open() and before start().
  void setCapture(CaptureWriter *capture);
  // Every frame sent from now on passes `noise` (null: none) on its way to the line. Set it before
  // start().
  void setNoise(LineNoise *noise) { noise_ = noise; }

  void send(const Peer &to, std::span<const uint8_t> packet) override;

 private:
  class Station : public PacketSink {
   public:
    Station(SerialLink &link, uint8_t id) : link_(link), id_(id) {}
    void send(const Peer &, std::span<const uint8_t> packet) override { link_.sendFrom(id_, packet); }

   private:
    SerialLink &link_;
    uint8_t id_;
  };
  void sendFrom(uint8_t deviceId, std::span<const uint8_t> packet);
  void countOverlap(const char *what);
  void receiveLoop();
  void takeFrames();
  void noteHostFrame();
  void sendDeferred();
  void writeLine(std::span<const uint8_t> bytes, bool captured = true) override;
  void capture(bool inbound, std::span<const uint8_t> bytes) override;
  void captureSent(std::span<const uint8_t> bytes) override;
  bool stoppedWithin(int ms) override;
  void framesAfresh() override;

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
  serwire::FrameReader reader_{serwire::Direction::ToDevice};  // receive thread only
  std::array<PacketHandler *, 256> handlers_{};
  std::array<std::unique_ptr<Station>, 256> stations_;
  // The bus: whether a host frame has begun and not ended, as the receive thread last saw it.
  std::mutex busMutex_;
  std::condition_variable busChanged_;
  bool hostFrameOpen_ = false;
  std::atomic<uint64_t> overlaps_{0};
  uint64_t damagedSeen_ = 0;  // receive thread only
  std::vector<std::vector<uint8_t>> deferred_;  // unasked frames held for the host's; receive thread only
  std::atomic<uint64_t> received_{0}, sent_{0};
  Modem modem_{*this};
};

}  // namespace qeltra::sim
