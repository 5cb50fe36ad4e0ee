// The simulator's capture writer: pcapng blocks, interfaces, synthesised IP/UDP headers, direction
// flags, and packets kept whole when several threads write at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/capture.h"

namespace {

using qeltra::sim::CaptureWriter;

// Reads four bytes in little-endian order with no bounds check, so the caller must know that at +
// 3 lies inside the vector. The top byte is cast before its shift because a uint8_t promotes to
// int, where a value of 0x80 or more shifted by 24 would not fit.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Ones' complement sum of big-endian words, folded; 0xFFFF over a block that holds its own checksum.
uint16_t onesSum(const std::vector<uint8_t> &bytes) {
  uint32_t sum = 0;
  // An odd last byte counts as the high half of a word whose low half is zero, the padding that IP
  // checksums prescribe. The payloads below need this, since many have odd lengths.
  for (size_t i = 0; i < bytes.size(); i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(sum);
}

// The address has to be a numeric literal, as inet_pton resolves no names. The port goes in host
// order and is stored in network order.
sockaddr_storage v4(const char *address, uint16_t port) {
  sockaddr_storage s{};
  auto *a = reinterpret_cast<sockaddr_in *>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, address, &a->sin_addr);
  return s;
}
sockaddr_storage v6(const char *address, uint16_t port) {
  sockaddr_storage s{};
  auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  inet_pton(AF_INET6, address, &a->sin6_addr);
  return s;
}

struct Record {
  uint32_t interface = 0;
  uint32_t flags = 0;       // 1 inbound, 2 outbound
  std::vector<uint8_t> ip;  // the packet as captured
};

// Its position in interfaces_ is the number that Record::interface refers to.
struct Interface {
  uint16_t linkType = 0;
  std::string name;
};

// Options of a block body from `at` on: code, length, value padded to 4; returns code -> value.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> options(const std::vector<uint8_t> &b, size_t at, size_t end) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> found;
  while (at + 4 <= end) {
    const uint16_t code = static_cast<uint16_t>(b[at] | b[at + 1] << 8);
    const uint16_t length = static_cast<uint16_t>(b[at + 2] | b[at + 3] << 8);
    // Code 0 marks the end of the list; a list may also simply stop at the end of the block.
    if (code == 0) break;
    EXPECT_LE(at + 4 + length, end) << "an option runs past its block";
    // EXPECT_LE reports but does not stop, so this break keeps the copy below from reading past
    // the block.
    if (at + 4 + length > end) break;
    found.emplace_back(code, std::vector<uint8_t>(b.begin() + at + 4, b.begin() + at + 4 + length));
    // Steps over the 4-byte option header and the padded value: a length of 5 rounds up to 8, so
    // the position moves by 12.
    at += 4 + (length + 3u) / 4 * 4;
  }
  return found;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's files.
    path_ = std::filesystem::temp_directory_path() / ("qeltra-capture-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                                      ".pcapng");
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Parses the file; every check of the block structure is an assertion.
  std::vector<Record> read() {
    std::ifstream in(path_, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Record> records;
    interfaces_.clear();
    size_t at = 0;
    bool first = true;
    while (at < b.size()) {
      // 12 bytes is the smallest block: type, length and the length repeated at the end. The
      // checks here are EXPECTs paired with breaks because an ASSERT cannot be used in a function
      // that returns a value.
      EXPECT_LE(at + 12, b.size()) << "a cut block";
      if (at + 12 > b.size()) break;
      const uint32_t type = le32(b, at), total = le32(b, at + 4);
      EXPECT_EQ(total % 4, 0u);
      EXPECT_LE(at + total, b.size()) << "a cut block";
      // Without the lower bound a length of 0 would never advance the loop.
      if (total < 12 || at + total > b.size()) break;
      EXPECT_EQ(le32(b, at + total - 4), total) << "the trailing length differs";
      const size_t body = at + 8, end = at + total - 4;
      if (first) {
        EXPECT_EQ(type, 0x0A0D0D0Au) << "the file does not open with a section header";
        // The byte-order magic reads as this value only in a little-endian file, which le32 relies
        // on for every other field.
        EXPECT_EQ(le32(b, body), 0x1A2B3C4Du);
        first = false;
      } else if (type == 1) {
        // Link type, a reserved half-word and the snap length fill the first 8 bytes; the options
        // follow. The first option's value is taken as the name.
        const auto name = options(b, body + 8, end);
        interfaces_.push_back(Interface{static_cast<uint16_t>(b[body] | b[body + 1] << 8),
                                        name.empty() ? "" : std::string(name[0].second.begin(), name[0].second.end())});
      } else if (type == 6) {
        // The body holds the interface number, two timestamp words, the captured length at 12, the
        // original length at 16 and the data from 20 on.
        Record r;
        r.interface = le32(b, body);
        EXPECT_LT(r.interface, interfaces_.size()) << "a packet on an interface not declared before it";
        const uint32_t captured = le32(b, body + 12);
        EXPECT_EQ(captured, le32(b, body + 16));
        EXPECT_LE(body + 20 + captured, end);
        if (body + 20 + captured > end) break;
        r.ip.assign(b.begin() + body + 20, b.begin() + body + 20 + captured);
        // Options begin after the data's padding: 33 captured bytes occupy 36. Without a 4-byte
        // option of code 2 the flags stay 0, which matches neither direction.
        for (const auto &[code, value] : options(b, body + 20 + (captured + 3) / 4 * 4, end))
          if (code == 2 && value.size() == 4) r.flags = le32(value, 0);
        records.push_back(std::move(r));
      } else {
        ADD_FAILURE() << "unexpected block type " << type;
      }
      at += total;
    }
    return records;
  }

  std::vector<Interface> interfaces_;
  std::filesystem::path path_;
};

TEST_F(CaptureTest, Ipv4RecordsCarryValidHeadersAndStayWholeUnderConcurrentWriters) {
  CaptureWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path_.string(), error)) << error;
  const int udp = writer.addInterface(qeltra::sim::kLinkTypeRawIp, "udp 127.0.0.1:4370");
  constexpr int kThreads = 8, kPerThread = 400;
  const sockaddr_storage device = v4("127.0.0.1", 4370), client = v4("127.0.0.2", 50000);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread, index, then a fill that makes every payload's length and content its own.
        std::vector<uint8_t> payload(3 + static_cast<size_t>((t * 131 + i * 17) % 1030), static_cast<uint8_t>(t));
        // These three bytes identify the record when it is read back, since threads may finish in
        // any order. The index needs two bytes because it runs to 399. For thread 3 and index 10
        // the length is 3 + (393 + 170) % 1030 = 566.
        payload[0] = static_cast<uint8_t>(t);
        payload[1] = static_cast<uint8_t>(i);
        payload[2] = static_cast<uint8_t>(i >> 8);
        if (t % 2 == 0)
          writer.writeUdp(udp, true, client, device, payload);
        else
          writer.writeUdp(udp, false, device, client, payload);
      }
    });
  for (auto &thread : threads) thread.join();
  writer.close();

  const auto records = read();
  ASSERT_EQ(interfaces_.size(), 1u);
  EXPECT_EQ(interfaces_[0].linkType, 101);
  EXPECT_EQ(interfaces_[0].name, "udp 127.0.0.1:4370");
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::pair<int, int>> seen;
  for (const Record &r : records) {
    const uint8_t *ip = r.ip.data();
    // 20 bytes of IP header, 8 of UDP and the 3 identifying bytes; the fixed offsets below depend
    // on it.
    ASSERT_GE(r.ip.size(), 31u);
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(be16(ip + 2), r.ip.size());
    EXPECT_EQ(ip[9], 17);  // UDP
    EXPECT_EQ(onesSum(std::vector<uint8_t>(r.ip.begin(), r.ip.begin() + 20)), 0xFFFF) << "IP header checksum";
    const uint8_t *udp = ip + 20;
    EXPECT_EQ(be16(udp + 4), r.ip.size() - 20);
    const int t = udp[8], i = udp[9] | udp[10] << 8;
    ASSERT_LT(t, kThreads);
    const bool fromClient = t % 2 == 0;
    EXPECT_EQ(r.flags, fromClient ? 1u : 2u);
    EXPECT_EQ(be16(udp), fromClient ? 50000 : 4370);
    EXPECT_EQ(be16(udp + 2), fromClient ? 4370 : 50000);
    EXPECT_EQ(ip[15], fromClient ? 2 : 1);  // last byte of the source address
    EXPECT_EQ(r.ip.size() - 28, 3 + static_cast<size_t>((t * 131 + i * 17) % 1030));
    for (size_t k = 31; k < r.ip.size(); ++k) ASSERT_EQ(ip[k], t) << "payload bytes mixed with another record";
    // UDP checksum with the pseudo-header: addresses, protocol, UDP length.
    std::vector<uint8_t> pseudo(ip + 12, ip + 20);
    pseudo.insert(pseudo.end(), {0, 17, udp[4], udp[5]});
    pseudo.insert(pseudo.end(), udp, ip + r.ip.size());
    EXPECT_EQ(onesSum(pseudo), 0xFFFF) << "UDP checksum";
    // A repeated pair fails here, so with the record count checked above no datagram can be
    // doubled to hide a lost one.
    EXPECT_TRUE(seen.insert({t, i}).second);
  }
}

