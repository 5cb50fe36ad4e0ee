// The serial frame codec: known check values, the layout of a frame, and a table of byte streams
// (noise, split frames, damage, other devices, lost bytes) with the packets a reader must take out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame.h"

using namespace serwire;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes packetOf(size_t length, uint8_t seed) {
  Bytes p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

Bytes frameOf(const Bytes &packet, uint8_t deviceId = 1, Direction direction = Direction::FromDevice) {
  Bytes f(packet.size() + kFrameOverhead);
  f.resize(static_cast<size_t>(encodeFrame(direction, deviceId, packet, f)));
  return f;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds the segments one after another and takes out every packet after each.
std::vector<Bytes> decode(const std::vector<Bytes> &segments, FrameReader &reader, size_t room = kMaxPacket) {
  std::vector<Bytes> packets;
  Bytes out(room);
  for (const Bytes &segment : segments) {
    size_t done = 0;
    while (done < segment.size()) {
      auto space = reader.space();
      const size_t n = std::min(space.size(), segment.size() - done);
      std::copy_n(segment.begin() + static_cast<std::ptrdiff_t>(done), n, space.begin());
      reader.commit(n);
      done += n;
      while (const int32_t got = reader.next(out)) packets.emplace_back(out.begin(), out.begin() + got);
      EXPECT_GE(reader.space().size(), FrameReader::kCapacity - kMaxFrame) << "room for a whole read";
    }
  }
  return packets;
}

}  // namespace

TEST(Frame, CheckValuesAndLayout) {
  const std::string check = "123456789";
  const Bytes text(check.begin(), check.end());
  EXPECT_EQ(crc16(text), 0x29B1);  // CRC-16/CCITT-FALSE
  for (size_t length = 0; length <= 40; ++length) {  // every split into eight-byte steps and a tail
    const Bytes bytes = packetOf(length, static_cast<uint8_t>(length));
    uint16_t bitwise = 0xFFFF;
    for (uint8_t b : bytes) {
      bitwise ^= static_cast<uint16_t>(b << 8);
      for (int bit = 0; bit < 8; ++bit) bitwise = static_cast<uint16_t>((bitwise & 0x8000) ? (bitwise << 1) ^ 0x1021 : bitwise << 1);
    }
    EXPECT_EQ(crc16(bytes), bitwise) << length;
  }
  EXPECT_EQ(crc8(text), 0xF4);     // CRC-8, polynomial 0x07

  const Bytes packet = {0xD0, 0x07, 0xF4, 0xE5, 0x34, 0x12, 0x07, 0x00};
  const Bytes f = frameOf(packet, 0x21, Direction::ToDevice);
  ASSERT_EQ(f.size(), 15u);
  EXPECT_EQ(f[0], 0xA7);
  EXPECT_EQ(f[1], 0x21);
  EXPECT_EQ(f[2], 8);
  EXPECT_EQ(f[3], 0);
  EXPECT_EQ(f[4], crc8(Bytes(f.begin(), f.begin() + 4)));
  EXPECT_EQ(Bytes(f.begin() + 5, f.begin() + 13), packet);
  const uint16_t crc = crc16(Bytes(f.begin() + 1, f.begin() + 13));
  EXPECT_EQ(f[13], crc & 0xFF);
  EXPECT_EQ(f[14], crc >> 8);
  EXPECT_EQ(frameOf(packetOf(1032, 1)).size(), 1039u);

  Bytes room(2000);
  EXPECT_EQ(encodeFrame(Direction::ToDevice, 1, packetOf(7, 1), room), 0);     // shorter than a header
  EXPECT_EQ(encodeFrame(Direction::ToDevice, 1, packetOf(1033, 1), room), 0);  // longer than a packet
  EXPECT_EQ(encodeFrame(Direction::ToDevice, 1, packetOf(100, 1), std::span<uint8_t>(room.data(), 106)), 0);
}

struct StreamCase {
  const char *name;
  std::vector<Bytes> segments;   // handed to the reader one after another
  std::vector<Bytes> expected;   // the packets it must take out, in order
};

TEST(Frame, ReaderTakesOutWholeUndamagedFramesOnly) {
  const Bytes a = packetOf(8, 1), b = packetOf(300, 2), big = packetOf(1032, 3);
  const Bytes fa = frameOf(a), fb = frameOf(b), fbig = frameOf(big);
  Bytes badCrc = fb;
  badCrc[100] ^= 0x10;
  Bytes lostByte = fb;
  lostByte.erase(lostByte.begin() + 150);
  Bytes badHeader = fa;
  badHeader[2] = 0xFF;  // a length out of range, and a header check that does not match
  const Bytes noise = {0x00, 0xA8, 0x13, 0xA8, 0xA8, 0x01, 0x08, 0x00, 0x55, '\r', '\n', 0xFF};

  const StreamCase cases[] = {
      {"one frame", {fa}, {a}},
      {"noise before a frame", {noise, fb}, {b}},
      {"noise and frame in one read", {join({noise, fa, noise})}, {a}},
      {"split across reads, byte by byte",
       [&] {
         std::vector<Bytes> bytes;
         for (uint8_t v : fb) bytes.push_back({v});
         return bytes;
       }(),
       {b}},
      {"two frames in one read", {join({fa, fb})}, {a, b}},
      {"a bad CRC, then a sound frame", {badCrc, fa}, {a}},
      {"a bad header, then a sound frame", {badHeader, fb}, {b}},
      {"another device id is skipped", {frameOf(b, 2), fa}, {a}},
      {"a frame toward the device is not an answer", {frameOf(b, 1, Direction::ToDevice), fa}, {a}},
      {"the largest packet", {fbig}, {big}},
      {"a lost byte in the middle", {lostByte, fa, fbig}, {a, big}},
      {"a frame cut short, then frames", {Bytes(fbig.begin(), fbig.begin() + 500), fa, fb, fbig}, {a, b, big}},
  };
  for (const StreamCase &c : cases) {
    FrameReader reader(Direction::FromDevice, 1);
    EXPECT_EQ(decode(c.segments, reader), c.expected) << c.name;
  }
}

TEST(Frame, APacketTooLargeForTheReaderIsPassedOverNotCut) {
  FrameReader reader(Direction::FromDevice, 1);
  const Bytes small = packetOf(8, 9);
  EXPECT_EQ(decode({frameOf(packetOf(100, 1)), frameOf(small)}, reader, 64), std::vector<Bytes>{small});
  EXPECT_EQ(reader.counters().otherDevices, 1u);
}

TEST(Frame, LongNoiseNeverFillsTheBuffer) {
  FrameReader reader(Direction::FromDevice, 1);
  std::vector<Bytes> segments(40, Bytes(1000, 0xA8));  // start bytes all along, never a header
  const Bytes a = packetOf(64, 4);
  segments.push_back(frameOf(a));
  EXPECT_EQ(decode(segments, reader), std::vector<Bytes>{a});
}
