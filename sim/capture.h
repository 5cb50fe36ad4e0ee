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
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  // Writes a TCP segment with `payload` (in several segments, sequence numbers running on, when it
  // is longer than one IP packet carries) on a raw-IP interface.
  void writeTcp(int interface, bool inbound, const sockaddr_storage &from, const sockaddr_storage &to,
                uint32_t sequence, uint32_t acknowledged, uint8_t flags, std::span<const uint8_t> payload);
  // Writes the bytes of one packet of the interface's own link type.
  void writePacket(int interface, bool inbound, std::span<const uint8_t> bytes);

 private:
  bool writeBlockLocked(const std::vector<uint8_t> &block);

  mutable std::mutex mutex_;
  std::FILE *file_ = nullptr;
  int interfaces_ = 0;
  uint16_t ipId_ = 0;
};

// A web link's requests and answers on a raw-IP interface of a capture, as HTTP over TCP: the
// handshake when a client's address and port are first seen, then per exchange the request's
// segment from the client and the answer's from the server, sequence numbers running on per
// connection. The texts are whole HTTP messages, as the link puts them together from what it saw.
// Safe to call from several threads; one exchange's segments are written together.
class HttpCapture {
 public:
  HttpCapture(CaptureWriter &writer, int interface);
  // Addresses numeric (IPv4 or IPv6); an exchange whose addresses are not is not written.
  void exchange(const std::string &clientAddress, uint16_t clientPort, const std::string &serverAddress,
                uint16_t serverPort, std::string_view request, std::string_view answer);

 private:
  struct Connection {
    uint32_t client = 0, server = 0;  // the next sequence number of each side
  };
  CaptureWriter &writer_;
  int interface_;
  std::mutex mutex_;
  std::map<std::pair<std::string, uint16_t>, Connection> connections_;
};

}  // namespace qeltra::sim
