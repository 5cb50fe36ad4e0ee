// A capture of the simulator's traffic as a pcap file, readable by Wireshark and tshark.
//
// UDP datagrams are written with synthesised IPv4 or IPv6 and UDP headers (link type "raw IP"),
// so that a capture taken without capture rights looks like one taken on the loopback interface.
// Every record is flushed to the file as it is written: the file is complete up to the last packet
// even if the simulator is killed. Writers on several threads are serialised.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

#include <sys/socket.h>

namespace qeltra::sim {

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter &) = delete;
  PcapWriter &operator=(const PcapWriter &) = delete;

  // Creates (or truncates) the file and writes its header; false with the reason in `error`.
  bool open(const std::string &path, std::string &error);
  void close();
  bool isOpen() const;

  // Writes one UDP datagram from `from` to `to` (both AF_INET or both AF_INET6; other pairs are
  // not written). Payloads beyond 65,000 bytes are cut.
  void writeUdp(const sockaddr_storage &from, const sockaddr_storage &to, std::span<const uint8_t> payload);

 private:
  mutable std::mutex mutex_;
  std::FILE *file_ = nullptr;
  uint16_t ipId_ = 0;
};

}  // namespace qeltra::sim
