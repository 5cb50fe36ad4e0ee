// A scriptable transport library for deterministic tests of the packet layer. The library built from
// fake_transport.cpp exports the transport entry points (some variants leave entry points out) and
// `fake_transport_state()`, which hands the test the one FakeTransport of that library. The test
// scripts the device through `responder`, which runs on the sending thread for every packet sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace fake {

using Bytes = std::vector<uint8_t>;

struct SentPacket {
  Bytes bytes;
  std::chrono::steady_clock::time_point at;
  qeltra::PacketHeader header() const { return qeltra::readHeader(bytes.data()); }
  int32_t dataLength() const { return static_cast<int32_t>(bytes.size()) - qeltra::HEADER_SIZE; }
};

struct ReadCall {
  int32_t capacity;
  int32_t timeoutMs;
  std::thread::id reader;
  bool gotPacket = false;  // the read returned a packet (false: it waited its time-out, or was cut)
};

class FakeTransport {
 public:
  using Responder = std::function<void(FakeTransport &, const SentPacket &)>;

  // ---- scripting (test thread) ----
  // Forgets the packets not read yet.
  void dropInbound() {
    std::lock_guard lock(mutex_);
    inbound_.clear();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    inbound_.clear();
    modemSent_.clear();
    modemAnswers_.clear();
    modemScript_.clear();
    reads_.clear();
    responder_ = nullptr;
    initCalls = closeCalls = terminalReadCalls = 0;
    initResult = 1;
    maxReadWaitMs = INT32_MAX;
    sendFails = false;
    failNextSends = 0;
    wake_ = false;
    cutDelayMs = 0;
    stallNextRead_ = false;
    stallReleased_ = true;
    lastAddress.clear();
    lastParam1 = lastParam2 = 0;
  }
  void setResponder(Responder r) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(r);
  }
  // Queues a packet for the next read (from a responder or the test).
  void push(Bytes packet) {
    {
      std::lock_guard lock(mutex_);
      inbound_.push_back(std::move(packet));
    }
    cv_.notify_all();
  }
  // Queues a sealed packet.
  void pushPacket(uint16_t code, uint16_t session, uint16_t sequence, const Bytes &data = {}) {
    Bytes p(qeltra::HEADER_SIZE + data.size());
    qeltra::buildPacket(p, code, session, sequence, data);
    push(std::move(p));
  }
  // The modem answers the next command sent to it with `text` (answers are given one per command).
  void scriptModemAnswer(std::string text) {
    std::lock_guard lock(mutex_);
    modemScript_.push_back(std::move(text));
  }
  std::vector<SentPacket> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> modemSent() {
    std::lock_guard lock(mutex_);
    return modemSent_;
  }
  // The next read hangs until releaseStall(), whatever its time-out and any terminal read.
  void stallNextRead() {
    std::lock_guard lock(mutex_);
    stallNextRead_ = true;
    stallReleased_ = false;
  }
  // True while a read hangs in the stall.
  bool inStall() {
    std::lock_guard lock(mutex_);
    return !stallNextRead_ && !stallReleased_;
  }
  void releaseStall() {
    {
      std::lock_guard lock(mutex_);
      stallReleased_ = true;
    }
    cv_.notify_all();
  }
  std::vector<ReadCall> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Waits until at least `count` packets were sent (bounded).
  bool waitSent(size_t count, int timeoutMs = 3000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sent_.size() >= count; });
  }

  // Set by the test before the open.
  std::atomic<intptr_t> initResult{1};
  std::atomic<bool> sendFails{false};
  std::atomic<int> failNextSends{0};  // that many of the next sends fail (and are not recorded)
  std::atomic<int> initCalls{0}, closeCalls{0}, terminalReadCalls{0};
  // No read waits longer than this for a packet, whatever its time-out (the fuzz targets keep the
  // library's long fixed waits from costing real time).
  std::atomic<int32_t> maxReadWaitMs{INT32_MAX};
  std::atomic<int> cutDelayMs{0};  // a read cut by a terminal read returns this much later
  std::string lastAddress;
  int32_t lastParam1 = 0, lastParam2 = 0;

  // ---- transport side (library threads) ----
  intptr_t init(const char *address, int32_t p1, int32_t p2) {
    ++initCalls;
    std::lock_guard lock(mutex_);
    lastAddress = address != nullptr ? address : "";
    lastParam1 = p1;
    lastParam2 = p2;
    return initResult.load();
  }
  void close() { ++closeCalls; }
  int32_t send(const void *bytes, int32_t length) {
    SentPacket p{Bytes(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + length),
                 std::chrono::steady_clock::now()};
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      if (sendFails) return 0;
      if (failNextSends > 0) {
        --failNextSends;
        return 0;
      }
      sent_.push_back(p);
      responder = responder_;
    }
    cv_.notify_all();
    if (responder) responder(*this, p);
    return 1;
  }
  int32_t read(void *buffer, int32_t capacity, int32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    reads_.push_back({capacity, timeoutMs, std::this_thread::get_id()});
    const size_t at = reads_.size() - 1;  // the wait below lets other reads in
    if (stallNextRead_) {  // a read that neither its time-out nor a terminal read ends
      stallNextRead_ = false;
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stallReleased_; });
      return 0;
    }
    if (!waitForItem(lock, inbound_, timeoutMs)) return 0;
    if (at < reads_.size()) reads_[at].gotPacket = true;  // reset() may have cleared the list
    Bytes p = std::move(inbound_.front());
    inbound_.pop_front();
    const int32_t n = static_cast<int32_t>(p.size()) < capacity ? static_cast<int32_t>(p.size()) : capacity;
    if (n > 0) std::memcpy(buffer, p.data(), static_cast<size_t>(n));  // an empty datagram has no data()
    return n;
  }
  void terminalRead() {
    ++terminalReadCalls;
    {
      std::lock_guard lock(mutex_);
      wake_ = true;
    }
    cv_.notify_all();
  }
  void sendToModem(const char *text, int32_t length) {
    {
      std::lock_guard lock(mutex_);
      modemSent_.emplace_back(text, static_cast<size_t>(length));
      if (!modemScript_.empty()) {
        modemAnswers_.push_back(std::move(modemScript_.front()));
        modemScript_.pop_front();
      }
    }
    cv_.notify_all();
  }
  int32_t readFromModem(char *buffer, int32_t /*commandLength*/, int32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    if (!waitForItem(lock, modemAnswers_, timeoutMs)) return 0;
    std::string answer = std::move(modemAnswers_.front());
    modemAnswers_.pop_front();
    const size_t n = answer.size() < qeltra::MAX_PACKET - 1 ? answer.size() : qeltra::MAX_PACKET - 1;
    std::memcpy(buffer, answer.data(), n);
    buffer[n] = 0;
    return 1;
  }

 private:
  // Waits until `queue` has an item (true) or the time-out passes or a terminal read comes (false;
  // the terminal read is used up).
  template <class Queue>
  bool waitForItem(std::unique_lock<std::mutex> &lock, const Queue &queue, int32_t timeoutMs) {
    const int32_t cap = maxReadWaitMs.load();
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs < cap ? timeoutMs : cap),
                 [&] { return wake_ || !queue.empty(); });
    if (wake_) {
      wake_ = false;
      if (const int delay = cutDelayMs.load(); delay > 0) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        lock.lock();
      }
      return false;
    }
    return !queue.empty();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SentPacket> sent_;
  std::deque<Bytes> inbound_;
  std::vector<std::string> modemSent_;
  std::deque<std::string> modemAnswers_, modemScript_;
  std::vector<ReadCall> reads_;
  Responder responder_;
  bool wake_ = false;
  bool stallNextRead_ = false, stallReleased_ = false;
};

// Builds a sealed packet.
inline Bytes packet(uint16_t code, uint16_t session, uint16_t sequence, const Bytes &data = {}) {
  Bytes p(qeltra::HEADER_SIZE + data.size());
  qeltra::buildPacket(p, code, session, sequence, data);
  return p;
}

}  // namespace fake

extern "C" {
typedef fake::FakeTransport *(*FakeTransportStateFn)();
}
