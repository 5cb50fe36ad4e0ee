// Chunked upload. (Not built yet: every call fails cleanly.)
#include "session.h"

using namespace qeltra;

extern "C" {
QELTRA_API int32_t QELTRA_CALL QELTRA_SENDDATA(void *, const void *, int32_t, int32_t) { return 0; }
QELTRA_API int32_t QELTRA_CALL QELTRA_SENDCMDDATA(void *, int16_t *command, const void *, int32_t, const void *, int32_t,
                                                  int32_t) {
  if (command != nullptr) *command = STATUS_NO_REPLY;
  return 0;
}
}
