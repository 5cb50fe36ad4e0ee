/*
 * Wraps packets, UDP datagrams and TCP segments in pcapng blocks and writes them to one open file.
 * writeUdp and writeTcp put headers around a payload and pass the result to writePacket, which
 * adds the time and writes the block. Interfaces have to be added after open and before packets
 * are written to them, because a packet with an unknown id is dropped. The writer's mutex_ guards
 * the file, the interface count and the IP id counter; HttpCapture has a lock of its own and turns
 * request and answer texts into writeTcp calls.
 */
#include "sim/capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qeltra::sim {

namespace {

// Any family other than AF_INET is read as IPv6, so writeUdp and writeTcp check the family before
// calling this. The address bytes stay in network order, while the port is converted to host
// order.
pcapng::Endpoint endpointOf(const sockaddr *address) {
  pcapng::Endpoint e;
  if (address->sa_family == AF_INET) {
    const auto *a = reinterpret_cast<const sockaddr_in *>(address);
    std::memcpy(e.address, &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
  } else {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(address);
    e.v6 = true;
    std::memcpy(e.address, a->sin6_addr.s6_addr, 16);
    e.port = ntohs(a->sin6_port);
  }
  return e;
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

// The caller holds mutex_ and has made sure that file_ is not null. A short write and a failed
// flush both count as failure.
bool CaptureWriter::writeBlockLocked(const std::vector<uint8_t> &block) {
  return std::fwrite(block.data(), 1, block.size(), file_) == block.size() && std::fflush(file_) == 0;
}

bool CaptureWriter::open(const std::string &path, std::string &error) {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  // Ids start at 0 again with each file, so links have to be added anew after open.
  interfaces_ = 0;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error = "cannot write capture file '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (!writeBlockLocked(pcapng::sectionHeader("qeltra-sim"))) {
    error = "cannot write capture file '" + path + "': " + std::strerror(errno);
    // Closing here leaves file_ null, so isOpen reports false and later writes are dropped.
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
  const std::vector<uint8_t> block = pcapng::interfaceDescription(linkType, name);
  std::lock_guard lock(mutex_);
  if (file_ == nullptr) return -1;
  // Block and count change under one lock, so the id equals the block's position among the file's
  // interfaces, which is how pcapng packets refer to them: the first call returns 0, the second 1.
  writeBlockLocked(block);
  return interfaces_++;
}

void CaptureWriter::writeUdp(int interface, bool inbound, const sockaddr_storage &from, const sockaddr_storage &to,
                             std::span<const uint8_t> payload) {
  const auto *a = reinterpret_cast<const sockaddr *>(&from);
  const auto *b = reinterpret_cast<const sockaddr *>(&to);
  if (a->sa_family != b->sa_family || (a->sa_family != AF_INET && a->sa_family != AF_INET6)) return;
  uint16_t ipId;
  {
    // The lock ends before writePacket is called, because writePacket takes the same non-recursive
    // mutex and would deadlock. The counter wraps from 65535 to 0.
    std::lock_guard lock(mutex_);
    ipId = ipId_++;
  }
  writePacket(interface, inbound, pcapng::udpDatagram(endpointOf(a), endpointOf(b), payload, ipId));
}

void CaptureWriter::writePacket(int interface, bool inbound, std::span<const uint8_t> bytes) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
  // A negative id becomes 0 only for building the block; the check under the lock still sees the
  // original id and drops the packet.
  const std::vector<uint8_t> block =
      pcapng::enhancedPacket(static_cast<uint32_t>(interface < 0 ? 0 : interface), inbound, micros, bytes);
  std::lock_guard lock(mutex_);
  if (file_ == nullptr || interface < 0 || interface >= interfaces_) return;
  writeBlockLocked(block);
}

void CaptureWriter::writeTcp(int interface, bool inbound, const sockaddr_storage &from, const sockaddr_storage &to,
                             uint32_t sequence, uint32_t acknowledged, uint8_t flags, std::span<const uint8_t> payload) {
  const auto *a = reinterpret_cast<const sockaddr *>(&from);
  const auto *b = reinterpret_cast<const sockaddr *>(&to);
  if (a->sa_family != b->sa_family || (a->sa_family != AF_INET && a->sa_family != AF_INET6)) return;
  const pcapng::Endpoint source = endpointOf(a), destination = endpointOf(b);
  // A long payload goes in segments of at most kMaxPayload bytes, one after another.
  do {
    // An empty payload still passes through the loop once, which is how the bare handshake
    // segments get written.
    const std::span<const uint8_t> piece = payload.first(std::min(payload.size(), pcapng::kMaxPayload));
    uint16_t ipId;
    {
      std::lock_guard lock(mutex_);
      ipId = ipId_++;
    }
    writePacket(interface, inbound, pcapng::tcpSegment(source, destination, sequence, acknowledged, piece, ipId, flags));
    // Only payload bytes are counted here. A caller that sends a SYN has to account for the number
    // it uses up.
    sequence += static_cast<uint32_t>(piece.size());
    payload = payload.subspan(piece.size());
  } while (!payload.empty());
}

// The writer is held by reference and must outlive this object.
HttpCapture::HttpCapture(CaptureWriter &writer, int interface) : writer_(writer), interface_(interface) {}

void HttpCapture::exchange(const std::string &clientAddress, uint16_t clientPort, const std::string &serverAddress,
                           uint16_t serverPort, std::string_view request, std::string_view answer) {
  sockaddr_storage client{}, server{};
  if (!socketAddress(clientAddress, clientPort, client) || !socketAddress(serverAddress, serverPort, server)) return;
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  };
  std::lock_guard lock(mutex_);  // one exchange's segments stay together
  // The key is the client's address text and port alone, so a later exchange from the same pair
  // continues the numbers without a new handshake.
  auto [it, fresh] = connections_.try_emplace({clientAddress, clientPort});
  Connection &c = it->second;
  if (fresh) {  // the handshake, so that a reader sees the connection begin
    // A SYN takes one sequence number, so the SYNs go out as 999 and 4999 and the first data bytes
    // are 1000 and 5000.
    c.client = 1000, c.server = 5000;
    writer_.writeTcp(interface_, true, client, server, c.client - 1, 0, pcapng::kTcpSyn, {});
    writer_.writeTcp(interface_, false, server, client, c.server - 1, c.client, pcapng::kTcpSyn | pcapng::kTcpAck, {});
    writer_.writeTcp(interface_, true, client, server, c.client, c.server, pcapng::kTcpAck, {});
  }
  writer_.writeTcp(interface_, true, client, server, c.client, c.server, pcapng::kTcpPush | pcapng::kTcpAck, bytes(request));
  c.client += static_cast<uint32_t>(request.size());
  // The answer acknowledges the request because c.client has already moved on: after a first
  // request of 100 bytes it carries sequence 5000 and acknowledges 1100.
  writer_.writeTcp(interface_, false, server, client, c.server, c.client, pcapng::kTcpPush | pcapng::kTcpAck, bytes(answer));
  c.server += static_cast<uint32_t>(answer.size());
}

}  // namespace qeltra::sim
