/* libqeltra: talk to field devices over UDP, serial lines, dial-up modems and HTTP.
 *
 * Three groups of plain C functions:
 *  - the packet protocol (QELTRA_*): sessions, commands, bulk transfers, events;
 *  - the device data interface (Connect, DataQuery, ...): text requests on a device handle;
 *  - image utilities (base64_encode, base64_decode, Base64WriteToBMP).
 * No function throws or logs; every failure is a value: a null handle, a negative result, a status in
 * the command word, or a stage in QELTRA_LASTERROR. The codes are the tables below; qeltra_util.h has
 * their texts and the version.
 *
 * Threads:
 *  - A session (QELTRA_INIT) or a device handle (Connect) is meant for one calling thread at a time.
 *    Misuse is safe, not fast: the calls on one session (and the requests on one handle) are served
 *    one after another under a lock of the session, so two threads sharing it each get their own
 *    replies. QELTRA_CLOSE (or Disconnect) while another thread is inside a call on the session makes
 *    that call return a failure promptly (its command word QELTRA_STATUS_LINK_FAILED; a device data
 *    function -902) and releases the session only after the call has left it; a call made after the
 *    close has begun is refused the same way. No call may use a session or handle once its close has
 *    returned. Different sessions and handles may be used from different threads at once.
 *  - Each session has a receive thread of its own, on which the event callback runs. The callback may
 *    call the functions of other sessions, and QELTRA_CLOSE on its own session (the release then
 *    finishes once the callback returns); any other call on its own session fails at once with
 *    QELTRA_STATUS_LINK_FAILED, as that thread would have to read the reply the call waits for. It
 *    must not block for long, as no events are read meanwhile.
 *  - QELTRA_LASTERROR is one value for the whole process: opens running at the same time on different
 *    threads overwrite each other's stage.
 *
 * Buffers: every length and capacity is a byte count. The text queries (GetRTLog, DataQuery, InfoQuery)
 * write their terminator at buffer[capacity] at the latest, so their buffer needs capacity + 1 bytes; the
 * buffer first holds the request text (which must fit: capacity at least its length + 1) and then the
 * reply. Texts are NUL-terminated and only read during the call.
 *
 * Text encoding: texts are bytes, passed through as they are in both directions; the library neither
 * checks nor converts an encoding. The device's bytes (UTF-8 on some devices, cp1252 or Latin-1 on
 * others) reach the caller's buffer unchanged, and only "&", CR, LF (request texts), tab (data) and
 * NUL have a meaning of their own. Which encoding a device uses is the caller's to know.
 *
 * Request sizes on a packet link (UDP, serial): a request travels in one packet of 1024 data bytes, so a
 * query's request text ("Action=Query&Table=...", as each query function composes it) may have at most 1020
 * characters, and an update's (DataAppend, DataUpdate with its data text inside, InfoUpdate) at most 1021;
 * a longer one gives QELTRA_RESULT_NOT_OK (-902) and sends no request (an update's data block has been
 * uploaded by then). Every request text is composed in a 2048-byte buffer: one that does not fit gives
 * QELTRA_RESULT_BAD_REQUEST (-901). DataCount reads its reply into 1024 bytes of its own and DataDelete
 * into 2048 bytes: a larger reply gives QELTRA_RESULT_REPLY_TOO_LARGE (-100), or -902 when the device sent
 * it in one packet. Any query whose reply exceeds the caller's capacity gives -100 the same way, on
 * every link: a reply of capacity bytes fits, one byte more gives -100 over UDP, serial lines and HTTP
 * alike (on an HTTP handle the buffer then holds the answer's first capacity bytes, terminated; on a
 * packet link what it holds is not defined). Call again with a larger buffer.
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

/* ---- codes ----
 * Every code the library gives, one table per kind, one line per code: X(name, value, text).
 * Each name below is a constant of that value; qeltra_util.h turns a value into its text
 * (qeltra_result_text and its siblings), and the qeltra tool and the Python binding print the same texts.
 * To add a code, add one X(...) line to the table of its kind, nothing else: a value that a table already
 * holds does not compile, and the build rewrites the Python binding's copy of the tables
 * (bindings/python/qeltra/_codes.py; commit it with this file). */

