// A device behind the fake transport whose every answer comes from the fuzz input. One session is
// opened for the whole run; each input scripts the answers to the packets that the call under test
// sends.
//
// The input is a stream of records, read one group per packet the library sends (event
// acknowledgements excepted):
//   flags (1 byte)  bit 0: the last record of this group
//                   bit 1: raw: a length byte and that many bytes, queued as they are
//                   bit 2: (not raw) the checksum is broken
//   not raw: code (2), session word (2), sequence offset (1, signed, added to the request's
//   sequence number), data length (2, taken modulo 1025), then the data bytes.
// After each group, and for every packet once the input is used up, the device also queues a sealed
// REPLY_ERROR for the request (session word 0xFFFF, no chunk index), so every exchange ends at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>

#include "protocol/packet.h"
#include "qeltra.h"
#include "support/fake_session.h"

namespace fuzz {

inline constexpr int MAX_RECORDS_PER_GROUP = 64;

class Script {
 public:
  void load(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    bytes_ = bytes;
    pos_ = 0;
  }
  // Queues the answers to one sent packet.
  void answer(fake::FakeTransport &t, const fake::SentPacket &sent) {
    const qeltra::PacketHeader request = sent.header();
    std::lock_guard lock(mutex_);
    for (int i = 0; i < MAX_RECORDS_PER_GROUP && pos_ < bytes_.size(); ++i) {
      const uint8_t flags = take();
      if (flags & 2) {
        const size_t n = take();
        const std::span<const uint8_t> raw = takeSpan(n);
        t.push(fake::Bytes(raw.begin(), raw.end()));
        skip(n);
      } else {
        const uint16_t code = take16();
        const uint16_t session = take16();
        const auto offset = static_cast<int8_t>(take());
        const size_t n = take16() % (qeltra::MAX_DATA + 1);
        const std::span<const uint8_t> data = takeSpan(n);
        skip(n);
        fake::Bytes p(qeltra::HEADER_SIZE + data.size());
        qeltra::buildPacket(p, code, session, static_cast<uint16_t>(request.sequence + offset), data);
        if (flags & 4) p[2] ^= 0x5A;
        t.push(std::move(p));
      }
      if (flags & 1) break;
    }
    t.pushPacket(qeltra::REPLY_ERROR, 0xFFFF, request.sequence);
  }

 private:
  uint8_t take() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
  uint16_t take16() {
    const uint16_t lo = take();
    return static_cast<uint16_t>(lo | (take() << 8));
  }
  std::span<const uint8_t> takeSpan(size_t n) const {
    const size_t left = bytes_.size() - pos_;
    return bytes_.subspan(pos_, n < left ? n : left);
  }
  void skip(size_t n) { pos_ += n < bytes_.size() - pos_ ? n : bytes_.size() - pos_; }

  std::mutex mutex_;
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Reads every byte an event hands over, so a callback never sees a length beyond its data.
inline void QELTRA_CALL touchEvent(intptr_t context, uint32_t value, int32_t length, const void *data) {
  if (length < 0 || (length > 0 && data == nullptr)) __builtin_trap();
  uint32_t sum = value;
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (int32_t i = 0; i < length; ++i) sum += bytes[i];
  reinterpret_cast<std::atomic<uint32_t> *>(context)->fetch_add(sum, std::memory_order_relaxed);
}

// The one session of the run, over the fake transport, with reads that never wait long.
class Device {
 public:
  static Device &instance() {
    static Device device;
    return device;
  }
  void *session() const { return session_; }
  // Scripts the device with `bytes` for the duration of one call.
  template <class Call>
  void run(std::span<const uint8_t> bytes, Call call) {
    transport_->dropInbound();
    script_.load(bytes);
    call(session_);
    script_.load({});
  }

 private:
  Device() {
    transport_ = fake::transportState(FAKE_TRANSPORT_FULL);
    if (transport_ == nullptr) __builtin_trap();
    transport_->reset();
    transport_->maxReadWaitMs = 1;
    transport_->setResponder(fake::device(0x1234, [this](fake::FakeTransport &t, const fake::SentPacket &p) {
      if (p.header().code == qeltra::REPLY_OK) return;  // an event's acknowledgement
      script_.answer(t, p);
    }));
    session_ = QELTRA_INIT(FAKE_TRANSPORT_FULL, "fuzz", 4370, 0, touchEvent, reinterpret_cast<intptr_t>(&events_), 0);
    if (session_ == nullptr) __builtin_trap();
  }

  // Closed before the transport library's own state goes at exit, so the receive thread ends first.
  ~Device() { QELTRA_CLOSE(session_); }

  fake::FakeTransport *transport_ = nullptr;
  Script script_;
  std::atomic<uint32_t> events_{0};
  void *session_ = nullptr;
};

// Parameters of a call, taken from the front of the input.
struct Front {
  std::span<const uint8_t> rest;
  uint8_t byte() {
    if (rest.empty()) return 0;
    const uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  uint16_t word() {
    const uint16_t lo = byte();
    return static_cast<uint16_t>(lo | (byte() << 8));
  }
};

}  // namespace fuzz
