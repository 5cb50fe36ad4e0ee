#include "sim/capture.h"

#include <netinet/in.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace qeltra::sim {

namespace {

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

}  // namespace

CaptureWriter::~CaptureWriter() { close(); }

bool CaptureWriter::writeBlockLocked(const std::vector<uint8_t> &block) {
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
  if (!writeBlockLocked(pcapng::sectionHeader("qeltra-sim"))) {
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
  const std::vector<uint8_t> block = pcapng::interfaceDescription(linkType, name);
  std::lock_guard lock(mutex_);
  if (file_ == nullptr) return -1;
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
    std::lock_guard lock(mutex_);
    ipId = ipId_++;
  }
  writePacket(interface, inbound, pcapng::udpDatagram(endpointOf(a), endpointOf(b), payload, ipId));
}

void CaptureWriter::writePacket(int interface, bool inbound, std::span<const uint8_t> bytes) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
  const std::vector<uint8_t> block =
      pcapng::enhancedPacket(static_cast<uint32_t>(interface < 0 ? 0 : interface), inbound, micros, bytes);
  std::lock_guard lock(mutex_);
  if (file_ == nullptr || interface < 0 || interface >= interfaces_) return;
  writeBlockLocked(block);
}

}  // namespace qeltra::sim