/* The command word (int16_t, passed by address to every packet-layer call): it holds the command code on
 * entry and, on return, the device's reply code or one of the local statuses, which are never sent. */
#define QELTRA_STATUS_CODES(X)                                                                              \
  X(QELTRA_STATUS_NO_REPLY,        -2, "no reply arrived within the time-out")                                \
  X(QELTRA_STATUS_LINK_FAILED,     -3, "the link failed (a send failed, no session, or the request does not fit one packet)") \
  X(QELTRA_STATUS_TRANSFER_FAILED, -5, "the transfer failed (missing or damaged data, or a reply larger than the buffer)") \
  X(QELTRA_REPLY_OK,             2000, "the device confirmed the request")                                    \
  X(QELTRA_REPLY_ERROR,          2001, "the device refused the request")                                      \
  X(QELTRA_REPLY_OK_DATA,        2002, "the device confirmed the request and sent data")                      \
  X(QELTRA_REPLY_RETRY,          2003, "the device is busy; the request is repeated")                         \
  X(QELTRA_REPLY_OK_EMPTY,       2004, "the device confirmed the request; it has no data")                    \
  X(QELTRA_REPLY_AUTH_REQUIRED,  2005, "the device asks for the password")                                    \
  X(QELTRA_REPLY_UNSUPPORTED,      -1, "the device does not know the command (reply code 65535)")

/* Command codes a caller puts into the command word (the packet-layer functions send them), the event
 * code, and QELTRA_UPDATE_MARKER: the 16-bit value whose two bytes 0x99 0x99 open the request of every
 * text update (command 110: the marker, then "Action=...", then its terminator; the data text travels as
 * the uploaded block). The reply codes are the QELTRA_REPLY_ values of the command word's table. */
#define QELTRA_COMMAND_CODES(X)                                                                             \
  X(QELTRA_OP_DB_READ,             7, "read a device database area (QELTRA_READDB's request byte follows)")  \
  X(QELTRA_OP_TEXT_UPDATE,       110, "a text update (\"Action=Append|Update|InfoUpdate...\" behind QELTRA_UPDATE_MARKER), after an upload") \
  X(QELTRA_OP_BULK_CHECKSUM,     119, "the device checks an uploaded block and answers its data hash")      \
  X(QELTRA_OP_TEXT_QUERY,        240, "a text query (\"Action=Query|Count|Delete|InfoQuery|GetRTLog...\" and its terminator)") \
  X(QELTRA_OP_EVENT,             500, "a real-time event the device sends (acknowledged by the library)")    \
  X(QELTRA_OP_OPEN_SESSION,     1000, "open a session")                                                    \
  X(QELTRA_OP_CLOSE_SESSION,    1001, "close the session")                                                 \
  X(QELTRA_OP_AUTH,             1102, "the authentication answer")                                         \
  X(QELTRA_OP_BULK_BEGIN,       1500, "a bulk transfer's announcement (upload or download)")                \
  X(QELTRA_OP_BULK_CHUNK,       1501, "one chunk of a bulk transfer")                                      \
  X(QELTRA_OP_BULK_RELEASE,     1502, "free the device's prepared buffer")                                 \
  X(QELTRA_OP_BUFFER_PREPARE,   1503, "have the device prepare a command's answer in its buffer")           \
  X(QELTRA_OP_BUFFER_READ,      1504, "read a slice of the prepared buffer")                               \
  X(QELTRA_UPDATE_MARKER,      39321, "0x9999: the two bytes 0x99 0x99 that open every text update request")

