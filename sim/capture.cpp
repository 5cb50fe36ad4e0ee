#include "sim/capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qeltra::sim {

namespace {

constexpr uint32_t kSnapLength = 65535;
constexpr size_t kMaxPayload = 65000;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kTcpSyn = 0x02, kTcpPush = 0x08, kTcpAck = 0x10;
// pcapng block types and option codes.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A, kInterfaceDescription = 1, kEnhancedPacket = 6;
constexpr uint16_t kOptionEnd = 0, kShbUserApplication = 4, kIfName = 2, kEpbFlags = 2;
constexpr uint32_t kFlagInbound = 1, kFlagOutbound = 2;

void putLe16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void putLe32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putBe16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putBytes(std::vector<uint8_t> &out, const void *bytes, size_t length) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  out.insert(out.end(), p, p + length);
}
void pad4(std::vector<uint8_t> &out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
void setBe16(std::vector<uint8_t> &out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}
void putOption(std::vector<uint8_t> &out, uint16_t code, const void *value, size_t length) {
  putLe16(out, code);
  putLe16(out, static_cast<uint16_t>(length));
  putBytes(out, value, length);
  pad4(out);
}
void putEndOfOptions(std::vector<uint8_t> &out) {
  putLe16(out, kOptionEnd);
  putLe16(out, 0);
}

// Ones' complement sum of big-endian words, as IP and UDP checksums take it (not yet folded).
uint32_t sumWords(const uint8_t *p, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(p[length - 1] << 8);
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum);
}

// The IP header for `transport` (a UDP or TCP header and the payload) from `from` to `to`, then
// `transport` with its checksum (at `checksumAt`) filled in over the pseudo-header.
std::vector<uint8_t> ipPacket(const sockaddr *from, const sockaddr *to, uint8_t protocol, std::vector<uint8_t> transport,
                              size_t checksumAt, uint16_t ipId) {
  const bool v4 = from->sa_family == AF_INET;
  const auto length = static_cast<uint16_t>(transport.size());
  const uint8_t *source, *destination;
  size_t addressLength;
  if (v4) {
    source = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(from)->sin_addr);
    destination = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(to)->sin_addr);
    addressLength = 4;
  } else {
    source = reinterpret_cast<const sockaddr_in6 *>(from)->sin6_addr.s6_addr;
    destination = reinterpret_cast<const sockaddr_in6 *>(to)->sin6_addr.s6_addr;
    addressLength = 16;
  }
  std::vector<uint8_t> ip;
  ip.reserve(40 + transport.size());
  if (v4) {
    ip.push_back(0x45);  // version 4, 20-byte header
    ip.push_back(0);
    putBe16(ip, static_cast<uint16_t>(20 + length));
    putBe16(ip, ipId);
    putBe16(ip, 0x4000);  // don't fragment
    ip.push_back(64);     // time to live
    ip.push_back(protocol);
    putBe16(ip, 0);  // header checksum, below
    putBytes(ip, source, 4);
    putBytes(ip, destination, 4);
    setBe16(ip, 10, fold(sumWords(ip.data(), 20)));
  } else {
    putLe32(ip, 0x60);  // version 6; no traffic class, no flow label (bytes 60 00 00 00)
    putBe16(ip, length);
    ip.push_back(protocol);
    ip.push_back(64);  // hop limit
    putBytes(ip, source, 16);
    putBytes(ip, destination, 16);
  }
  // The pseudo-header: both addresses, the protocol and the transport's length.
  uint32_t sum = sumWords(source, addressLength);
  sum = sumWords(destination, addressLength, sum);
  sum += protocol + length;
  sum = sumWords(transport.data(), transport.size(), sum);
  const uint16_t checksum = fold(sum);
  setBe16(transport, checksumAt, protocol == kProtocolUdp && checksum == 0 ? 0xFFFF : checksum);
  ip.insert(ip.end(), transport.begin(), transport.end());
  return ip;
}

// The ports of a socket address, in network order.
uint16_t portOf(const sockaddr *address) {
  return address->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(address)->sin_port
                                       : reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port;
}

