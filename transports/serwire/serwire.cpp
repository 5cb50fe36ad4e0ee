// serwire: the serial transport library (RS232, RS485, and a dial-up modem on such a line) that
// libqeltra loads by name. Packets travel in the frames of frame.h; the modem's answers are text
// read straight off the line. Everything that touches the operating system is behind port.h.
//
// Threads: a read (packet or modem) holds the receive side for its duration; sends hold the send
// side, so the receive thread's acknowledgements and a caller's requests never interleave their
// bytes; a terminal read only signals the port's wake-up and may come from any thread.
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "frame.h"
#include "port.h"
#include "qeltra_transport.h"

namespace serwire {

namespace {

constexpr size_t kModemAnswerMax = 1031;  // the answer buffer holds 1032 bytes with its terminator

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Line {
  Line(Port *p, uint8_t id, int32_t baud) : port(p), deviceId(id), reader(Direction::FromDevice, id) {
    // A frame takes 10 bit times a byte on the line.
    const int64_t frameMs = static_cast<int64_t>(kMaxFrame) * 10 * 1000 / baud + 1;
    sendTimeoutMs = static_cast<int32_t>(2 * frameMs + 1000);
    stallMs = 300 + 2 * frameMs;
  }
  Port *port;
  uint8_t deviceId;
  int32_t sendTimeoutMs;
  int64_t stallMs;  // a frame begun that gets no further byte for this long is given up

  std::mutex receiveSide;
  FrameReader reader;
  int64_t lastByteAt = 0;

  std::mutex sendSide;
};

Line *fromHandle(intptr_t transport) { return reinterpret_cast<Line *>(transport); }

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

// Receives more bytes into the reader. False when the read is over (time-out, wake-up or failure).
bool receiveMore(Line *line, int32_t waitMs) {
  size_t count = 0;
  const ReadStatus status = readPort(line->port, line->reader.space(), waitMs, &count);
  if (status != ReadStatus::Data) return status == ReadStatus::TimedOut;
  line->reader.commit(count);
  line->lastByteAt = nowMs();
  return true;
}

int32_t readPacket(Line *line, std::span<uint8_t> out, int32_t timeoutMs) {
  std::lock_guard lock(line->receiveSide);
  const int64_t deadline = nowMs() + timeoutMs;
  bool waited = false;
  for (;;) {
    if (const int32_t n = line->reader.next(out)) return n;
    const int64_t now = nowMs();
    const bool partial = line->reader.partial();
    if (partial && now - line->lastByteAt >= line->stallMs) {
      line->reader.dropHead();
      continue;
    }
    const int64_t left = deadline - now;
    if (left <= 0 && waited) return 0;
    int64_t wait = left > 0 ? left : 0;
    if (partial && line->lastByteAt + line->stallMs - now < wait) wait = line->lastByteAt + line->stallMs - now;
    waited = true;
    const size_t before = line->reader.pending().size();
    if (!receiveMore(line, static_cast<int32_t>(wait))) return 0;
    // A time-out that ends a wait cut short for a stalled frame goes round once more.
    if (line->reader.pending().size() == before && wait == left) return 0;
  }
}

int32_t readModemAnswer(Line *line, char *buffer, int32_t timeoutMs) {
  std::lock_guard lock(line->receiveSide);
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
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
    const int64_t left = deadline - nowMs();
    const size_t before = bytes.size();
    if (!receiveMore(line, static_cast<int32_t>(left > 0 ? left : 0))) return 0;
    if (line->reader.pending().size() == before) return 0;  // timed out
  }
}

}  // namespace

}  // namespace serwire

using namespace serwire;

extern "C" {

// Serial: port name, device id (0..255), baud rate.
ZEZAVE_API intptr_t ZEZAVE_CALL ZEZAVE_INIT(const char *portName, int32_t deviceId, int32_t baudRate) {
  if (portName == nullptr || deviceId < 0 || deviceId > 255 || !supportedBaudRate(baudRate)) return 0;
  Port *port = openPort(portName, baudRate);
  if (port == nullptr) return 0;
  Line *line = new (std::nothrow) Line(port, static_cast<uint8_t>(deviceId), baudRate);
  if (line == nullptr) {
    closePort(port);
    return 0;
  }
  return reinterpret_cast<intptr_t>(line);
}

ZEZAVE_API void ZEZAVE_CALL ZEZAVE_CLOSE(intptr_t transport) {
  Line *line = fromHandle(transport);
  if (line == nullptr) return;
  closePort(line->port);
  delete line;
}

ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_SEND(intptr_t transport, const void *bytes, int32_t length) {
  Line *line = fromHandle(transport);
  if (line == nullptr || bytes == nullptr || length < kMinPacket || length > kMaxPacket) return 0;
  uint8_t frame[kMaxFrame];
  const int32_t size = encodeFrame(Direction::ToDevice, line->deviceId,
                                   std::span<const uint8_t>(static_cast<const uint8_t *>(bytes), length), frame);
  std::lock_guard lock(line->sendSide);
  return writePort(line->port, std::span<const uint8_t>(frame, size), line->sendTimeoutMs) ? 1 : 0;
}

ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READ(intptr_t transport, void *buffer, int32_t capacity, int32_t timeoutMs) {
  Line *line = fromHandle(transport);
  if (line == nullptr || buffer == nullptr || capacity <= 0) return 0;
  const size_t room = capacity < kMaxPacket ? static_cast<size_t>(capacity) : static_cast<size_t>(kMaxPacket);
  return readPacket(line, std::span<uint8_t>(static_cast<uint8_t *>(buffer), room), timeoutMs < 0 ? 0 : timeoutMs);
}

ZEZAVE_API void ZEZAVE_CALL ZEZAVE_TERMINALREAD(intptr_t transport) {
  if (Line *line = fromHandle(transport)) wakePort(line->port);
}

// The answer to a command is what the line brings after it: whatever came before is thrown away.
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_SENDTOMODEM(intptr_t transport, const char *text, int32_t length) {
  Line *line = fromHandle(transport);
  if (line == nullptr || text == nullptr || length <= 0) return;
  if (length > kMaxPacket) length = kMaxPacket;
  {
    std::unique_lock receive(line->receiveSide, std::try_to_lock);
    if (!receive.owns_lock()) {  // a read is pending: cut it short rather than wait it out
      wakePort(line->port);
      receive.lock();
    }
    line->reader.clear();
    discardInput(line->port);
  }
  std::lock_guard lock(line->sendSide);
  writePort(line->port, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text), length),
            line->sendTimeoutMs);
}

// Collects the modem's answer, echo included, until a final result line ("OK", "CONNECT...",
// "ERROR", "NO CARRIER", "BUSY", "NO DIALTONE", "NO ANSWER") or the time-out. An answer not complete
// by then stays on hand for the next call. The text is terminated within the 1032-byte buffer.
ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READFROMMODEM(intptr_t transport, char *buffer, int32_t /*commandLength*/,
                                                    int32_t timeoutMs) {
  Line *line = fromHandle(transport);
  if (line == nullptr || buffer == nullptr) return 0;
  return readModemAnswer(line, buffer, timeoutMs < 0 ? 0 : timeoutMs);
}

}  // extern "C"
