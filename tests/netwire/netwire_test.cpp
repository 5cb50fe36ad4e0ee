// netwire over loopback, against plain UDP sockets that play the device.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeltra_transport.h"
#include "harness/test_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A plain UDP socket bound to an ephemeral loopback port.
struct Socket {
  testsock::Fd fd = testsock::kInvalid;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;

  explicit Socket(int family = AF_INET) {
    fd = socket(family, SOCK_DGRAM, 0);
    if (fd == testsock::kInvalid) return;
    if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addrLen = sizeof(sockaddr_in);
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      addrLen = sizeof(sockaddr_in6);
    }
    // Room for a burst from two senders while the collecting thread is slow (a sanitizer build).
    const int receiveBuffer = 1 << 21;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&receiveBuffer), sizeof receiveBuffer);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &addrLen) != 0) {
      testsock::closeFd(fd);
      fd = testsock::kInvalid;
    }
  }
  ~Socket() {
    if (fd != testsock::kInvalid) testsock::closeFd(fd);
  }
  bool ok() const { return fd != testsock::kInvalid; }
  int port() const {
    return ntohs(addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&addr)->sin_port
                                           : reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_port);
  }
  // Receives one datagram within timeoutMs; remembers its sender in `from`.
  std::string receive(int timeoutMs, sockaddr_storage *from = nullptr, socklen_t *fromLen = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (testsock::poll(&p, 1, timeoutMs) != 1) return {};
    char buf[2048];
    sockaddr_storage src{};
    socklen_t len = sizeof src;
    const auto n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (from) *from = src;
    if (fromLen) *fromLen = len;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  bool sendTo(const sockaddr_storage &to, socklen_t len, const std::string &bytes) {
    return sendto(fd, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&to), len) ==
           static_cast<int>(bytes.size());
  }
};

std::string readLink(intptr_t link, int32_t capacity, int32_t timeoutMs) {
  std::vector<char> buf(static_cast<size_t>(capacity) + 16, '\0');
  int32_t n = ZEZAVE_READ(link, buf.data(), capacity, timeoutMs);
  return std::string(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
}

// A link to a device socket, with the address the device sees the link under.
class NetwireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.ok());
    link = ZEZAVE_INIT("127.0.0.1", device.port(), 0);
    ASSERT_NE(link, 0);
    // Learn the link's own address from a first datagram.
    ASSERT_EQ(ZEZAVE_SEND(link, "hello", 5), 1);
    ASSERT_EQ(device.receive(1000, &linkAddr, &linkAddrLen), "hello");
  }
  void TearDown() override { ZEZAVE_CLOSE(link); }

  Socket device;
  intptr_t link = 0;
  sockaddr_storage linkAddr{};
  socklen_t linkAddrLen = 0;
};

TEST(NetwireArgs, BadAddressesPortsAndLengthsGiveZero) {
  struct Case {
    const char *address;
    int32_t port;
  } cases[] = {{nullptr, 4370},       {"", 4370},          {"no-such-host.invalid", 4370},
               {"127.0.0.1", 0},      {"127.0.0.1", -1},   {"127.0.0.1", 65536},
               {"999.1.2.3", 4370}};
  for (const Case &c : cases) {
    intptr_t t = ZEZAVE_INIT(c.address, c.port, 0);
    EXPECT_EQ(t, 0) << (c.address ? c.address : "(null)") << ":" << c.port;
    ZEZAVE_CLOSE(t);
  }
  // A name resolves as well as a number.
  intptr_t named = ZEZAVE_INIT("localhost", 65535, 0);
  EXPECT_NE(named, 0);

  char buf[1040] = {};
  EXPECT_EQ(ZEZAVE_SEND(named, buf, 0), 0);
  EXPECT_EQ(ZEZAVE_SEND(named, buf, -1), 0);
  EXPECT_EQ(ZEZAVE_SEND(named, buf, 1033), 0);
  EXPECT_EQ(ZEZAVE_SEND(named, nullptr, 8), 0);
  EXPECT_EQ(ZEZAVE_READ(named, nullptr, 1032, 0), 0);
  EXPECT_EQ(ZEZAVE_READ(named, buf, 0, 0), 0);
  ZEZAVE_CLOSE(named);

  // A null transport is refused everywhere.
  EXPECT_EQ(ZEZAVE_SEND(0, buf, 8), 0);
  EXPECT_EQ(ZEZAVE_READ(0, buf, 1032, 0), 0);
  ZEZAVE_TERMINALREAD(0);
  ZEZAVE_CLOSE(0);
}

TEST_F(NetwireTest, RoundTripWholeDatagramsAndDropOverlongOnes) {
  const std::string full(1032, 'x');
  ASSERT_EQ(ZEZAVE_SEND(link, full.data(), 1032), 1);
  EXPECT_EQ(device.receive(1000), full);

  ASSERT_TRUE(device.sendTo(linkAddr, linkAddrLen, full));
  EXPECT_EQ(readLink(link, 1032, 1000), full);

  // A datagram longer than the buffer, or longer than one packet, is dropped whole: the read goes
  // on to the next datagram and never hands up a cut one.
  ASSERT_TRUE(device.sendTo(linkAddr, linkAddrLen, "0123456789abcdefghij"));
  ASSERT_TRUE(device.sendTo(linkAddr, linkAddrLen, "short"));
  EXPECT_EQ(readLink(link, 10, 1000), "short");
  ASSERT_TRUE(device.sendTo(linkAddr, linkAddrLen, std::string(2008, 'y')));
  ASSERT_TRUE(device.sendTo(linkAddr, linkAddrLen, std::string(1033, 'z')));
  EXPECT_EQ(readLink(link, 4096, 200), "");
  EXPECT_EQ(readLink(link, 1032, 0), "");
  ASSERT_TRUE(device.sendTo(linkAddr, linkAddrLen, full));
  EXPECT_EQ(readLink(link, 1032, 1000), full);

  // Negative time-out polls.
  auto start = Clock::now();
  EXPECT_EQ(readLink(link, 1032, -5), "");
  EXPECT_LT(msSince(start), 2000);
}