// The IP and UDP headers of a datagram, then its payload.
std::vector<uint8_t> udpDatagram(const sockaddr *from, const sockaddr *to, std::span<const uint8_t> payload,
                                 uint16_t ipId) {
  std::vector<uint8_t> udp;
  udp.reserve(8 + payload.size());
  const uint16_t sourcePort = portOf(from), destinationPort = portOf(to);
  putBytes(udp, &sourcePort, 2);
  putBytes(udp, &destinationPort, 2);
  putBe16(udp, static_cast<uint16_t>(8 + payload.size()));
  putBe16(udp, 0);  // checksum, filled in by ipPacket
  putBytes(udp, payload.data(), payload.size());
  return ipPacket(from, to, kProtocolUdp, std::move(udp), 6, ipId);
}

// The IP and TCP headers of a segment (no options), then its payload.
std::vector<uint8_t> tcpSegment(const sockaddr *from, const sockaddr *to, uint32_t sequence, uint32_t acknowledged,
                                uint8_t flags, std::span<const uint8_t> payload, uint16_t ipId) {
  std::vector<uint8_t> tcp;
  tcp.reserve(20 + payload.size());
  const uint16_t sourcePort = portOf(from), destinationPort = portOf(to);
  putBytes(tcp, &sourcePort, 2);
  putBytes(tcp, &destinationPort, 2);
  putBe16(tcp, static_cast<uint16_t>(sequence >> 16));
  putBe16(tcp, static_cast<uint16_t>(sequence));
  putBe16(tcp, static_cast<uint16_t>(acknowledged >> 16));
  putBe16(tcp, static_cast<uint16_t>(acknowledged));
  tcp.push_back(5 << 4);  // 20-byte header
  tcp.push_back(flags);
  putBe16(tcp, 65535);  // window
  putBe16(tcp, 0);      // checksum, filled in by ipPacket
  putBe16(tcp, 0);      // urgent pointer
  putBytes(tcp, payload.data(), payload.size());
  return ipPacket(from, to, kProtocolTcp, std::move(tcp), 16, ipId);
}

// A socket address from a numeric address and a port; false when the address is neither IPv4 nor IPv6.
bool socketAddress(const std::string &address, uint16_t port, sockaddr_storage &out) {
  out = {};
  auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return true;
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return true;
  }
  return false;
}

}  // namespace

CaptureWriter::~CaptureWriter() { close(); }

bool CaptureWriter::writeBlockLocked(uint32_t type, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> block;
  const auto total = static_cast<uint32_t>(12 + (body.size() + 3) / 4 * 4);
  block.reserve(total);
  putLe32(block, type);
  putLe32(block, total);
  block.insert(block.end(), body.begin(), body.end());
  pad4(block);
  putLe32(block, total);
  return std::fwrite(block.data(), 1, block.size(), file_) == block.size() && std::fflush(file_) == 0;
}

