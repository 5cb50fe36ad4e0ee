// Connect and Disconnect. (Not built yet: every open fails.)
#include "qeltra.h"

extern "C" {
QELTRA_API void *QELTRA_CALL Connect(const char *) { return nullptr; }
QELTRA_API void QELTRA_CALL Disconnect(void *) {}
}
