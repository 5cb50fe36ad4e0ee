#include "sim/capture.h"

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

// The IP and UDP headers of a datagram, then its payload.
std::vector<uint8_t> udpDatagram(const sockaddr *from, const sockaddr *to, std::span<const uint8_t> payload,
                                 uint16_t ipId) {
  const bool v4 = from->sa_family == AF_INET;
  const auto udpLength = static_cast<uint16_t>(8 + payload.size());
  const uint8_t *source, *destination;
  size_t addressLength;
  uint16_t sourcePort, destinationPort;  // network order, as in the socket address
  if (v4) {
    const auto *a = reinterpret_cast<const sockaddr_in *>(from), *b = reinterpret_cast<const sockaddr_in *>(to);
    source = reinterpret_cast<const uint8_t *>(&a->sin_addr);
    destination = reinterpret_cast<const uint8_t *>(&b->sin_addr);
    addressLength = 4;
    sourcePort = a->sin_port;
    destinationPort = b->sin_port;
  } else {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(from), *b = reinterpret_cast<const sockaddr_in6 *>(to);
    source = a->sin6_addr.s6_addr;
    destination = b->sin6_addr.s6_addr;
    addressLength = 16;
    sourcePort = a->sin6_port;
    destinationPort = b->sin6_port;
  }
  std::vector<uint8_t> ip;
  ip.reserve(40 + udpLength);
  if (v4) {
    ip.push_back(0x45);  // version 4, 20-byte header
    ip.push_back(0);
    putBe16(ip, static_cast<uint16_t>(20 + udpLength));
    putBe16(ip, ipId);
    putBe16(ip, 0x4000);  // don't fragment
    ip.push_back(64);     // time to live
    ip.push_back(kProtocolUdp);
    putBe16(ip, 0);  // header checksum, below
    putBytes(ip, source, 4);
    putBytes(ip, destination, 4);
    setBe16(ip, 10, fold(sumWords(ip.data(), 20)));
  } else {
    putLe32(ip, 0x60);  // version 6; no traffic class, no flow label (bytes 60 00 00 00)
    putBe16(ip, udpLength);
    ip.push_back(kProtocolUdp);
    ip.push_back(64);  // hop limit
    putBytes(ip, source, 16);
    putBytes(ip, destination, 16);
  }
  const size_t udp = ip.size();
  putBytes(ip, &sourcePort, 2);
  putBytes(ip, &destinationPort, 2);
  putBe16(ip, udpLength);
  putBe16(ip, 0);  // checksum, below
  putBytes(ip, payload.data(), payload.size());
  // The pseudo-header: both addresses, the protocol and the UDP length.
  uint32_t sum = sumWords(source, addressLength);
  sum = sumWords(destination, addressLength, sum);
  sum += kProtocolUdp + udpLength;
  sum = sumWords(ip.data() + udp, udpLength, sum);
  const uint16_t checksum = fold(sum);
  setBe16(ip, udp + 6, checksum == 0 ? 0xFFFF : checksum);
  return ip;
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

}  // namespace qeltra::sim