/* Results of the functions (a function result, not the command word). The device data functions give
 * QELTRA_RESULT_NULL_HANDLE, _BAD_REQUEST and _NOT_OK themselves; any other negative result of a query is
 * the device's own number (its meaning is the device's) or QELTRA_RESULT_REPLY_TOO_LARGE. The packet-layer
 * functions give _FAILED, _NO_REPLY, _GAVE_UP and _REPLY_TOO_LARGE as each function's comment says. */
#define QELTRA_RESULT_CODES(X)                                                                              \
  X(QELTRA_RESULT_FAILED,           -1, "the request failed (bad arguments, a failed send, or a transfer that did not complete)") \
  X(QELTRA_RESULT_NO_REPLY,         -2, "no reply, or the device refused a block of the transfer")            \
  X(QELTRA_RESULT_GAVE_UP,          -3, "the transfer failed repeatedly and was given up")                    \
  X(QELTRA_RESULT_NULL_HANDLE,      -6, "no device handle (the connection is not open)")                      \
  X(QELTRA_RESULT_REPLY_TOO_LARGE, -100, "the reply is larger than the buffer")                               \
  X(QELTRA_RESULT_BAD_REQUEST,    -901, "the request was refused before sending: it does not fit its 2048-byte buffer or the caller's buffer, a required text is missing, or a name, filter or option holds '&', a carriage return or a line feed") \
  X(QELTRA_RESULT_NOT_OK,         -902, "the device did not confirm the request (no reply, a refusal, a link failure, or a request longer than one packet)") \
  /* Results of the HTTP data library (webtable) for the link itself; the device data functions on an     \
   * HTTP handle pass them through. Every request has a connect and a total time-out. */                  \
  X(QELTRA_RESULT_HTTP_NETWORK,      -930, "no connection to the device, or it broke off")                   \
  X(QELTRA_RESULT_HTTP_TIMEOUT,      -931, "the device did not connect or answer in time")                   \
  X(QELTRA_RESULT_HTTP_STATUS,       -932, "the answer's HTTP status is neither 200 nor 401")                \
  X(QELTRA_RESULT_HTTP_MALFORMED,    -933, "a malformed answer (no \"Result=<n>\" line, or a status line or header that is not HTTP)") \
  X(QELTRA_RESULT_HTTP_TOO_LARGE,    -934, "the answer is larger than 64 MiB")                               \
  X(QELTRA_RESULT_HTTP_TLS,          -935, "HTTPS refused: the certificate is not trusted, or is for another host") \
  X(QELTRA_RESULT_HTTP_UNAUTHORIZED, -936, "status 401: the device refused the name or password")            \
  X(QELTRA_RESULT_HTTP_FAILED,       -937, "the request could not be made (no memory, client failure)")

/* QELTRA_LASTERROR: the stage at which the most recent QELTRA_INIT or QELTRA_INITEX stopped. After a
 * failed Connect it holds that Connect's reason: the stage of its packet-layer open (UDP, RS232, RS485),
 * QELTRA_STAGE_BAD_CONNECTION_STRING or _LIBRARY_NOT_LOADED (webtable) when nothing could be opened,
 * QELTRA_STAGE_BAD_CLOCK when the device's clock answer was no clock, or the clock query's failure as a
 * result code: QELTRA_RESULT_NOT_OK (-902, the device did not answer it on a packet link) or, on an
 * HTTP or HTTPS link, the QELTRA_RESULT_HTTP_ code (-930 nothing listening, -931 no answer in time,
 * -935 certificate not trusted, -936 name or password refused, -933 an answer that is not the
 * device's, ...). A successful Connect leaves 0. */