TEST_F(CaptureTest, Ipv6DatagramAndFramesOfASecondLinkType) {
  CaptureWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path_.string(), error)) << error;
  const int udp = writer.addInterface(qeltra::sim::kLinkTypeRawIp, "udp [::1]:4370");
  // Nine bytes, so the checksum has to deal with an odd length.
  const std::vector<uint8_t> payload = {0xE8, 0x03, 0x17, 0xFC, 0, 0, 0, 0, 0x61};
  writer.writeUdp(udp, true, v6("::1", 40000), v6("::1", 4370), payload);
  writer.writeUdp(udp, true, v6("::1", 40000), v4("127.0.0.1", 4370), payload);  // mixed families: not written
  const int serial = writer.addInterface(qeltra::sim::kLinkTypeUser0, "serial");
  const std::vector<uint8_t> frame = {0xA8, 1, 8, 0, 0x55, 1, 2, 3, 4, 5, 6, 7, 8, 0x12, 0x34, 0x56};  // 16 bytes
  writer.writePacket(serial, false, frame);
  writer.writePacket(serial + 1, false, frame);  // no such interface: not written
  writer.close();
  const auto records = read();
  ASSERT_EQ(interfaces_.size(), 2u);
  EXPECT_EQ(interfaces_[1].linkType, 147);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].interface, 1u);
  EXPECT_EQ(records[1].flags, 2u);
  EXPECT_EQ(records[1].ip, frame);
  const std::vector<uint8_t> &ip = records[0].ip;
  ASSERT_EQ(ip.size(), 40u + 8u + payload.size());
  EXPECT_EQ(ip[0] >> 4, 6);
  // Unlike the IPv4 total length, this field leaves out the 40-byte header: 8 + 9 = 17.
  EXPECT_EQ(be16(&ip[4]), 8 + payload.size());
  EXPECT_EQ(ip[6], 17);
  EXPECT_EQ(std::vector<uint8_t>(ip.begin() + 48, ip.end()), payload);
  std::vector<uint8_t> pseudo(ip.begin() + 8, ip.begin() + 40);
  // The IPv6 pseudo-header has a 32-bit length, its upper half zero here, then three zero bytes
  // and the protocol.
  pseudo.insert(pseudo.end(), {0, 0, ip[44], ip[45], 0, 0, 0, 17});
  pseudo.insert(pseudo.end(), ip.begin() + 40, ip.end());
  EXPECT_EQ(onesSum(pseudo), 0xFFFF);
}

TEST_F(CaptureTest, UnwritablePathIsAnErrorAndWritesNothing) {
  CaptureWriter writer;
  std::string error;
  // Nothing has created path_, so the directory above the requested file does not exist.
  EXPECT_FALSE(writer.open((path_ / "missing-dir" / "x.pcap").string(), error));
  EXPECT_NE(error.find("cannot write capture file"), std::string::npos);
  EXPECT_FALSE(writer.isOpen());
  EXPECT_EQ(writer.addInterface(qeltra::sim::kLinkTypeRawIp, "udp"), -1);
  writer.writeUdp(0, true, v4("127.0.0.1", 1), v4("127.0.0.1", 2), std::vector<uint8_t>(8));  // no crash, nothing
}

}  // namespace
