// The device handle's text requests. Each function composes one "Action=..." request; on a
// packet-protocol handle queries travel through the buffered read (command 240) and updates
// through the verified upload (command 110), on an HTTP handle the HTTP data library gets the
// function's own arguments.
#include <climits>
#include <cstring>

#include "devicedata/devicedata.h"
#include "protocol/packet.h"

namespace qeltra::devicedata {

namespace {

void clear(RequestText &out) {
  std::memset(out.text, 0, sizeof out.text);
  out.length = 0;
}

// Appends `text` when it fits with a terminator behind it.
bool append(RequestText &out, const char *text) {
  const size_t length = std::strlen(text);
  if (length >= sizeof out.text - static_cast<size_t>(out.length)) return false;
  std::memcpy(out.text + out.length, text, length);
  out.length += static_cast<int32_t>(length);
  out.text[out.length] = '\0';
  return true;
}

// A value that goes into a request as one parameter must not be able to start another one.
bool safeValue(const char *value) { return std::strpbrk(value, "&\r\n") == nullptr; }

// Appends prefix and value; an absent value adds nothing.
bool appendOptional(RequestText &out, const char *prefix, const char *value) {
  if (value == nullptr) return true;
  return safeValue(value) && append(out, prefix) && append(out, value);
}

bool appendRequired(RequestText &out, const char *prefix, const char *value) {
  return value != nullptr && appendOptional(out, prefix, value);
}

int32_t finish(RequestText &out, bool composed) {
  if (composed) return out.length;
  clear(out);
  return RESULT_REQUEST_TOO_LONG;
}

// The query path. `buffer` holds capacity + 1 bytes: the request goes out from it, the reply comes
// back into it, terminated. Returns the reply length, a non-positive value of the packet layer,
// -901 or -902.
int32_t textQuery(const DeviceHandle *handle, const RequestText &request, char *buffer, int32_t capacity) {
  if (handle->kind == KIND_HTTP) return RESULT_REQUEST_FAILED;  // an HTTP handle never takes the packet path
  if (buffer == nullptr || capacity < 0 || request.length + 1 > capacity) return RESULT_REQUEST_TOO_LONG;
  std::memcpy(buffer, request.text, static_cast<size_t>(request.length) + 1);
  int16_t command = static_cast<int16_t>(OP_TEXT_QUERY);
  const int32_t length = QELTRA_READDATA(handle->connection, &command, buffer, capacity, request.length + 1,
                                         handle->blockSize, handle->requestTimeout);
  if (!wordIs(command, REPLY_OK)) return RESULT_REQUEST_FAILED;
  if (length > capacity) return RESULT_REQUEST_FAILED;  // a reply that overran the buffer is not read
  return length;
}

// A query whose result is the number behind the reply's first seven characters.
int32_t queryNumber(const DeviceHandle *handle, const RequestText &request, char *buffer, int32_t capacity) {
  const int32_t length = textQuery(handle, request, buffer, capacity);
  if (length <= 0) return length;
  buffer[length] = '\0';
  return length > 7 ? leadingInt(buffer + 7) : 0;
}

// The update path: the data text is uploaded, then the request goes with command 110 behind two
// marker bytes. An absent data text uploads nothing.
int32_t textUpdate(const DeviceHandle *handle, const RequestText &request, const char *data) {
  if (handle->kind == KIND_HTTP) return RESULT_REQUEST_FAILED;
  if (data == nullptr) return RESULT_REQUEST_TOO_LONG;
  const size_t dataLength = std::strlen(data);
  if (dataLength > static_cast<size_t>(INT32_MAX) || request.length + 3 > REQUEST_BUFFER_SIZE)
    return RESULT_REQUEST_TOO_LONG;
  uint8_t send[REQUEST_BUFFER_SIZE] = {};
  send[0] = UPDATE_MARKER;
  send[1] = UPDATE_MARKER;
  std::memcpy(send + 2, request.text, static_cast<size_t>(request.length) + 1);
  int16_t command = static_cast<int16_t>(OP_TEXT_UPDATE);
  const int32_t result = QELTRA_SENDCMDDATA(handle->connection, &command, data, static_cast<int32_t>(dataLength), send,
                                            request.length + 3, handle->requestTimeout);
  return wordIs(command, REPLY_OK) ? result : RESULT_REQUEST_FAILED;
}

// The capacity handed to the HTTP data library for a caller's buffer of capacity + 1 bytes: the
// library keeps its terminator inside what it is given, so an answer of `capacity` bytes fits on an
// HTTP handle as it does on a packet link, and a longer one gives -100 on both.
int32_t webCapacity(int32_t capacity) { return capacity >= 0 && capacity < INT32_MAX ? capacity + 1 : capacity; }

// The bound HTTP data library when the handle is an HTTP handle (Connect binds it for every one).
const WebTable *viaWeb(const DeviceHandle *handle) { return handle->kind == KIND_HTTP ? handle->web : nullptr; }

// The frame of every request function: a null handle is refused first, then the request is
// composed (a refused composition ends the call on either path), then an HTTP handle hands the
// function's own arguments to the library and a packet-protocol handle sends the request.
// `data` and `answer` (the caller's buffer, filled by the call) go into the trace of an HTTP handle.
template <class Compose, class Web, class Packet>
int32_t frame(void *handle, Compose compose, Web web, Packet packet, const char *data = nullptr,
              const char *answer = nullptr, int32_t answerCapacity = 0) {
  auto *h = static_cast<DeviceHandle *>(handle);
  if (h == nullptr) return RESULT_NO_HANDLE;
  const HandleCall call(h);
  if (!call.admitted()) return RESULT_REQUEST_FAILED;  // Disconnect has begun
  RequestText request;
  if (const int32_t composed = compose(request); composed < 0) return composed;
  if (const WebTable *library = viaWeb(h)) {
    const int32_t result = web(*library, h->connection);
    if (h->trace != nullptr) {
      const bool answered = result > 0 && answer != nullptr && answerCapacity > 0;
      trace::httpExchange(h->trace, std::string_view(request.text, static_cast<size_t>(request.length)), data,
                          answered ? std::string_view(answer, strnlen(answer, static_cast<size_t>(answerCapacity)))
                                   : std::string_view(),
                          answered, result);
    }
    // A request that Disconnect cancelled fails like one it ends on a packet link.
    return result == QELTRA_RESULT_HTTP_NETWORK && h->webCancelled.load(std::memory_order_acquire)
               ? RESULT_REQUEST_FAILED
               : result;
  }
  h->inPacketCall.store(true, std::memory_order_release);
  const int32_t result = packet(h, request);
  h->inPacketCall.store(false, std::memory_order_release);
  return result;
}

}  // namespace

HandleCall::HandleCall(DeviceHandle *h) : handle_(h), admitted_(h->calls.enter()) {}

HandleCall::~HandleCall() { handle_->calls.leave(admitted_); }  // the last access to the handle

int32_t composeGetRTLog(RequestText &out) {
  clear(out);
  return finish(out, append(out, "Action=GetRTLog"));
}

int32_t composeDataQuery(RequestText &out, const char *table, const char *fields, const char *filter,
                         const char *options) {
  clear(out);
  return finish(out, appendRequired(out, "Action=Query&Table=", table) && appendOptional(out, "&Fields=", fields) &&
                         appendOptional(out, "&Filter=", filter) && appendOptional(out, "&Options=", options));
}

int32_t composeDataCount(RequestText &out, const char *table, const char *filter, const char *options) {
  clear(out);
  return finish(out, appendRequired(out, "Action=Count&Table=", table) && appendOptional(out, "&Filter=", filter) &&
                         appendOptional(out, "&Options=", options));
}

int32_t composeDataAppend(RequestText &out, const char *table, const char *options) {
  clear(out);
  return finish(out, appendRequired(out, "Action=Append&Table=", table) && appendOptional(out, "&Options=", options));
}

int32_t composeDataUpdate(RequestText &out, const char *table, const char *data, const char *filter,
                          const char *options) {
  clear(out);
  // The data text is itself a list of parameters and goes in as given.
  return finish(out, appendRequired(out, "Action=Update&Table=", table) &&
                         (data == nullptr || (append(out, "&") && append(out, data))) &&
                         appendOptional(out, "&Filter=", filter) && appendOptional(out, "&Options=", options));
}

int32_t composeDataDelete(RequestText &out, const char *table, const char *filter, const char *options) {
  clear(out);
  return finish(out, appendRequired(out, "Action=Delete&Table=", table) && appendOptional(out, "&Filter=", filter) &&
                         appendOptional(out, "&Options=", options));
}

int32_t composeInfoQuery(RequestText &out, const char *items) {
  clear(out);
  return finish(out, appendRequired(out, "Action=InfoQuery&Items=", items));
}

int32_t composeInfoUpdate(RequestText &out) {
  clear(out);
  return finish(out, append(out, "Action=InfoUpdate"));
}

}  // namespace qeltra::devicedata

