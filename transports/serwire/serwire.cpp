// serwire: the serial transport library (RS232, RS485, and a dial-up modem on such a line) that
// libqeltra loads by name. Packets travel in the frames of frame.h; the modem's answers are text
// read straight off the line. Everything that touches the operating system is behind port.h.
//
// One line, many sessions. An RS485 line is a bus of devices, each with its own device id, and
// every session that opens the same port (at the same rate) shares one open line: a process-wide
// table keyed by the port's name holds it, opened with the first session and closed with the last.
// The line's own thread (the pump) is its only reader: it takes the frames off the line and puts
// each into the inbox of the session of its device id; frames of an id that no session holds are
// dropped. A session's read waits on its inbox only, so a terminal read cuts that session's read
// and no other.
//
// Turn-taking (half duplex). The line carries one transaction at a time: a request (any packet the
// host sends but an acknowledgement, whose code is a reply code) goes out only when no other
// session's request waits for its answer, in the order the requests asked for the line, and never
// while a frame is being received. The request's session holds the line until its device answers,
// or, when the answer announces a chunk stream (OP_BULK_BEGIN), until the last chunk announced has
// come; a device that stays quiet gives the line up after a while (the answer wait, or the gap
// between two chunks). An acknowledgement of an event waits for the transaction on the line to
// end (its own session's too), but never in the queue of requests.
//
// A modem line carries one device: a modem is spoken to only on a line that one session holds,
// and no further session joins a line once its modem has been spoken to.
//
// Threads: sends of one line are written one at a time; everything a line shares lives under its
// mutex; the table of lines has a mutex of its own, taken before a line's.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame.h"
#include "monotonic_clock.h"
#include "port.h"
#include "protocol/packet.h"
#include "qeltra_transport.h"

namespace serwire {

namespace {

constexpr size_t kModemAnswerMax = 1031;  // the answer buffer holds 1032 bytes with its terminator
// Packets a session has not read yet, at most: a stream of chunks that its reader does not keep
// up with loses its newest ones beyond this.
constexpr size_t kInboxMax = 4096;
// The longest a send waits for its turn on a busy line before it fails.
constexpr int64_t kTurnWaitMs = 60000;

// The packet header's code word and the codes the turn-taking tells apart (protocol/packet.h).
using transport_clock::nowMs;

struct Line;

// One session's share of a line: the transport value that ZEZAVE_INIT returns.
struct Session {
  Line *line = nullptr;
  uint8_t deviceId = 0;
  // Under the line's mutex:
  std::deque<std::vector<uint8_t>> inbox;  // its device's packets, not read yet
  bool woken = false;                      // a terminal read that the next read takes
};

struct Line {
  Line(Port *p, std::string k, int32_t baud, const LineOptions &o)
      : port(p), key(std::move(k)), baudRate(baud), options(o) {
    // A frame takes 10 bit times a byte on the line.
    const int64_t frameMs = static_cast<int64_t>(kMaxFrame) * 10 * 1000 / baud + 1;
    sendTimeoutMs = static_cast<int32_t>(2 * frameMs + 1000);
    stallMs = 300 + 2 * frameMs;
    answerWaitMs = 500 + 2 * frameMs;
    chunkGapMs = 200 + 2 * frameMs;
  }
  Port *port;
  const std::string key;
  const int32_t baudRate;
  const LineOptions options;  // direction control, as the first session asked for it
  int32_t sendTimeoutMs;
  int64_t stallMs;       // a frame begun that gets no further byte for this long is given up
  int64_t answerWaitMs;  // a request's session holds the line this long for the answer's first frame
  int64_t chunkGapMs;    // ... and this long from one chunk of a stream to the next

  std::mutex mutex;
  std::condition_variable changed;  // bytes came, a frame or a wake-up arrived, the turn moved
  FrameReader reader{Direction::FromDevice};
  int64_t lastByteAt = 0;
  std::array<Session *, 256> sessions{};
  int32_t sessionCount = 0;
  bool modem = false;     // a modem was spoken to: one session for good, no frames taken by the pump
  bool stopping = false;
  uint64_t unclaimed = 0;   // frames of ids that no session holds
  uint64_t overflowed = 0;  // frames lost to a full inbox

