// The device model: the device side of the packet protocol, apart from the links that reach it.
//
// Each received packet is checked (length, checksum) and dispatched by its code through a table of
// handlers; the simulator registers the handlers of its services there. Sessions are kept per peer. Real-time events
// wait in a queue per session and are sent, and repeated, by the device's own scheduler thread
// until the client acknowledges them; the thread that takes an acknowledgement sends the next event
// at once.
//
// Locking: one mutex guards the sessions and the table; nothing is sent and no handler runs while it
// is held, so handlers may call back into the device (sendEvent, withSession, ...).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "sim/link.h"

namespace qeltra::sim {

// The device's built-in test command: answered with REPLY_OK, the request's data, and the session id.
inline constexpr uint16_t OP_ECHO = 201;
// Answered with REPLY_OK; then the device raises an event (value 0) that carries the request's data.
inline constexpr uint16_t OP_RAISE_EVENT = 202;

class Device;

// One request as a handler sees it, with the means to answer it. Valid only while the handler runs;
// an answer given later goes out through the session's sink (see withSession).
class Request {
 public:
  uint16_t code() const { return header_.code; }
  uint16_t sessionWord() const { return header_.session; }
  uint16_t sequence() const { return header_.sequence; }
  std::span<const uint8_t> data() const { return data_; }
  const Peer &peer() const { return peer_; }
  // The id of the peer's session that the request belongs to when it arrives (the open one, or the
  // one it replaced while that is still being served, see Session::earlierId); 0 when it has none.
  uint16_t sessionId() const { return sessionId_; }
  Device &device() const { return device_; }

  // Answers with the request's sequence and the session id in the session word.
  bool reply(uint16_t code, std::span<const uint8_t> data = {}) const { return reply(code, sessionId_, data); }
  // Answers with the request's sequence and a session word of the caller's choice.
  bool reply(uint16_t code, uint16_t sessionWord, std::span<const uint8_t> data) const {
    return send(code, sessionWord, header_.sequence, data);
  }
  // Sends any packet to the peer (a download streams several); false when the data do not fit.
  bool send(uint16_t code, uint16_t sessionWord, uint16_t sequence, std::span<const uint8_t> data) const;
  // Sends finished packets (checksum and all) back to back, in order.
  void sendPackets(std::span<const std::span<const uint8_t>> packets) const;
  // Sends bytes as they are, checksum and all (for tests of broken packets).
  void sendRaw(std::span<const uint8_t> bytes) const { replies_.send(peer_, bytes); }

 private:
  friend class Device;
  Request(Device &device, const Peer &peer, PacketSink &replies, const PacketHeader &header,
          std::span<const uint8_t> data, uint16_t sessionId)
      : device_(device), peer_(peer), replies_(replies), header_(header), data_(data), sessionId_(sessionId) {}
  Device &device_;
  const Peer &peer_;
  PacketSink &replies_;
  PacketHeader header_;
  std::span<const uint8_t> data_;
  uint16_t sessionId_;
};

using Handler = std::function<void(const Request &)>;

// Who may use a command: anyone (open, authenticate, close), or only a peer whose session is open
// and authenticated and whose request carries that session's id (everything else: others get
// REPLY_ERROR).
enum class Access { Anyone, OpenSession };

struct Event {
  uint16_t value = 0;     // the event packet's session word
  uint16_t sequence = 0;  // the event's number
  std::vector<uint8_t> data;
};

// The device's state for one peer.
struct Session {
  uint16_t id = 0;
  bool authenticated = false;
  Peer peer;
  PacketSink *sink = nullptr;  // the way back to the peer, for events
  std::deque<Event> events;    // the head is on the wire until acknowledged
  std::chrono::steady_clock::time_point nextSend{};
  bool used = false;  // a request of it (its id, not an open) has come; a repeated open then starts a new one
  // The session that a repeated open replaced while it was in use, until this one is used: the
  // open may have been a late copy (a link that duplicates and reorders), and the client that sent
  // it is still working in that session. Its requests go on there; 0 when there is none.
  uint16_t earlierId = 0;
  // Further features keep their per-session state here.
};

struct DeviceOptions {
  std::optional<uint32_t> password;  // set: opening asks for the authentication answer
  int eventEveryMs = 0;              // > 0: generate an event this often while a session is open
  int eventRepeatMs = 200;           // an unacknowledged event is sent again after this long
  size_t maxPendingEvents = 256;     // generated events beyond this are not queued
  uint32_t seed = 1;                 // session ids are drawn from it
  std::function<void(const std::string &)> log;  // set: one line per packet in and out
  // Set: called once for each event queued for sending (not for its repeats), under the device's
  // lock, so it must not call the device.
  std::function<void(const Event &)> onEvent;
};

struct DeviceCounters {
  uint32_t droppedShort = 0;     // packets of fewer than 8 bytes
  uint32_t droppedCorrupt = 0;   // packets with a checksum that does not match, or too long
  uint32_t acknowledgements = 0; // event acknowledgements that matched the event on the wire
  uint32_t eventsSent = 0;       // event transmissions, repeats included
};

class Device : public PacketHandler {
 public:
  explicit Device(DeviceOptions options = {});
  ~Device() override;
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  // The scheduler thread that sends and repeats events.
  void start();
  void stop();
  // Forgets every session and its events (the links that reached them are gone).
  void forgetSessions();

