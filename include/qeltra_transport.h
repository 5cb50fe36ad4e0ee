/* Entry points that a transport library (netwire: UDP, serwire: serial lines) exports.
 * libqeltra loads the library by name when a session opens and binds these by name.
 * One send carries one whole packet; one read returns at most one whole packet. */
#ifndef QELTRA_TRANSPORT_H
#define QELTRA_TRANSPORT_H

#include <stdint.h>

#if defined(_WIN32)
#  define ZEZAVE_API __declspec(dllexport)
#  define ZEZAVE_CALL __stdcall
#else
#  define ZEZAVE_API __attribute__((visibility("default")))
#  define ZEZAVE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the link; 0 = failed. UDP: address, port, 0. Serial: port name, device id, baud rate. */
ZEZAVE_API intptr_t ZEZAVE_CALL ZEZAVE_INIT(const char *address, int32_t linkParam1, int32_t linkParam2);
ZEZAVE_API void     ZEZAVE_CALL ZEZAVE_CLOSE(intptr_t transport);
/* Sends one packet; nonzero = sent, 0 = failed. Safe from two threads at once. */
ZEZAVE_API int32_t  ZEZAVE_CALL ZEZAVE_SEND(intptr_t transport, const void *bytes, int32_t length);
/* Reads one packet; returns its length, or 0 when nothing arrived within the time-out. */
ZEZAVE_API int32_t  ZEZAVE_CALL ZEZAVE_READ(intptr_t transport, void *buffer, int32_t capacity, int32_t timeoutMs);
/* Optional: makes a pending read return at once; a read that starts right after it returns at once too. */
ZEZAVE_API void     ZEZAVE_CALL ZEZAVE_TERMINALREAD(intptr_t transport);
/* Modem links only. */
ZEZAVE_API void     ZEZAVE_CALL ZEZAVE_SENDTOMODEM(intptr_t transport, const char *text, int32_t length);
ZEZAVE_API int32_t  ZEZAVE_CALL ZEZAVE_READFROMMODEM(intptr_t transport, char *buffer, int32_t commandLength, int32_t timeoutMs);

typedef intptr_t (ZEZAVE_CALL *ZezaveInitFn)(const char *, int32_t, int32_t);
typedef void     (ZEZAVE_CALL *ZezaveCloseFn)(intptr_t);
typedef int32_t  (ZEZAVE_CALL *ZezaveSendFn)(intptr_t, const void *, int32_t);
typedef int32_t  (ZEZAVE_CALL *ZezaveReadFn)(intptr_t, void *, int32_t, int32_t);
typedef void     (ZEZAVE_CALL *ZezaveTerminalReadFn)(intptr_t);
typedef void     (ZEZAVE_CALL *ZezaveSendToModemFn)(intptr_t, const char *, int32_t);
typedef int32_t  (ZEZAVE_CALL *ZezaveReadFromModemFn)(intptr_t, char *, int32_t, int32_t);

#ifdef __cplusplus
}
#endif
#endif
