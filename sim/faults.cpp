/*
 * Decides for each packet between a link and the device model whether it is dropped, doubled,
 * damaged, held or passed straight on. Every decision is made under one mutex, which guards both
 * directions' settings, random streams and counters as well as the queue of held packets. Packets
 * due at once are collected in a local list and delivered by the calling thread after the lock is
 * released; held ones wait in the queue for the timer thread. Both routes end in the same delivery
 * step, and stopping discards whatever is still queued. The serial line noise at the end is
 * independent of this and has its own lock.
 */
#include "sim/faults.h"

#include <algorithm>

#include "protocol/packet.h"

namespace qeltra::sim {

using Clock = std::chrono::steady_clock;

// Both random streams come from one seed, the outbound one altered by XOR, so the directions draw
// independently: more traffic one way does not shift the faults of the other.
FaultStage::FaultStage(PacketHandler &upstream, PacketSink &lower, FaultOptions inbound, FaultOptions outbound,
                       uint32_t seed)
    : upstream_(upstream),
      lower_(lower),
      ways_{{inbound, std::mt19937(seed), {}}, {outbound, std::mt19937(seed ^ 0x9E3779B9u), {}}} {
  // Started in the body, once the mutex, the queue and the stop flag that the loop uses are
  // constructed.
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
  // Joined without the mutex, which the timer thread needs to finish. The joinable check lets the
  // destructor follow an earlier stop().
  if (timer_.joinable()) timer_.join();
}

void FaultStage::receive(const Peer &from, std::span<const uint8_t> packet, PacketSink &) {
  pass(Direction::Inbound, from, packet);
}

void FaultStage::send(const Peer &to, std::span<const uint8_t> packet) { pass(Direction::Outbound, to, packet); }

void FaultStage::sendMany(const Peer &to, std::span<const std::span<const uint8_t>> packets) {
  std::vector<std::vector<uint8_t>> now;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (const auto &packet : packets) decideLocked(Direction::Outbound, to, packet, now);
  }
  wake_.notify_all();
  // The batch only views the buffers in `now`, which must outlive the call below.
  std::vector<std::span<const uint8_t>> batch(now.begin(), now.end());
  if (!batch.empty()) lower_.sendMany(to, batch);
}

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

// Delivery happens after the lock is released because the upstream handler may answer at once
// through send(), which takes the same non-recursive mutex.
void FaultStage::pass(Direction direction, const Peer &peer, std::span<const uint8_t> packet) {
  std::vector<std::vector<uint8_t>> now;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    decideLocked(direction, peer, packet, now);
  }
  wake_.notify_all();
  for (const auto &bytes : now) deliver(direction, peer, bytes);
}

void FaultStage::decideLocked(Direction direction, const Peer &peer, std::span<const uint8_t> packet,
                              std::vector<std::vector<uint8_t>> &now) {
  {
    Way &way = ways_[static_cast<int>(direction)];
    // A probability of 0 draws no random number, so a fault that is switched off leaves the
    // sequence of the others unchanged.
    auto chance = [&](double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(way.random) < p; };
    ++way.counters.passed;
    // A stall of the device's stream: from a chunk after the stream's first on, for stallMs.
    const Clock::time_point arrived = Clock::now();
    const bool whole = packet.size() >= HEADER_SIZE;
    const PacketHeader h = whole ? readHeader(packet.data()) : PacketHeader{};
    const bool chunk = whole && h.code == OP_BULK_CHUNK;
    // Chunks that arrive during a stall are not counted as candidates. With stallEvery 3,
    // candidates 3, 6 and 9 each start a stall.
    if (direction == Direction::Outbound && way.options.stalls() && chunk && h.session > 0 &&
        arrived >= way.stalledUntil) {
      ++way.stallCandidates;
      const bool every = way.options.stallEvery > 0 && way.stallCandidates % way.options.stallEvery == 0;
      if (every || chance(way.options.stallChance)) {
        ++way.counters.stalls;
        way.stalledUntil = arrived + std::chrono::milliseconds(way.options.stallMs);
      }
    }
    // Worked out after a stall may have begun, so the chunk that starts it is held too.
    const bool stalled = arrived < way.stalledUntil;
    if (chance(way.options.loss) || (chunk && chance(way.options.chunkLoss))) {
      ++way.counters.dropped;
      if (chunk) ++way.counters.chunksDropped;
      return;
    }
    const int copies = chance(way.options.duplicate) ? 2 : 1;
    if (copies == 2) ++way.counters.duplicated;
    for (int copy = 0; copy < copies; ++copy) {
      std::vector<uint8_t> bytes(packet.begin(), packet.end());
      // The count was raised above, so the first packet is number 1. Only the first copy is
      // broken, and a packet of one or two bytes has its last byte changed instead.
      if (copy == 0 && way.counters.passed == way.options.corruptPacket && !bytes.empty()) {
        ++way.counters.corrupted;
        bytes[std::min<size_t>(2, bytes.size() - 1)] ^= 0x01;  // the low byte of the checksum word
      }
      if (!bytes.empty() && chance(way.options.corrupt)) {
        ++way.counters.corrupted;
        // One bit of the whole packet: bit 19 is in byte 2 with mask 0x08.
        const size_t bit = std::uniform_int_distribution<size_t>(0, bytes.size() * 8 - 1)(way.random);
        bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      }
      int delay = way.options.delayMs;
      if (chance(way.options.reorder)) {
        ++way.counters.reordered;
        delay += kReorderHoldMs;
      }
      Clock::time_point due = arrived + std::chrono::milliseconds(delay);
      // A delay that ends within the stall adds nothing: 20 ms of delay in a stall with 500 ms
      // left gives 500 ms. Packets due at the same instant then leave by their order number.
      if (stalled) due = std::max(due, way.stalledUntil);
      if (delay <= 0 && !stalled)
        now.push_back(std::move(bytes));
      else
        held_.push(Held{due, order_++, direction, peer, std::move(bytes)});
    }
  }
}

bool LineNoise::spoil(std::span<uint8_t> frame) {
  // An empty frame must leave here, as the bit range below would wrap around at size 0.
  if (frame.empty() || rate_ <= 0) return false;
  std::lock_guard lock(mutex_);
  if (std::uniform_real_distribution<double>(0, 1)(random_) >= rate_) return false;
  const size_t bit = std::uniform_int_distribution<size_t>(0, frame.size() * 8 - 1)(random_);
  frame[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  ++spoiled_;
  return true;
}

uint32_t LineNoise::spoiled() const {
  std::lock_guard lock(mutex_);
  return spoiled_;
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
    // Copied out before the pop, then delivered unlocked so the receiver may call back into the
    // stage. A packet already taken here still goes out when stop() is called, and the join waits
    // for it.
    Held next = held_.top();
    held_.pop();
    lock.unlock();
    deliver(next.direction, next.peer, next.bytes);
    lock.lock();
  }
}

}  // namespace qeltra::sim
