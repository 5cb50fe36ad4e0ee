// The UDP link of the simulator: one socket bound to a local address and port, and a thread that
// receives datagrams and hands them to the device model (or a fault stage in front of it). Answers go
// back to the address each request came from.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "sim/capture.h"
#include "sim/link.h"

namespace qeltra::sim {

class UdpLink : public PacketSink {
 public:
  UdpLink() = default;
  ~UdpLink() override;
  UdpLink(const UdpLink &) = delete;
  UdpLink &operator=(const UdpLink &) = delete;

  // Binds the socket (port 0: an ephemeral port). Only loopback addresses unless allowRemote.
  // Returns false and sets `error` when the address cannot be used.
  bool open(const std::string &address, uint16_t port, bool allowRemote, std::string &error);
  // Starts the receive thread, which hands every datagram to `handler`.
  void start(PacketHandler &handler);
  // Ends the receive thread; the socket stays open for senders until close().
  void stop();
  void close();

  uint16_t port() const { return port_; }
  // "127.0.0.1:4370" or "[::1]:4370".
  std::string endpoint() const { return endpoint_; }

  // Every datagram received and sent from now on is also written to `capture` (null: none), as an
  // interface of its own. Set it after open() and before start().
  void setCapture(CaptureWriter *capture);

  void send(const Peer &to, std::span<const uint8_t> packet) override;
  void sendMany(const Peer &to, std::span<const std::span<const uint8_t>> packets) override;

 private:
  void receiveLoop(PacketHandler &handler);
  void captureFrom(const Peer &from, std::span<const uint8_t> packet);
  void captureTo(const Peer &to, std::span<const uint8_t> packet);
  // Held from a send until its capture is written, and by the capture of a received datagram: an
  // answer the peer gives at once is never written ahead of the packet it answers.
  std::unique_lock<std::mutex> holdCaptureOrder();

  int fd_ = -1;
  Peer self_;  // where a wake-up datagram reaches the receive thread
  uint16_t port_ = 0;
  std::string endpoint_;
  CaptureWriter *capture_ = nullptr;
  int captureInterface_ = -1;
  std::mutex captureOrder_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qeltra::sim
