#include "sim/faults.h"

#include <algorithm>

namespace qeltra::sim {

using Clock = std::chrono::steady_clock;

FaultStage::FaultStage(PacketHandler &upstream, PacketSink &lower, FaultOptions inbound, FaultOptions outbound,
                       uint32_t seed)
    : upstream_(upstream),
      lower_(lower),
      ways_{{inbound, std::mt19937(seed), {}}, {outbound, std::mt19937(seed ^ 0x9E3779B9u), {}}} {
  timer_ = std::thread([this] { timerLoop(); });
}

FaultStage::~FaultStage() { stop(); }

void FaultStage::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    held_ = {};
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void FaultStage::receive(const Peer &from, std::span<const uint8_t> packet, PacketSink &) {
  pass(Direction::Inbound, from, packet);
}

void FaultStage::send(const Peer &to, std::span<const uint8_t> packet) { pass(Direction::Outbound, to, packet); }

FaultCounters FaultStage::counters(Direction direction) const {
  std::lock_guard lock(mutex_);
  return ways_[static_cast<int>(direction)].counters;
}

void FaultStage::deliver(Direction direction, const Peer &peer, std::span<const uint8_t> bytes) {
  if (direction == Direction::Inbound)
    upstream_.receive(peer, bytes, *this);  // answers come back through this stage
  else
    lower_.send(peer, bytes);
}

void FaultStage::pass(Direction direction, const Peer &peer, std::span<const uint8_t> packet) {
  std::vector<std::vector<uint8_t>> now;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    Way &way = ways_[static_cast<int>(direction)];
    auto chance = [&](double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(way.random) < p; };
    ++way.counters.passed;
    if (chance(way.options.loss)) {
      ++way.counters.dropped;
      return;
    }
    const int copies = chance(way.options.duplicate) ? 2 : 1;
    if (copies == 2) ++way.counters.duplicated;
    for (int copy = 0; copy < copies; ++copy) {
      std::vector<uint8_t> bytes(packet.begin(), packet.end());
      if (copy == 0 && way.counters.passed == way.options.corruptPacket && !bytes.empty()) {
        ++way.counters.corrupted;
        bytes[std::min<size_t>(2, bytes.size() - 1)] ^= 0x01;  // the low byte of the checksum word
      }
      if (!bytes.empty() && chance(way.options.corrupt)) {
        ++way.counters.corrupted;
        const size_t bit = std::uniform_int_distribution<size_t>(0, bytes.size() * 8 - 1)(way.random);
        bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      }
      int delay = way.options.delayMs;
      if (chance(way.options.reorder)) {
        ++way.counters.reordered;
        delay += kReorderHoldMs;
      }
      if (delay <= 0)
        now.push_back(std::move(bytes));
      else
        held_.push(Held{Clock::now() + std::chrono::milliseconds(delay), order_++, direction, peer, std::move(bytes)});
    }
  }
  wake_.notify_all();
  for (const auto &bytes : now) deliver(direction, peer, bytes);
}

void FaultStage::timerLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (held_.empty()) {
      wake_.wait(lock);
      continue;
    }
    // A copy: the queue may grow (and move its elements) while the wait has the lock released.
    const Clock::time_point due = held_.top().due;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    Held next = held_.top();
    held_.pop();
    lock.unlock();
    deliver(next.direction, next.peer, next.bytes);
    lock.lock();
  }
}

}  // namespace qeltra::sim
