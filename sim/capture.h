// A capture of the simulator's traffic, readable by Wireshark and tshark: a pcapng file in which
// every link is an interface of its own, with its own link type.
//
// The UDP link writes each datagram with synthesised IPv4 or IPv6 and UDP headers (link type "raw
// IP"), so that a capture taken without capture rights looks like one taken on the loopback
// interface. A serial link writes its frames as they are on the line (link type USER0, 147, which
// the dissector in tools/wireshark/qeltra.lua decodes). Every packet is marked inbound or outbound
// as the simulator saw it.
//
// Each block is flushed to the file as it is written: the file is complete up to the last packet
// even if the simulator is killed. Writers on several threads are serialised.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "trace/pcapng.h"

namespace qeltra::sim {

inline constexpr uint16_t kLinkTypeRawIp = pcapng::kLinkTypeRawIp;
inline constexpr uint16_t kLinkTypeUser0 = pcapng::kLinkTypeUser0;

class CaptureWriter {
 public:
  CaptureWriter() = default;
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter &) = delete;
  CaptureWriter &operator=(const CaptureWriter &) = delete;

  // Creates (or truncates) the file and writes its section header; false with the reason in `error`.
  bool open(const std::string &path, std::string &error);
  void close();
  bool isOpen() const;

  // Declares an interface (a link); returns its id for the writes below, or -1 when no file is open.
  int addInterface(uint16_t linkType, const std::string &name);

  // Writes one UDP datagram from `from` to `to` (both AF_INET or both AF_INET6; other pairs are
  // not written) on a raw-IP interface. Payloads beyond 65,000 bytes are cut.
  void writeUdp(int interface, bool inbound, const sockaddr_storage &from, const sockaddr_storage &to,
                std::span<const uint8_t> payload);
  // Writes the bytes of one packet of the interface's own link type.
  void writePacket(int interface, bool inbound, std::span<const uint8_t> bytes);

 private:
  bool writeBlockLocked(const std::vector<uint8_t> &block);

  mutable std::mutex mutex_;
  std::FILE *file_ = nullptr;
  int interfaces_ = 0;
  uint16_t ipId_ = 0;
};

}  // namespace qeltra::sim
