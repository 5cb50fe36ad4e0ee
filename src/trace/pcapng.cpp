/*
 * Builds pcapng blocks and synthetic IP datagrams as byte vectors, with no I/O and no shared
 * state. A capture starts with a section header, then has an interface description for each
 * interface, then enhanced packets that name an interface by its position among those
 * descriptions. For a raw IP interface, the bytes of a packet come from the UDP or TCP builder,
 * which puts an IP header first, appends the transport part and fills in the checksum last. The
 * pcapng fields are written little-endian, the IP, UDP and TCP fields big-endian.
 */
#include "trace/pcapng.h"

#include <algorithm>

namespace qeltra::pcapng {

namespace {

constexpr uint8_t kProtocolTcp = 6, kProtocolUdp = 17;
// pcapng block types and option codes.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A, kInterfaceDescription = 1, kEnhancedPacket = 6;
constexpr uint16_t kOptionEnd = 0, kShbUserApplication = 4, kIfName = 2, kEpbFlags = 2;
constexpr uint32_t kFlagInbound = 1, kFlagOutbound = 2;

void putLe16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void putLe32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putBe16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putBe32(Bytes &out, uint32_t v) {
  putBe16(out, static_cast<uint16_t>(v >> 16));
  putBe16(out, static_cast<uint16_t>(v));
}
void putBytes(Bytes &out, const void *bytes, size_t length) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  out.insert(out.end(), p, p + length);
}
// Pads to a multiple of 4 of the whole vector, not of the last item, so it aligns an item only if
// that item began on a 4-byte boundary.
void pad4(Bytes &out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
void setBe16(Bytes &out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}
// The length field holds the value's size without its padding. A 5-byte value takes 4 + 5 + 3 = 12
// bytes but is recorded as 5, which is how a reader tells value from padding.
void putOption(Bytes &out, uint16_t code, const void *value, size_t length) {
  putLe16(out, code);
  putLe16(out, static_cast<uint16_t>(length));
  putBytes(out, value, length);
  pad4(out);
}
void putEndOfOptions(Bytes &out) {
  putLe16(out, kOptionEnd);
  putLe16(out, 0);
}

Bytes block(uint32_t type, const Bytes &body) {
  Bytes out;
  // 12 is the type plus the two copies of the total length, one at each end so that a reader can
  // also walk backwards. The body is rounded up to 4: 21 bytes count as 24, giving a total of 36.
  const auto total = static_cast<uint32_t>(12 + (body.size() + 3) / 4 * 4);
  out.reserve(total);
  putLe32(out, type);
  putLe32(out, total);
  out.insert(out.end(), body.begin(), body.end());
  pad4(out);
  putLe32(out, total);
  return out;
}

// Ones' complement sum of big-endian words, as IP, UDP and TCP checksums take it (not yet folded).
uint32_t sumWords(const uint8_t *p, size_t length, uint32_t sum = 0) {
  // An odd last byte counts as the high half of a word padded with zero. Sums can therefore be
  // chained through `sum` only while the earlier pieces have an even length, as the 4- and 16-byte
  // addresses do.
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(p[length - 1] << 8);
  return sum;
}
// Adds the carries back in until 16 bits are left, then inverts. One pass may not do: 0x1FFFF
// gives 0x10000, which needs a second pass to become 1, and the result is 0xFFFE.
uint16_t fold(uint32_t sum) {
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum);
}

// The IP header of a datagram of `protocol` whose transport part is `length` bytes; returns the
// header, the transport part to follow.
Bytes ipHeader(const Endpoint &from, const Endpoint &to, uint8_t protocol, uint16_t length, uint16_t ipId) {
  Bytes ip;
  ip.reserve(40 + length);
  if (!from.v6) {
    ip.push_back(0x45);  // version 4, 20-byte header
    ip.push_back(0);
    putBe16(ip, static_cast<uint16_t>(20 + length));
    putBe16(ip, ipId);
    putBe16(ip, 0x4000);  // don't fragment
    ip.push_back(64);     // time to live
    ip.push_back(protocol);
    putBe16(ip, 0);  // header checksum, below
    putBytes(ip, from.address, 4);
    putBytes(ip, to.address, 4);
    // Computed over the finished header while its checksum field, at offset 10, still holds zero.
    setBe16(ip, 10, fold(sumWords(ip.data(), 20)));
  } else {
    putLe32(ip, 0x60);  // version 6; no traffic class, no flow label (bytes 60 00 00 00)
    putBe16(ip, length);
    ip.push_back(protocol);
    ip.push_back(64);  // hop limit
    putBytes(ip, from.address, 16);
    putBytes(ip, to.address, 16);
  }
  return ip;
}

// The transport checksum over the pseudo-header (both addresses, the protocol, the length) and
// the transport part that starts at `at`.
uint16_t transportChecksum(const Endpoint &from, const Endpoint &to, uint8_t protocol, const Bytes &ip, size_t at) {
  const size_t addressLength = from.v6 ? 16 : 4;
  const auto length = static_cast<uint32_t>(ip.size() - at);
  uint32_t sum = sumWords(from.address, addressLength);
  sum = sumWords(to.address, addressLength, sum);
  // Protocol and length are added as plain numbers. A carry above 16 bits does no harm, since
  // folding adds it back.
  sum += protocol + length;
  return fold(sumWords(ip.data() + at, length, sum));
}

}  // namespace