TEST_F(NetwireTest, DatagramsFromOtherSendersAreNeverHandedUp) {
  Socket stranger;
  ASSERT_TRUE(stranger.ok());
  ASSERT_TRUE(stranger.sendTo(linkAddr, linkAddrLen, "intruder"));
  auto start = Clock::now();
  EXPECT_EQ(readLink(link, 1032, 150), "");
  EXPECT_GE(msSince(start), 140);
  ASSERT_TRUE(stranger.sendTo(linkAddr, linkAddrLen, "intruder"));
  ASSERT_TRUE(device.sendTo(linkAddr, linkAddrLen, "device"));
  EXPECT_EQ(readLink(link, 1032, 1000), "device");
}

TEST_F(NetwireTest, TerminalReadCutsAPendingReadShort) {
  std::atomic<int64_t> elapsed{-1};
  std::atomic<int32_t> result{-1};
  std::thread reader([&] {
    char buf[1032];
    auto start = Clock::now();
    result = ZEZAVE_READ(link, buf, sizeof buf, 5000);
    elapsed = msSince(start);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ZEZAVE_TERMINALREAD(link);
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(elapsed, 4000);
}

TEST_F(NetwireTest, WakeUpBeforeAReadIsKeptAndCostsExactlyOneEmptyRead) {
  // Two wake-ups before the read count as one.
  ZEZAVE_TERMINALREAD(link);
  ZEZAVE_TERMINALREAD(link);
  auto start = Clock::now();
  EXPECT_EQ(readLink(link, 1032, 5000), "");
  EXPECT_LT(msSince(start), 4000);  // of 5000
  // The next read waits normally.
  start = Clock::now();
  EXPECT_EQ(readLink(link, 1032, 200), "");
  EXPECT_GE(msSince(start), 180);

  // A waiting datagram does not swallow the wake-up, nor the wake-up the datagram.
  ASSERT_TRUE(device.sendTo(linkAddr, linkAddrLen, "reply"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ZEZAVE_TERMINALREAD(link);
  EXPECT_EQ(readLink(link, 1032, 1000), "");
  EXPECT_EQ(readLink(link, 1032, 1000), "reply");
}

TEST(NetwireRefused, IcmpErrorsNeitherFailSendsNorEndReadsEarly) {
  int port;
  {
    Socket gone;
    ASSERT_TRUE(gone.ok());
    port = gone.port();
  }
  intptr_t link = ZEZAVE_INIT("127.0.0.1", port, 0);
  ASSERT_NE(link, 0);
  ASSERT_EQ(ZEZAVE_SEND(link, "ping", 4), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ZEZAVE_SEND(link, "ping", 4), 1);  // the refusal of the first one is not this one's
  auto start = Clock::now();
  EXPECT_EQ(readLink(link, 1032, 200), "");
  EXPECT_GE(msSince(start), 180);
  ZEZAVE_CLOSE(link);
}

TEST_F(NetwireTest, TwoThreadsSendingAtOnceLoseAndTearNothing) {
  constexpr int kPerThread = 300;
  // The senders stay at most this many datagrams ahead of the collector: loopback UDP drops
  // whatever overflows the receiving socket's buffer, which says nothing about netwire.
  constexpr int kWindow = 64;
  std::set<std::string> received;
  std::atomic<int> collected{0}, sent{0};
  std::thread collector([&] {
    auto start = Clock::now();
    while (received.size() < 2 * kPerThread && msSince(start) < 10000) {
      std::string d = device.receive(1000);
      if (!d.empty()) received.insert(d);
      collected.store(static_cast<int>(received.size()));
    }
  });
  auto sender = [&](char tag) {
    auto start = Clock::now();
    for (int i = 0; i < kPerThread; ++i) {
      while (sent.load() - collected.load() >= kWindow && msSince(start) < 10000)
        std::this_thread::yield();
      std::string d = std::string(1, tag) + std::to_string(i) + std::string(500, tag);
      EXPECT_EQ(ZEZAVE_SEND(link, d.data(), static_cast<int32_t>(d.size())), 1);
      sent.fetch_add(1);
    }
  };
  std::thread a(sender, 'a'), b(sender, 'b');
  a.join();
  b.join();
  collector.join();
  EXPECT_EQ(received.size(), 2u * kPerThread);
  for (const std::string &d : received) EXPECT_EQ(d.substr(d.size() - 500), std::string(500, d[0]));
}

TEST(NetwireIpv6, RoundTripOverLoopback) {
  Socket device(AF_INET6);
  ASSERT_TRUE(device.ok()) << "no IPv6 loopback (::1) on this machine";
  intptr_t link = ZEZAVE_INIT("::1", device.port(), 0);
  ASSERT_NE(link, 0);
  sockaddr_storage from{};
  socklen_t fromLen = 0;
  ASSERT_EQ(ZEZAVE_SEND(link, "six", 3), 1);
  EXPECT_EQ(device.receive(1000, &from, &fromLen), "six");
  ASSERT_TRUE(device.sendTo(from, fromLen, "back"));
  EXPECT_EQ(readLink(link, 1032, 1000), "back");
  ZEZAVE_CLOSE(link);
}

}  // namespace
