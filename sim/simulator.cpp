/*
 * Builds the device models, puts the links in front of them and takes both down again. Packets
 * from the UDP and serial links pass a fault stage when faults are set, then reach a device, whose
 * answers go back through the same stage; web requests go straight to the data model. Start opens
 * the files and links before it starts the devices, and a step that fails closes what earlier ones
 * opened. Stop acts only after a successful start, and halts devices and links before it closes
 * the capture and saves the tables.
 */
#include "sim/simulator.h"

#include <filesystem>
#include <tuple>

namespace qeltra::sim {

namespace {
std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// The device's options with each event it sends logged in the real-time log of `data` (which is
// only used once the simulator runs), unless the log is turned off.
DeviceOptions loggingEvents(DeviceOptions device, bool realtimeLog, DataModel *data) {
  if (!realtimeLog) return device;
  // The captures are initialised before the assignment, so the caller's own hook is moved into
  // chained before the new one takes its place. An event is logged first and then passed on to
  // that hook, if there is one.
  device.onEvent = [data, chained = std::move(device.onEvent)](const Event &event) {
    data->logSentEvent(event.value);
    if (chained) chained(event);
  };
  return device;
}

// Text queries are read through the buffered path; updates follow an uploaded block, and the
// reply's session word carries the number of records affected.
void serveData(BulkService &bulk, DataModel &data) {
  // Both lambdas keep a reference to data, so the model must stay where it is for as long as the
  // service can call them.
  bulk.setProvider(OP_TEXT_QUERY, [&data](std::span<const uint8_t> request) {
    const std::string reply = data.handle(textOf(request));
    return std::vector<uint8_t>(reply.begin(), reply.end());
  });
  bulk.setConsumer(OP_TEXT_UPDATE, [&data](std::span<const uint8_t> request, std::span<const uint8_t> block) {
    const int32_t result = DataModel::resultOf(data.handle(textOf(request), block));
    UploadReply reply{static_cast<uint16_t>(result >= 0 ? REPLY_OK : REPLY_ERROR), {}, {}};
    // The cap keeps the top bit clear: 40000 affected records are reported as 32767, not as
    // 0x9C40. A negative result leaves the word at its initial value, and zero records still count
    // as success.
    if (result >= 0) reply.sessionWord = static_cast<uint16_t>(result > 0x7FFF ? 0x7FFF : result);
    return reply;
  });
}
}  // namespace

Simulator::LineDevice::LineDevice(const DeviceOptions &device, const BulkOptions &bulk, bool realtimeLog)
    : device(loggingEvents(device, realtimeLog, &data)), bulk(this->device, bulk) {
  data.setChangeLogging(realtimeLog);
}

Simulator::Simulator(Options options)
    : options_(std::move(options)),
      device_(loggingEvents(options_.device, options_.realtimeLog, &data_)),
      bulk_(device_, options_.bulk) {
  data_.setChangeLogging(options_.realtimeLog);
  serveData(bulk_, data_);
  if (!options_.serial.enabled) return;
  const std::vector<uint8_t> ids = options_.serial.ids();
  for (size_t i = 1; i < ids.size(); ++i) {
    // The first id is served by device_, and an id given twice gets one model. The seed offset is
    // the position in the list: ids 5, 7, 7, 9 give device 7 the seed plus 1 and device 9 the seed
    // plus 3.
    if (ids[i] == ids.front() || lineDevices_.count(ids[i]) != 0) continue;
    DeviceOptions device = options_.device;
    device.seed = options_.device.seed + static_cast<uint32_t>(i);
    auto member = std::make_unique<LineDevice>(device, options_.bulk, options_.realtimeLog);
    serveData(member->bulk, member->data);
    lineDevices_.emplace(ids[i], std::move(member));
  }
}

Simulator::LineDevice *Simulator::further(uint8_t id) {
  auto it = lineDevices_.find(id);
  return it == lineDevices_.end() ? nullptr : it->second.get();
}

Device *Simulator::lineDevice(uint8_t id) {
  // Without the enabled check, the default id would yield the main device even with no serial
  // line. The first id needs this case of its own because lineDevices_ holds only the further
  // ones.
  if (options_.serial.enabled && id == options_.serial.firstId()) return &device_;
  LineDevice *d = further(id);
  return d != nullptr ? &d->device : nullptr;
}

BulkService *Simulator::lineBulk(uint8_t id) {
  if (options_.serial.enabled && id == options_.serial.firstId()) return &bulk_;
  LineDevice *d = further(id);
  return d != nullptr ? &d->bulk : nullptr;
}

DataModel *Simulator::lineData(uint8_t id) {
  if (options_.serial.enabled && id == options_.serial.firstId()) return &data_;
  LineDevice *d = further(id);
  return d != nullptr ? &d->data : nullptr;
}

Simulator::~Simulator() { stop(); }

bool Simulator::start(std::string *error) {
  if (running_) return true;
  std::string reason;
  // A data file that does not exist yet is created at stop.
  std::error_code ignored;
  if (!options_.dataFile.empty() && std::filesystem::exists(options_.dataFile, ignored) &&
      !data_.load(options_.dataFile, &reason)) {
    if (error) *error = reason;
    return false;
  }
  if (!options_.pcapFile.empty() && !capture_.open(options_.pcapFile, reason)) {
    if (error) *error = reason;
    return false;
  }
  if (!link_.open(options_.udpAddress, options_.udpPort, options_.allowRemote, reason)) {
    capture_.close();
    if (error) *error = reason;
    return false;
  }
  if (!openWeb(reason)) {
    link_.close();
    capture_.close();
    if (error) *error = reason;
    return false;
  }
  SerialOptions serialOptions = options_.serial;
  if (!serialOptions.log) serialOptions.log = options_.device.log;
  if (options_.serial.enabled && !serial_.open(serialOptions, reason)) {
    http_.stop();
    https_.stop();
    link_.close();
    capture_.close();
    if (error) *error = reason;
    return false;
  }
  // Set after the links are open, since the interface's name carries the bound endpoint.
  link_.setCapture(capture_.isOpen() ? &capture_ : nullptr);
  // The web sides' requests and answers as HTTP over TCP, each on an interface of its own.
  for (auto [link, capture, name] : {std::tuple{&http_, &httpCapture_, "http "}, std::tuple{&https_, &httpsCapture_, "https (decrypted) "}}) {
    // On a second start the old observer still points at the last HttpCapture, so it is removed
    // before reset() frees that object.
    link->setObserver(nullptr);
    capture->reset();
    if (!capture_.isOpen() || !link->isOpen()) continue;
    *capture = std::make_unique<HttpCapture>(capture_, capture_.addInterface(kLinkTypeRawIp, name + link->endpoint()));
    link->setObserver([http = capture->get()](const std::string &client, uint16_t clientPort, const std::string &server,
                                              uint16_t serverPort, const std::string &request, const std::string &answer) {
      http->exchange(client, clientPort, server, serverPort, request, answer);
    });
  }
  if (options_.serial.enabled) serial_.setCapture(capture_.isOpen() ? &capture_ : nullptr);
  serialNoise_.reset();
  if (options_.serial.enabled && options_.serialNoise > 0)
    serialNoise_ = std::make_unique<LineNoise>(options_.serialNoise, options_.faultSeed);
  serial_.setNoise(serialNoise_.get());
  PacketHandler *entry = &device_;
  PacketHandler *serialEntry = &device_;
  faults_.reset();
  serialFaults_.reset();
  const bool faulty = options_.inbound.any() || options_.outbound.any();
  if (faulty) {
    faults_ = std::make_unique<FaultStage>(device_, link_, options_.inbound, options_.outbound, options_.faultSeed);
    entry = faults_.get();
    if (options_.serial.enabled) {
      serialFaults_ =
          std::make_unique<FaultStage>(device_, serial_, options_.inbound, options_.outbound, options_.faultSeed);
      serialEntry = serialFaults_.get();
    }
  }
  // The UDP stage and the first serial device's stage use the seed itself; further devices count
  // on from it in order of id, so with seed 1 they get 2, 3 and so on.
  uint32_t faultSeed = options_.faultSeed;
  for (auto &[id, member] : lineDevices_) {
    PacketHandler *memberEntry = &member->device;
    member->faults.reset();
    if (faulty) {
      // The station frames answers with this id, where serial_ as a sink would use the first one.
      // serial_.open() makes new stations, so a stage kept from an earlier start would hold a dead
      // reference.
      member->faults = std::make_unique<FaultStage>(member->device, serial_.station(id), options_.inbound,
                                                    options_.outbound, ++faultSeed);
      memberEntry = member->faults.get();
    }
    // Has to follow serial_.open(), which clears the handlers, and precede serial_.start(), after
    // which attach() does nothing.
    serial_.attach(id, *memberEntry);
    member->device.start();
  }
  device_.start();
  link_.start(*entry);
  serial_.start(*serialEntry);
  http_.start();
  https_.start();
  running_ = true;
  return true;
}

void Simulator::stop() {
  if (!running_) return;
  running_ = false;
  // Senders first, then the receiver, then what they send through.
  device_.stop();
  for (auto &[id, member] : lineDevices_) member->device.stop();
  http_.stop();
  https_.stop();
  link_.stop();
  serial_.stop();
  // The UDP and serial receive threads have been joined by now, so neither link can bring a packet
  // into a stage while it stops.
  if (faults_) faults_->stop();
  if (serialFaults_) serialFaults_->stop();
  device_.forgetSessions();  // their way back is gone with the link
  for (auto &[id, member] : lineDevices_) {
    if (member->faults) member->faults->stop();
    member->device.forgetSessions();
  }
  link_.close();
  serial_.close();
  capture_.close();
  if (!options_.dataFile.empty()) data_.save(options_.dataFile);
}

bool Simulator::openWeb(std::string &error) {
  const auto answer = [this](std::string_view request, std::span<const uint8_t> block) {
    return data_.handle(request, block);
  };
  if (options_.http) {
    WebOptions plain = *options_.http;
    plain.certFile.clear();
    plain.keyFile.clear();
    if (!http_.open(plain, options_.allowRemote, answer, error)) return false;
  }
  if (options_.https) {
    if (options_.https->certFile.empty() || options_.https->keyFile.empty()) {
      error = "https needs a certificate and a key";
    } else if (https_.open(*options_.https, options_.allowRemote, answer, error)) {
      return true;
    }
    // Reached by a missing certificate or key as well as by a failed open; the plain side opened
    // above must not stay up when start() reports failure.
    http_.stop();
    return false;
  }
  return true;
}

FaultCounters Simulator::faultCounters(Direction direction) const {
  // Stages live on after stop() until the next start replaces them, so the counts can still be
  // read in between.
  FaultCounters sum = faults_ ? faults_->counters(direction) : FaultCounters{};
  std::vector<const FaultStage *> stages;
  if (serialFaults_) stages.push_back(serialFaults_.get());
  for (const auto &[id, member] : lineDevices_)
    if (member->faults) stages.push_back(member->faults.get());
  for (const FaultStage *stage : stages) {
    const FaultCounters more = stage->counters(direction);
    sum.passed += more.passed;
    sum.dropped += more.dropped;
    sum.duplicated += more.duplicated;
    sum.reordered += more.reordered;
    sum.corrupted += more.corrupted;
    sum.stalls += more.stalls;
  }
  return sum;
}

}  // namespace qeltra::sim
