// A fault stage between a link and the device model: it drops, duplicates, reorders, corrupts and
// delays packets, each direction by its own settings and its own seeded random stream, and stalls
// the device's chunk streams. LineNoise spoils the frames a serial line carries.
//
// Inbound packets (client to device) pass through receive(), outbound ones (device to client)
// through send(). A packet chosen for reordering is held back for a short while so that the packets
// after it overtake it; delayed and held packets are released by the stage's own timer thread.
//
// Chunk loss drops only chunks (OP_BULK_CHUNK: the device's download streams, the client's upload
// chunks), each with probability `chunkLoss`, so a test can lose data in the middle of a transfer
// and no other request or answer.
//
// A stall acts on what the device sends: before a chunk of a stream other than its first
// (OP_BULK_CHUNK with a chunk index above 0), chosen with `stallChance` or as every `stallEvery`th
// such chunk, the device stops sending for `stallMs`: that chunk and everything sent after it, answers
// included, is held until the stall is over and then goes out in its order.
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
  double chunkLoss = 0;  // probability that a chunk of a stream (and nothing else) is dropped
  double duplicate = 0;  // probability that it is sent twice
  double reorder = 0;    // probability that it is held back and overtaken
  double corrupt = 0;    // probability that one of its bits is flipped
  int delayMs = 0;       // every packet is delayed this long
  uint32_t corruptPacket = 0;  // > 0: the checksum of the packet with this number (1, 2, ...) is broken
  int stallMs = 0;             // > 0: how long a stall of the device's stream lasts
  double stallChance = 0;      // probability that a chunk after a stream's first starts a stall
  uint32_t stallEvery = 0;     // > 0: every this many such chunks, one starts a stall
  bool stalls() const { return stallMs > 0 && (stallChance > 0 || stallEvery > 0); }
  bool any() const {
    return loss > 0 || chunkLoss > 0 || duplicate > 0 || reorder > 0 || corrupt > 0 || delayMs > 0 || corruptPacket > 0 || stalls();
  }
};

struct FaultCounters {
  uint32_t passed = 0;  // packets that entered the stage
  uint32_t dropped = 0;
  uint32_t chunksDropped = 0;  // of `dropped`, the chunks of a stream
  uint32_t duplicated = 0;
  uint32_t reordered = 0;
  uint32_t corrupted = 0;
  uint32_t stalls = 0;  // stalls begun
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
  // The packets that go out at once leave in one batch, as the link would send them.
  void sendMany(const Peer &to, std::span<const std::span<const uint8_t>> packets) override;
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
    uint32_t stallCandidates = 0;                 // chunks after a stream's first seen so far
    std::chrono::steady_clock::time_point stalledUntil{};
  };

  void pass(Direction direction, const Peer &peer, std::span<const uint8_t> packet);
  // Decides one packet's fate under the lock: copies that go out at once are added to `now`, held
  // ones to the timer's queue.
  void decideLocked(Direction direction, const Peer &peer, std::span<const uint8_t> packet,
                    std::vector<std::vector<uint8_t>> &now);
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

// Noise on a serial line: each frame the device sends is spoiled with probability `rate` (one of its
// bits flipped, header, packet or CRC alike), from its own seeded random stream. Safe from several
// threads at once.
class LineNoise {
 public:
  LineNoise(double rate, uint32_t seed) : rate_(rate), random_(seed ^ 0x5EEDu) {}
  // Spoils `frame` in place or leaves it; true when it was spoiled.
  bool spoil(std::span<uint8_t> frame);
  uint32_t spoiled() const;

 private:
  double rate_;
  mutable std::mutex mutex_;
  std::mt19937 random_;
  uint32_t spoiled_ = 0;
};

}  // namespace qeltra::sim
