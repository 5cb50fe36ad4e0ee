// The frames that carry packets over a serial line. A serial line is a byte stream, so each packet
// travels in a frame that a reader can find again after noise, a lost byte or a damaged frame:
//
//   offset  size  field
//   0       1     start byte: 0xA7 from the host to a device, 0xA8 from a device to the host
//   1       1     device id (the RS485 address of the device spoken to, or speaking)
//   2       2     packet length L, little-endian, 8 to 1032
//   4       1     header check: CRC-8 (polynomial 0x07, initial value 0) of bytes 0 to 3
//   5       L     the packet, as the packet layer sent it
//   5+L     2     CRC-16/CCITT-FALSE (polynomial 0x1021, initial value 0xFFFF) of bytes 1 to 4+L,
//                 little-endian
//
// There is no byte stuffing: a reader looks for a start byte of its direction, takes the header only
// when its check matches and the length is in range, and the frame only when the CRC-16 matches.
// Anything else costs one byte: the reader moves past the start byte and looks again, so a frame
// that follows noise or a broken frame is found in the bytes already received. The two start bytes
// keep a host from taking its own frames (the echo of a half-duplex RS485 line) for answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace serwire {

inline constexpr int32_t kMinPacket = 8;
inline constexpr int32_t kMaxPacket = 1032;
inline constexpr int32_t kFrameHeader = 5;
inline constexpr int32_t kFrameTrailer = 2;
inline constexpr int32_t kFrameOverhead = kFrameHeader + kFrameTrailer;
inline constexpr int32_t kMaxFrame = kMaxPacket + kFrameOverhead;  // 1039

// Who sends a frame; the value is the frame's start byte.
enum class Direction : uint8_t { ToDevice = 0xA7, FromDevice = 0xA8 };

uint8_t crc8(std::span<const uint8_t> bytes);
uint16_t crc16(std::span<const uint8_t> bytes);

// Writes the frame of one packet into `out`; returns the frame's size, or 0 when the packet's length
// is outside 8..1032 or `out` is too small.
int32_t encodeFrame(Direction direction, uint8_t deviceId, std::span<const uint8_t> packet, std::span<uint8_t> out);

// Counts of what a reader passed over.
struct FrameCounters {
  uint64_t frames = 0;         // frames handed up
  uint64_t damaged = 0;        // a whole header was there, but the frame's CRC-16 did not match
  uint64_t otherDevices = 0;   // sound frames for another device id, or too large for the reader
  uint64_t skippedBytes = 0;   // bytes passed over while looking for a start byte
};

// The receive side of a line: a buffer of received bytes and the frame decoder that takes whole,
// undamaged frames of one direction (and one device id, or any) out of it. Not thread-safe.
class FrameReader {
 public:
  static constexpr size_t kCapacity = 16384;

  FrameReader(Direction accepted, uint8_t deviceId) : start_(static_cast<uint8_t>(accepted)), deviceId_(deviceId) {}
  // Takes the frames of every device id; lastDeviceId() tells whose each one was.
  explicit FrameReader(Direction accepted) : start_(static_cast<uint8_t>(accepted)), anyDevice_(true) {}

  // Room for newly received bytes: all of the buffer but the bytes still pending (fewer than
  // kMaxFrame once next() has returned 0). `commit` says how many were put there.
  std::span<uint8_t> space();
  void commit(size_t count);

  // Takes the next whole, undamaged frame for this reader's device id (or any) out of the buffer and copies
  // its packet into `out`; returns the packet's length, or 0 when no such frame is complete yet.
  // A frame whose packet does not fit `out` is passed over, never cut.
  int32_t next(std::span<uint8_t> out);
  // After next() returned 0: a frame has begun (a start byte and maybe more) but is not complete.
  bool partial() const { return head_ < tail_; }
  // Gives up the frame begun at the head (it stalled): moves past its start byte.
  void dropHead();
  // The device id of the frame that next() handed up last.
  uint8_t lastDeviceId() const { return lastDeviceId_; }

  // The received bytes as they are, for the modem's answers, which are text and not framed.
  std::span<const uint8_t> pending() const { return {buffer_.data() + head_, tail_ - head_}; }
  void consume(size_t count);
  void clear() { head_ = tail_ = 0; }

  const FrameCounters &counters() const { return counters_; }

 private:
  std::array<uint8_t, kCapacity> buffer_{};
  size_t head_ = 0, tail_ = 0;
  uint8_t start_;
  uint8_t deviceId_ = 0;
  bool anyDevice_ = false;
  uint8_t lastDeviceId_ = 0;
  FrameCounters counters_;
};

}  // namespace serwire
