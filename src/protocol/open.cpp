// Opening and closing sessions and the authentication answer.
#include <atomic>
#include <new>

#include "last_error.h"
#include "modem.h"
#include "session.h"

namespace qeltra {

namespace {

// Outcome of the most recent open, process-wide.
std::atomic<int32_t> lastError{0};

// Stage values for `lastError`. openSession usually stores the value before the step it describes,
// so an early return leaves the right one behind.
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

// Only the low eight bits of the tick count go into the answer: a tick of 0x1234 passes 0x34.
uint32_t authAnswer(uint32_t password, uint16_t sessionId) {
  return authAnswerWithTick(password, sessionId, static_cast<uint8_t>(platform::tickMs()));
}

// Teardown of an open session or of an open that failed once the transport was open.
void teardown(ProtocolSession *s) {
  if (s->receiveThread != nullptr && platform::isCurrentThread(s->receiveThread)) {
    // Called from the event callback: the receive thread finishes the release once it returns.
    platform::setEvent(s->stopEvent);
    // The caller must not touch `s` after this: once the flag is visible, the release belongs to
    // the receive thread.
    s->releaseOnReturn.store(true, std::memory_order_release);
    return;
  }
  // The thread has to stop first, because releaseSession destroys the events and the transport it
  // works with.
  stopReceiveThread(s);
  releaseSession(s);
}

// Returns the session, or nullptr with everything acquired so far released and the reason in
// `lastError`. That value is shared by the whole process, so opens running at the same time
// overwrite each other's stage.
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
  // An empty dial string passes the check with length 0 and opens a direct session, just like a
  // null one.
  if (dialLength > 0) setDialNumber(s, dialString, dialLength);
  const TransportEntries entries = bindTransport(s->transport, library);
  s->eventCallback = eventCallback;

  lastError = OPEN_MISSING_ENTRY_POINTS;
  if (!entries.packet || (s->modem.viaModem && !bindModem(s->transport))) {
    releaseSession(s);
    return nullptr;
  }

  lastError = OPEN_TRANSPORT_FAILED;
  if (!openTransport(s->transport, address, linkParam1, linkParam2, libraryFile)) {
    releaseSession(s);
    return nullptr;
  }

  // The transport is open from here on, so later failures go through teardown instead of
  // releaseSession alone.
  lastError = OPEN_TRANSPORT_OPEN;
  s->eventContext = eventContext;
  bool ready = createReceiveEvents(s);
  if (ready) {
    try {
      // Room for four entries is taken now, where running out of memory can still fail the open
      // cleanly. The catch keeps the exception from leaving through the C interface.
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
    // `receiveThread` may still be null here; teardown tests for that before comparing threads.
    teardown(s);
    return nullptr;
  }

  lastError = OPEN_THREAD_RUNNING;
  int32_t openTimeout = OPEN_TIMEOUT_MS;
  if (s->modem.viaModem) {
    // Dialling needs the running receive thread, which reads the modem's answers and signals them.
    if (!dialModem(s)) {
      lastError = OPEN_MODEM_FAILED;
      teardown(s);
      return nullptr;
    }
    openTimeout = MODEM_OPEN_TIMEOUT_MS;
  }

  int16_t word = static_cast<int16_t>(OP_OPEN_SESSION);
  const int32_t id = sendCommand(s, &word, nullptr, 0, 0, openTimeout);
  if (wordIs(word, REPLY_OK)) {
    // exchange returns the session id sign-extended from 16 bits, so id 40000 arrives as -25536;
    // the cast restores 40000.
    s->sessionId.store(static_cast<uint16_t>(id), std::memory_order_relaxed);
    s->nextSequence.store(1, std::memory_order_relaxed);
    lastError = OPEN_OK;
    return s;
  }
  if (wordIs(word, REPLY_AUTH_REQUIRED)) {
    lastError = OPEN_AUTH_FAILED;
    // Both values must be stored before the authentication command, since exchange reads them when
    // it builds the packet.
    s->sessionId.store(static_cast<uint16_t>(id), std::memory_order_relaxed);
    s->nextSequence.store(1, std::memory_order_relaxed);
    uint8_t answer[4];
    storeU32(answer, authAnswer(static_cast<uint32_t>(password), static_cast<uint16_t>(id)));
    word = static_cast<int16_t>(OP_AUTH);
    // The reply capacity of 4 also raises the attempts in exchange from two to four, given a
    // non-zero timeout.
    sendCommand(s, &word, answer, 4, 4, AUTH_TIMEOUT_MS);
    if (wordIs(word, REPLY_OK)) {
      lastError = OPEN_OK;
      return s;
    }
    teardown(s);
    return nullptr;
  }
  // On a dialled session any other outcome, silence included, is reported as a modem failure.
  lastError = s->modem.viaModem ? OPEN_MODEM_FAILED : OPEN_REJECTED;
  teardown(s);
  return nullptr;
}

}  // namespace

// Frees the session for good; the receive thread must no longer be using it. Abandoned threads are
// joined before the events and transport go away.
void releaseSession(ProtocolSession *s) {
  for (platform::Thread *t : s->abandonedThreads) platform::joinThread(t);
  s->abandonedThreads.clear();
  destroyReceiveEvents(s);
  releaseTransport(s->transport);
  delete s;
}

void recordLastError(int32_t code) { lastError = code; }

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
      // The flag is set before the wake-up: the waiting exchange finds `replyLength` still -1 if
      // no reply came, moves on, and then sees the cancellation.
      s->cancel.store(true, std::memory_order_release);
      platform::setEvent(s->replyEvent);
      cutReadShort(s->transport);
    }
  } else {
    endCallsInFlight(s);
  }
  int16_t word = static_cast<int16_t>(OP_CLOSE_SESSION);
  // The outcome is ignored, so an unanswered close still releases the session. This calls
  // sendCommand directly, past the admission check that turns away exported calls.
  sendCommand(s, &word, nullptr, 0, 0, CLOSE_TIMEOUT_MS);
  // Hanging up comes after the close command, which needs the connection, and before teardown,
  // because the receive thread must read the modem's answer.
  hangUpModem(s);
  if (s->transport.terminalRead != nullptr) {
    // Keep the thread from going straight back into a read once the terminal read has cut it short.
    platform::resetEvent(s->receiveEnable);
    cutReadShort(s->transport);
    // The wait is bounded, so teardown follows even if the thread never reports idle.
    platform::waitEvent(s->readIdle, CLOSE_IDLE_WAIT_MS);
  }
  teardown(s);
}

QELTRA_API int32_t QELTRA_CALL QELTRA_LASTERROR(void) { return lastError.load(); }
}