  // The turn.
  Session *holder = nullptr;  // the session whose transaction the line carries
  int64_t holdUntil = 0;      // it gives the line up at this time without a further frame
  bool streaming = false;     // its device streams chunks
  std::vector<bool> chunksSeen;
  size_t chunksLeft = 0;
  std::deque<Session *> waiting;  // requests that wait for the line, first come first

  std::mutex sendSide;  // one write at a time
  std::thread pump;

  void release() {
    holder = nullptr;
    streaming = false;
    chunksSeen.clear();
  }
  // Under the mutex: the turn of a device that stayed quiet ends.
  void expire(int64_t now) {
    if (holder != nullptr && now >= holdUntil) release();
  }
  // Under the mutex: a frame has begun and not ended (nor stalled).
  bool receiving(int64_t now) const { return !modem && reader.partial() && now - lastByteAt < stallMs; }

  void follow(uint8_t deviceId, const uint8_t *packet, size_t length, int64_t now);
  void deliver(const uint8_t *packet, size_t length, int64_t now);
  void pumpLoop();
};

// How the turn follows a frame of the holder's device.
void Line::follow(uint8_t deviceId, const uint8_t *packet, size_t length, int64_t now) {
  if (holder == nullptr || holder->deviceId != deviceId) return;
  const uint16_t code = qeltra::loadU16(packet);
  if (code == qeltra::OP_EVENT) return;  // unasked: the answer is still to come
  if (code == qeltra::OP_BULK_BEGIN && streaming) {  // a repeated announcement: the stream goes on
    holdUntil = now + chunkGapMs;
    return;
  }
  if (code == qeltra::OP_BULK_BEGIN && length >= 16) {
    const uint32_t total = qeltra::loadU32(packet + 8), chunk = qeltra::loadU32(packet + 12);
    const uint64_t count = chunk == 0 ? 0 : (static_cast<uint64_t>(total) + chunk - 1) / chunk;
    if (count == 0 || count > 65536) {  // nothing follows, or more than chunk indexes can number
      release();
      return;
    }
    streaming = true;
    chunksSeen.assign(static_cast<size_t>(count), false);
    chunksLeft = static_cast<size_t>(count);
    holdUntil = now + chunkGapMs;
    return;
  }
  if (code == qeltra::OP_BULK_CHUNK && streaming) {
    const uint16_t index = qeltra::loadU16(packet + 4);
    if (index < chunksSeen.size() && !chunksSeen[index]) {
      chunksSeen[index] = true;
      if (--chunksLeft == 0) {
        release();
        return;
      }
    }
    holdUntil = now + chunkGapMs;
    return;
  }
  release();
}

void Line::deliver(const uint8_t *packet, size_t length, int64_t now) {
  const uint8_t id = reader.lastDeviceId();
  follow(id, packet, length, now);
  Session *s = sessions[id];
  if (s == nullptr) {
    ++unclaimed;
    return;
  }
  if (s->inbox.size() >= kInboxMax) {
    ++overflowed;
    return;
  }
  try {
    s->inbox.emplace_back(packet, packet + length);
  } catch (...) {
    ++overflowed;
  }
}

// The line's one reader: takes bytes off the line and, unless a modem was spoken to, hands every
// frame to the session of its id.
void Line::pumpLoop() {
  uint8_t chunk[4096];
  uint8_t packet[kMaxPacket];
  int32_t waitMs = 1000;
  for (;;) {
    size_t count = 0;
    const ReadStatus status = readPort(port, chunk, waitMs, &count);
    std::unique_lock lock(mutex);
    if (stopping) return;
    const int64_t now = nowMs();
    if (status == ReadStatus::Data && count > 0) {
      std::span<uint8_t> space = reader.space();
      if (space.size() < count) {  // only with a modem, whose text nobody reads: the oldest goes
        reader.consume(count - space.size());
        space = reader.space();
      }
      std::memcpy(space.data(), chunk, std::min(count, space.size()));
      reader.commit(count);
      lastByteAt = now;
    }
    if (!modem) {
      for (;;) {
        if (const int32_t n = reader.next(packet)) {
          deliver(packet, static_cast<size_t>(n), now);
          continue;
        }
        if (reader.partial() && now - lastByteAt >= stallMs) {
          reader.dropHead();
          continue;
        }
        break;
      }
    }
    expire(now);
    // A frame begun is looked at again when it would stall.
    waitMs = !modem && reader.partial() ? static_cast<int32_t>(std::max<int64_t>(1, lastByteAt + stallMs - now)) : 1000;
    changed.notify_all();
    if (status == ReadStatus::Failed) {  // the line went away: look again a little later
      changed.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping; });
      if (stopping) return;
    }
  }
}

