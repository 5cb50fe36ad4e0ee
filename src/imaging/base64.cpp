// Base64 codec. (Not built yet.)
#include "qeltra.h"

extern "C" {
QELTRA_API int32_t QELTRA_CALL base64_encode(const uint8_t *, uint32_t, char *) { return -1; }
QELTRA_API int32_t QELTRA_CALL base64_decode(const char *, uint8_t *) { return -1; }
}
