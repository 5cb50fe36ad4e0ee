// Buffered memory read. (Not built yet: every call fails cleanly.)
#include "session.h"

using namespace qeltra;

extern "C" {
QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA(void *, int16_t *command, void *, int32_t, int32_t, int32_t, int32_t) {
  if (command != nullptr) *command = STATUS_LINK_FAILED;
  return 0;
}
QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA2(void *, int16_t *command, void *, int32_t, int32_t, int32_t, int32_t) {
  if (command != nullptr) *command = STATUS_LINK_FAILED;
  return 0;
}
QELTRA_API int32_t QELTRA_CALL QELTRA_READMEMORY(void *, int32_t, int32_t, int32_t, int32_t, int32_t, void *) { return 0; }
QELTRA_API int32_t QELTRA_CALL QELTRA_READDB(void *, int32_t, int32_t, void *, int32_t *) { return 0; }
}
