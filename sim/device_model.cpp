#include "sim/device_model.h"

#include <array>
#include <cstdio>

namespace qeltra::sim {

using Clock = std::chrono::steady_clock;

namespace {

bool isReplyCode(uint16_t code) { return (code >= REPLY_OK && code <= REPLY_AUTH_REQUIRED) || code == REPLY_UNSUPPORTED; }

std::vector<uint8_t> eventPacket(const Event &event) {
  std::vector<uint8_t> bytes(HEADER_SIZE + event.data.size());
  buildPacket(bytes, OP_EVENT, event.value, event.sequence, event.data);
  return bytes;
}

}  // namespace

bool Request::send(uint16_t code, uint16_t sessionWord, uint16_t sequence, std::span<const uint8_t> data) const {
  std::array<uint8_t, MAX_PACKET> packet;
  const int32_t length = buildPacket(packet, code, sessionWord, sequence, data);
  if (length == 0) return false;
  const auto bytes = std::span<const uint8_t>(packet).first(static_cast<size_t>(length));
  // Logged once sent, so a reader of the log knows the link (and its capture) has the packet.
  replies_.send(peer_, bytes);
  device_.log("out", peer_, bytes);
  return true;
}

void Request::sendPackets(std::span<const std::span<const uint8_t>> packets) const {
  replies_.sendMany(peer_, packets);
  for (const auto &packet : packets) device_.log("out", peer_, packet);
}

Device::Device(DeviceOptions options)
    : options_(std::move(options)),
      random_(options_.seed),
      commandCounts_(new std::atomic<uint32_t>[65536]()) {
  registerBuiltIns();
}

Device::~Device() { stop(); }

void Device::start() {
  std::lock_guard lock(mutex_);
  if (scheduler_.joinable()) return;
  stopping_ = false;
  nextGenerate_ = Clock::now() + std::chrono::milliseconds(options_.eventEveryMs);
  scheduler_ = std::thread([this] { schedulerLoop(); });
}

void Device::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
}

void Device::forgetSessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
  eventPeer_.reset();
}

void Device::setHandler(uint16_t code, Handler handler, Access access) {
  std::lock_guard lock(mutex_);
  if (handler)
    handlers_[code] = Entry{std::move(handler), access};
  else
    handlers_.erase(code);
}

void Device::registerBuiltIns() {
  setHandler(OP_OPEN_SESSION, [this](const Request &r) { openSession(r); }, Access::Anyone);
  setHandler(OP_AUTH, [this](const Request &r) { authenticate(r); }, Access::Anyone);
  setHandler(OP_CLOSE_SESSION, [this](const Request &r) { closeSession(r); }, Access::Anyone);
  setHandler(OP_ECHO, [](const Request &r) { r.reply(REPLY_OK, r.data()); });
  setHandler(OP_RAISE_EVENT, [this](const Request &r) {
    r.reply(REPLY_OK);  // on the wire before the event
    sendEvent(0, r.data());
  });
}

void Device::receive(const Peer &from, std::span<const uint8_t> packet, PacketSink &replies) {
  if (packet.size() < static_cast<size_t>(HEADER_SIZE)) {
    std::lock_guard lock(mutex_);
    ++counters_.droppedShort;
    return;
  }
  if (packet.size() > static_cast<size_t>(MAX_PACKET) || !checksumMatches(packet)) {
    std::lock_guard lock(mutex_);
    ++counters_.droppedCorrupt;
    return;
  }
  log("in", from, packet);
  const PacketHeader header = readHeader(packet.data());
  commandCounts_[header.code].fetch_add(1);

  // What the client sends with a reply code is an acknowledgement (of an event), never a command.
  if (isReplyCode(header.code)) {
    if (header.code == REPLY_OK) acknowledge(from, header);
    return;
  }

  Handler handler;
  uint16_t sessionId = 0;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    auto entry = handlers_.find(header.code);
    if (entry != handlers_.end()) {
      handler = entry->second.handler;
      auto session = sessions_.find(from);
      bool earlier = false;
      if (session != sessions_.end()) {
        Session &s = session->second;
        earlier = s.earlierId != 0 && header.session == s.earlierId && header.code != OP_OPEN_SESSION;
        if (earlier) {
          sessionId = s.earlierId;  // the client of the replaced session goes on in it
        } else {
          sessionId = s.id;
          if (header.code != OP_OPEN_SESSION && header.session == s.id) {
            s.used = true;
            s.earlierId = 0;  // the new session is in use: the open was the client's own
          }
        }
      }
      admitted = entry->second.access == Access::Anyone ||
                 (session != sessions_.end() && (earlier || session->second.authenticated) &&
                  header.session == sessionId);
    }
  }
  const Request request(*this, from, replies, header, packet.subspan(HEADER_SIZE), sessionId);
  if (!handler)
    request.reply(REPLY_UNSUPPORTED, header.session, {});
  else if (!admitted)
    request.reply(REPLY_ERROR, 0, {});
  else
    handler(request);
}

