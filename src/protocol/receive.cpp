// The receive thread: the only reader of the transport outside a chunked download. It checks every
// packet, answers and delivers real-time events, hands the awaited reply to the caller waiting in
// `exchange` and drops every other reply.
#include <cstring>
#include <new>

#include "session.h"

namespace qeltra {

namespace {

struct ReceiveStart {
  ProtocolSession *session;
  uint32_t generation;
};

bool isCurrent(const ProtocolSession *s, uint32_t generation) {
  return s->threadGeneration.load(std::memory_order_acquire) == generation;
}

// Gives up the gate, setting `released` (null: none) first and waking its waiters only once the gate
// is free, so that the thread released takes the gate without waiting for it.
void unlockGate(ProtocolSession *s, platform::Event *released) {
  if (released != nullptr) platform::setEventQuietly(released);
  platform::unlockMutex(s->gate);
  if (released != nullptr) platform::wakeWaiters(released);
}

// Delivers an event (unless it repeats the last one delivered) and acknowledges it in place, also
// when the callback closed the session: the link stays open until the thread releases it, and a
// device repeats an unacknowledged event to whichever session comes next.
void handleEvent(ProtocolSession *s, int32_t n) {
  uint8_t *p = s->rxPacket;
  const PacketHeader h = readHeader(p);
  if (s->eventCallback != nullptr) {
    if (!(s->lastEventSequence == h.sequence && h.sequence != 0)) {
      const CallbackScope scope(s);  // calls on this session from the callback fail at once
      s->eventCallback(s->eventContext, h.session, n - HEADER_SIZE, p + HEADER_SIZE);
    }
    s->lastEventSequence = h.sequence;
  }
  writeHeader(p, PacketHeader{REPLY_OK, 0, s->sessionId.load(std::memory_order_relaxed), h.sequence});
  sealPacket(std::span<uint8_t>(p, HEADER_SIZE));
  transportSend(s->transport, p, HEADER_SIZE);
}

// A CR LF pair is one line end however the line delivers it. The transport may end an answer at a
// CR whose LF is still on its way (a slow line, an adapter passing bytes on by its timer); that LF
// then opens the next answer, where it would count as a line end of its own and move the answer's
// third line end off its result word. It is taken off there. Runs under the gate.
void joinSplitLineEnd(ProtocolSession *s) {
  char *text = reinterpret_cast<char *>(s->rxPacket);
  if (s->modem.answerEndsInCr && text[0] == '\n') std::memmove(text, text + 1, MAX_PACKET - 1);
  const size_t length = std::strlen(text);  // the answer is terminated within rxPacket
  s->modem.answerEndsInCr = length > 0 && text[length - 1] == '\r';
}

// One modem cycle after `receiveEnable` was seen set: the thread reads the modem's answer text while
// the session is being dialled. It keeps to the gate and `readIdle` as a packet cycle does, so a
// caller pausing it before a command knows it is out of its read. Returns false when it must end.
bool modemCycle(ProtocolSession *s, uint32_t generation, int32_t &readTimeout) {
  platform::lockMutex(s->gate);
  if (!isCurrent(s, generation) || platform::waitEvent(s->stopEvent, 0)) {
    platform::unlockMutex(s->gate);
    return false;
  }
  const bool enabled = platform::waitEvent(s->receiveEnable, 0);
  const uint32_t sends = s->modem.sends.load(std::memory_order_relaxed);
  if (enabled) platform::resetEvent(s->readIdle);
  platform::unlockMutex(s->gate);
  if (!enabled) return true;

  const int32_t command = s->modem.command.load(std::memory_order_acquire);
  if (command == MODEM_PROBE) readTimeout = MODEM_PROBE_READ_MS;
  else if (command == MODEM_DIAL) readTimeout = MODEM_DIAL_MS;
  int32_t got = 0;
  if (s->transport.readFromModem != nullptr) {
    got = s->transport.readFromModem(s->transport.handle, reinterpret_cast<char *>(s->rxPacket),
                                     s->modem.commandLength.load(std::memory_order_acquire), readTimeout);
  } else {
    platform::sleepMs(MODEM_NO_READ_PAUSE_MS);
  }
  if (isCurrent(s, generation)) platform::setEvent(s->readIdle);

  platform::lockMutex(s->gate);
  if (platform::waitEvent(s->stopEvent, 0) || !isCurrent(s, generation)) {
    platform::unlockMutex(s->gate);
    return false;
  }
  // Without a terminal read a command may go out while the thread reads; its answer is then this one.
  const bool current = s->transport.terminalRead == nullptr || s->modem.sends.load(std::memory_order_relaxed) == sends;
  const bool handedOver = got != 0 && current;
  if (handedOver) {
    s->rxPacket[MAX_PACKET - 1] = 0;  // the answer is read as text: keep it terminated
    joinSplitLineEnd(s);
    // Pause before signalling, so a caller that re-enables reading right after the signal is not undone.
    platform::resetEvent(s->receiveEnable);
  }
  unlockGate(s, handedOver ? s->replyEvent : nullptr);
  return true;
}

// One packet cycle after `receiveEnable` was seen set. Returns false when the thread must end.
bool packetCycle(ProtocolSession *s, uint32_t generation) {
  // Re-check under the gate: a caller that has cleared `receiveEnable` and holds the gate must not
  // find the thread slipping into a read behind its back.
  platform::lockMutex(s->gate);
  if (!isCurrent(s, generation) || platform::waitEvent(s->stopEvent, 0)) {
    platform::unlockMutex(s->gate);
    return false;
  }
  const bool enabled = platform::waitEvent(s->receiveEnable, 0);
  if (enabled) platform::resetEvent(s->readIdle);
  platform::unlockMutex(s->gate);
  if (!enabled) return true;

  const int32_t n = transportRead(s->transport, s->rxPacket, MAX_PACKET, RECEIVE_READ_MS);
  if (isCurrent(s, generation)) platform::setEvent(s->readIdle);

  // Nothing read is looked at while a caller holds the gate between its pause and its re-enable.
  platform::lockMutex(s->gate);
  if (platform::waitEvent(s->stopEvent, 0) || !isCurrent(s, generation)) {
    platform::unlockMutex(s->gate);
    return false;
  }
  if (n < HEADER_SIZE || n > MAX_PACKET || !checksumMatches(std::span<const uint8_t>(s->rxPacket, n))) {
    platform::unlockMutex(s->gate);
    return true;  // nothing, a fragment without a whole header, or a damaged packet: dropped
  }
  const PacketHeader h = readHeader(s->rxPacket);
  if (h.code == OP_EVENT) {
    platform::unlockMutex(s->gate);  // never held while the callback runs
    handleEvent(s, n);
    return true;
  }
  // Only the answer to the request being waited for is handed over; a duplicate of a reply already
  // taken, a reply to an older request or one numbered ahead (a stray: every attempt of an
  // exchange sends the same number) is dropped, and reading goes on.
  const bool handedOver = h.sequence == s->awaitedSequence;
  if (handedOver) {
    s->awaitedSequence = NO_AWAITED_REPLY;
    s->replyLength.store(n - HEADER_SIZE, std::memory_order_release);
    platform::resetEvent(s->receiveEnable);
  }
  unlockGate(s, handedOver ? s->replyEvent : nullptr);
  return true;
}

int receiveMain(void *raw) {
  const ReceiveStart start = *static_cast<ReceiveStart *>(raw);
  delete static_cast<ReceiveStart *>(raw);
  ProtocolSession *s = start.session;
  int32_t modemTimeout = MODEM_PROBE_READ_MS;
  for (;;) {
    if (platform::waitEvent(s->stopEvent, 0) || !isCurrent(s, start.generation)) break;
    if (!platform::waitEvent(s->receiveEnable, RECEIVE_ENABLE_POLL_MS)) continue;
    if (platform::waitEvent(s->stopEvent, 0)) break;
    if (s->modem.phoneNumber[0].load(std::memory_order_acquire) != 0) {
      if (!modemCycle(s, start.generation, modemTimeout)) break;
      continue;
    }
    if (!packetCycle(s, start.generation)) break;
    if (s->releaseOnReturn.load(std::memory_order_acquire)) {
      // QELTRA_CLOSE ran inside the event callback on this very thread: finish the release here.
      platform::detachThread(s->receiveThread);
      s->receiveThread = nullptr;
      // A call another thread had in flight was told to end by the close; release once it left.
      s->calls.waitEmpty();
      releaseSession(s);
      return 0;
    }
  }
  return 0;
}

}  // namespace

bool createReceiveEvents(ProtocolSession *s) {
  s->replyEvent = platform::createEvent(false);
  s->receiveEnable = platform::createEvent(false);
  s->readIdle = platform::createEvent(true);
  s->stopEvent = platform::createEvent(false);
  s->gate = platform::createMutex();
  return s->replyEvent && s->receiveEnable && s->readIdle && s->stopEvent && s->gate;
}

void destroyReceiveEvents(ProtocolSession *s) {
  platform::destroyEvent(s->replyEvent);
  platform::destroyEvent(s->receiveEnable);
  platform::destroyEvent(s->readIdle);
  platform::destroyEvent(s->stopEvent);
  platform::destroyMutex(s->gate);
}

bool startReceiveThread(ProtocolSession *s) {
  auto *start = new (std::nothrow) ReceiveStart{s, s->threadGeneration.load(std::memory_order_relaxed)};
  if (start == nullptr) return false;
  platform::Thread *t = platform::startThread(receiveMain, start);
  if (t == nullptr) {
    delete start;
    return false;
  }
  s->receiveThread = t;
  return true;
}

void stopReceiveThread(ProtocolSession *s) {
  if (s->stopEvent != nullptr) platform::setEvent(s->stopEvent);
  // Wake a paused thread and cut a pending read short, so the thread notices the stop at once.
  if (s->receiveEnable != nullptr) platform::setEvent(s->receiveEnable);
  cutReadShort(s->transport);
  platform::joinThread(s->receiveThread);
  s->receiveThread = nullptr;
}

void restartReceiveThread(ProtocolSession *s) {
  // The given-up thread stays joinable until the teardown, so nothing is released while it could
  // still come back from its read; it sees the new generation and ends without reading again.
  try {
    s->abandonedThreads.push_back(s->receiveThread);
  } catch (...) {
    return;  // no room to remember it: keep the old thread rather than lose track of it
  }
  s->receiveThread = nullptr;
  s->threadGeneration.fetch_add(1, std::memory_order_acq_rel);
  startReceiveThread(s);  // on failure the session has no reader; its requests time out
}

ReceivePause::ReceivePause(ProtocolSession *s, int32_t idleWaitMs) : session_(s) {
  platform::lockMutex(s->gate);
  s->awaitedSequence = NO_AWAITED_REPLY;
  platform::resetEvent(s->replyEvent);
  platform::resetEvent(s->receiveEnable);
  // The thread clears `readIdle` under the gate before each read and sets it once the read is over,
  // so with the gate held a clear `readIdle` means it is inside a read (or on its way in) and a set
  // one that it is not and, `receiveEnable` being clear, will not start one: only a read that is
  // there is cut short, and a paused thread gets no wake-up that would end its next read at once.
  if (!platform::waitEvent(s->readIdle, 0) && cutReadShort(s->transport) &&
      !platform::waitEvent(s->readIdle, idleWaitMs))
    restartReceiveThread(s);
  // Without a terminal read the thread may sit in a read, but it cannot look at or hand over
  // anything while the gate is held: that is its pause.
}

ReceivePause::~ReceivePause() {
  // The thread released here takes the gate first thing: it is woken once the gate is free.
  unlockGate(session_, resume_ ? session_->receiveEnable : nullptr);
}

ResumeReadingOnExit::~ResumeReadingOnExit() { platform::setEvent(session_->receiveEnable); }

void stopAwaitingReply(ProtocolSession *s, AfterReply after) {
  // Under the gate: a reply handed over before this is the caller's, none is handed over after it.
  platform::lockMutex(s->gate);
  s->awaitedSequence = NO_AWAITED_REPLY;
  unlockGate(s, after == AfterReply::Resume ? s->receiveEnable : nullptr);
}

}  // namespace qeltra