bool CaptureWriter::open(const std::string &path, std::string &error) {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  interfaces_ = 0;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error = "cannot write capture file '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> body;
  putLe32(body, 0x1A2B3C4D);  // byte-order magic
  putLe16(body, 1);           // version 1.0
  putLe16(body, 0);
  putLe32(body, 0xFFFFFFFF);  // section length: not given
  putLe32(body, 0xFFFFFFFF);
  const char application[] = "qeltra-sim";
  putOption(body, kShbUserApplication, application, sizeof application - 1);
  putEndOfOptions(body);
  if (!writeBlockLocked(kSectionHeader, body)) {
    error = "cannot write capture file '" + path + "': " + std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

void CaptureWriter::close() {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool CaptureWriter::isOpen() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

int CaptureWriter::addInterface(uint16_t linkType, const std::string &name) {
  std::vector<uint8_t> body;
  putLe16(body, linkType);
  putLe16(body, 0);
  putLe32(body, kSnapLength);
  if (!name.empty()) putOption(body, kIfName, name.data(), std::min<size_t>(name.size(), 256));
  putEndOfOptions(body);
  std::lock_guard lock(mutex_);
  if (file_ == nullptr) return -1;
  writeBlockLocked(kInterfaceDescription, body);
  return interfaces_++;
}

void CaptureWriter::writeUdp(int interface, bool inbound, const sockaddr_storage &from, const sockaddr_storage &to,
                             std::span<const uint8_t> payload) {
  const auto *a = reinterpret_cast<const sockaddr *>(&from);
  const auto *b = reinterpret_cast<const sockaddr *>(&to);
  if (a->sa_family != b->sa_family || (a->sa_family != AF_INET && a->sa_family != AF_INET6)) return;
  if (payload.size() > kMaxPayload) payload = payload.first(kMaxPayload);
  uint16_t ipId;
  {
    std::lock_guard lock(mutex_);
    ipId = ipId_++;
  }
  writePacket(interface, inbound, udpDatagram(a, b, payload, ipId));
}

void CaptureWriter::writePacket(int interface, bool inbound, std::span<const uint8_t> bytes) {
  if (bytes.size() > kSnapLength) bytes = bytes.first(kSnapLength);
  timeval now{};
  gettimeofday(&now, nullptr);
  const uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
  std::vector<uint8_t> body;
  body.reserve(40 + bytes.size());
  putLe32(body, static_cast<uint32_t>(interface));
  putLe32(body, static_cast<uint32_t>(micros >> 32));
  putLe32(body, static_cast<uint32_t>(micros));
  putLe32(body, static_cast<uint32_t>(bytes.size()));
  putLe32(body, static_cast<uint32_t>(bytes.size()));
  putBytes(body, bytes.data(), bytes.size());
  pad4(body);
  std::vector<uint8_t> flags;
  putLe32(flags, inbound ? kFlagInbound : kFlagOutbound);
  putOption(body, kEpbFlags, flags.data(), flags.size());
  putEndOfOptions(body);
  std::lock_guard lock(mutex_);
  if (file_ == nullptr || interface < 0 || interface >= interfaces_) return;
  writeBlockLocked(kEnhancedPacket, body);
}

void CaptureWriter::writeTcp(int interface, bool inbound, const sockaddr_storage &from, const sockaddr_storage &to,
                             uint32_t sequence, uint32_t acknowledged, uint8_t flags, std::span<const uint8_t> payload) {
  const auto *a = reinterpret_cast<const sockaddr *>(&from);
  const auto *b = reinterpret_cast<const sockaddr *>(&to);
  if (a->sa_family != b->sa_family || (a->sa_family != AF_INET && a->sa_family != AF_INET6)) return;
  // A long payload goes in segments of at most kMaxPayload bytes, one after another.
  do {
    const std::span<const uint8_t> piece = payload.first(std::min(payload.size(), kMaxPayload));
    uint16_t ipId;
    {
      std::lock_guard lock(mutex_);
      ipId = ipId_++;
    }
    writePacket(interface, inbound, tcpSegment(a, b, sequence, acknowledged, flags, piece, ipId));
    sequence += static_cast<uint32_t>(piece.size());
    payload = payload.subspan(piece.size());
  } while (!payload.empty());
}

HttpCapture::HttpCapture(CaptureWriter &writer, int interface) : writer_(writer), interface_(interface) {}

void HttpCapture::exchange(const std::string &clientAddress, uint16_t clientPort, const std::string &serverAddress,
                           uint16_t serverPort, std::string_view request, std::string_view answer) {
  sockaddr_storage client{}, server{};
  if (!socketAddress(clientAddress, clientPort, client) || !socketAddress(serverAddress, serverPort, server)) return;
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  };
  std::lock_guard lock(mutex_);  // one exchange's segments stay together
  auto [it, fresh] = connections_.try_emplace({clientAddress, clientPort});
  Connection &c = it->second;
  if (fresh) {  // the handshake, so that a reader sees the connection begin
    c.client = 1000, c.server = 5000;
    writer_.writeTcp(interface_, true, client, server, c.client - 1, 0, kTcpSyn, {});
    writer_.writeTcp(interface_, false, server, client, c.server - 1, c.client, kTcpSyn | kTcpAck, {});
    writer_.writeTcp(interface_, true, client, server, c.client, c.server, kTcpAck, {});
  }
  writer_.writeTcp(interface_, true, client, server, c.client, c.server, kTcpPush | kTcpAck, bytes(request));
  c.client += static_cast<uint32_t>(request.size());
  writer_.writeTcp(interface_, false, server, client, c.server, c.client, kTcpPush | kTcpAck, bytes(answer));
  c.server += static_cast<uint32_t>(answer.size());
}

}  // namespace qeltra::sim
