// Device handle and the text requests. (Not built yet: every call fails cleanly.)
#include "qeltra.h"

extern "C" {
QELTRA_API int32_t QELTRA_CALL GetRTLog(void *, char *, int32_t) { return -6; }
QELTRA_API int32_t QELTRA_CALL DataQuery(void *, char *, int32_t, const char *, const char *, const char *, const char *) {
  return -6;
}
QELTRA_API int32_t QELTRA_CALL DataCount(void *, const char *, const char *, const char *) { return -6; }
QELTRA_API int32_t QELTRA_CALL DataAppend(void *, const char *, const char *, const char *) { return -6; }
QELTRA_API int32_t QELTRA_CALL DataUpdate(void *, const char *, const char *, const char *, const char *) { return -6; }
QELTRA_API int32_t QELTRA_CALL DataDelete(void *, const char *, const char *, const char *) { return -6; }
QELTRA_API int32_t QELTRA_CALL InfoQuery(void *, char *, int32_t, const char *) { return -6; }
QELTRA_API int32_t QELTRA_CALL InfoUpdate(void *, const char *) { return -6; }
}
