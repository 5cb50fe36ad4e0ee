#include "sim/capture.h"

#include <netinet/in.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qeltra::sim {

namespace {

constexpr uint32_t kLinkTypeRaw = 101;  // raw IPv4 or IPv6, told apart by the version nibble
constexpr uint32_t kSnapLength = 65535;
constexpr size_t kMaxPayload = 65000;
constexpr uint8_t kProtocolUdp = 17;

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
void setBe16(std::vector<uint8_t> &out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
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

}  // namespace

PcapWriter::~PcapWriter() { close(); }

bool PcapWriter::open(const std::string &path, std::string &error) {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error = "cannot write capture file '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> header;
  putLe32(header, 0xA1B2C3D4);  // microsecond time stamps
  putLe32(header, 2 | (4u << 16));  // version 2.4
  putLe32(header, 0);  // time zone offset
  putLe32(header, 0);  // time stamp accuracy
  putLe32(header, kSnapLength);
  putLe32(header, kLinkTypeRaw);
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size() || std::fflush(file_) != 0) {
    error = "cannot write capture file '" + path + "': " + std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

void PcapWriter::close() {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool PcapWriter::isOpen() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

void PcapWriter::writeUdp(const sockaddr_storage &fromStorage, const sockaddr_storage &toStorage,
                          std::span<const uint8_t> payload) {
  const auto *from = reinterpret_cast<const sockaddr *>(&fromStorage);
  const auto *to = reinterpret_cast<const sockaddr *>(&toStorage);
  if (from->sa_family != to->sa_family || (from->sa_family != AF_INET && from->sa_family != AF_INET6)) return;
  if (payload.size() > kMaxPayload) payload = payload.first(kMaxPayload);
  const bool v4 = from->sa_family == AF_INET;
  const size_t ipLength = v4 ? 20 : 40;
  const auto udpLength = static_cast<uint16_t>(8 + payload.size());

  std::vector<uint8_t> record;
  record.reserve(16 + ipLength + udpLength);
  timeval now{};
  gettimeofday(&now, nullptr);
  putLe32(record, static_cast<uint32_t>(now.tv_sec));
  putLe32(record, static_cast<uint32_t>(now.tv_usec));
  putLe32(record, static_cast<uint32_t>(ipLength + udpLength));
  putLe32(record, static_cast<uint32_t>(ipLength + udpLength));

  const size_t ip = record.size();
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

  std::lock_guard lock(mutex_);
  if (file_ == nullptr) return;
  if (v4) {
    record.push_back(0x45);  // version 4, 20-byte header
    record.push_back(0);
    putBe16(record, static_cast<uint16_t>(20 + udpLength));
    putBe16(record, ipId_++);
    putBe16(record, 0x4000);  // don't fragment
    record.push_back(64);     // time to live
    record.push_back(kProtocolUdp);
    putBe16(record, 0);  // header checksum, below
    putBytes(record, source, 4);
    putBytes(record, destination, 4);
    setBe16(record, ip + 10, fold(sumWords(record.data() + ip, 20)));
  } else {
    putLe32(record, 0x60);  // version 6; no traffic class, no flow label (bytes 60 00 00 00)
    putBe16(record, udpLength);
    record.push_back(kProtocolUdp);
    record.push_back(64);  // hop limit
    putBytes(record, source, 16);
    putBytes(record, destination, 16);
  }
  const size_t udp = record.size();
  putBytes(record, &sourcePort, 2);
  putBytes(record, &destinationPort, 2);
  putBe16(record, udpLength);
  putBe16(record, 0);  // checksum, below
  putBytes(record, payload.data(), payload.size());
  // The pseudo-header: both addresses, the protocol and the UDP length.
  uint32_t sum = sumWords(source, addressLength);
  sum = sumWords(destination, addressLength, sum);
  sum += kProtocolUdp + udpLength;
  sum = sumWords(record.data() + udp, udpLength, sum);
  const uint16_t checksum = fold(sum);
  setBe16(record, udp + 6, checksum == 0 ? 0xFFFF : checksum);

  std::fwrite(record.data(), 1, record.size(), file_);
  std::fflush(file_);
}

}  // namespace qeltra::sim
