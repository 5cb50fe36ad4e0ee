// The simulator's pcap writer: file layout, synthesised IP/UDP headers, and records kept whole when
// several threads write at once.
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

using qeltra::sim::PcapWriter;

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Ones' complement sum of big-endian words, folded; 0xFFFF over a block that holds its own checksum.
uint16_t onesSum(const std::vector<uint8_t> &bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(sum);
}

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
  std::vector<uint8_t> ip;  // the IP packet as captured
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("qeltra-capture-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                                      ".pcap");
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Parses the file; every check of the global header and the record headers is an assertion.
  std::vector<Record> read() {
    std::ifstream in(path_, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Record> records;
    EXPECT_GE(b.size(), 24u);
    if (b.size() < 24) return records;
    EXPECT_EQ(le32(b, 0), 0xA1B2C3D4u);
    EXPECT_EQ(le32(b, 4), 2u | 4u << 16);
    EXPECT_EQ(le32(b, 20), 101u);  // raw IP
    size_t at = 24;
    while (at < b.size()) {
      EXPECT_LE(at + 16, b.size()) << "a cut record header";
      if (at + 16 > b.size()) break;
      const uint32_t included = le32(b, at + 8);
      EXPECT_EQ(included, le32(b, at + 12));
      EXPECT_LE(at + 16 + included, b.size()) << "a cut record";
      if (at + 16 + included > b.size()) break;
      records.push_back(Record{std::vector<uint8_t>(b.begin() + at + 16, b.begin() + at + 16 + included)});
      at += 16 + included;
    }
    return records;
  }

  std::filesystem::path path_;
};

TEST_F(CaptureTest, Ipv4RecordsCarryValidHeadersAndStayWholeUnderConcurrentWriters) {
  PcapWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path_.string(), error)) << error;
  constexpr int kThreads = 8, kPerThread = 400;
  const sockaddr_storage device = v4("127.0.0.1", 4370), client = v4("127.0.0.2", 50000);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread, index, then a fill that makes every payload's length and content its own.
        std::vector<uint8_t> payload(3 + static_cast<size_t>((t * 131 + i * 17) % 1030), static_cast<uint8_t>(t));
        payload[0] = static_cast<uint8_t>(t);
        payload[1] = static_cast<uint8_t>(i);
        payload[2] = static_cast<uint8_t>(i >> 8);
        if (t % 2 == 0)
          writer.writeUdp(client, device, payload);
        else
          writer.writeUdp(device, client, payload);
      }
    });
  for (auto &thread : threads) thread.join();
  writer.close();

  const auto records = read();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::pair<int, int>> seen;
  for (const Record &r : records) {
    const uint8_t *ip = r.ip.data();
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
    EXPECT_TRUE(seen.insert({t, i}).second);
  }
}

TEST_F(CaptureTest, Ipv6RecordHasVersionLengthAndUdpChecksum) {
  PcapWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path_.string(), error)) << error;
  const std::vector<uint8_t> payload = {0xE8, 0x03, 0x17, 0xFC, 0, 0, 0, 0, 0x61};
  writer.writeUdp(v6("::1", 40000), v6("::1", 4370), payload);
  writer.writeUdp(v6("::1", 40000), v4("127.0.0.1", 4370), payload);  // mixed families: not written
  writer.close();
  const auto records = read();
  ASSERT_EQ(records.size(), 1u);
  const std::vector<uint8_t> &ip = records[0].ip;
  ASSERT_EQ(ip.size(), 40u + 8u + payload.size());
  EXPECT_EQ(ip[0] >> 4, 6);
  EXPECT_EQ(be16(&ip[4]), 8 + payload.size());
  EXPECT_EQ(ip[6], 17);
  EXPECT_EQ(std::vector<uint8_t>(ip.begin() + 48, ip.end()), payload);
  std::vector<uint8_t> pseudo(ip.begin() + 8, ip.begin() + 40);
  pseudo.insert(pseudo.end(), {0, 0, ip[44], ip[45], 0, 0, 0, 17});
  pseudo.insert(pseudo.end(), ip.begin() + 40, ip.end());
  EXPECT_EQ(onesSum(pseudo), 0xFFFF);
}

TEST_F(CaptureTest, UnwritablePathIsAnErrorAndWritesNothing) {
  PcapWriter writer;
  std::string error;
  EXPECT_FALSE(writer.open((path_ / "missing-dir" / "x.pcap").string(), error));
  EXPECT_NE(error.find("cannot write capture file"), std::string::npos);
  EXPECT_FALSE(writer.isOpen());
  writer.writeUdp(v4("127.0.0.1", 1), v4("127.0.0.1", 2), std::vector<uint8_t>(8));  // no crash, nothing
}

}  // namespace