#define QELTRA_STAGE_CODES(X)                                                                               \
  X(QELTRA_STAGE_OPEN,                  0, "the session opened")                                              \
  X(QELTRA_STAGE_NO_ENTRY_POINTS,      -1, "the transport library lacks ZEZAVE_INIT, ZEZAVE_CLOSE, ZEZAVE_SEND or ZEZAVE_READ") \
  X(QELTRA_STAGE_TRANSPORT_FAILED,     -2, "the transport did not open (ZEZAVE_INIT gave no transport: a bad address, port or device)") \
  X(QELTRA_STAGE_TRANSPORT_OPEN,       -3, "the transport is open; the session's events and thread are being created") \
  X(QELTRA_STAGE_THREAD_RUNNING,       -4, "the receive thread runs; the open command is being sent")            \
  X(QELTRA_STAGE_THREAD_FAILED,        -5, "the receive thread could not be started")                          \
  X(QELTRA_STAGE_AUTH_FAILED,          -6, "authentication failed (wrong password?)")                          \
  X(QELTRA_STAGE_REJECTED,             -7, "the device did not accept the session (no answer or refused)")     \
  X(QELTRA_STAGE_LIBRARY_NOT_LOADED,   -8, "the transport library could not be loaded")                        \
  X(QELTRA_STAGE_BAD_DIAL_STRING,     -9, "the dial string is longer than 19 characters or holds a character that is not a dial character") \
  X(QELTRA_STAGE_BAD_CLOCK,          -10, "the link opened, but the device's clock answer was missing or out of range") \
  X(QELTRA_STAGE_BAD_CONNECTION_STRING, -11, "the connection string opens nothing: no or an unknown protocol, or an HTTP address, port, name or password missing or unusable") \
  X(QELTRA_STAGE_MODEM_FAILED,       -100, "the modem did not connect, or the device did not accept the session over it")

/* Results of the image utilities. base64_encode and base64_decode give the length written, or
 * QELTRA_BASE64_INVALID; Base64WriteToBMP gives QELTRA_BMP_OK or one of the QELTRA_BMP_ failures. */
#define QELTRA_IMAGE_CODES(X)                                                                               \
  X(QELTRA_BMP_OK,               1, "written")                                                                \
  X(QELTRA_BASE64_INVALID,      -1, "not Base64 (an invalid character, a null argument, or an input too large)") \
  X(QELTRA_BMP_NO_MEMORY,     -106, "out of memory")                                                          \
  X(QELTRA_BMP_BAD_IMAGE_TEXT, -201, "the description lacks \"Width:\", \"Height:\" or \"Image:\", or gives a size that is zero, negative or too large") \
  X(QELTRA_BMP_CANNOT_WRITE,  -202, "the file could not be opened or written")

/* Results of a multi-packet answer whose chunks did not all arrive whole (QELTRA_READDATA1, with
 * QELTRA_STATUS_TRANSFER_FAILED in the command word). */
#define QELTRA_CHUNK_CODES(X)                                                                               \
  X(QELTRA_CHUNK_BAD_CHECKSUM,   -2, "a chunk's checksum did not match its bytes (chunk map on)")             \
  X(QELTRA_CHUNK_OUT_OF_BOUNDS,  -3, "a chunk lay beyond the announced count or total size")                  \
  X(QELTRA_CHUNKS_MISSING,       -4, "the device fell silent before every chunk had arrived")                 \
  X(QELTRA_CHUNK_ATTEMPT_FAILED, -5, "the attempt failed (an announcement no chunks can match, a packet of another protocol, too many foreign packets, or the session closing)")

#define QELTRA_CODE_CONSTANT_(name, value, text) name = (value),
enum QeltraStatusCode { QELTRA_STATUS_CODES(QELTRA_CODE_CONSTANT_) };
enum QeltraResultCode { QELTRA_RESULT_CODES(QELTRA_CODE_CONSTANT_) };
enum QeltraStageCode { QELTRA_STAGE_CODES(QELTRA_CODE_CONSTANT_) };
enum QeltraImageCode { QELTRA_IMAGE_CODES(QELTRA_CODE_CONSTANT_) };
enum QeltraCommandCode { QELTRA_COMMAND_CODES(QELTRA_CODE_CONSTANT_) };
enum QeltraChunkCode { QELTRA_CHUNK_CODES(QELTRA_CODE_CONSTANT_) };
#undef QELTRA_CODE_CONSTANT_

