// Opening and closing sessions, the authentication answer and modem dial-up.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "session.h"

namespace qeltra {

namespace {

// Outcome of the most recent open, process-wide.
std::atomic<int32_t> lastError{0};

enum : int32_t {
  OPEN_OK = QELTRA_STAGE_OPEN,
  OPEN_MISSING_ENTRY_POINTS = QELTRA_STAGE_NO_ENTRY_POINTS,
  OPEN_TRANSPORT_FAILED = QELTRA_STAGE_TRANSPORT_FAILED,
  OPEN_TRANSPORT_OPEN = QELTRA_STAGE_TRANSPORT_OPEN,
  OPEN_THREAD_RUNNING = QELTRA_STAGE_THREAD_RUNNING,
  OPEN_THREAD_FAILED = QELTRA_STAGE_THREAD_FAILED,
  OPEN_AUTH_FAILED = QELTRA_STAGE_AUTH_FAILED,
  OPEN_REJECTED = QELTRA_STAGE_REJECTED,
  OPEN_LIBRARY_NOT_LOADED = QELTRA_STAGE_LIBRARY_NOT_LOADED,      // the transport library could not be loaded at all
  OPEN_BAD_DIAL_STRING = QELTRA_STAGE_BAD_DIAL_STRING,  // longer than 19 characters, or a character that is not a dial character
  OPEN_MODEM_FAILED = QELTRA_STAGE_MODEM_FAILED,
};

uint32_t authAnswer(uint32_t password, uint16_t sessionId) {
  return authAnswerWithTick(password, sessionId, static_cast<uint8_t>(platform::tickMs()));
}

// Stops the current receive thread and waits for its end (without limit); threads given up earlier
// are joined by releaseSession.
void stopReceiveThread(ProtocolSession *s) {
  if (s->stopEvent != nullptr) platform::setEvent(s->stopEvent);
  // Wake a paused thread and cut a pending read short, so the thread notices the stop at once.
  if (s->receiveEnable != nullptr) platform::setEvent(s->receiveEnable);
  cutReadShort(s->transport);
  platform::joinThread(s->receiveThread);
  s->receiveThread = nullptr;
}

// Teardown of an open session or of an open that failed once the transport was open.
void teardown(ProtocolSession *s) {
  if (s->receiveThread != nullptr && platform::isCurrentThread(s->receiveThread)) {
    // Called from the event callback: the receive thread finishes the release once it returns.
    platform::setEvent(s->stopEvent);
    s->releaseOnReturn.store(true, std::memory_order_release);
    return;
  }
  stopReceiveThread(s);
  releaseSession(s);
}

int32_t sendModemCommand(ProtocolSession *s, int32_t id) {
  char text[32];
  int length = 0;
  switch (id) {
    case MODEM_PROBE: length = std::snprintf(text, sizeof text, "AT\r"); break;
    case MODEM_DIAL: {
      char number[PHONE_NUMBER_SIZE];
      for (int i = 0; i < PHONE_NUMBER_SIZE; ++i) number[i] = s->phoneNumber[i].load(std::memory_order_relaxed);
      number[PHONE_NUMBER_SIZE - 1] = 0;
      length = std::snprintf(text, sizeof text, "ATD%s\r", number);
      break;
    }
    case MODEM_ESCAPE: length = std::snprintf(text, sizeof text, "+++\r"); break;
    case MODEM_ESCAPE_HANGUP: length = std::snprintf(text, sizeof text, "+++ATH\r"); break;
    default: length = std::snprintf(text, sizeof text, "ATH\r"); break;
  }
  if (length <= 0 || s->transport.sendToModem == nullptr) return 0;
  const int32_t timeout = id == MODEM_DIAL ? MODEM_DIAL_MS : MODEM_COMMAND_MS;
  s->modemCommand.store(id, std::memory_order_release);
  s->modemCommandLength.store(length, std::memory_order_release);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The thread is paused and out of its read before the text goes out, and `replyEvent` is clear:
    // an answer that comes at once is read after the send and never cleared away, and a thread
    // in packet mode (the hang-up at close) cannot slip back into a read and keep `readIdle` clear.
    {
      ReceivePause pause(s, idleWaitFor(timeout));
      s->modemSends.fetch_add(1, std::memory_order_relaxed);
      s->transport.sendToModem(s->transport.handle, text, length);
    }  // the thread reads the answer
    if (platform::waitEvent(s->replyEvent, timeout)) {
      platform::resetEvent(s->replyEvent);
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Position just after the third line-end character (CR or LF) of the text, or 0.
int32_t modemReplyOffset(const char *text, size_t capacity) {
  if (text == nullptr) return 0;
  int ends = 0;
  for (size_t i = 0; i < capacity && text[i] != 0; ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (++ends == 3) return static_cast<int32_t>(i + 1);
    }
  }
  return 0;
}

namespace {

bool answerStartsWith(const ProtocolSession *s, const char *word) {
  const char *text = reinterpret_cast<const char *>(s->rxPacket);
  const int32_t p = modemReplyOffset(text, MAX_PACKET);
  if (p == 0) return false;
  const size_t n = std::strlen(word);
  return static_cast<size_t>(p) + n <= static_cast<size_t>(MAX_PACKET) && std::memcmp(text + p, word, n) == 0;
}

bool dialModem(ProtocolSession *s) {
  if (sendModemCommand(s, MODEM_PROBE) == 0 || !answerStartsWith(s, "OK")) return false;
  if (sendModemCommand(s, MODEM_DIAL) == 0 || !answerStartsWith(s, "CONNECT")) return false;
  return true;
}

// The dial string goes into "ATD%s\r" as it stands: anything but dial characters (a CR above all,
// which would end the dial command and start another) could make the modem run commands of the
// caller's choosing. Only digits, the dial modifiers and blanks pass, at most 19 in all.
bool validDialString(const char *text, size_t *length) {
  size_t n = 0;
  for (; text[n] != 0; ++n) {
    if (n + 1 >= static_cast<size_t>(PHONE_NUMBER_SIZE)) return false;
    const char c = text[n];
    if ((c >= '0' && c <= '9') || std::strchr("*#+,PTWptw!@ ", c) != nullptr) continue;
    return false;
  }
  *length = n;
  return true;
}

void *openSession(const char *libraryFile, const char *address, int32_t linkParam1, int32_t linkParam2,
                  QeltraEventCallback eventCallback, intptr_t eventContext, int32_t password, const char *dialString) {
  size_t dialLength = 0;
  if (dialString != nullptr && !validDialString(dialString, &dialLength)) {
    lastError = OPEN_BAD_DIAL_STRING;
    return nullptr;
  }
  auto *s = new (std::nothrow) ProtocolSession{};
  if (s == nullptr) {
    lastError = OPEN_THREAD_FAILED;
    return nullptr;
  }
  platform::Library *library = platform::loadLibrary(libraryFile);
  if (library == nullptr) {
    lastError = OPEN_LIBRARY_NOT_LOADED;
    releaseSession(s);
    return nullptr;
  }
  if (dialLength > 0) {
    for (size_t i = 0; i < dialLength; ++i) s->phoneNumber[i].store(dialString[i], std::memory_order_relaxed);
    s->viaModem = true;
  }
  const TransportEntries entries = bindTransport(s->transport, library);
  s->eventCallback = eventCallback;

  lastError = OPEN_MISSING_ENTRY_POINTS;
  if (!entries.packet || (s->viaModem && !bindModem(s->transport))) {
    releaseSession(s);
    return nullptr;
  }

  lastError = OPEN_TRANSPORT_FAILED;
  if (!openTransport(s->transport, address, linkParam1, linkParam2)) {
    releaseSession(s);
    return nullptr;
  }

  lastError = OPEN_TRANSPORT_OPEN;
  s->eventContext = eventContext;
  s->replyEvent = platform::createEvent(false);
  s->receiveEnable = platform::createEvent(false);
  s->readIdle = platform::createEvent(true);
  s->stopEvent = platform::createEvent(false);
  s->gate = platform::createMutex();
  bool ready = s->replyEvent && s->receiveEnable && s->readIdle && s->stopEvent && s->gate;
  if (ready) {
    try {
      s->abandonedThreads.reserve(4);
    } catch (...) {
      ready = false;
    }
  }
  if (ready) {
    platform::setEvent(s->receiveEnable);
    ready = startReceiveThread(s);
  }
  if (!ready) {
    lastError = OPEN_THREAD_FAILED;
    teardown(s);
    return nullptr;
  }

  lastError = OPEN_THREAD_RUNNING;
  int32_t openTimeout = OPEN_TIMEOUT_MS;
  if (s->viaModem) {
    if (!dialModem(s)) {
      lastError = OPEN_MODEM_FAILED;
      teardown(s);
      return nullptr;
    }
    for (auto &c : s->phoneNumber) c.store(0, std::memory_order_release);  // packet mode from now on
    openTimeout = MODEM_OPEN_TIMEOUT_MS;
  }

  int16_t word = static_cast<int16_t>(OP_OPEN_SESSION);
  const int32_t id = sendCommand(s, &word, nullptr, 0, 0, openTimeout);
  if (wordIs(word, REPLY_OK)) {
    s->sessionId.store(static_cast<uint16_t>(id), std::memory_order_relaxed);
    s->nextSequence.store(1, std::memory_order_relaxed);
    lastError = OPEN_OK;
    return s;
  }
  if (wordIs(word, REPLY_AUTH_REQUIRED)) {
    lastError = OPEN_AUTH_FAILED;
    s->sessionId.store(static_cast<uint16_t>(id), std::memory_order_relaxed);
    s->nextSequence.store(1, std::memory_order_relaxed);
    uint8_t answer[4];
    storeU32(answer, authAnswer(static_cast<uint32_t>(password), static_cast<uint16_t>(id)));
    word = static_cast<int16_t>(OP_AUTH);
    sendCommand(s, &word, answer, 4, 4, AUTH_TIMEOUT_MS);
    if (wordIs(word, REPLY_OK)) {
      lastError = OPEN_OK;
      return s;
    }
    teardown(s);
    return nullptr;
  }
  lastError = s->viaModem ? OPEN_MODEM_FAILED : OPEN_REJECTED;
  teardown(s);
  return nullptr;
}

}  // namespace

void releaseSession(ProtocolSession *s) {
  for (platform::Thread *t : s->abandonedThreads) platform::joinThread(t);
  s->abandonedThreads.clear();
  platform::destroyEvent(s->replyEvent);
  platform::destroyEvent(s->receiveEnable);
  platform::destroyEvent(s->readIdle);
  platform::destroyEvent(s->stopEvent);
  platform::destroyMutex(s->gate);
  releaseTransport(s->transport);
  delete s;
}

}  // namespace qeltra

using namespace qeltra;

extern "C" {

QELTRA_API void *QELTRA_CALL QELTRA_INIT(const char *libraryFile, const char *address, int32_t linkParam1,
                                         int32_t linkParam2, QeltraEventCallback eventCallback, intptr_t eventContext,
                                         int32_t password) {
  return openSession(libraryFile, address, linkParam1, linkParam2, eventCallback, eventContext, password, nullptr);
}

QELTRA_API void *QELTRA_CALL QELTRA_INITEX(const char *libraryFile, const char *address, int32_t linkParam1,
                                           int32_t linkParam2, QeltraEventCallback eventCallback,
                                           intptr_t eventContext, int32_t password, const char *dialString) {
  return openSession(libraryFile, address, linkParam1, linkParam2, eventCallback, eventContext, password, dialString);
}

QELTRA_API void QELTRA_CALL QELTRA_CLOSE(void *session) {
  if (session == nullptr) return;
  auto *s = static_cast<ProtocolSession *>(session);
  if (inOwnCallback(s)) {
    // On the receive thread: a call another thread has in flight is told to end now, and the thread
    // releases the session once the callback has returned and that call has left.
    s->calls.close();
    if (s->calls.occupied()) {
      s->cancel.store(true, std::memory_order_release);
      platform::setEvent(s->replyEvent);
      cutReadShort(s->transport);
    }
  } else {
    endCallsInFlight(s);
  }
  int16_t word = static_cast<int16_t>(OP_CLOSE_SESSION);
  sendCommand(s, &word, nullptr, 0, 0, CLOSE_TIMEOUT_MS);
  if (s->viaModem) sendModemCommand(s, MODEM_ESCAPE_HANGUP);
  if (s->transport.terminalRead != nullptr) {
    // Keep the thread from going straight back into a read once the terminal read has cut it short.
    platform::resetEvent(s->receiveEnable);
    cutReadShort(s->transport);
    platform::waitEvent(s->readIdle, CLOSE_IDLE_WAIT_MS);
  }
  teardown(s);
}

QELTRA_API int32_t QELTRA_CALL QELTRA_LASTERROR(void) { return lastError.load(); }
}
