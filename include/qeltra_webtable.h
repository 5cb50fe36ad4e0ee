/* Functions that the HTTP data library (webtable: libwebtable.so, webtable.dll) exports.
 * libqeltra loads it by name when Connect opens an HTTP or HTTPS handle and binds these by name;
 * every device data function on such a handle hands its own arguments to the function of the same
 * role and returns its result unchanged.
 *
 * Wire format (one call = one request on the connection's kept-alive HTTP/1.1 connection):
 *   POST <url><Action> with <url> as given to OpenURL (for example "https://10.0.0.5:8443/data/")
 *   and <Action> one of GetRTLog, Query, Count, Append, Update, Delete, InfoQuery, InfoUpdate;
 *   Authorization: Basic base64(name ":" password);
 *   Content-Type: application/x-www-form-urlencoded, body: the call's non-null arguments as
 *   Table, Fields, Filter, Options, Items and Data, each value percent-encoded byte for byte
 *   (every byte outside A-Z a-z 0-9 - . _ ~ as %XX), so no value can start another argument or
 *   change the request's path. A null optional argument is left out; an empty one is sent empty.
 * The device answers status 200 with the text "Result=<n>\r\n<body>", the same text as on the
 * packet path. Redirects are not followed; no proxy is used.
 *
 * Results: n, the device's number (negative device errors included), or one of the
 * QELTRA_RESULT_* codes of qeltra.h: -6 for a null connection, -901 for a refused argument (a null
 * table or required data text, a table, fields, filter, options or items text holding "&", CR or
 * LF, a null buffer or a capacity below 1), and the QELTRA_RESULT_HTTP_* codes for the link.
 * The functions that fill a buffer (getRTLog, dataQuery, infoQuery) copy the whole answer text and
 * terminate it inside the buffer: nothing is ever written at or past buffer[capacity]. An answer
 * that does not fit with its terminator (longer than capacity - 1 bytes) gives
 * QELTRA_RESULT_REPLY_TOO_LARGE (-100), as a reply larger than the buffer does on a packet link; the
 * buffer then holds the answer's first capacity - 1 bytes, terminated. Call again with a larger one.
 *
 * Security: HTTPS verifies the device's certificate and host name against the system trust store,
 * or against the file that CURL_CA_BUNDLE (else SSL_CERT_FILE) names and the directory that
 * SSL_CERT_DIR names; webtable.dll verifies against the Windows certificate store only. Plain
 * HTTP sends the name and password readable on the network. Nothing is logged. Every request
 * waits at most 5000 ms to connect and 30000 ms in all (setTimeout changes both), and an answer
 * over 64 MiB fails with QELTRA_RESULT_HTTP_TOO_LARGE.
 *
 * Every answer belongs to its own request: a kept connection on which bytes arrive while no
 * request is out (an unasked answer, or bytes beyond an answer's declared length) is dropped, and
 * the next request goes out on a fresh one. A device's answer that is not HTTP (a bad status line,
 * header or body framing, a header line over libcurl's limit) gives QELTRA_RESULT_HTTP_MALFORMED,
 * as does an answer without its "Result=<n>" line. An answer is refused at its bound before it is
 * stored, so an endless one costs at most the bound in memory.
 *
 * Credentials: every buffer of webtable that holds the name, the password or the Basic token is
 * wiped before it is freed; the copies inside libcurl's request buffers are freed by libcurl
 * unwiped (they cannot be reached without replacing the process's allocator).
 *
 * A connection serves one thread at a time (cancelURL excepted); different connections may be
 * used from different threads at once. */
#ifndef QELTRA_WEBTABLE_H
#define QELTRA_WEBTABLE_H

#include <stdint.h>

#include "qeltra.h"

#if defined(_WIN32)
#  define WEBTABLE_API __declspec(dllexport)
#else
#  define WEBTABLE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A connection for the base URL ("http://" or "https://", host, optional port and path); null when
 * the URL, the name (which may not hold ":") or the password is unusable. Nothing is sent yet. */
WEBTABLE_API void   *QELTRA_CALL OpenURL(const char *url, const char *name, const char *password);
/* Only once no request is in progress on the connection (cancelURL ends one first). */
WEBTABLE_API void    QELTRA_CALL CloseURL(void *connection);
/* Optional entry point, the one function that may be called from another thread while a request
 * is in progress on the connection: that request ends at once with -930, and so does every later
 * one, without sending anything. The connection stays valid until CloseURL. */
WEBTABLE_API void    QELTRA_CALL cancelURL(void *connection);
/* Optional entry point: each later request waits at most `milliseconds` to connect and as long in
 * all. 0 when set; -6 for a null connection; -901 below 1 ms (the limits stay as they were). */
WEBTABLE_API int32_t QELTRA_CALL setTimeout(void *connection, int32_t milliseconds);

WEBTABLE_API int32_t QELTRA_CALL getRTLog(void *connection, char *buffer, int32_t capacity);
WEBTABLE_API int32_t QELTRA_CALL dataQuery(void *connection, char *buffer, int32_t capacity, const char *table,
                                           const char *fields, const char *filter, const char *options);
WEBTABLE_API int32_t QELTRA_CALL dataCount(void *connection, const char *table, const char *filter, const char *options);
WEBTABLE_API int32_t QELTRA_CALL dataAppend(void *connection, const char *table, const char *data, const char *options);
WEBTABLE_API int32_t QELTRA_CALL dataUpdate(void *connection, const char *table, const char *data, const char *filter,
                                            const char *options);
WEBTABLE_API int32_t QELTRA_CALL dataDelete(void *connection, const char *table, const char *filter, const char *options);
WEBTABLE_API int32_t QELTRA_CALL infoQuery(void *connection, char *buffer, int32_t capacity, const char *items);
WEBTABLE_API int32_t QELTRA_CALL infoUpdate(void *connection, const char *data);

#ifdef __cplusplus
}
#endif
#endif