/* ---- tables the tool and the bindings share ----
 * One line per entry, as in the code tables. The build copies these tables and the code tables into the
 * Python binding (bindings/python/qeltra/_codes.py) and the packet dissector (tools/wireshark/qeltra.lua)
 * with tools/gen-tables, and fails when a committed copy was stale (it has then been rewritten: commit
 * it with this file). The codes as they travel in a packet's first word are QELTRA_COMMAND_CODES but
 * QELTRA_UPDATE_MARKER, and the QELTRA_REPLY_ entries of QELTRA_STATUS_CODES as 16-bit words
 * (QELTRA_REPLY_UNSUPPORTED, -1, travels as 65535); the dissector and the binding's PACKET table name
 * them without the QELTRA_ prefix. */

/* The longest request texts on a packet link (see "Request sizes" above), and how the qeltra tool and the
 * bindings size a text query's buffer: first QELTRA_REPLY_CAPACITY_FIRST bytes, then QELTRA_REPLY_CAPACITY_FACTOR
 * times as many while the reply does not fit, up to QELTRA_REPLY_CAPACITY_LAST. X(name, value). */
#define QELTRA_LIMITS(X)                          \
  X(QELTRA_QUERY_REQUEST_MAX,          1020)      \
  X(QELTRA_UPDATE_REQUEST_MAX,         1021)      \
  X(QELTRA_REPLY_CAPACITY_FIRST,    1048576)      \
  X(QELTRA_REPLY_CAPACITY_LAST,   268435456)      \
  X(QELTRA_REPLY_CAPACITY_FACTOR,         4)

#define QELTRA_LIMIT_CONSTANT_(name, value) name = (value),
enum QeltraLimit { QELTRA_LIMITS(QELTRA_LIMIT_CONSTANT_) };
#undef QELTRA_LIMIT_CONSTANT_

/* The keys of Connect's connection string, exactly so: X(key). */
#define QELTRA_CONNECTION_KEYS(X) \
  X(protocol) X(ipaddress) X(port) X(timeout) X(passwd) X(baudrate) X(deviceid) X(name) X(rts) X(rtsdelay) X(dial)

/* The values of its protocol key: X(protocol, family), the family UDP, SERIAL or HTTP. */
#define QELTRA_CONNECTION_PROTOCOLS(X) \
  X(UDP, UDP) X(RS232, SERIAL) X(RS485, SERIAL) X(HTTP, HTTP) X(HTTPS, HTTP)

/* The numbers each protocol family reads, which must be decimal and within [low, high] (an empty value
 * counts as absent), in the order the qeltra tool and the Python binding check them:
 * X(key, family, low, high), the family ANY for every protocol. */
#define QELTRA_CONNECTION_NUMBERS(X)                      \
  X(timeout,  ANY,    0,                  2147483647)    \
  X(port,     UDP,    1,                  65535)         \
  X(passwd,   UDP,    (-2147483647 - 1),  4294967295)    \
  X(baudrate, SERIAL, 1,                  2147483647)    \
  X(deviceid, SERIAL, 0,                  2147483647)    \
  X(passwd,   SERIAL, (-2147483647 - 1),  4294967295)    \
  X(port,     HTTP,   1,                  65535)

/* Called on the session's receive thread for every real-time event (see Threads above): `context` as given
 * to QELTRA_INIT, the event's 32-bit value, and its data bytes, valid during the call only. */
typedef void (QELTRA_CALL *QeltraEventCallback)(intptr_t context, uint32_t value, int32_t length, const void *data);

