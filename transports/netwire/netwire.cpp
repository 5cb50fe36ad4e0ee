// netwire: the UDP transport's entry points. They check their arguments and hand over to the
// platform's side (netwire_common.h).
#include <cstdint>

#include "netwire_common.h"
#include "qeltra_transport.h"

namespace {
netwire::Link *fromHandle(intptr_t transport) { return reinterpret_cast<netwire::Link *>(transport); }
}  // namespace

extern "C" {

ZEZAVE_API intptr_t ZEZAVE_CALL ZEZAVE_INIT(const char *address, int32_t linkParam1, int32_t /*linkParam2*/) {
  if (address == nullptr || address[0] == '\0' || !netwire::validPort(linkParam1)) return 0;
  return reinterpret_cast<intptr_t>(netwire::openLink(address, linkParam1));
}

ZEZAVE_API void ZEZAVE_CALL ZEZAVE_CLOSE(intptr_t transport) {
  if (netwire::Link *link = fromHandle(transport)) netwire::closeLink(link);
}

ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_SEND(intptr_t transport, const void *bytes, int32_t length) {
  const netwire::Link *link = fromHandle(transport);
  if (link == nullptr || bytes == nullptr || !netwire::validSendLength(length)) return 0;
  return netwire::sendPacket(link, bytes, length) ? 1 : 0;
}

ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READ(intptr_t transport, void *buffer, int32_t capacity, int32_t timeoutMs) {
  const netwire::Link *link = fromHandle(transport);
  if (link == nullptr || buffer == nullptr || capacity <= 0) return 0;
  return netwire::waitAndReceive(link, buffer, capacity, netwire::clampTimeout(timeoutMs));
}

ZEZAVE_API void ZEZAVE_CALL ZEZAVE_TERMINALREAD(intptr_t transport) {
  if (const netwire::Link *link = fromHandle(transport)) netwire::wakeReader(link);
}

// netwire has no modem: sending to it does nothing and reading waits out the time-out (or a
// terminal read) and finds no answer, so a modem session over UDP fails its dial-up in due time.
ZEZAVE_API void ZEZAVE_CALL ZEZAVE_SENDTOMODEM(intptr_t /*transport*/, const char * /*text*/, int32_t /*length*/) {}

ZEZAVE_API int32_t ZEZAVE_CALL ZEZAVE_READFROMMODEM(intptr_t transport, char * /*buffer*/, int32_t /*commandLength*/,
                                                    int32_t timeoutMs) {
  const netwire::Link *link = fromHandle(transport);
  if (link == nullptr) return 0;
  return netwire::waitAndReceive(link, nullptr, 0, netwire::clampTimeout(timeoutMs));
}

}  // extern "C"
