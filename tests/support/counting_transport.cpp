// A transport library that passes every call on to a real one (netwire, serwire) and counts the reads
// that waited their whole time-out for nothing, by time-out, and the packets sent, by code. The test
// names the real library with counting_transport_use() before it opens a session over this one.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "counting_transport.h"
#include "protocol/packet.h"
#include "qeltra_transport.h"

namespace {

// Forwards the transport entry points through a table of function pointers that
// counting_transport_use() fills, and keeps two tallies on the way. A send or read goes to the
// real library first and is counted from its result, which the caller gets unchanged. The test
// asks for the tallies by time-out or packet code; the reset clears them and leaves the loaded
// library in place.
struct Real {
  ZezaveInitFn init = nullptr;
  ZezaveCloseFn close = nullptr;
  ZezaveSendFn send = nullptr;
  ZezaveReadFn read = nullptr;
  ZezaveTerminalReadFn terminalRead = nullptr;
  ZezaveSendToModemFn sendToModem = nullptr;
  ZezaveReadFromModemFn readFromModem = nullptr;
};

Real real;
// Guards the two maps below. It is taken only after the real call has returned, so a read that
// waits does not hold up a send.
std::mutex countsMutex;
// The key is the time-out the caller passed: two reads with 500 that return 0 make
// silentReads[500] equal 2.
std::map<int32_t, uint32_t> silentReads;  // by time-out
std::map<uint16_t, uint32_t> sentByCode;

template <class Fn>
Fn symbol(void *library, const char *name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

extern "C" {

ZEZAVE_API bool counting_transport_use(const char *path) {
  // The real library exports the same ZEZAVE_ names as this one, so RTLD_LOCAL keeps them out of
  // the global lookup and symbol() asks this handle for them.
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);  // stays loaded for the test's life
  if (library == nullptr) return false;
  real = Real{symbol<ZezaveInitFn>(library, "ZEZAVE_INIT"),
              symbol<ZezaveCloseFn>(library, "ZEZAVE_CLOSE"),
              symbol<ZezaveSendFn>(library, "ZEZAVE_SEND"),
              symbol<ZezaveReadFn>(library, "ZEZAVE_READ"),
              symbol<ZezaveTerminalReadFn>(library, "ZEZAVE_TERMINALREAD"),
              symbol<ZezaveSendToModemFn>(library, "ZEZAVE_SENDTOMODEM"),
              symbol<ZezaveReadFromModemFn>(library, "ZEZAVE_READFROMMODEM")};
  return real.init != nullptr && real.read != nullptr;
}

ZEZAVE_API uint32_t counting_transport_silent_reads(int32_t timeoutMs) {
  std::lock_guard lock(countsMutex);
  // A find, since operator[] would add an entry for each time-out asked about.
  auto it = silentReads.find(timeoutMs);
  return it != silentReads.end() ? it->second : 0;
}

ZEZAVE_API uint32_t counting_transport_sent(uint16_t code) {
  std::lock_guard lock(countsMutex);
  auto it = sentByCode.find(code);
  return it != sentByCode.end() ? it->second : 0;
}

ZEZAVE_API void counting_transport_reset() {
  std::lock_guard lock(countsMutex);
  silentReads.clear();
  sentByCode.clear();
}

ZEZAVE_API intptr_t ZEZAVE_CALL ZEZAVE_INIT(const char *address, int32_t p1, int32_t p2) {
  return real.init != nullptr ? real.init(address, p1, p2) : 0;
}
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_CLOSE(intptr_t t) { real.close(t); }
ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_SEND(intptr_t t, const void *bytes, int32_t length) {
  const int32_t sent = real.send(t, bytes, length);
  // Failed sends are not counted. One shorter than a header is still passed on, but has no whole
  // header to take a code from.
  if (sent != 0 && length >= qeltra::HEADER_SIZE) {
    std::lock_guard lock(countsMutex);
    ++sentByCode[qeltra::readHeader(static_cast<const uint8_t *>(bytes)).code];
  }
  return sent;
}
ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READ(intptr_t t, void *buffer, int32_t capacity, int32_t timeoutMs) {
  const int32_t n = real.read(t, buffer, capacity, timeoutMs);
  if (n == 0) {
    std::lock_guard lock(countsMutex);
    ++silentReads[timeoutMs];
  }
  return n;
}
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_TERMINALREAD(intptr_t t) {
  if (real.terminalRead != nullptr) real.terminalRead(t);
}
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_SENDTOMODEM(intptr_t t, const char *text, int32_t length) {
  if (real.sendToModem != nullptr) real.sendToModem(t, text, length);
}
// With no such entry point in the real library this returns 0 at once, without waiting
// `timeoutMs`.
ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READFROMMODEM(intptr_t t, char *buffer, int32_t commandLength, int32_t timeoutMs) {
  return real.readFromModem != nullptr ? real.readFromModem(t, buffer, commandLength, timeoutMs) : 0;
}

}  // extern "C"