using namespace qeltra::devicedata;

extern "C" {

QELTRA_API int32_t QELTRA_CALL GetRTLog(void *handle, char *buffer, int32_t capacity) {
  return frame(
      handle, [](RequestText &r) { return composeGetRTLog(r); },
      [&](const WebTable &web, void *c) { return web.getRTLog(c, buffer, webCapacity(capacity)); },
      [&](const DeviceHandle *h, const RequestText &r) { return queryNumber(h, r, buffer, capacity); }, nullptr, buffer, capacity);
}

QELTRA_API int32_t QELTRA_CALL DataQuery(void *handle, char *buffer, int32_t capacity, const char *table,
                                         const char *fields, const char *filter, const char *options) {
  return frame(
      handle, [&](RequestText &r) { return composeDataQuery(r, table, fields, filter, options); },
      [&](const WebTable &web, void *c) { return web.dataQuery(c, buffer, webCapacity(capacity), table, fields, filter, options); },
      [&](const DeviceHandle *h, const RequestText &r) { return queryNumber(h, r, buffer, capacity); }, nullptr, buffer, capacity);
}

QELTRA_API int32_t QELTRA_CALL DataCount(void *handle, const char *table, const char *filter, const char *options) {
  return frame(
      handle, [&](RequestText &r) { return composeDataCount(r, table, filter, options); },
      [&](const WebTable &web, void *c) { return web.dataCount(c, table, filter, options); },
      [](const DeviceHandle *h, const RequestText &r) {
        char reply[REQUEST_BUFFER_SIZE] = {};
        return queryNumber(h, r, reply, COUNT_REPLY_CAPACITY);
      });
}

QELTRA_API int32_t QELTRA_CALL DataAppend(void *handle, const char *table, const char *data, const char *options) {
  return frame(
      handle,
      [&](RequestText &r) { return data != nullptr ? composeDataAppend(r, table, options) : RESULT_REQUEST_TOO_LONG; },
      [&](const WebTable &web, void *c) { return web.dataAppend(c, table, data, options); },
      [&](const DeviceHandle *h, const RequestText &r) { return textUpdate(h, r, data); }, data);
}

QELTRA_API int32_t QELTRA_CALL DataUpdate(void *handle, const char *table, const char *data, const char *filter,
                                          const char *options) {
  // A null data text is refused on both paths, as DataAppend's is.
  return frame(
      handle,
      [&](RequestText &r) {
        return data != nullptr ? composeDataUpdate(r, table, data, filter, options) : RESULT_REQUEST_TOO_LONG;
      },
      [&](const WebTable &web, void *c) { return web.dataUpdate(c, table, data, filter, options); },
      [&](const DeviceHandle *h, const RequestText &r) { return textUpdate(h, r, data); }, data);
}

QELTRA_API int32_t QELTRA_CALL DataDelete(void *handle, const char *table, const char *filter, const char *options) {
  return frame(
      handle, [&](RequestText &r) { return composeDataDelete(r, table, filter, options); },
      [&](const WebTable &web, void *c) { return web.dataDelete(c, table, filter, options); },
      [](const DeviceHandle *h, const RequestText &r) {
        char reply[DELETE_REPLY_CAPACITY + 1] = {};  // room for the terminator behind a full reply
        return queryNumber(h, r, reply, DELETE_REPLY_CAPACITY);
      });
}

QELTRA_API int32_t QELTRA_CALL InfoQuery(void *handle, char *buffer, int32_t capacity, const char *items) {
  return frame(
      handle, [&](RequestText &r) { return composeInfoQuery(r, items); },
      [&](const WebTable &web, void *c) { return web.infoQuery(c, buffer, webCapacity(capacity), items); },
      [&](const DeviceHandle *h, const RequestText &r) { return queryNumber(h, r, buffer, capacity); }, nullptr, buffer, capacity);
}

QELTRA_API int32_t QELTRA_CALL InfoUpdate(void *handle, const char *data) {
  return frame(
      handle, [&](RequestText &r) { return data != nullptr ? composeInfoUpdate(r) : RESULT_REQUEST_TOO_LONG; },
      [&](const WebTable &web, void *c) { return web.infoUpdate(c, data); },
      [&](const DeviceHandle *h, const RequestText &r) { return textUpdate(h, r, data); }, data);
}

}  // extern "C"
