#include "session.h"
using namespace qeltra;
extern "C" {
QELTRA_API void *QELTRA_CALL QELTRA_INIT(const char *, const char *, int32_t, int32_t, QeltraEventCallback, intptr_t, int32_t) { return nullptr; }
QELTRA_API void *QELTRA_CALL QELTRA_INITEX(const char *, const char *, int32_t, int32_t, QeltraEventCallback, intptr_t, int32_t, const char *) { return nullptr; }
QELTRA_API void QELTRA_CALL QELTRA_CLOSE(void *) {}
QELTRA_API int32_t QELTRA_CALL QELTRA_LASTERROR(void) { return 0; }
}