  void receive(const Peer &from, std::span<const uint8_t> packet, PacketSink &replies) override;

  // Registers (or replaces, built-ins included) the handler of a code; a null handler removes it,
  // so the code is answered with REPLY_UNSUPPORTED.
  void setHandler(uint16_t code, Handler handler, Access access = Access::OpenSession);

  // Queues an event for the most recently opened session; false when no session is open.
  // Without a sequence the event takes the next number (1, 2, 3, ... wrapping, never 0).
  bool sendEvent(uint16_t value, std::span<const uint8_t> data, std::optional<uint16_t> sequence = {});
  size_t pendingEvents() const;

  // Runs f(Session *) under the device's lock; the pointer is null when the peer has no session.
  template <class F>
  auto withSession(const Peer &peer, F &&f) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(peer);
    return f(it == sessions_.end() ? static_cast<Session *>(nullptr) : &it->second);
  }

  uint32_t commandCount(uint16_t code) const { return commandCounts_[code].load(); }
  DeviceCounters counters() const;
  // The id of the most recently opened session that is still open, or 0.
  uint16_t currentSessionId() const;

 private:
  struct Entry {
    Handler handler;
    Access access;
  };
  struct Outgoing {
    PacketSink *sink;
    Peer peer;
    std::vector<uint8_t> bytes;
  };

  void registerBuiltIns();
  void openSession(const Request &request);
  void authenticate(const Request &request);
  void closeSession(const Request &request);
  void acknowledge(const Peer &from, const PacketHeader &header);
  void schedulerLoop();
  Session *eventSessionLocked();
  void queueEventLocked(Session &session, Event event);
  std::optional<Outgoing> dueEventLocked(Session &session, std::chrono::steady_clock::time_point now);
  uint16_t nextEventSequenceLocked();
  void log(const char *direction, const Peer &peer, std::span<const uint8_t> packet) const;
  friend class Request;

  DeviceOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<uint16_t, Entry> handlers_;
  std::map<Peer, Session> sessions_;
  std::optional<Peer> eventPeer_;  // the session that events go to
  std::mt19937 random_;
  uint16_t lastSessionId_ = 0;
  uint16_t lastEventSequence_ = 0;
  uint32_t generated_ = 0;
  std::chrono::steady_clock::time_point nextGenerate_{};
  DeviceCounters counters_;
  std::unique_ptr<std::atomic<uint32_t>[]> commandCounts_;
  bool stopping_ = false;
  std::thread scheduler_;
};

}  // namespace qeltra::sim