// The lines open in this process, by port key. Empty whenever the library is unloaded (every
// session holds it loaded); a line still open at exit is the system's to close.
struct Table {
  std::mutex mutex;
  std::map<std::string, Line *> lines;
};
Table &table() {
  static Table t;
  return t;
}

Session *fromHandle(intptr_t transport) { return reinterpret_cast<Session *>(transport); }

// Final result lines of a modem: the answer to a command is complete with one of them.
bool isFinalResult(std::string_view line) {
  for (std::string_view word : {"OK", "ERROR", "NO CARRIER", "BUSY", "NO DIALTONE", "NO ANSWER"})
    if (line == word) return true;
  return line.starts_with("CONNECT");
}

// Length of the complete answer at the front of `bytes` (up to and including the line end of its
// final result line, and the LF of a CR LF pair), or 0 while it is not complete.
size_t completeAnswer(std::span<const uint8_t> bytes) {
  size_t lineStart = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    const std::string_view line(reinterpret_cast<const char *>(bytes.data()) + lineStart, i - lineStart);
    lineStart = i + 1;
    if (!isFinalResult(line)) continue;
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    return i + 1;
  }
  return 0;
}

// Waits on the line until `deadline` (or `sooner`, when earlier); false once the deadline passed.
bool waitUntil(std::unique_lock<std::mutex> &lock, Line *line, int64_t deadline, int64_t sooner = INT64_MAX) {
  const int64_t now = nowMs();
  if (now >= deadline) return false;
  const int64_t until = std::min(deadline, sooner);
  line->changed.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, until - now)));
  return true;
}

// A packet of a line whose modem was spoken to: the frames are taken here, from the line's bytes.
int32_t readModemLinePacket(Session *s, std::unique_lock<std::mutex> &lock, std::span<uint8_t> out, int64_t deadline) {
  Line *line = s->line;
  uint8_t packet[kMaxPacket];
  for (;;) {
    if (s->woken) {
      s->woken = false;
      return 0;
    }
    const int32_t n = line->reader.next(packet);
    if (n > 0) {
      if (line->reader.lastDeviceId() != s->deviceId || static_cast<size_t>(n) > out.size()) continue;
      std::memcpy(out.data(), packet, static_cast<size_t>(n));
      return n;
    }
    const int64_t now = nowMs();
    if (line->reader.partial() && now - line->lastByteAt >= line->stallMs) {
      line->reader.dropHead();
      continue;
    }
    const int64_t stall = line->reader.partial() ? line->lastByteAt + line->stallMs : INT64_MAX;
    if (!waitUntil(lock, line, deadline, stall)) return 0;
  }
}

int32_t readPacket(Session *s, std::span<uint8_t> out, int32_t timeoutMs) {
  Line *line = s->line;
  std::unique_lock lock(line->mutex);
  const int64_t deadline = nowMs() + timeoutMs;
  if (line->modem) return readModemLinePacket(s, lock, out, deadline);
  for (;;) {
    if (s->woken) {
      s->woken = false;
      return 0;
    }
    while (!s->inbox.empty()) {
      std::vector<uint8_t> packet = std::move(s->inbox.front());
      s->inbox.pop_front();
      if (packet.size() > out.size()) continue;  // passed over, never cut
      std::memcpy(out.data(), packet.data(), packet.size());
      return static_cast<int32_t>(packet.size());
    }
    if (!waitUntil(lock, line, deadline)) return 0;
  }
}

