// The transport library of one session: the library loaded by file name, the link it opened and its
// entry points, bound by name (see qeltra_transport.h for what each entry point does); the modem's
// two only for a session that dials.
//
// Threads: `handle` and the entry points are written only while the session is being opened or
// released, when no receive thread runs. In between, the receive thread reads and sends event
// acknowledgements while the caller's thread sends, cuts reads short and (in a chunked download)
// reads too; which calls may overlap is the transport's contract.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "qeltra_transport.h"
#include "trace/trace.h"

namespace qeltra {

struct Transport {
  platform::Library *library = nullptr;
  intptr_t handle = 0;  // what ZEZAVE_INIT returned; 0 while no link is open
  ZezaveInitFn init = nullptr;
  ZezaveCloseFn close = nullptr;
  ZezaveSendFn send = nullptr;
  ZezaveReadFn read = nullptr;
  ZezaveTerminalReadFn terminalRead = nullptr;    // optional
  ZezaveSendToModemFn sendToModem = nullptr;      // bound for modem sessions only
  ZezaveReadFromModemFn readFromModem = nullptr;  // bound for modem sessions only
  trace::Link *trace = nullptr;                   // the link in the trace (QELTRA_TRACE); null: none
};

// Which of the entry points the bound library has.
struct TransportEntries {
  bool packet;        // ZEZAVE_INIT, ZEZAVE_CLOSE, ZEZAVE_SEND and ZEZAVE_READ: every session needs them
  bool terminalRead;  // ZEZAVE_TERMINALREAD: a pending read can be cut short
};

// Binds the entry points every session uses by name; `transport` owns the library from then on,
// whatever is missing.
TransportEntries bindTransport(Transport &transport, platform::Library *library);

// Binds ZEZAVE_SENDTOMODEM and ZEZAVE_READFROMMODEM of the bound library (a session that dials);
// false when either is missing.
bool bindModem(Transport &transport);

// Opens the link (of the library `libraryFile`, for the trace); false (nothing open) when
// ZEZAVE_INIT returns 0.
bool openTransport(Transport &transport, const char *address, int32_t linkParam1, int32_t linkParam2,
                   const char *libraryFile = nullptr);

// Closes the link if one is open and unloads the library; the record is empty afterwards.
void releaseTransport(Transport &transport);

// Every packet of a session passes here, and into the trace when one is kept.
inline int32_t transportSend(const Transport &t, const void *bytes, int32_t length) {
  if (t.trace != nullptr) trace::packet(t.trace, false, bytes, length);
  return t.send(t.handle, bytes, length);
}
inline int32_t transportRead(const Transport &t, void *buffer, int32_t capacity, int32_t timeoutMs) {
  const int32_t n = t.read(t.handle, buffer, capacity, timeoutMs);
  if (t.trace != nullptr && n > 0) trace::packet(t.trace, true, buffer, n);
  return n;
}
// Makes a pending read return at once; false, doing nothing, when the transport cannot.
inline bool cutReadShort(const Transport &t) {
  if (t.terminalRead == nullptr) return false;
  t.terminalRead(t.handle);
  return true;
}

}  // namespace qeltra
