#include "sim/simulator.h"

namespace qeltra::sim {

Simulator::Simulator(Options options) : options_(std::move(options)), device_(options_.device), bulk_(device_, options_.bulk) {}

Simulator::~Simulator() { stop(); }

bool Simulator::start(std::string *error) {
  if (running_) return true;
  std::string reason;
  if (!link_.open(options_.udpAddress, options_.udpPort, options_.allowRemote, reason)) {
    if (error) *error = reason;
    return false;
  }
  PacketHandler *entry = &device_;
  faults_.reset();
  if (options_.inbound.any() || options_.outbound.any()) {
    faults_ = std::make_unique<FaultStage>(device_, link_, options_.inbound, options_.outbound, options_.faultSeed);
    entry = faults_.get();
  }
  device_.start();
  link_.start(*entry);
  running_ = true;
  return true;
}

void Simulator::stop() {
  if (!running_) return;
  running_ = false;
  // Senders first, then the receiver, then what they send through.
  device_.stop();
  link_.stop();
  if (faults_) faults_->stop();
  device_.forgetSessions();  // their way back is gone with the link
  link_.close();
}

FaultCounters Simulator::faultCounters(Direction direction) const {
  return faults_ ? faults_->counters(direction) : FaultCounters{};
}

}  // namespace qeltra::sim