Bytes sectionHeader(std::string_view application) {
  Bytes body;
  putLe32(body, 0x1A2B3C4D);  // byte-order magic
  putLe16(body, 1);           // version 1.0
  putLe16(body, 0);
  // The 64-bit length is written as two halves of all ones. Leaving it open lets blocks be
  // appended without coming back to this header.
  putLe32(body, 0xFFFFFFFF);  // section length: not given
  putLe32(body, 0xFFFFFFFF);
  putOption(body, kShbUserApplication, application.data(), application.size());
  putEndOfOptions(body);
  return block(kSectionHeader, body);
}

Bytes interfaceDescription(uint16_t linkType, std::string_view name) {
  Bytes body;
  putLe16(body, linkType);
  putLe16(body, 0);
  putLe32(body, kSnapLength);
  if (!name.empty()) putOption(body, kIfName, name.data(), std::min<size_t>(name.size(), 256));
  putEndOfOptions(body);
  return block(kInterfaceDescription, body);
}

Bytes enhancedPacket(uint32_t interface, bool inbound, uint64_t micros, std::span<const uint8_t> bytes) {
  if (bytes.size() > kSnapLength) bytes = bytes.first(kSnapLength);
  Bytes body;
  body.reserve(40 + bytes.size());
  putLe32(body, interface);
  // The high half of the 64-bit time stamp comes first, though each half is little-endian.
  // Microseconds are the format's default unit, so the interface description needs no resolution
  // option.
  putLe32(body, static_cast<uint32_t>(micros >> 32));
  putLe32(body, static_cast<uint32_t>(micros));
  putLe32(body, static_cast<uint32_t>(bytes.size()));
  putLe32(body, static_cast<uint32_t>(bytes.size()));
  putBytes(body, bytes.data(), bytes.size());
  pad4(body);
  const uint32_t flags = inbound ? kFlagInbound : kFlagOutbound;
  const uint8_t flagBytes[4] = {static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
                                static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 24)};
  putOption(body, kEpbFlags, flagBytes, sizeof flagBytes);
  putEndOfOptions(body);
  return block(kEnhancedPacket, body);
}

Bytes udpDatagram(const Endpoint &from, const Endpoint &to, std::span<const uint8_t> payload, uint16_t ipId) {
  // Cut before any length is computed, so that the 16-bit fields cannot overflow: 65000 + 8 + 20 =
  // 65028 for UDP over IPv4.
  if (payload.size() > kMaxPayload) payload = payload.first(kMaxPayload);
  const auto udpLength = static_cast<uint16_t>(8 + payload.size());
  Bytes ip = ipHeader(from, to, kProtocolUdp, udpLength, ipId);
  const size_t udp = ip.size();
  putBe16(ip, from.port);
  putBe16(ip, to.port);
  putBe16(ip, udpLength);
  putBe16(ip, 0);  // checksum, below
  putBytes(ip, payload.data(), payload.size());
  const uint16_t checksum = transportChecksum(from, to, kProtocolUdp, ip, udp);
  // In UDP a checksum field of 0 means that none was computed. A computed 0 is sent as 0xFFFF,
  // which is the same value in ones' complement.
  setBe16(ip, udp + 6, checksum == 0 ? 0xFFFF : checksum);
  return ip;
}

Bytes tcpSegment(const Endpoint &from, const Endpoint &to, uint32_t sequence, uint32_t acknowledged,
                 std::span<const uint8_t> payload, uint16_t ipId, uint8_t flags) {
  if (payload.size() > kMaxPayload) payload = payload.first(kMaxPayload);
  Bytes ip = ipHeader(from, to, kProtocolTcp, static_cast<uint16_t>(20 + payload.size()), ipId);
  const size_t tcp = ip.size();
  putBe16(ip, from.port);
  putBe16(ip, to.port);
  putBe32(ip, sequence);
  putBe32(ip, acknowledged);
  ip.push_back(0x50);  // 20-byte header
  ip.push_back(flags);
  putBe16(ip, 65535);  // window
  putBe16(ip, 0);      // checksum, below
  putBe16(ip, 0);      // urgent pointer
  putBytes(ip, payload.data(), payload.size());
  // The checksum sits at offset 16 of the TCP header. Unlike in UDP, a result of 0 is an ordinary
  // value here and is stored as it is.
  setBe16(ip, tcp + 16, transportChecksum(from, to, kProtocolTcp, ip, tcp));
  return ip;
}

}  // namespace qeltra::pcapng
