// The device data interface inside the library: the parameter list that takes connection strings
// apart, the device handle behind Connect, the composition of the text requests and the binding of
// the HTTP data library. Nothing here is exported; the exported functions are declared in qeltra.h.
// It reaches the packet layer through that layer's exported functions, and in one place besides:
// Connect records why it failed through recordLastError (protocol/last_error.h), for QELTRA_LASTERROR.
#pragma once

#include "trace/trace.h"
#include <cstddef>
#include <atomic>
#include <cstdint>

#include "platform/call_gate.h"
#include "platform/platform.h"
#include "qeltra.h"

namespace qeltra::devicedata {

// ---- parameter list ----------------------------------------------------------------------------

inline constexpr int32_t KEY_BUCKETS = 2044;        // the key hash indexes the first 2043 of them
inline constexpr uint32_t KEY_HASH_MODULUS = 2043;
inline constexpr int32_t ENTRY_STEP = 256;          // slots at creation and per growth
inline constexpr int32_t POOL_STEP = 16384;         // pool bytes at creation and per growth
inline constexpr int32_t SEPARATOR_SIZE = 16;       // at most 15 characters and a terminator

// A list of "key<separator>value" texts in one character pool, indexed by a hash of the key.
// Entries are only ever removed all at once. The pool is wiped whenever it is released, moved or
// reset: connection strings carry the device password.
struct ParamList {
  char **entries;           // entryCapacity slots; slot i points at entry i inside pool
  char *pool;               // poolSize bytes; entry texts one behind the other, each terminated
  int32_t entryCount;
  int32_t entryCapacity;
  int32_t poolSize;
  char separator[SEPARATOR_SIZE];
  int32_t poolUsed;
  int32_t keyBuckets[KEY_BUCKETS];  // head of each bucket's chain, -1 when empty
  int32_t *keyChain;                // entryCapacity slots; next entry of the same bucket, -1 at the end
};

// The key hash: the block hash's running value over the text's bytes, modulo 2043. Null gives 0.
uint32_t keyHash(const char *text);

// Null when memory cannot be had. A null or empty separator means "=".
ParamList *paramListCreate(const char *separator);
void paramListReset(ParamList *list);
// Returns the new entry count, the unchanged count for a null text, -1 when memory runs out (the
// partial entry is then undone) or for a null list.
int32_t paramListAdd(ParamList *list, const char *text);
// Empties the list and adds the pieces of `text` between occurrences of `delimiter`; a text that is
// empty or ends with the delimiter gives a last, empty entry. Returns the entry count, or -1 (list
// left empty) when memory runs out or the list is null. A null text gives an empty list.
int32_t paramListParse(ParamList *list, const char *text, const char *delimiter);
// Index of the first entry whose key is exactly `name`, or -1.
int32_t paramListFind(const ParamList *list, const char *name);
// The value of key `name` inside the pool, or null. Valid until the next add, parse, reset or free.
const char *paramListText(const ParamList *list, const char *name);
// The value's leading decimal number; `fallback` when the key is missing or its value is empty.
int32_t paramListInt(const ParamList *list, const char *name, int32_t fallback);
void paramListFree(ParamList *list);

// A decimal integer prefix: leading white space, an optional sign, digits up to the first
// non-digit; 0 without digits; clamped to the 32-bit range. Null gives 0.
int32_t leadingInt(const char *text);

// ---- HTTP data library ---------------------------------------------------------------------------

using OpenUrlFn = void *(QELTRA_CALL *)(const char *url, const char *name, const char *password);
using CloseUrlFn = void(QELTRA_CALL *)(void *connection);
using WebGetRTLogFn = int32_t(QELTRA_CALL *)(void *connection, char *buffer, int32_t capacity);
using WebDataQueryFn = int32_t(QELTRA_CALL *)(void *connection, char *buffer, int32_t capacity, const char *table,
                                              const char *fields, const char *filter, const char *options);
using WebDataCountFn = int32_t(QELTRA_CALL *)(void *connection, const char *table, const char *filter,
                                              const char *options);
using WebDataAppendFn = int32_t(QELTRA_CALL *)(void *connection, const char *table, const char *data,
                                               const char *options);
using WebDataUpdateFn = int32_t(QELTRA_CALL *)(void *connection, const char *table, const char *data,
                                               const char *filter, const char *options);
using WebDataDeleteFn = int32_t(QELTRA_CALL *)(void *connection, const char *table, const char *filter,
                                               const char *options);
using WebInfoQueryFn = int32_t(QELTRA_CALL *)(void *connection, char *buffer, int32_t capacity, const char *items);
using WebInfoUpdateFn = int32_t(QELTRA_CALL *)(void *connection, const char *data);
using WebSetTimeoutFn = int32_t(QELTRA_CALL *)(void *connection, int32_t milliseconds);
using WebCancelUrlFn = void(QELTRA_CALL *)(void *connection);

inline constexpr const char *WEBTABLE_LIBRARY = "webtable.dll";

// The HTTP data library, loaded and bound by name for one HTTP handle.
struct WebTable {
  platform::Library *library;
  OpenUrlFn openUrl;
  CloseUrlFn closeUrl;
  WebGetRTLogFn getRTLog;
  WebDataQueryFn dataQuery;
  WebDataCountFn dataCount;
  WebDataAppendFn dataAppend;
  WebDataUpdateFn dataUpdate;
  WebDataDeleteFn dataDelete;
  WebInfoQueryFn infoQuery;
  WebInfoUpdateFn infoUpdate;
  WebSetTimeoutFn setTimeout;  // optional: null when the library lacks it
  WebCancelUrlFn cancelUrl;    // optional: ends a request in flight (Disconnect waits it out without)
};

// Loads the library and binds all ten functions, and setTimeout and cancelURL where the library has
// them; null when the library or any of the ten is missing.
WebTable *webTableOpen();
void webTableRelease(WebTable *web);

// ---- device handle and requests ------------------------------------------------------------------

enum : int32_t { KIND_PROTOCOL = 0, KIND_HTTP = 3 };

enum : int32_t {
  RESULT_NO_HANDLE = QELTRA_RESULT_NULL_HANDLE,
  RESULT_REQUEST_TOO_LONG = QELTRA_RESULT_BAD_REQUEST,  // also: a refused argument (null, or "&", CR, LF where a value goes)
  RESULT_REQUEST_FAILED = QELTRA_RESULT_NOT_OK,
};

inline constexpr int32_t REQUEST_BUFFER_SIZE = 2048;
inline constexpr int32_t DEVICE_TIME_SIZE = 50;
inline constexpr int32_t COUNT_REPLY_CAPACITY = 1024;
inline constexpr int32_t DELETE_REPLY_CAPACITY = 2048;
inline constexpr int32_t CLOCK_REPLY_CAPACITY = 2048;
inline constexpr uint8_t UPDATE_MARKER = QELTRA_UPDATE_MARKER & 0xFF;  // two of them open every update request
static_assert(QELTRA_UPDATE_MARKER >> 8 == UPDATE_MARKER, "the marker's two bytes are alike");

struct DeviceHandle {
  void *connection;        // protocol session (KIND_PROTOCOL) or the HTTP data library's handle
  int32_t blockSize;       // handed to every buffered read
  int32_t requestTimeout;  // milliseconds, handed to every packet-layer call
  char deviceTime[DEVICE_TIME_SIZE];  // "YYYYMMDDhhmmss" as read by Connect
  int32_t kind;
  WebTable *web;  // KIND_HTTP only: the bound library, owned by the handle
  trace::Link *trace = nullptr;  // KIND_HTTP only: the handle's link in the trace (QELTRA_TRACE)
  // The callers: one request function at a time (a HandleCall each), none once Disconnect began.
  platform::CallGate calls;
  std::atomic<bool> inPacketCall{false};  // a request function is (about to be) inside its packet-layer call
  std::atomic<bool> webCancelled{false};  // Disconnect cancelled the HTTP connection's requests
};

// One request function on a handle, for its scope: admitted unless Disconnect has begun (a refused
// call returns -902, like one that Disconnect ends); waits for the call of another thread to end first.
class HandleCall {
 public:
  explicit HandleCall(DeviceHandle *handle);
  ~HandleCall();
  HandleCall(const HandleCall &) = delete;
  HandleCall &operator=(const HandleCall &) = delete;
  bool admitted() const { return admitted_; }

