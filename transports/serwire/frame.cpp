/*
 * Turns packets into checked serial frames and finds such frames again in a received byte stream.
 * The sending path is encodeFrame, which uses both CRC functions. The receiving path fills the
 * buffer through space() and then commit(), and calls next() until it returns 0. The bytes from
 * head_ up to tail_ are those still pending, and head_ never passes tail_.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>

namespace serwire {

namespace {

// Slice k holds the CRC of a byte followed by k zero bytes, so eight bytes are taken at a time.
using Crc16Tables = std::array<std::array<uint16_t, 256>, 8>;
constexpr Crc16Tables makeCrc16Tables() {
  Crc16Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[0][i] = c;
  }
  // Each slice takes the entries of the one before it through one more zero byte, so slice k - 1
  // must be complete first.
  for (size_t k = 1; k < t.size(); ++k)
    for (uint32_t i = 0; i < 256; ++i)
      t[k][i] = static_cast<uint16_t>((t[k - 1][i] << 8) ^ t[0][(t[k - 1][i] >> 8) & 0xFF]);
  return t;
}
constexpr Crc16Tables kCrc16 = makeCrc16Tables();

inline uint16_t loadLength(const uint8_t *header) { return static_cast<uint16_t>(header[2] | header[3] << 8); }

}  // namespace

uint8_t crc8(std::span<const uint8_t> bytes) {
  uint8_t c = 0;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int bit = 0; bit < 8; ++bit) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

uint16_t crc16(std::span<const uint8_t> bytes) {
  uint16_t c = 0xFFFF;
  const uint8_t *p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The running CRC reaches only the first two bytes, its high half into p[0] and its low half
    // into p[1]. p[0] has seven bytes after it in the block and so uses slice 7; p[7] has none and
    // uses slice 0.
    c = static_cast<uint16_t>(kCrc16[7][(p[0] ^ (c >> 8)) & 0xFF] ^ kCrc16[6][(p[1] ^ c) & 0xFF] ^ kCrc16[5][p[2]] ^
                              kCrc16[4][p[3]] ^ kCrc16[3][p[4]] ^ kCrc16[2][p[5]] ^ kCrc16[1][p[6]] ^ kCrc16[0][p[7]]);
  }
  for (; n > 0; --n, ++p) c = static_cast<uint16_t>((c << 8) ^ kCrc16[0][((c >> 8) ^ *p) & 0xFF]);
  return c;
}

int32_t encodeFrame(Direction direction, uint8_t deviceId, std::span<const uint8_t> packet, std::span<uint8_t> out) {
  const size_t length = packet.size();
  if (length < static_cast<size_t>(kMinPacket) || length > static_cast<size_t>(kMaxPacket) ||
      out.size() < length + kFrameOverhead)
    return 0;
  uint8_t *f = out.data();
  f[0] = static_cast<uint8_t>(direction);
  f[1] = deviceId;
  f[2] = static_cast<uint8_t>(length & 0xFF);
  f[3] = static_cast<uint8_t>(length >> 8);
  f[4] = crc8(std::span<const uint8_t>(f, 4));
  std::memcpy(f + kFrameHeader, packet.data(), length);
  // The start byte is left out, as only the header check covers it. For an 8-byte packet the CRC
  // runs over the 12 bytes f[1] to f[12] and is stored in f[13] and f[14].
  const uint16_t check = crc16(std::span<const uint8_t>(f + 1, kFrameHeader - 1 + length));
  f[kFrameHeader + length] = static_cast<uint8_t>(check & 0xFF);
  f[kFrameHeader + length + 1] = static_cast<uint8_t>(check >> 8);
  return static_cast<int32_t>(length + kFrameOverhead);
}

std::span<uint8_t> FrameReader::space() {
  if (head_ > 0) {  // what is left at the head is less than a frame, once next() has returned 0
    std::memmove(buffer_.data(), buffer_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  return {buffer_.data() + tail_, buffer_.size() - tail_};
}

void FrameReader::commit(size_t count) { tail_ = std::min(buffer_.size(), tail_ + count); }

void FrameReader::consume(size_t count) { head_ = std::min(tail_, head_ + count); }

void FrameReader::dropHead() {
  if (head_ < tail_) ++head_;
}

int32_t FrameReader::next(std::span<uint8_t> out) {
  while (head_ < tail_) {
    const uint8_t *at = static_cast<const uint8_t *>(std::memchr(buffer_.data() + head_, start_, tail_ - head_));
    if (at == nullptr) {
      counters_.skippedBytes += tail_ - head_;
      head_ = tail_;
      return 0;
    }
    const size_t found = static_cast<size_t>(at - buffer_.data());
    counters_.skippedBytes += found - head_;
    head_ = found;
    const size_t available = tail_ - head_;
    if (available < static_cast<size_t>(kFrameHeader)) return 0;
    const uint16_t length = loadLength(at);
    // The header is judged before the rest has come, since a false length could otherwise hold the
    // reader until 1039 bytes were there.
    if (length < kMinPacket || length > kMaxPacket || crc8(std::span<const uint8_t>(at, 4)) != at[4]) {
      ++head_;  // not a header: a start byte's value inside other bytes
      ++counters_.skippedBytes;
      continue;
    }
    const size_t frame = length + static_cast<size_t>(kFrameOverhead);
    // head_ stays on the start byte, so the next call checks the same header again with whatever
    // was committed since.
    if (available < frame) return 0;
    const uint16_t check = static_cast<uint16_t>(at[kFrameHeader + length] | at[kFrameHeader + length + 1] << 8);
    if (crc16(std::span<const uint8_t>(at + 1, kFrameHeader - 1 + length)) != check) {
      ++head_;  // damaged, or a header by chance: look for the next start byte inside it
      ++counters_.damaged;
      continue;
    }
    // Stepping over the whole frame before the device check keeps a refused frame's packet from
    // being searched for start bytes.
    head_ += frame;
    if ((!anyDevice_ && at[1] != deviceId_) || length > out.size()) {
      ++counters_.otherDevices;
      continue;
    }
    std::memcpy(out.data(), at + kFrameHeader, length);
    lastDeviceId_ = at[1];
    ++counters_.frames;
    return length;
  }
  return 0;
}

}  // namespace serwire