/* ---- packet protocol ----
 * The command word (int16_t *command) holds the command code on entry and the reply code or a
 * QELTRA_STATUS_ value on return; the function result is separate. Time-outs are milliseconds per
 * attempt; 0 makes one attempt that does not wait. Buffers belong to the caller and are only used
 * during the call.
 * Time: each function's "Time" line is the most it can take, in milliseconds (docs/time-bounds.md, "How long
 * a call can take"). T is its timeout; a request of n attempts (4 with reply data, else 2) takes at most
 * n * (T + 200); B = 32000 is the fixed wait of a buffered read's blocks; R(c) = 3c + 65 chunk reads for
 * c announced chunks; D = 3200 the longest drain. A buffered read whose device has sent nothing
 * through two block waits in a row ends with QELTRA_RESULT_NO_REPLY. */

/* Opens a session over the transport library `libraryFile` ("netwire.dll" for UDP: address, port, 0;
 * "serwire.dll" for serial lines: port name, device id, baud rate). Returns the session, or null with
 * the stage in QELTRA_LASTERROR (QELTRA_STAGE_CODES). QELTRA_INITEX dials `dialString` through a
 * modem first: at most 19 of the characters 0-9 * # + , P T W ! @ (letters in either case) and blanks,
 * else QELTRA_STAGE_BAD_DIAL_STRING before anything opens; null or empty is QELTRA_INIT.
 * Time: the transport's open + 4400 + 17800 (password) + 1000, about 23 s; QELTRA_INITEX adds 6000 +
 * 60000 for the modem and opens with 18400 instead of 4400, about 103 s. */
QELTRA_API void   *QELTRA_CALL QELTRA_INIT(const char *libraryFile, const char *address, int32_t linkParam1, int32_t linkParam2,
                                           QeltraEventCallback eventCallback, intptr_t eventContext, int32_t password);
QELTRA_API void   *QELTRA_CALL QELTRA_INITEX(const char *libraryFile, const char *address, int32_t linkParam1, int32_t linkParam2,
                                             QeltraEventCallback eventCallback, intptr_t eventContext, int32_t password,
                                             const char *dialString);
/* Logs off and releases everything; never fails; null does nothing. Allowed from the event callback.
 * Time: 210 + 6000, + 6000 after a dial (the hang-up). */
QELTRA_API void    QELTRA_CALL QELTRA_CLOSE(void *session);
/* The stage at which the process's most recent open stopped (0: it opened). */
QELTRA_API int32_t QELTRA_CALL QELTRA_LASTERROR(void);
/* Sends `requestLength` bytes of `buffer` (at most 1024) with the command and places up to
 * `replyCapacity` bytes of the reply's data in `buffer` (the rest of the buffer stays as it was; the
 * reply's length is not reported). Returns the reply's session word (as a signed 16-bit value),
 * QELTRA_RESULT_FAILED (the send failed, bad arguments) or QELTRA_RESULT_NO_REPLY.
 * Time: 2 * (n * (T + 200) + 100), n = 4 when replyCapacity > 0 (a null buffer too: it then takes no
 * data), else 2; one try (n * (T + 200) + 100) for
 * commands 16, 17 and 1000 to 1007; 300 for T = 0. */
QELTRA_API int32_t QELTRA_CALL QELTRA_SENDCMD(void *session, int16_t *command, void *buffer, int32_t replyCapacity,
                                              int32_t requestLength, int32_t timeout);
/* Uploads a data block in chunks and has the device check it; QELTRA_SENDCMDDATA then sends the command
 * with `requestLength` bytes of `request` (at most 1024). They return the value of the last exchange, or
 * a negative result; the command word tells whether the device confirmed.
 * Time: QELTRA_SENDDATA 4 * (T + 200) + C * 10 * (U + 200) for C = ceil(blockLength / 1024) chunks at the
 * session's upload pace U (it starts at T and ends the upload once it reaches 5000 without an answer);
 * QELTRA_SENDCMDDATA adds 2 * (4 * (T + 200) + 100) + 2 * (4 * (4T + 200) + 100) + 10000. */
