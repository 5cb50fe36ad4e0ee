// Chunked download. (Not built yet: every call fails cleanly.)
#include "session.h"

using namespace qeltra;

extern "C" {
QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA1(void *, int16_t *command, void *, int32_t, int32_t, int32_t, int32_t) {
  if (command != nullptr) *command = STATUS_LINK_FAILED;
  return 0;
}
}
