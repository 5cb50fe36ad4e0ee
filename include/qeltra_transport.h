/* Entry points that a transport library (netwire: UDP, serwire: serial lines) exports.
 * libqeltra loads the library by name when a session opens and binds these by name; ZEZAVE_INIT,
 * ZEZAVE_CLOSE, ZEZAVE_SEND and ZEZAVE_READ must be present, ZEZAVE_TERMINALREAD is optional, and the two
 * modem entry points are needed for QELTRA_INITEX only.
 *
 * One send carries one whole packet (8 to 1032 bytes); one read returns at most one whole packet. The
 * layers above frame nothing themselves.
 *
 * Threads, for one transport value:
 *  - ZEZAVE_READ runs on the session's receive thread (time-out 1000 ms), except during a chunked
 *    download, when the caller's thread reads while the receive thread is paused: reads never overlap
 *    each other.
 *  - ZEZAVE_SEND comes from the caller's thread and from the receive thread (its event acknowledgements):
 *    two sends may overlap each other, and either may overlap a pending read.
 *  - ZEZAVE_TERMINALREAD comes from the caller's thread while a read may be pending on the receive thread.
 *  - ZEZAVE_SENDTOMODEM comes from the caller's thread, ZEZAVE_READFROMMODEM from the receive thread.
 *  - ZEZAVE_INIT and ZEZAVE_CLOSE overlap nothing: CLOSE comes after the receive thread has ended.
 * Different transport values (sessions) are used from different threads at once. */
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

/* Opens the link and returns its transport value, nonzero; 0 = failed (then ZEZAVE_CLOSE is not called).
 * UDP: address, port, 0. Serial: port name, device id, baud rate. */
ZEZAVE_API intptr_t ZEZAVE_CALL ZEZAVE_INIT(const char *address, int32_t linkParam1, int32_t linkParam2);
/* Closes the link; the transport value is not used again. */
ZEZAVE_API void     ZEZAVE_CALL ZEZAVE_CLOSE(intptr_t transport);
/* Sends one packet of `length` bytes; nonzero = sent, 0 = failed. Safe from two threads at once. */
ZEZAVE_API int32_t  ZEZAVE_CALL ZEZAVE_SEND(intptr_t transport, const void *bytes, int32_t length);
/* Reads one packet into `buffer` (`capacity` is 1032); returns its length, never negative, or 0 when
 * nothing arrived within `timeoutMs` (or ZEZAVE_TERMINALREAD cut the wait short). */
ZEZAVE_API int32_t  ZEZAVE_CALL ZEZAVE_READ(intptr_t transport, void *buffer, int32_t capacity, int32_t timeoutMs);
/* Optional: makes a pending read return at once; a read that starts right after it returns at once too.
 * Returns nothing. Without it, libqeltra pauses its receive thread around each send instead. */
ZEZAVE_API void     ZEZAVE_CALL ZEZAVE_TERMINALREAD(intptr_t transport);
/* Modem links only. SENDTOMODEM sends a command text of `length` bytes and returns nothing;
 * READFROMMODEM places the modem's answer text in `buffer` (1032 bytes) and returns nonzero, or 0 when
 * none came within `timeoutMs`; `commandLength` is the length of the command last sent (its echo). */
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