QELTRA_API int32_t QELTRA_CALL QELTRA_SENDDATA(void *session, const void *block, int32_t blockLength, int32_t timeout);
QELTRA_API int32_t QELTRA_CALL QELTRA_SENDCMDDATA(void *session, int16_t *command, const void *block, int32_t blockLength,
                                                  const void *request, int32_t requestLength, int32_t timeout);
/* Reads a multi-packet answer into `buffer` (at most `capacity` bytes); the request is the first
 * `requestLength` bytes of `buffer`. Returns the number of bytes, 0 or a negative result
 * (QELTRA_CHUNK_CODES when chunks failed).
 * Time: A * (4 * (T + 200) + R(c) * T / 3 + D), A = 6 with the chunk map, 1 without; A * 4 * (T + 200)
 * when the device never answers. */
QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA1(void *session, int16_t *command, void *buffer, int32_t capacity,
                                                int32_t requestLength, int32_t useChunkMap, int32_t timeout);
/* Buffered reads: the device prepares the answer (optionally compressed) and it is read in blocks. The
 * request is the first `requestLength` bytes of `buffer` (at most 1021). Return the answer's length (at
 * most `capacity`), 0, QELTRA_RESULT_REPLY_TOO_LARGE (the answer exceeds `capacity`) or another negative
 * result; QELTRA_READMEMORY returns the bytes read or QELTRA_RESULT_FAILED, _NO_REPLY or _GAVE_UP;
 * QELTRA_READDB reads `*capacity` bytes at most.
 * Refused: a negative `capacity` gives QELTRA_RESULT_REPLY_TOO_LARGE after the release (read as unsigned it
 * would let the device write past `buffer`); a prepare answer of fewer than 13 data bytes gives
 * QELTRA_RESULT_FAILED, QELTRA_STATUS_TRANSFER_FAILED and no release (it describes no buffer, and its place
 * still holds the request's bytes); an uncompressed buffer storing fewer bytes than its result gives 0 and
 * QELTRA_STATUS_TRANSFER_FAILED after the release (the rest would be bytes the device never sent). One
 * storing more is read and hashed whole when it fits `capacity`, and its result size is returned.
 * Time with a device that falls silent: QELTRA_READDATA2 4 * (T + 204) (prepare) + L + 2 * (B + 200) +
 * 4 * (T + 200) (release), L = the last block attempt that brought anything, at most 4 * (B + 200) +
 * R(c) * B / 3 + D; QELTRA_READMEMORY L + 2 * (B + 200); QELTRA_READDB as QELTRA_READDATA2 with T = 1000;
 * QELTRA_READDATA as QELTRA_READDATA2 for commands 7, 9, 11, 13, 34, 111, 120, 240 (+ QELTRA_READDATA1
 * when the device does not know the buffered read), else as QELTRA_READDATA1. A device that keeps
 * answering inside every wait is bounded by the counts: (N + 1) * (11 + u) block reads of tries * 6
 * attempts of 4 * (B + 200) + R(c) * B / 3 + D each, per pass (5 passes, tries 5 in QELTRA_READDATA2),
 * for N blocks and u <= 7 (docs/time-bounds.md). */
QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA(void *session, int16_t *command, void *buffer, int32_t capacity,
                                               int32_t requestLength, int32_t blockSize, int32_t timeout);
QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA2(void *session, int16_t *command, void *buffer, int32_t capacity,
                                                int32_t requestLength, int32_t maxBlockSize, int32_t timeout);
QELTRA_API int32_t QELTRA_CALL QELTRA_READMEMORY(void *session, int32_t command, int32_t offset, int32_t size,
                                                 int32_t maxBlockSize, int32_t tries, void *output);
QELTRA_API int32_t QELTRA_CALL QELTRA_READDB(void *session, int32_t requestByte, int32_t maxBlockSize, void *buffer,
                                             int32_t *capacity);