void Device::openSession(const Request &request) {
  uint16_t id;
  bool authRequired = options_.password.has_value();
  {
    std::lock_guard lock(mutex_);
    // A copy of the open that arrives before any other request (its reply was lost, or the link
    // duplicated it) is answered with the same id, so the id the client took stays valid.
    auto existing = sessions_.find(request.peer());
    if (existing != sessions_.end() && !existing->second.used) {
      id = existing->second.id;
      authRequired = !existing->second.authenticated;
    } else {
      // A fresh, nonzero id that differs from the one given last.
      do id = static_cast<uint16_t>(random_());
      while (id == 0 || id == lastSessionId_);
      lastSessionId_ = id;
      // An open session in use is not cut off: the open may be a late copy of its own. Its requests
      // are still served, its events still wait for their acknowledgement, until the new session
      // is used.
      Session earlier;
      if (existing != sessions_.end() && existing->second.authenticated) earlier = std::move(existing->second);
      Session &session = sessions_[request.peer()];
      session = Session{};
      session.id = id;
      session.earlierId = earlier.id;
      session.events = std::move(earlier.events);
      session.nextSend = earlier.nextSend;
      session.authenticated = !authRequired;
      session.peer = request.peer();
      session.sink = &request.replies_;
      if (session.authenticated) eventPeer_ = request.peer();
    }
  }
  request.reply(authRequired ? REPLY_AUTH_REQUIRED : REPLY_OK, id, {});
}

void Device::authenticate(const Request &request) {
  bool accepted = false, lateCopy = false;
  uint16_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(request.peer());
    if (it != sessions_.end()) {
      Session &session = it->second;
      id = session.id;
      const auto data = request.data();
      if (session.earlierId != 0 && request.sessionWord() == session.earlierId) {
        // A late copy of the answer that authenticated the session a repeated open replaced: that
        // session goes on as it was, and so does the new one.
        id = session.earlierId;
        accepted = lateCopy = true;
      } else if (!options_.password) {
        accepted = true;  // nothing to check: the session is open already
      } else if (data.size() == 4 && request.sessionWord() == session.id) {
        // A repeated answer (its reply was lost) is checked again like the first.
        accepted = loadU32(data.data()) == authAnswerWithTick(*options_.password, session.id, data[2]);
      }
      if (lateCopy) {
        // changes nothing
      } else if (accepted) {
        session.authenticated = true;
        eventPeer_ = request.peer();
      } else {
        // A wrong answer ends the attempt: the client has to open again.
        sessions_.erase(it);
        if (eventPeer_ == request.peer()) eventPeer_.reset();
        id = 0;
      }
    }
  }
  request.reply(accepted ? REPLY_OK : REPLY_ERROR, id, {});
}

void Device::closeSession(const Request &request) {
  uint16_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(request.peer());
    if (it != sessions_.end()) {
      id = it->second.id;
      sessions_.erase(it);
    }
    if (eventPeer_ == request.peer()) {
      eventPeer_.reset();
      for (auto &[peer, session] : sessions_)
        if (session.authenticated) eventPeer_ = peer;
    }
  }
  request.reply(REPLY_OK, id, {});
}

