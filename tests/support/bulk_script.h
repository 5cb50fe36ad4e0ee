// A scripted device side of the bulk transfers for the fake transport: download answers (OP_BULK_BEGIN
// with its chunk stream, or a single reply) given per request, and the byte patterns the tests compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fake_transport.h"

namespace fake {

// A recognisable byte pattern; `seed` tells different blocks apart.
inline Bytes pattern(size_t n, uint32_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return b;
}

inline Bytes le32(int32_t v) {
  Bytes b(4);
  qeltra::storeU32(b.data(), static_cast<uint32_t>(v));
  return b;
}
inline Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One packet that the device sends after its answer to a download request.
struct StreamPacket {
  uint16_t index = 0;     // session word: the chunk index
  int32_t from = 0;       // data bytes [from, from + length) of the payload
  int32_t length = 0;
  bool corrupt = false;   // one data byte changed after sealing
  int16_t seqDelta = 0;   // sequence word = request sequence + seqDelta
  uint16_t code = qeltra::OP_BULK_CHUNK;
  int32_t rawLength = -1; // >= 0: only that many bytes of the packet are sent (a fragment)
};

// The device's answer to one download request.
struct DownloadAnswer {
  uint16_t code = qeltra::OP_BULK_BEGIN;
  Bytes replyData;                   // for OP_BULK_BEGIN: BulkInfo (see bulkInfo)
  std::vector<StreamPacket> stream;  // pushed after the reply
};

inline Bytes bulkInfo(int32_t total, int32_t chunk) { return concat(le32(total), le32(chunk)); }

// The chunks of `total` bytes at `chunk` bytes each, in the order of `order` (all when empty).
inline std::vector<StreamPacket> chunks(int32_t total, int32_t chunk, std::vector<int> order = {}) {
  if (order.empty())
    for (int i = 0; i * chunk < total; ++i) order.push_back(i);
  std::vector<StreamPacket> out;
  for (int i : order) {
    const int32_t from = i * chunk;
    out.push_back(StreamPacket{static_cast<uint16_t>(i), from, std::min(chunk, total - from)});
  }
  return out;
}

inline DownloadAnswer streamed(int32_t total, int32_t chunk, std::vector<StreamPacket> stream) {
  return DownloadAnswer{qeltra::OP_BULK_BEGIN, bulkInfo(total, chunk), std::move(stream)};
}

// Pushes the answer to the request `p`, chunk data taken from `payload`.
inline void pushAnswer(FakeTransport &t, const SentPacket &p, const DownloadAnswer &a, const Bytes &payload) {
  const uint16_t seq = p.header().sequence;
  t.pushPacket(a.code, 0, seq, a.replyData);
  for (const StreamPacket &c : a.stream) {
    Bytes data;
    for (int32_t i = 0; i < c.length; ++i)
      data.push_back(static_cast<size_t>(c.from + i) < payload.size() ? payload[static_cast<size_t>(c.from + i)] : 0x5A);
    Bytes pkt = packet(c.code, c.index, static_cast<uint16_t>(seq + c.seqDelta), data);
    if (c.corrupt) pkt.back() ^= 0x40;
    if (c.rawLength >= 0) pkt.resize(static_cast<size_t>(c.rawLength));
    t.push(std::move(pkt));
  }
}

// Answers the n-th request with code `code` by answers[n] (the last one again once they run out);
// other requests go to `other`.
struct DownloadDevice {
  uint16_t code;
  std::vector<DownloadAnswer> answers;
  Bytes payload;
  FakeTransport::Responder other;
  std::shared_ptr<int> served = std::make_shared<int>(0);

  FakeTransport::Responder responder() const {
    auto self = *this;
    return [self](FakeTransport &t, const SentPacket &p) {
      if (p.header().code != self.code) {
        if (self.other) self.other(t, p);
        return;
      }
      const size_t n = static_cast<size_t>((*self.served)++);
      pushAnswer(t, p, self.answers[std::min(n, self.answers.size() - 1)], self.payload);
    };
  }
};

}  // namespace fake