/* ---- device data interface ----
 * Results: the device's number from the reply ("Result=<n>", queries), the packet layer's value
 * (updates), or QELTRA_RESULT_NULL_HANDLE, _BAD_REQUEST, _NOT_OK, _REPLY_TOO_LARGE; on an HTTP handle
 * whatever the HTTP data library returns (QELTRA_RESULT_HTTP_*). A negative number that is none of these
 * is the device's own (qeltra_util.h: QELTRA_DEVICE_CODES for the simulator's).
 * A device's number may equal a library code (a device may answer "Result=-2" or "Result=-100"). Where
 * the answer's text is at hand (GetRTLog, DataQuery, InfoQuery) it tells them apart: a negative result
 * is the device's exactly when the buffer starts with "Result=" and that number is the result (a library
 * failure leaves the request text, or on -100 from an HTTP handle the prefix of an answer whose number
 * differs). DataCount, DataDelete and the updates return no text: a negative result there is a device or
 * a library code, and the qeltra tool and the Python binding say "device or library code N". */

/* Opens a device handle from "key=value,..." (protocol=UDP|RS232|RS485|HTTP|HTTPS, ipaddress, port,
 * timeout, passwd, baudrate, deviceid, name, dial; taken exactly as written: case-sensitive, blanks kept)
 * and reads the device's clock. "dial=NUMBER" (RS232, RS485 only) dials
 * NUMBER through a modem on the serial line, as QELTRA_INITEX does (its dial characters, else
 * QELTRA_STAGE_BAD_DIAL_STRING): every request of the handle then runs over the modem line, and
 * Disconnect hangs up. Without "dial", or with it empty, the line is direct.
 * Null on every failure, with the reason in QELTRA_LASTERROR (see QELTRA_STAGE_CODES).
 * Time: QELTRA_INIT (QELTRA_INITEX with "dial") + InfoQuery (UDP, serial); one HTTP request (HTTP, HTTPS). */
QELTRA_API void   *QELTRA_CALL Connect(const char *connectionString);
/* Closes the link and frees the handle; null does nothing. Time: that of QELTRA_CLOSE (with the
 * modem's hang-up after "dial"). */
QELTRA_API void    QELTRA_CALL Disconnect(void *handle);
/* The query functions with a caller's buffer: `buffer` needs capacity + 1 bytes (see Buffers above).
 * Time: GetRTLog, DataQuery, DataCount, DataDelete and InfoQuery make one QELTRA_READDATA (command 240),
 * DataAppend, DataUpdate and InfoUpdate one QELTRA_SENDCMDDATA, with the handle's timeout (5000 unless
 * the connection string gives one); on an HTTP handle each makes one request, ending within its total
 * time-out (the connection string's timeout, else 30000). */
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

/* ---- image utilities ----
 * Time: no waits; linear in the sizes (and the file write of Base64WriteToBMP). */
/* Writes 4 * ceil(count / 3) characters and a terminator: `out` needs 4 * ((count + 2) / 3) + 1 bytes.
 * Returns the number of characters, or QELTRA_BASE64_INVALID (null arguments, count above 1610612733). */
QELTRA_API int32_t QELTRA_CALL base64_encode(const uint8_t *bytes, uint32_t count, char *out);
/* Decodes the NUL-terminated `text` (blanks and line breaks skipped) into `out`, which needs
 * strlen(text) / 4 * 3 bytes (at most three bytes per four characters; no terminator is written).
 * Returns the number of bytes, or QELTRA_BASE64_INVALID at the first invalid character. */
QELTRA_API int32_t QELTRA_CALL base64_decode(const char *text, uint8_t *out);
/* Writes an 8-bit grayscale BMP from "Width:W Height:H Image:<Base64 pixels, bottom row first>".
 * Returns QELTRA_BMP_OK or a QELTRA_BMP_ failure; prints "cannot open <path>" when the file cannot be
 * opened. */
QELTRA_API int32_t QELTRA_CALL Base64WriteToBMP(const char *description, const char *path);

#ifdef __cplusplus
}
#endif
#endif
