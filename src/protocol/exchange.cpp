// The request/reply exchange and QELTRA_SENDCMD.
#include <algorithm>

#include "session.h"

namespace qeltra {

namespace {
int32_t attemptsFor(uint16_t code, int32_t replyCapacity, int32_t timeout) {
  int32_t attempts = replyCapacity > 0 ? 4 : 2;
  if (code == OP_OPEN_SESSION) attempts = 2;
  if (code == OP_CLOSE_SESSION) attempts = 1;
  if (timeout == 0) attempts = 1;
  return attempts;
}

bool isNeverRepeated(uint16_t code) { return code == 16 || code == 17 || (code >= 1001 && code <= 1007); }
}  // namespace

int32_t exchange(ProtocolSession *s, int16_t *command, void *buffer, int32_t replyCapacity, int32_t requestLength,
                 int32_t timeout, AfterReply after, int32_t *timeoutCount, SilentRun *silence, int32_t firstWaitMs) {
  const uint16_t code = static_cast<uint16_t>(*command);
  // The attempts follow the reply capacity the caller asked for; without a buffer nothing is copied.
  const int32_t attempts = attemptsFor(code, replyCapacity, timeout);
  if (buffer == nullptr || replyCapacity < 0) replyCapacity = 0;
  if (requestLength < 0 || requestLength > MAX_DATA || (requestLength > 0 && buffer == nullptr)) {
    *command = STATUS_LINK_FAILED;
    return 0;
  }
  auto *bytes = static_cast<uint8_t *>(buffer);

  // Built once: every attempt sends the identical packet, so a late reply to an earlier attempt
  // answers the current one as well.
  uint8_t packet[MAX_PACKET];
  const uint16_t sequence = s->nextSequence.load(std::memory_order_relaxed);
  const int32_t length =
      buildPacket(packet, code, s->sessionId.load(std::memory_order_relaxed), sequence,
                  std::span<const uint8_t>(bytes, static_cast<size_t>(requestLength)));
  const uint16_t followOn = static_cast<uint16_t>(sequence + 1);
  const int32_t idleWait = idleWaitFor(timeout);

  int16_t word = STATUS_NO_REPLY;
  int32_t result = -2;
  for (int32_t attempt = 0; attempt < attempts; ++attempt) {
    {
      ReceivePause pause(s, idleWait);
      if (cancelled(s)) {  // the session is being closed under this call
        word = STATUS_LINK_FAILED;
        result = -1;
        break;
      }
      s->replyLength.store(-1, std::memory_order_relaxed);
      if (transportSend(s->transport, packet, length) == 0) {
        pause.stayPaused();  // nothing went out, so there is nothing to read for
        word = STATUS_LINK_FAILED;
        result = -1;
        break;
      }
      s->nextSequence.store(followOn, std::memory_order_release);
      s->awaitedSequence = sequence;  // the gate is held: the thread sees it with its next packet
    }  // the thread reads again

    const bool early = attempt == 0 && attempts > 1 && firstWaitMs >= 0 && firstWaitMs < timeout;
    if (!platform::waitEvent(s->replyEvent, early ? firstWaitMs : timeout)) {
      if (early) continue;  // sent again sooner than the time-out
      if (timeoutCount != nullptr) ++*timeoutCount;
      if (silence != nullptr && silence->quiet()) break;
      continue;
    }
    const int32_t replyLength = s->replyLength.load(std::memory_order_acquire);
    if (replyLength < 0) continue;
    const int32_t copy = std::min(replyLength, replyCapacity);
    if (copy > 0) std::memcpy(bytes, s->rxPacket + HEADER_SIZE, static_cast<size_t>(copy));
    const PacketHeader reply = readHeader(s->rxPacket);
    if (reply.code == REPLY_RETRY) {
      if (silence != nullptr) silence->heard();
      platform::sleepMs(RETRY_PAUSE_MS);
      continue;
    }
    word = static_cast<int16_t>(reply.code);
    result = static_cast<int16_t>(reply.session);
    break;
  }
  *command = word;
  stopAwaitingReply(s, after);
  return result;
}

}  // namespace qeltra

using namespace qeltra;

int32_t qeltra::sendCommand(ProtocolSession *s, int16_t *command, void *buffer, int32_t replyCapacity,
                            int32_t requestLength, int32_t timeout) {
  const bool takesData = buffer != nullptr && replyCapacity > 0;
  const uint16_t code = static_cast<uint16_t>(*command);
  const int32_t tries = timeout != 0 ? 2 : 1;

  int16_t word = 0;
  int32_t result = 0;
  for (int32_t attempt = 1;; ++attempt) {
    word = static_cast<int16_t>(code);
    result = exchange(s, &word, buffer, replyCapacity, requestLength, timeout, AfterReply::Resume, nullptr);
    if (isNeverRepeated(code)) break;
    bool retry = false;
    if (wordIs(word, REPLY_OK_EMPTY)) {
      if (!takesData) {
        word = asWord(REPLY_OK);
      } else {
        retry = true;  // reply data was asked for: an empty answer counts as a failure
      }
    } else if (word == STATUS_NO_REPLY || word == STATUS_LINK_FAILED || word == STATUS_TRANSFER_FAILED) {
      retry = true;
    }
    if (!retry || code == OP_OPEN_SESSION || cancelled(s)) break;
    platform::sleepMs(COMMAND_RETRY_PAUSE_MS);
    if (attempt >= tries) break;
  }
  *command = code == OP_CLOSE_SESSION ? asWord(REPLY_OK) : word;
  return result;
}

extern "C" QELTRA_API int32_t QELTRA_CALL QELTRA_SENDCMD(void *session, int16_t *command, void *buffer,
                                                         int32_t replyCapacity, int32_t requestLength, int32_t timeout) {
  if (command == nullptr) return -1;
  auto *s = static_cast<ProtocolSession *>(session);
  const SessionCall call(s);
  if (!call.admitted()) {
    *command = STATUS_LINK_FAILED;
    return -1;
  }
  return sendCommand(s, command, buffer, replyCapacity, requestLength, clampTimeout(timeout));
}
