// A fault stage between a link and the device model: it drops, duplicates, reorders, corrupts and
// delays packets, each direction by its own settings and its own seeded random stream.
//
// Inbound packets (client to device) pass through receive(), outbound ones (device to client)
// through send(). A packet chosen for reordering is held back for a short while so that the packets
// after it overtake it; delayed and held packets are released by the stage's own timer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "sim/link.h"

namespace qeltra::sim {

struct FaultOptions {
  double loss = 0;       // probability that a packet is dropped
  double duplicate = 0;  // probability that it is sent twice
  double reorder = 0;    // probability that it is held back and overtaken
  double corrupt = 0;    // probability that one of its bits is flipped
  int delayMs = 0;       // every packet is delayed this long
  uint32_t corruptPacket = 0;  // > 0: the checksum of the packet with this number (1, 2, ...) is broken
  bool any() const {
    return loss > 0 || duplicate > 0 || reorder > 0 || corrupt > 0 || delayMs > 0 || corruptPacket > 0;
  }
};

struct FaultCounters {
  uint32_t passed = 0;  // packets that entered the stage
  uint32_t dropped = 0;
  uint32_t duplicated = 0;
  uint32_t reordered = 0;
  uint32_t corrupted = 0;
};

enum class Direction { Inbound, Outbound };

class FaultStage : public PacketHandler, public PacketSink {
 public:
  // How long a reordered packet is held back, beyond any delay.
  static constexpr int kReorderHoldMs = 20;

  FaultStage(PacketHandler &upstream, PacketSink &lower, FaultOptions inbound, FaultOptions outbound,
             uint32_t seed);
  ~FaultStage() override;
  FaultStage(const FaultStage &) = delete;
  FaultStage &operator=(const FaultStage &) = delete;

  void receive(const Peer &from, std::span<const uint8_t> packet, PacketSink &replies) override;
  void send(const Peer &to, std::span<const uint8_t> packet) override;
  // Ends the timer thread; packets still held are dropped.
  void stop();

  FaultCounters counters(Direction direction) const;

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    uint64_t order;
    Direction direction;
    Peer peer;
    std::vector<uint8_t> bytes;
    bool operator>(const Held &other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  struct Way {
    FaultOptions options;
    std::mt19937 random;
    FaultCounters counters;
  };

  void pass(Direction direction, const Peer &peer, std::span<const uint8_t> packet);
  void deliver(Direction direction, const Peer &peer, std::span<const uint8_t> bytes);
  void timerLoop();

  PacketHandler &upstream_;
  PacketSink &lower_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Way ways_[2];
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
  uint64_t order_ = 0;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace qeltra::sim
