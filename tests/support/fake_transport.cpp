// The scriptable transport library. Built in variants: FAKE_NO_READ leaves out ZEZAVE_READ,
// FAKE_NO_TERMINALREAD leaves out ZEZAVE_TERMINALREAD, FAKE_NO_MODEM leaves out the modem entry points.
#include "fake_transport.h"

#include "qeltra_transport.h"

namespace {
// Exports the transport's C entry points as thin forwards to one FakeTransport, built on the first
// call of state(). The test gets the same object from fake_transport_state(), so what it scripts
// there is what the sends and reads meet. The handle argument is ignored: sessions over one loaded
// library share queues and records until reset().
fake::FakeTransport &state() {
  static fake::FakeTransport instance;
  return instance;
}
}  // namespace

extern "C" {
ZEZAVE_API fake::FakeTransport *fake_transport_state() { return &state(); }

ZEZAVE_API intptr_t ZEZAVE_CALL ZEZAVE_INIT(const char *address, int32_t linkParam1, int32_t linkParam2) {
  return state().init(address, linkParam1, linkParam2);
}
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_CLOSE(intptr_t) { state().close(); }
ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_SEND(intptr_t, const void *bytes, int32_t length) {
  return state().send(bytes, length);
}
#ifndef FAKE_NO_READ
ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READ(intptr_t, void *buffer, int32_t capacity, int32_t timeoutMs) {
  return state().read(buffer, capacity, timeoutMs);
}
#endif
#ifndef FAKE_NO_TERMINALREAD
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_TERMINALREAD(intptr_t) { state().terminalRead(); }
#endif
#ifndef FAKE_NO_MODEM
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_SENDTOMODEM(intptr_t, const char *text, int32_t length) {
  state().sendToModem(text, length);
}
// `commandLength` does not bound the answer: up to MAX_PACKET - 1 bytes and a closing zero are
// written, so `buffer` needs MAX_PACKET bytes.
ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READFROMMODEM(intptr_t, char *buffer, int32_t commandLength, int32_t timeoutMs) {
  return state().readFromModem(buffer, commandLength, timeoutMs);
}
#endif
}
