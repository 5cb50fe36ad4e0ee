/*
 * Pins the packet layer to fixed bytes and numbers: header layout, checksum, data hash and the
 * answer to an authentication request. The expected values are literals or spelled out from the
 * mask constants, so a change that breaks the wire format fails here without any transport or
 * session.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/packet.h"
#include "protocol/session.h"

using namespace qeltra;

namespace {
std::vector<uint8_t> bytesOf(const std::string &s) { return {s.begin(), s.end()}; }
}

TEST(Packet, WorkedExamplesOnTheWire) {
  struct Case {
    uint16_t code, session, sequence;
    std::string data;
    std::vector<uint8_t> wire;
  } cases[] = {
      {OP_OPEN_SESSION, 0, 0, "", {0xE8, 0x03, 0x17, 0xFC, 0x00, 0x00, 0x00, 0x00}},
      {OP_TEXT_QUERY, 5, 2, "abc", {0xF0, 0x00, 0x44, 0x9C, 0x05, 0x00, 0x02, 0x00, 0x61, 0x62, 0x63}},
      {REPLY_OK, 0x1234, 7, "", {0xD0, 0x07, 0xF4, 0xE5, 0x34, 0x12, 0x07, 0x00}},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> out(HEADER_SIZE + c.data.size());
    ASSERT_EQ(buildPacket(out, c.code, c.session, c.sequence, bytesOf(c.data)), static_cast<int32_t>(out.size()));
    EXPECT_EQ(out, c.wire) << "code " << c.code;
    EXPECT_TRUE(checksumMatches(out));
  }
}

TEST(Packet, ChecksumProperties) {
  EXPECT_EQ(packetChecksum({}), 0xFFFF);
  EXPECT_EQ(packetChecksum(bytesOf("abc")), 0x9D3B);
  // An odd last byte is the low byte of a final word.
  const std::vector<uint8_t> odd{0x01, 0x02, 0x03}, even{0x01, 0x02, 0x03, 0x00};
  EXPECT_EQ(packetChecksum(odd), packetChecksum(even));

  std::vector<uint8_t> p(MAX_PACKET);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  // The data span already lies at its final place behind the header, so building in place must
  // leave it intact.
  ASSERT_EQ(buildPacket(p, 300, 9, 11, std::span<const uint8_t>(p).subspan(8, MAX_DATA)), MAX_PACKET);
  ASSERT_TRUE(checksumMatches(p));
  for (size_t i : {0u, 4u, 6u, 8u, 500u, 1031u}) {  // any single changed byte is noticed
    auto q = p;
    // The flip moves one word by 0x10 or, at odd index 1031, by 0x1000, so the sum cannot stay the
    // same.
    q[i] ^= 0x10;
    EXPECT_FALSE(checksumMatches(q)) << "byte " << i;
  }
  auto swapped = p;  // swapping two aligned data words is not
  std::swap(swapped[8], swapped[10]);
  std::swap(swapped[9], swapped[11]);
  EXPECT_TRUE(checksumMatches(swapped));
  EXPECT_EQ(buildPacket(p, 1, 0, 0, std::vector<uint8_t>(MAX_DATA + 1)), 0);  // never larger than 1032
}

TEST(Packet, DataHashCarriesTheSign) {
  EXPECT_EQ(dataHash({}), 0u);
  // 26499 is 0x6783, that is (0x61 * 16 + 0x62) * 16 + 0x63.
  EXPECT_EQ(dataHash(bytesOf("abc")), 26499u);
  EXPECT_EQ(dataHash(bytesOf("abcdefghij")), 4871839u);  // the unsigned-shift variant gives 12887668
  std::vector<uint8_t> big(100000, 0xFF);
  EXPECT_LT(dataHash(big), 16711679u);
}

TEST(Packet, AuthAnswer) {
  // Bit 0 of the password becomes bit 31; all ones stay all ones; s0 does not enter the answer.
  const uint32_t a = authAnswerWithTick(1u, 0, 0x42);
  // Byte 2 carries the tick unmasked, while the other three are XORed with it. The reversed
  // password is 0x80000000, and its 0x80 lands in byte 1.
  EXPECT_EQ(a, (uint32_t{0x00 ^ AUTH_MASK2 ^ 0x42}) | (uint32_t{0x80 ^ AUTH_MASK3 ^ 0x42} << 8) | (0x42u << 16) |
                   (uint32_t{0x00 ^ AUTH_MASK1 ^ 0x42} << 24));
  const uint32_t ones = authAnswerWithTick(0xFFFFFFFFu, 0, 0);
  EXPECT_EQ(ones, (uint32_t{0xFF ^ AUTH_MASK2}) | (uint32_t{0xFF ^ AUTH_MASK3} << 8) | (uint32_t{0xFF ^ AUTH_MASK1} << 24));
  // Only the high byte of the session id counts: 0x12 in both calls here, 0x13 in the next check.
  EXPECT_EQ(authAnswerWithTick(0, 0x1200, 7), authAnswerWithTick(0, 0x12FF, 7));
  EXPECT_NE(authAnswerWithTick(0, 0x1200, 7), authAnswerWithTick(0, 0x1300, 7));
}
