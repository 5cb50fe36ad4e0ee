// The pcapng blocks of a capture file, readable by Wireshark and tshark, and the IP headers put in
// front of a payload on an interface of link type "raw IP". Shared by the simulator's capture and
// the library's trace, so that both files decode alike. Plain functions that build bytes; writing
// them is the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qeltra::pcapng {

inline constexpr uint16_t kLinkTypeRawIp = 101;  // raw IPv4 or IPv6, told apart by the version nibble
inline constexpr uint16_t kLinkTypeUser0 = 147;  // private: one serial frame per packet
inline constexpr uint32_t kSnapLength = 65535;
inline constexpr size_t kMaxPayload = 65000;     // IP payloads beyond this are cut

using Bytes = std::vector<uint8_t>;

// A section header (byte-order magic, version 1.0, no section length) naming the application.
Bytes sectionHeader(std::string_view application);
// An interface of `linkType`, named unless `name` is empty (cut at 256 bytes).
Bytes interfaceDescription(uint16_t linkType, std::string_view name);
// One packet on interface `interface`, at `micros` since 1970, marked inbound or outbound; cut at
// the snap length.
Bytes enhancedPacket(uint32_t interface, bool inbound, uint64_t micros, std::span<const uint8_t> bytes);

// An IP address with its port, in host order.
struct Endpoint {
  bool v6 = false;
  uint8_t address[16] = {};  // the first 4 bytes for IPv4
  uint16_t port = 0;
};

// One UDP datagram from `from` to `to` (both IPv4 or both IPv6) with its IP and UDP headers and
// checksums; `ipId` numbers IPv4 datagrams.
Bytes udpDatagram(const Endpoint &from, const Endpoint &to, std::span<const uint8_t> payload, uint16_t ipId);
// TCP header flags.
inline constexpr uint8_t kTcpSyn = 0x02, kTcpPush = 0x08, kTcpAck = 0x10;
// One TCP segment (by default ACK and PSH; window 65535) with its IP and TCP headers and checksums.
Bytes tcpSegment(const Endpoint &from, const Endpoint &to, uint32_t sequence, uint32_t acknowledged,
                 std::span<const uint8_t> payload, uint16_t ipId, uint8_t flags = kTcpPush | kTcpAck);

}  // namespace qeltra::pcapng
