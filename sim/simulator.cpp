#include "sim/simulator.h"

#include <filesystem>

namespace qeltra::sim {

namespace {
std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}
}  // namespace

Simulator::Simulator(Options options)
    : options_(std::move(options)), device_(options_.device), bulk_(device_, options_.bulk) {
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
  if (options_.serial.enabled) serial_.setCapture(capture_.isOpen() ? &capture_ : nullptr);
  serialNoise_.reset();
  if (options_.serial.enabled && options_.serialNoise > 0)
    serialNoise_ = std::make_unique<LineNoise>(options_.serialNoise, options_.faultSeed);
  serial_.setNoise(serialNoise_.get());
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
    sum.stalls += more.stalls;
  }
  return sum;
}

}  // namespace qeltra::sim
