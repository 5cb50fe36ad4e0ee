#include "sim/simulator.h"

#include <filesystem>
#include <tuple>

namespace qeltra::sim {

namespace {
std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// The options with each event the device sends logged in the real-time log of `data` (which is
// only used once the simulator runs), unless the log is turned off.
Options loggingEvents(Options options, DataModel *data) {
  if (!options.realtimeLog) return options;
  options.device.onEvent = [data, chained = std::move(options.device.onEvent)](const Event &event) {
    data->logSentEvent(event.value);
    if (chained) chained(event);
  };
  return options;
}
}  // namespace

Simulator::Simulator(Options options)
    : options_(loggingEvents(std::move(options), &data_)), device_(options_.device), bulk_(device_, options_.bulk) {
  data_.setChangeLogging(options_.realtimeLog);
  // Text queries are read through the buffered path; updates follow an uploaded block, and the
  // reply's session word carries the number of records affected.
  bulk_.setProvider(OP_TEXT_QUERY, [this](std::span<const uint8_t> request) {
    const std::string reply = data_.handle(textOf(request));
    return std::vector<uint8_t>(reply.begin(), reply.end());
  });
  bulk_.setConsumer(OP_TEXT_UPDATE, [this](std::span<const uint8_t> request, std::span<const uint8_t> block) {
    const int32_t result = DataModel::resultOf(data_.handle(textOf(request), block));
    UploadReply reply{static_cast<uint16_t>(result >= 0 ? REPLY_OK : REPLY_ERROR), {}, {}};
    if (result >= 0) reply.sessionWord = static_cast<uint16_t>(result > 0x7FFF ? 0x7FFF : result);
    return reply;
  });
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
  if (options_.serial.enabled && !serial_.open(options_.serial, reason)) {
    http_.stop();
    https_.stop();
    link_.close();
    capture_.close();
    if (error) *error = reason;
    return false;
  }
  link_.setCapture(capture_.isOpen() ? &capture_ : nullptr);
  // The web sides' requests and answers as HTTP over TCP, each on an interface of its own.
  for (auto [link, capture, name] : {std::tuple{&http_, &httpCapture_, "http "}, std::tuple{&https_, &httpsCapture_, "https (decrypted) "}}) {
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
  PacketHandler *entry = &device_;
  PacketHandler *serialEntry = &device_;
  faults_.reset();
  serialFaults_.reset();
  if (options_.inbound.any() || options_.outbound.any()) {
    faults_ = std::make_unique<FaultStage>(device_, link_, options_.inbound, options_.outbound, options_.faultSeed);
    entry = faults_.get();
    if (options_.serial.enabled) {
      serialFaults_ =
          std::make_unique<FaultStage>(device_, serial_, options_.inbound, options_.outbound, options_.faultSeed);
      serialEntry = serialFaults_.get();
    }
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
  http_.stop();
  https_.stop();
  link_.stop();
  serial_.stop();
  if (faults_) faults_->stop();
  if (serialFaults_) serialFaults_->stop();
  device_.forgetSessions();  // their way back is gone with the link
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
    http_.stop();
    return false;
  }
  return true;
}

FaultCounters Simulator::faultCounters(Direction direction) const {
  FaultCounters sum = faults_ ? faults_->counters(direction) : FaultCounters{};
  if (serialFaults_) {
    const FaultCounters more = serialFaults_->counters(direction);
    sum.passed += more.passed;
    sum.dropped += more.dropped;
    sum.duplicated += more.duplicated;
    sum.reordered += more.reordered;
    sum.corrupted += more.corrupted;
  }
  return sum;
}

}  // namespace qeltra::sim
