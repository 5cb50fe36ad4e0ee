#include "packet.h"

namespace qeltra {

namespace {
// The checksum with the word at byte offset `skip` taken as 0 (an odd offset skips nothing). The
// words are summed exactly (no packet comes near 2^48 bytes) and folded once at the end, which gives
// the same ones' complement sum as folding along the way, in a loop the compiler can vectorise.
uint16_t checksumSkipping(std::span<const uint8_t> bytes, size_t skip) {
  const uint8_t *p = bytes.data();
  const size_t n = bytes.size();
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += loadU16(p + i);
  if (i < n) sum += p[i];
  if (skip % 2 == 0 && skip + 1 < n) sum -= loadU16(p + skip);
  while (sum > 0xFFFFu) sum = (sum >> 16) + (sum & 0xFFFFu);
  return static_cast<uint16_t>(~sum);
}
}  // namespace

uint16_t packetChecksum(std::span<const uint8_t> bytes) { return checksumSkipping(bytes, 1); }

uint32_t hash32(std::span<const uint8_t> bytes, uint32_t running) {
  uint32_t h = running;
  for (uint8_t b : bytes) {
    h = (h << 4) + b;
    const uint32_t g = h & 0xF0000000u;
    // The shift carries the sign of g. Without a branch: with g = 0 the step changes nothing.
    h ^= static_cast<uint32_t>(static_cast<int32_t>(g) >> 24) ^ g;
  }
  return h;
}

uint32_t dataHash(std::span<const uint8_t> bytes) { return hash32(bytes) % DATA_HASH_MODULUS; }

void sealPacket(std::span<uint8_t> packet) {
  if (packet.size() < static_cast<size_t>(HEADER_SIZE)) return;
  storeU16(packet.data() + 2, 0);
  storeU16(packet.data() + 2, packetChecksum(packet));
}

bool checksumMatches(std::span<const uint8_t> packet) {
  if (packet.size() < static_cast<size_t>(HEADER_SIZE)) return false;
  return checksumSkipping(packet, 2) == loadU16(packet.data() + 2);
}

int32_t buildPacket(std::span<uint8_t> out, uint16_t code, uint16_t session, uint16_t sequence,
                    std::span<const uint8_t> data) {
  const size_t length = HEADER_SIZE + data.size();
  if (length > out.size() || length > static_cast<size_t>(MAX_PACKET)) return 0;
  writeHeader(out.data(), PacketHeader{code, 0, session, sequence});
  if (!data.empty()) std::memcpy(out.data() + HEADER_SIZE, data.data(), data.size());
  sealPacket(out.first(length));
  return static_cast<int32_t>(length);
}

uint32_t authAnswerWithTick(uint32_t password, uint16_t sessionId, uint8_t tick) {
  uint32_t r = 0;
  for (int bit = 0; bit < 32; ++bit)
    if (password & (1u << bit)) r |= 1u << (31 - bit);
  const uint32_t s = r + sessionId;
  const uint8_t s1 = static_cast<uint8_t>(s >> 8), s2 = static_cast<uint8_t>(s >> 16), s3 = static_cast<uint8_t>(s >> 24);
  const uint8_t b0 = s2 ^ AUTH_MASK2 ^ tick, b1 = s3 ^ AUTH_MASK3 ^ tick, b2 = tick, b3 = s1 ^ AUTH_MASK1 ^ tick;
  return static_cast<uint32_t>(b0) | (static_cast<uint32_t>(b1) << 8) | (static_cast<uint32_t>(b2) << 16) |
         (static_cast<uint32_t>(b3) << 24);
}

}  // namespace qeltra