int32_t readModemAnswer(Session *s, char *buffer, int32_t timeoutMs) {
  Line *line = s->line;
  std::unique_lock lock(line->mutex);
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    if (s->woken) {
      s->woken = false;
      return 0;
    }
    const std::span<const uint8_t> bytes = line->reader.pending();
    size_t length = completeAnswer(bytes);
    if (length == 0 && bytes.size() >= kModemAnswerMax) length = kModemAnswerMax;  // no end in sight
    if (length > 0) {
      const size_t copy = length < kModemAnswerMax ? length : kModemAnswerMax;
      std::memcpy(buffer, bytes.data(), copy);
      buffer[copy] = '\0';
      line->reader.consume(length);
      return 1;
    }
    if (!waitUntil(lock, line, deadline)) return 0;
  }
}

// Waits for the session's turn to send: a request becomes the line's transaction; an
// acknowledgement only waits for the line's transaction to end. False when the wait was too long.
bool takeTurn(Session *s, std::unique_lock<std::mutex> &lock, bool request) {
  Line *line = s->line;
  const int64_t deadline = nowMs() + kTurnWaitMs;
  bool queued = false;
  for (;;) {
    const int64_t now = nowMs();
    line->expire(now);
    // An acknowledgement waits for every transaction, its own session's too: the device that
    // owes an answer may be sending it.
    const bool free = line->holder == nullptr || (request && line->holder == s);
    // The holder goes on with its own transaction (a retry, the next request of a chunk phase).
    const bool first = !request || line->holder == s || line->waiting.empty() || line->waiting.front() == s;
    if (free && first && !line->receiving(now)) break;
    if (request && !queued && line->holder != s) {
      line->waiting.push_back(s);
      queued = true;
    }
    int64_t sooner = INT64_MAX;
    if (!free) sooner = line->holdUntil;
    if (line->reader.partial()) sooner = std::min(sooner, line->lastByteAt + line->stallMs);
    if (!waitUntil(lock, line, deadline, sooner)) {
      if (queued) std::erase(line->waiting, s);
      line->changed.notify_all();
      return false;
    }
  }
  if (queued) std::erase(line->waiting, s);
  if (request) {
    line->holder = s;
    line->streaming = false;
    line->chunksSeen.clear();
    line->holdUntil = nowMs() + line->answerWaitMs;
  }
  line->changed.notify_all();
  return true;
}

}  // namespace

}  // namespace serwire

using namespace serwire;

