/*
 * Carries packets over one datagram socket. The receive thread hands each datagram to the handler
 * with its sender's address as a Peer and the link itself as the way back, so answers leave from
 * the port the request came to. The order of calls is open, then setCapture, which names its
 * interface after the bound endpoint, then start; close stops the thread before it gives up the
 * socket. One mutex keeps the capture in an order that makes sense to a reader.
 */
#include "sim/udp_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qeltra::sim {

namespace {

Peer peerOf(const sockaddr_storage &addr, socklen_t length) {
  Peer peer;
  peer.length = static_cast<uint8_t>(std::min<size_t>(length, peer.address.size()));
  std::memcpy(peer.address.data(), &addr, peer.length);
  return peer;
}

bool isLoopback(const sockaddr *addr) {
  if (addr->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr) >> 24) == 127;
  if (addr->sa_family == AF_INET6) {
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// The address at which the socket's own receive thread can be reached (loopback for a wildcard).
sockaddr_storage reachable(sockaddr_storage bound) {
  if (bound.ss_family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&bound);
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (bound.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&bound);
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) a->sin6_addr = in6addr_loopback;
  }
  return bound;
}

sockaddr_storage addressOf(const Peer &peer) {
  sockaddr_storage addr{};
  std::memcpy(&addr, peer.address.data(), std::min<size_t>(peer.length, sizeof addr));
  return addr;
}

std::string describe(const sockaddr_storage &addr) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
}

}  // namespace

UdpLink::~UdpLink() { close(); }

bool UdpLink::open(const std::string &address, uint16_t port, bool allowRemote, std::string &error) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *results = nullptr;
  const std::string service = std::to_string(port);
  if (address.empty() || getaddrinfo(address.c_str(), service.c_str(), &hints, &results) != 0) {
    error = "cannot resolve address '" + address + "'";
    return false;
  }
  error = "no usable address for '" + address + "'";
  for (addrinfo *ai = results; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
    // Judged on each resolved address, not on the text given, so a host name is held to the same
    // rule. A refused candidate does not end the search.
    if (!allowRemote && !isLoopback(ai->ai_addr)) {
      error = "refusing to listen on non-loopback address '" + address + "' (allow it with --allow-remote)";
      continue;
    }
    fd_ = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd_ < 0) continue;
    if (bind(fd_, ai->ai_addr, ai->ai_addrlen) != 0) {
      error = "cannot bind to " + address + ":" + service + ": " + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  freeaddrinfo(results);
  if (fd_ < 0) return false;

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // With port 0 the system picks the port at bind, so the real one has to be read back here.
  getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
  endpoint_ = describe(bound);
  self_ = peerOf(reachable(bound), length);
  // A download streams its chunks back to back; give them room on both sides.
  const int buffer = 1 << 20;
  // A request for 1 MiB that the system may cut down; the link works with less, so the result is
  // not checked.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // The receive thread also looks at its stop flag this often, should a wake-up datagram be lost.
  const timeval tick{0, 200000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  error.clear();
  return true;
}

void UdpLink::start(PacketHandler &handler) {
  // The thread keeps a reference to the handler, which must therefore live until stop() has
  // returned.
  if (fd_ < 0 || thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this, &handler] { receiveLoop(handler); });
}

void UdpLink::stop() {
  if (!thread_.joinable()) return;
  // The flag must be set before the datagram goes out: a thread woken first would take the empty
  // datagram for a packet and wait again. Since stop() joins that thread, a handler must not call
  // it.
  stopping_ = true;
  // An empty datagram wakes the receive thread (sent past the capture).
  sendto(fd_, nullptr, 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(self_.address.data()), self_.length);
  thread_.join();
}

void UdpLink::close() {
  stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UdpLink::setCapture(CaptureWriter *capture) {
  capture_ = capture;
  captureInterface_ = capture != nullptr ? capture->addInterface(kLinkTypeRawIp, "udp " + endpoint_) : -1;
}

void UdpLink::captureFrom(const Peer &from, std::span<const uint8_t> packet) {
  if (capture_ == nullptr) return;
  const std::lock_guard order(captureOrder_);
  capture_->writeUdp(captureInterface_, true, addressOf(from), addressOf(self_), packet);
}

// The caller has to keep the returned lock in a named variable, from before the send until
// captureTo() is done. Otherwise a client's quick reply could be recorded by the receive thread
// ahead of the packet it answers. Without a capture the lock is empty and senders do not wait for
// each other.
std::unique_lock<std::mutex> UdpLink::holdCaptureOrder() {
  return capture_ != nullptr ? std::unique_lock(captureOrder_) : std::unique_lock<std::mutex>();
}

// Takes no lock itself: the callers hold captureOrder_ already, and locking it twice in one thread
// would deadlock.
void UdpLink::captureTo(const Peer &to, std::span<const uint8_t> packet) {
  if (capture_ != nullptr) capture_->writeUdp(captureInterface_, false, addressOf(self_), addressOf(to), packet);
}

void UdpLink::send(const Peer &to, std::span<const uint8_t> packet) {
  const auto order = holdCaptureOrder();
  if (sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to.address.data()),
             to.length) >= 0)
    captureTo(to, packet);
}

void UdpLink::sendMany(const Peer &to, std::span<const std::span<const uint8_t>> packets) {
  constexpr size_t kBatch = 64;
  const auto order = holdCaptureOrder();
  mmsghdr messages[kBatch];
  iovec parts[kBatch];
  while (!packets.empty()) {
    // 150 packets go out as 64, 64 and 22 when the system takes every batch whole.
    const size_t n = std::min(kBatch, packets.size());
    for (size_t i = 0; i < n; ++i) {
      parts[i] = iovec{const_cast<uint8_t *>(packets[i].data()), packets[i].size()};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = const_cast<uint8_t *>(to.address.data());
      messages[i].msg_hdr.msg_namelen = to.length;
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = sendmmsg(fd_, messages, static_cast<unsigned>(n), MSG_NOSIGNAL);
    for (int i = 0; i < sent; ++i) captureTo(to, packets[static_cast<size_t>(i)]);
    // A datagram the system refused is skipped, as a single send would lose it.
    packets = packets.subspan(sent > 0 ? static_cast<size_t>(sent) : 1);
  }
}

void UdpLink::receiveLoop(PacketHandler &handler) {
  // One byte more than the largest packet, so that a longer datagram shows as too long.
  uint8_t buffer[1033];
  while (!stopping_) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
    // Checked before the packet is used, so the wake-up datagram never reaches the handler. While
    // the link runs, an empty datagram gives n = 0 and is passed on as an empty packet.
    if (stopping_) break;
    if (n < 0) continue;  // the periodic time-out, or an ICMP error of an earlier answer
    const Peer peer = peerOf(from, length);
    const auto packet = std::span<const uint8_t>(buffer, static_cast<size_t>(n));
    captureFrom(peer, packet);
    // Runs on the receive thread, so a slow handler delays the next read. The packet is a view of
    // buffer, which the next datagram overwrites.
    handler.receive(peer, packet, *this);
  }
}

}  // namespace qeltra::sim