void Device::acknowledge(const Peer &from, const PacketHeader &header) {
  std::optional<Outgoing> next;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(from);
    if (it == sessions_.end() || it->second.events.empty()) return;
    Session &session = it->second;
    if (session.events.front().sequence != header.sequence) return;
    ++counters_.acknowledgements;
    session.events.pop_front();
    // The next event goes out at once, from this thread: no hand-over to the scheduler on the way.
    session.nextSend = Clock::now();
    next = dueEventLocked(session, session.nextSend);
  }
  if (next) {
    next->sink->send(next->peer, next->bytes);
    log("out", next->peer, next->bytes);
  }
}

Session *Device::eventSessionLocked() {
  if (!eventPeer_) return nullptr;
  auto it = sessions_.find(*eventPeer_);
  return it == sessions_.end() || !it->second.authenticated ? nullptr : &it->second;
}

uint16_t Device::nextEventSequenceLocked() {
  if (++lastEventSequence_ == 0) lastEventSequence_ = 1;
  return lastEventSequence_;
}

void Device::queueEventLocked(Session &session, Event event) {
  if (options_.onEvent) options_.onEvent(event);
  if (session.events.empty()) session.nextSend = Clock::now();
  session.events.push_back(std::move(event));
}

bool Device::sendEvent(uint16_t value, std::span<const uint8_t> data, std::optional<uint16_t> sequence) {
  {
    std::lock_guard lock(mutex_);
    Session *session = eventSessionLocked();
    if (session == nullptr) return false;
    queueEventLocked(*session, Event{value, sequence ? *sequence : nextEventSequenceLocked(),
                                     std::vector<uint8_t>(data.begin(), data.end())});
  }
  wake_.notify_all();
  return true;
}

size_t Device::pendingEvents() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto &[peer, session] : sessions_) n += session.events.size();
  return n;
}

std::optional<Device::Outgoing> Device::dueEventLocked(Session &session, Clock::time_point now) {
  if (session.events.empty() || session.sink == nullptr || now < session.nextSend) return std::nullopt;
  session.nextSend = now + std::chrono::milliseconds(options_.eventRepeatMs);
  ++counters_.eventsSent;
  return Outgoing{session.sink, session.peer, eventPacket(session.events.front())};
}

void Device::schedulerLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    if (options_.eventEveryMs > 0 && now >= nextGenerate_) {
      nextGenerate_ = now + std::chrono::milliseconds(options_.eventEveryMs);
      Session *session = eventSessionLocked();
      if (session != nullptr && session->events.size() < options_.maxPendingEvents) {
        ++generated_;
        const std::string text = "event " + std::to_string(generated_);
        queueEventLocked(*session, Event{static_cast<uint16_t>(generated_), nextEventSequenceLocked(),
                                         std::vector<uint8_t>(text.begin(), text.end())});
      }
    }
    std::vector<Outgoing> outbox;
    Clock::time_point next = now + std::chrono::seconds(1);
    if (options_.eventEveryMs > 0) next = std::min(next, nextGenerate_);
    for (auto &[peer, session] : sessions_) {
      if (auto out = dueEventLocked(session, now)) outbox.push_back(std::move(*out));
      if (!session.events.empty()) next = std::min(next, session.nextSend);
    }
    if (!outbox.empty()) {
      lock.unlock();
      for (const Outgoing &out : outbox) {
        out.sink->send(out.peer, out.bytes);
        log("out", out.peer, out.bytes);
      }
      lock.lock();
      continue;  // the state may have moved on while the lock was free
    }
    wake_.wait_until(lock, next);
  }
}

DeviceCounters Device::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

uint16_t Device::currentSessionId() const {
  std::lock_guard lock(mutex_);
  if (!eventPeer_) return 0;
  auto it = sessions_.find(*eventPeer_);
  return it == sessions_.end() ? 0 : it->second.id;
}

void Device::log(const char *direction, const Peer &, std::span<const uint8_t> packet) const {
  if (!options_.log || packet.size() < static_cast<size_t>(HEADER_SIZE)) return;
  const PacketHeader h = readHeader(packet.data());
  char line[128];
  std::snprintf(line, sizeof line, "%-3s code %u session %u sequence %u data %zu", direction, h.code, h.session,
                h.sequence, packet.size() - HEADER_SIZE);
  options_.log(line);
}

}  // namespace qeltra::sim