 private:
  DeviceHandle *handle_;
  bool admitted_ = false;
};

// One composed request: the text, terminated, and its length without the terminator.
struct RequestText {
  char text[REQUEST_BUFFER_SIZE];
  int32_t length;
};

// Each composer fills `out` and returns the request's length, or -901 (and an empty `out`) when the
// text would not fit 2048 bytes with its terminator, a required argument is null, or a table,
// fields, filter, options or items text holds "&", CR or LF.
int32_t composeGetRTLog(RequestText &out);
int32_t composeDataQuery(RequestText &out, const char *table, const char *fields, const char *filter,
                         const char *options);
int32_t composeDataCount(RequestText &out, const char *table, const char *filter, const char *options);
int32_t composeDataAppend(RequestText &out, const char *table, const char *options);
int32_t composeDataUpdate(RequestText &out, const char *table, const char *data, const char *filter,
                          const char *options);
int32_t composeDataDelete(RequestText &out, const char *table, const char *filter, const char *options);
int32_t composeInfoQuery(RequestText &out, const char *items);
int32_t composeInfoUpdate(RequestText &out);

// What an HTTP URL may be built from: a host name, an IPv4 address or a bracketed IPv6 address
// ("[::1]"), and a port of digits in 1..65535. Anything else could point the request elsewhere.
bool usableUrlHost(const char *address);
bool usableUrlPort(const char *port);

// Reads "YYYY-MM-DD hh:mm:ss" (whatever follows the seconds is ignored; a missing time of day
// reads as 00:00:00) and writes "YYYYMMDDhhmmss" into `out` (at least 15 bytes). 1 when the time
// lies in 2000..2100 with plausible fields, else 0.
int32_t parseDeviceTime(const char *text, char *out);

}  // namespace qeltra::devicedata
