// The seams between the device model and the links that reach it.
//
// A link (UDP socket, serial line, ...) receives packets and hands each to a PacketHandler together
// with the Peer it came from and a PacketSink through which answers go back. The device model is a
// PacketHandler; a fault stage is both, and sits between a link and the model in both directions.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>

namespace qeltra::sim {

// Where a packet came from, in the terms of the link that carried it (a socket address for UDP;
// empty for a point-to-point line).
struct Peer {
  std::array<uint8_t, 28> address{};
  uint8_t length = 0;
  auto operator<=>(const Peer &) const = default;
};

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Sends one packet to the peer. Safe from several threads at once.
  virtual void send(const Peer &to, std::span<const uint8_t> packet) = 0;
  // Sends several packets to the peer, in order; a link may hand them to the system at once.
  virtual void sendMany(const Peer &to, std::span<const std::span<const uint8_t>> packets) {
    for (const auto &packet : packets) send(to, packet);
  }
};

class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  // Takes one received packet; answers go out through `replies`, now or later.
  virtual void receive(const Peer &from, std::span<const uint8_t> packet, PacketSink &replies) = 0;
};

}  // namespace qeltra::sim
