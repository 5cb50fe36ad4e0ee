// Grayscale BMP writer. (Not built yet.)
#include "qeltra.h"

extern "C" {
QELTRA_API int32_t QELTRA_CALL Base64WriteToBMP(const char *, const char *) { return -201; }
}