extern "C" {

// Serial: port text (the port's name and its line options, port.h: "COM3;rs485;rts=low"), device id
// (0..255), baud rate. A port that other sessions of this process hold is shared: at the rate and
// with the options they opened it with, with a device id none of them has, and not once its modem
// was spoken to.
ZEZAVE_API intptr_t ZEZAVE_CALL ZEZAVE_INIT(const char *portText, int32_t deviceId, int32_t baudRate) {
  if (portText == nullptr || deviceId < 0 || deviceId > 255 || !supportedBaudRate(baudRate)) return 0;
  try {
    std::string name;
    LineOptions options;
    if (!parsePortText(portText, &name, &options)) return 0;
    const char *portName = name.c_str();
    const std::string key = portKey(portName);
    if (key.empty()) return 0;
    auto session = std::make_unique<Session>();
    session->deviceId = static_cast<uint8_t>(deviceId);
    Table &t = table();
    std::lock_guard tableLock(t.mutex);
    auto found = t.lines.find(key);
    if (found != t.lines.end()) {
      Line *line = found->second;
      std::lock_guard lock(line->mutex);
      if (line->baudRate != baudRate || !(line->options == options) || line->modem || line->sessions[session->deviceId] != nullptr) return 0;
      session->line = line;
      line->sessions[session->deviceId] = session.get();
      ++line->sessionCount;
      return reinterpret_cast<intptr_t>(session.release());
    }
    Port *port = openPort(portName, baudRate, options);
    if (port == nullptr) return 0;
    std::unique_ptr<Line> line;
    try {
      line = std::make_unique<Line>(port, key, baudRate, options);
      line->sessions[session->deviceId] = session.get();
      line->sessionCount = 1;
      session->line = line.get();
      t.lines.emplace(key, line.get());
    } catch (...) {
      closePort(port);
      throw;
    }
    try {
      line->pump = std::thread([l = line.get()] { l->pumpLoop(); });
    } catch (...) {
      t.lines.erase(key);
      closePort(port);
      throw;
    }
    line.release();
    return reinterpret_cast<intptr_t>(session.release());
  } catch (...) {
    return 0;
  }
}

ZEZAVE_API void ZEZAVE_CALL ZEZAVE_CLOSE(intptr_t transport) {
  Session *s = fromHandle(transport);
  if (s == nullptr) return;
  Line *line = s->line;
  Table &t = table();
  std::unique_lock tableLock(t.mutex);
  bool last = false;
  {
    std::lock_guard lock(line->mutex);
    line->sessions[s->deviceId] = nullptr;
    if (line->holder == s) line->release();
    std::erase(line->waiting, s);
    last = --line->sessionCount == 0;
    if (last) line->stopping = true;
    line->changed.notify_all();
  }
  delete s;
  if (!last) return;
  // The table stays locked until the port is closed, so a new open of it waits for that.
  t.lines.erase(line->key);
  wakePort(line->port);
  line->pump.join();
  closePort(line->port);
  delete line;
}

ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_SEND(intptr_t transport, const void *bytes, int32_t length) {
  Session *s = fromHandle(transport);
  if (s == nullptr || bytes == nullptr || length < kMinPacket || length > kMaxPacket) return 0;
  Line *line = s->line;
  const auto *packet = static_cast<const uint8_t *>(bytes);
  uint8_t frame[kMaxFrame];
  const int32_t size = encodeFrame(Direction::ToDevice, s->deviceId,
                                   std::span<const uint8_t>(packet, static_cast<size_t>(length)), frame);
  const bool request = qeltra::loadU16(packet) < qeltra::REPLY_OK;
  std::unique_lock lock(line->mutex);
  if (!line->modem && !takeTurn(s, lock, request)) return 0;
  std::unique_lock send(line->sendSide);
  lock.unlock();
  const bool sent = writePort(line->port, std::span<const uint8_t>(frame, static_cast<size_t>(size)), line->sendTimeoutMs);
  send.unlock();
  if (!sent && request) {  // nothing to wait for: the line is free again
    lock.lock();
    if (line->holder == s) line->release();
    line->changed.notify_all();
  }
  return sent ? 1 : 0;
}

ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READ(intptr_t transport, void *buffer, int32_t capacity, int32_t timeoutMs) {
  Session *s = fromHandle(transport);
  if (s == nullptr || buffer == nullptr || capacity <= 0) return 0;
  const size_t room = capacity < kMaxPacket ? static_cast<size_t>(capacity) : static_cast<size_t>(kMaxPacket);
  return readPacket(s, std::span<uint8_t>(static_cast<uint8_t *>(buffer), room), timeoutMs < 0 ? 0 : timeoutMs);
}

// Cuts this session's pending read short, or its next one; other sessions' reads go on.
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_TERMINALREAD(intptr_t transport) {
  Session *s = fromHandle(transport);
  if (s == nullptr) return;
  std::lock_guard lock(s->line->mutex);
  s->woken = true;
  s->line->changed.notify_all();
}

// The answer to a command is what the line brings after it: whatever came before is thrown away.
// Only a line that one session holds has its modem spoken to; on a shared line nothing is sent.
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_SENDTOMODEM(intptr_t transport, const char *text, int32_t length) {
  Session *s = fromHandle(transport);
  if (s == nullptr || text == nullptr || length <= 0) return;
  if (length > kMaxPacket) length = kMaxPacket;
  Line *line = s->line;
  std::unique_lock lock(line->mutex);
  if (line->sessionCount != 1) return;
  line->modem = true;
  line->reader.clear();
  discardInput(line->port);
  std::lock_guard send(line->sendSide);
  lock.unlock();
  writePort(line->port, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text), static_cast<size_t>(length)),
            line->sendTimeoutMs);
}

// Collects the modem's answer, echo included, until a final result line ("OK", "CONNECT...",
// "ERROR", "NO CARRIER", "BUSY", "NO DIALTONE", "NO ANSWER") or the time-out. An answer not complete
// by then stays on hand for the next call. The text is terminated within the 1032-byte buffer.
ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READFROMMODEM(intptr_t transport, char *buffer, int32_t /*commandLength*/,
                                                    int32_t timeoutMs) {
  Session *s = fromHandle(transport);
  if (s == nullptr || buffer == nullptr) return 0;
  return readModemAnswer(s, buffer, timeoutMs < 0 ? 0 : timeoutMs);
}

}  // extern "C"
