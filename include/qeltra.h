/* libqeltra: talk to field devices over UDP, serial lines, dial-up modems and HTTP.
 *
 * Three groups of plain C functions:
 *  - the packet protocol (QELTRA_*): sessions, commands, bulk transfers, events;
 *  - the device data interface (Connect, DataQuery, ...): text requests on a device handle;
 *  - image utilities (base64_encode, base64_decode, Base64WriteToBMP).
 * No function throws or logs; every failure is a value.
 */
#ifndef QELTRA_H
#define QELTRA_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(QELTRA_BUILDING)
#    define QELTRA_API __declspec(dllexport)
#  else
#    define QELTRA_API __declspec(dllimport)
#  endif
#  define QELTRA_CALL __stdcall
#else
#  define QELTRA_API __attribute__((visibility("default")))
#  define QELTRA_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Command word values that the library writes itself (never sent on the wire). */
#define QELTRA_STATUS_NO_REPLY        (-2)
#define QELTRA_STATUS_LINK_FAILED     (-3)
#define QELTRA_STATUS_TRANSFER_FAILED (-5)

/* Reply codes a caller commonly compares the command word with. */
#define QELTRA_REPLY_OK            2000
#define QELTRA_REPLY_ERROR         2001
#define QELTRA_REPLY_OK_DATA       2002
#define QELTRA_REPLY_RETRY         2003
#define QELTRA_REPLY_OK_EMPTY      2004
#define QELTRA_REPLY_AUTH_REQUIRED 2005
#define QELTRA_REPLY_UNSUPPORTED   (-1) /* 65535 read as a signed word */

/* Results of the device data functions. */
#define QELTRA_RESULT_NULL_HANDLE      (-6)   /* the handle is null */
#define QELTRA_RESULT_BAD_REQUEST      (-901) /* the request does not fit its buffer, or a text is unusable */
#define QELTRA_RESULT_NOT_OK           (-902) /* the packet layer did not end with REPLY_OK */

/* Results of the HTTP data library (webtable) for the link itself; the device data functions on an
 * HTTP handle pass them through. Every request has a connect and a total time-out. */
#define QELTRA_RESULT_HTTP_NETWORK      (-930) /* no connection to the device, or it broke off */
#define QELTRA_RESULT_HTTP_TIMEOUT      (-931) /* the device did not connect or answer in time */
#define QELTRA_RESULT_HTTP_STATUS       (-932) /* the answer's HTTP status is neither 200 nor 401 */
#define QELTRA_RESULT_HTTP_MALFORMED    (-933) /* the answer does not start with "Result=<n>\r\n" */
#define QELTRA_RESULT_HTTP_TOO_LARGE    (-934) /* the answer is larger than 64 MiB */
#define QELTRA_RESULT_HTTP_TLS          (-935) /* HTTPS refused: certificate not trusted, or for another host */
#define QELTRA_RESULT_HTTP_UNAUTHORIZED (-936) /* status 401: the device refused the name or password */
#define QELTRA_RESULT_HTTP_FAILED       (-937) /* the request could not be made (no memory, client failure) */

/* Results of Base64WriteToBMP. */
#define QELTRA_BMP_OK             1
#define QELTRA_BMP_NO_MEMORY      (-106)
#define QELTRA_BMP_BAD_IMAGE_TEXT (-201)
#define QELTRA_BMP_CANNOT_WRITE   (-202) /* the file could not be opened or written */

/* Called on the session's receive thread for every real-time event. `data` is valid during the call only. */
typedef void (QELTRA_CALL *QeltraEventCallback)(intptr_t context, uint32_t value, int32_t length, const void *data);

/* ---- packet protocol ---- */
QELTRA_API void   *QELTRA_CALL QELTRA_INIT(const char *libraryFile, const char *address, int32_t linkParam1, int32_t linkParam2,
                                           QeltraEventCallback eventCallback, intptr_t eventContext, int32_t password);
QELTRA_API void   *QELTRA_CALL QELTRA_INITEX(const char *libraryFile, const char *address, int32_t linkParam1, int32_t linkParam2,
                                             QeltraEventCallback eventCallback, intptr_t eventContext, int32_t password,
                                             const char *dialString);
QELTRA_API void    QELTRA_CALL QELTRA_CLOSE(void *session);
QELTRA_API int32_t QELTRA_CALL QELTRA_LASTERROR(void);
QELTRA_API int32_t QELTRA_CALL QELTRA_SENDCMD(void *session, int16_t *command, void *buffer, int32_t replyCapacity,
                                              int32_t requestLength, int32_t timeout);
QELTRA_API int32_t QELTRA_CALL QELTRA_SENDDATA(void *session, const void *block, int32_t blockLength, int32_t timeout);
QELTRA_API int32_t QELTRA_CALL QELTRA_SENDCMDDATA(void *session, int16_t *command, const void *block, int32_t blockLength,
                                                  const void *request, int32_t requestLength, int32_t timeout);
QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA1(void *session, int16_t *command, void *buffer, int32_t capacity,
                                                int32_t requestLength, int32_t useChunkMap, int32_t timeout);
QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA(void *session, int16_t *command, void *buffer, int32_t capacity,
                                               int32_t requestLength, int32_t blockSize, int32_t timeout);
QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA2(void *session, int16_t *command, void *buffer, int32_t capacity,
                                                int32_t requestLength, int32_t maxBlockSize, int32_t timeout);
QELTRA_API int32_t QELTRA_CALL QELTRA_READMEMORY(void *session, int32_t command, int32_t offset, int32_t size,
                                                 int32_t maxBlockSize, int32_t tries, void *output);
QELTRA_API int32_t QELTRA_CALL QELTRA_READDB(void *session, int32_t requestByte, int32_t maxBlockSize, void *buffer,
                                             int32_t *capacity);

/* ---- device data interface ---- */
QELTRA_API void   *QELTRA_CALL Connect(const char *connectionString);
QELTRA_API void    QELTRA_CALL Disconnect(void *handle);
QELTRA_API int32_t QELTRA_CALL GetRTLog(void *handle, char *buffer, int32_t capacity);
QELTRA_API int32_t QELTRA_CALL DataQuery(void *handle, char *buffer, int32_t capacity, const char *table, const char *fields,
                                         const char *filter, const char *options);
QELTRA_API int32_t QELTRA_CALL DataCount(void *handle, const char *table, const char *filter, const char *options);
QELTRA_API int32_t QELTRA_CALL DataAppend(void *handle, const char *table, const char *data, const char *options);
QELTRA_API int32_t QELTRA_CALL DataUpdate(void *handle, const char *table, const char *data, const char *filter,
                                          const char *options);
QELTRA_API int32_t QELTRA_CALL DataDelete(void *handle, const char *table, const char *filter, const char *options);
QELTRA_API int32_t QELTRA_CALL InfoQuery(void *handle, char *buffer, int32_t capacity, const char *items);
QELTRA_API int32_t QELTRA_CALL InfoUpdate(void *handle, const char *data);

/* ---- image utilities ---- */
QELTRA_API int32_t QELTRA_CALL base64_encode(const uint8_t *bytes, uint32_t count, char *out);
QELTRA_API int32_t QELTRA_CALL base64_decode(const char *text, uint8_t *out);
QELTRA_API int32_t QELTRA_CALL Base64WriteToBMP(const char *description, const char *path);

#ifdef __cplusplus
}
#endif
#endif
