// The device simulator for tests and demos: one device model (Device, with its BulkService and
// DataModel) reached over a UDP link and, when the options ask for them, over HTTP and HTTPS
// (WebLink) and a pseudo-terminal's serial line (SerialLink) that may carry several device ids and
// a dial-up modem with a slow line. A fault stage sits between the UDP and serial links and the
// model; a capture file records what every link carries; the real-time log records each event
// sent and each change.
//
//   qeltra::sim::Options options;             // 127.0.0.1, ephemeral port, no password
//   options.device.password = 1234;
//   options.serial.enabled = true;            // also a serial side: serialPath()
//   qeltra::sim::Simulator sim(options);
//   ASSERT_TRUE(sim.start());                 // bound when it returns
//   QELTRA_INIT("netwire.dll", "127.0.0.1", sim.udpPort(), 0, ...);
//   sim.setHandler(300, [](const qeltra::sim::Request &r) { r.reply(qeltra::REPLY_RETRY); });
//   sim.sendEvent(7, bytes);                  // repeated until acknowledged
//   sim.stop();                               // the destructor stops too
//
// Every hook is safe to call from the test's thread while the simulator runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim/bulk_service.h"
#include "sim/capture.h"
#include "sim/datamodel.h"
#include "sim/device_model.h"
#include "sim/faults.h"
#include "sim/serial_link.h"
#include "sim/udp_link.h"
#include "sim/web_link.h"

namespace qeltra::sim {

struct Options {
  std::string udpAddress = "127.0.0.1";
  uint16_t udpPort = 0;      // 0: an ephemeral port, see udpPort()
  bool allowRemote = false;  // listen on a non-loopback address only when set
  DeviceOptions device;
  BulkOptions bulk;          // downloads, prepared buffers, uploads
  FaultOptions inbound;      // faults of packets from the client to the device
  FaultOptions outbound;     // faults of packets from the device to the client
  uint32_t faultSeed = 1;
  // The real-time log records each event sent and each change of a table or parameter, as a
  // device in use does (see datamodel.h); off, it holds only what addRealtimeLog and the data file add.
  bool realtimeLog = true;
  // The device's tables are loaded from this file at start and saved to it at stop (empty: none).
  std::string dataFile;
  // Every packet the links send and receive is written to this capture file, pcapng (empty: none);
  // the web sides' requests and answers as HTTP over TCP.
  std::string pcapFile;
  // The same data model over HTTP and over HTTPS (unset: not served); the HTTPS side needs its
  // certFile and keyFile, the HTTP side ignores them.
  std::optional<WebOptions> http;
  std::optional<WebOptions> https;
  // The same device over a pseudo-terminal's serial line, optionally behind a modem; with several
  // device ids (serial.deviceIds) the first is this device, and every further one is a device of
  // its own on the same line (its own tables, sessions, events and fault stages, with the options
  // of this one and a seed of its own).
  SerialOptions serial;
  // Probability that a frame the serial side sends is spoiled on the line (LineNoise).
  double serialNoise = 0;
};

class Simulator {
 public:
  explicit Simulator(Options options = {});
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // Binds and starts; false (with the reason in `error`) when the address cannot be used.
  bool start(std::string *error = nullptr);
  void stop();

  uint16_t udpPort() const { return link_.port(); }
  std::string udpEndpoint() const { return link_.endpoint(); }
  uint16_t httpPort() const { return http_.port(); }
  uint16_t httpsPort() const { return https_.port(); }
  std::string httpEndpoint() const { return http_.endpoint(); }
  std::string httpsEndpoint() const { return https_.endpoint(); }
  // The path clients open to reach the serial side ("/dev/pts/N"); empty when it is not served.
  std::string serialPath() const { return serial_.path(); }
  ModemCounters modemCounters() const { return serial_.modemCounters(); }
  bool modemOnline() const { return serial_.online(); }
  LineCounters serialLineCounters() const { return serial_.lineCounters(); }
  // Frames that overlapped others on the serial line.
  uint64_t serialOverlaps() const { return serial_.overlaps(); }
  // The device with this id on the serial line (the first id is device()); null for an id the
  // line does not carry.
  Device *lineDevice(uint8_t id);
  BulkService *lineBulk(uint8_t id);
  DataModel *lineData(uint8_t id);
  // Frames the serial side's line noise spoiled.
  uint32_t serialFramesSpoiled() const { return serialNoise_ ? serialNoise_->spoiled() : 0; }
  // Requests the web sides have answered, any status.
  uint32_t webRequestCount() const { return http_.requestCount() + https_.requestCount(); }

  Device &device() { return device_; }
  BulkService &bulk() { return bulk_; }
  // The device's tables, parameters, clock and real-time log, behind the text queries (240) and
  // updates (110); installed by default, a test may register providers of its own instead.
  DataModel &data() { return data_; }
  void setHandler(uint16_t code, Handler handler, Access access = Access::OpenSession) {
    device_.setHandler(code, std::move(handler), access);
  }
  bool sendEvent(uint16_t value, std::span<const uint8_t> data, std::optional<uint16_t> sequence = {}) {
    return device_.sendEvent(value, data, sequence);
  }
  uint32_t commandCount(uint16_t code) const { return device_.commandCount(code); }
  DeviceCounters counters() const { return device_.counters(); }
  // Over the UDP and serial links together; zero counters when no fault stage runs.
  FaultCounters faultCounters(Direction direction) const;

 private:
  // A further device on the serial line.
  struct LineDevice {
    LineDevice(const DeviceOptions &device, const BulkOptions &bulk, bool realtimeLog);
    Device device;
    BulkService bulk;
    DataModel data;
    std::unique_ptr<FaultStage> faults;
  };
  LineDevice *further(uint8_t id);
  bool openWeb(std::string &error);

  Options options_;
  Device device_;
  BulkService bulk_;
  DataModel data_;
  CaptureWriter capture_;
  std::unique_ptr<HttpCapture> httpCapture_, httpsCapture_;  // of the web sides, when capturing
  UdpLink link_;
  WebLink http_;
  WebLink https_;
  std::unique_ptr<FaultStage> faults_;
  SerialLink serial_;
  std::unique_ptr<FaultStage> serialFaults_;
  std::map<uint8_t, std::unique_ptr<LineDevice>> lineDevices_;  // the further devices by id
  std::unique_ptr<LineNoise> serialNoise_;
  bool running_ = false;
};

}  // namespace qeltra::sim
