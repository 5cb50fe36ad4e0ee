// webtable: the device data requests of an HTTP handle, one POST per call (the wire format is
// described in qeltra_webtable.h). The HTTP client itself sits behind http_client.h.
#include "qeltra_webtable.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "http_client.h"

namespace qeltra::webtable {

namespace {

struct Connection {
  std::string baseUrl;  // ends in "/"; the action's name is appended
  HttpClient *client = nullptr;
  HttpLimits limits;
  ~Connection() { httpClientDestroy(client); }
};

// One form argument; a null value is left out of the request.
struct Argument {
  const char *name;
  const char *value;
};

// Table, fields, filter, options and items are single parameters on the packet path, where "&",
// CR and LF would start another one; both paths refuse them alike.
bool usableParameter(const char *value) { return value == nullptr || std::strpbrk(value, "&\r\n") == nullptr; }

void appendEncoded(std::string &out, std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
}

std::string encodeForm(std::initializer_list<Argument> arguments) {
  std::string form;
  for (const Argument &argument : arguments) {
    if (argument.value == nullptr) continue;
    if (!form.empty()) form += '&';
    form += argument.name;
    form += '=';
    appendEncoded(form, argument.value);
  }
  return form;
}

// The number of "Result=<n>\r\n...": an optional "-", 1 to 10 digits in the 32-bit range, then CR LF
// or the end of the answer. False for anything else.
bool parseResult(std::string_view answer, int32_t &result) {
  constexpr std::string_view PREFIX = "Result=";
  if (answer.substr(0, PREFIX.size()) != PREFIX) return false;
  size_t at = PREFIX.size();
  const bool negative = at < answer.size() && answer[at] == '-';
  if (negative) ++at;
  const size_t digitsAt = at;
  int64_t value = 0;
  while (at < answer.size() && answer[at] >= '0' && answer[at] <= '9' && at - digitsAt < 11) {
    value = value * 10 + (answer[at] - '0');
    ++at;
  }
  const size_t digits = at - digitsAt;
  if (digits == 0 || digits > 10) return false;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  const std::string_view rest = answer.substr(at);
  if (!rest.empty() && rest.substr(0, 2) != "\r\n") return false;
  result = static_cast<int32_t>(value);
  return true;
}

int32_t resultOf(HttpOutcome outcome) {
  switch (outcome) {
    case HttpOutcome::Answered: return 0;
    case HttpOutcome::CannotConnect: return QELTRA_RESULT_HTTP_NETWORK;
    case HttpOutcome::TimedOut: return QELTRA_RESULT_HTTP_TIMEOUT;
    case HttpOutcome::TlsRefused: return QELTRA_RESULT_HTTP_TLS;
    case HttpOutcome::TooLarge: return QELTRA_RESULT_HTTP_TOO_LARGE;
    case HttpOutcome::Malformed: return QELTRA_RESULT_HTTP_MALFORMED;
    case HttpOutcome::Cancelled: return QELTRA_RESULT_HTTP_NETWORK;  // the link was taken away
    case HttpOutcome::Failed: break;
  }
  return QELTRA_RESULT_HTTP_FAILED;
}

// Where the answer text goes: a buffer of `capacity` bytes, or nowhere.
struct Output {
  char *buffer = nullptr;
  int32_t capacity = 0;
};

// Sends one request and reads its number; the answer text is copied into `output` and terminated.
// An answer that does not fit with its terminator gives QELTRA_RESULT_REPLY_TOO_LARGE, its first
// capacity - 1 bytes kept, terminated.
int32_t request(void *handle, const char *action, const std::string &form, Output output = {}) {
  auto *connection = static_cast<Connection *>(handle);
  HttpAnswer answer;
  std::string url;
  try {
    url = connection->baseUrl + action;
  } catch (...) {
    return QELTRA_RESULT_HTTP_FAILED;
  }
  const HttpOutcome outcome = httpPost(connection->client, url, form, connection->limits, answer);
  if (outcome != HttpOutcome::Answered) return resultOf(outcome);
  if (answer.status == 401) return QELTRA_RESULT_HTTP_UNAUTHORIZED;
  if (answer.status != 200) return QELTRA_RESULT_HTTP_STATUS;
  int32_t result = 0;
  const std::string_view body = answer.body.view();
  if (!parseResult(body, result)) return QELTRA_RESULT_HTTP_MALFORMED;
  if (output.buffer != nullptr) {
    const size_t room = static_cast<size_t>(output.capacity) - 1;
    const size_t copied = std::min(body.size(), room);
    std::memcpy(output.buffer, body.data(), copied);
    output.buffer[copied] = '\0';
    if (body.size() > room) return QELTRA_RESULT_REPLY_TOO_LARGE;
  }
  return result;
}

// The frame of every request: a null connection is refused first, then unusable arguments; the
// form is built and sent. Nothing may throw across the C interface.
template <class Send>
int32_t guarded(void *connection, bool usable, Send send) {
  if (connection == nullptr) return QELTRA_RESULT_NULL_HANDLE;
  if (!usable) return QELTRA_RESULT_BAD_REQUEST;
  try {
    return send();
  } catch (...) {
    return QELTRA_RESULT_HTTP_FAILED;
  }
}

bool usableBuffer(const char *buffer, int32_t capacity) { return buffer != nullptr && capacity >= 1; }

bool parameters(std::initializer_list<const char *> values) {
  for (const char *value : values)
    if (!usableParameter(value)) return false;
  return true;
}

bool httpUrl(const char *url) {
  return std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0;
}

}  // namespace

}  // namespace qeltra::webtable

using namespace qeltra::webtable;

extern "C" {

WEBTABLE_API void *QELTRA_CALL OpenURL(const char *url, const char *name, const char *password) {
  if (url == nullptr || name == nullptr || password == nullptr || !httpUrl(url) || std::strchr(name, ':') != nullptr)
    return nullptr;
  try {
    auto *connection = new (std::nothrow) Connection;
    if (connection == nullptr) return nullptr;
    connection->baseUrl = url;
    if (connection->baseUrl.back() != '/') connection->baseUrl += '/';
    connection->client = httpClientCreate(name, password);
    if (connection->client == nullptr) {
      delete connection;
      return nullptr;
    }
    return connection;
  } catch (...) {
    return nullptr;
  }
}

WEBTABLE_API void QELTRA_CALL CloseURL(void *connection) { delete static_cast<Connection *>(connection); }

WEBTABLE_API void QELTRA_CALL cancelURL(void *connection) {
  if (connection != nullptr) httpCancel(static_cast<Connection *>(connection)->client);
}

WEBTABLE_API int32_t QELTRA_CALL setTimeout(void *connection, int32_t milliseconds) {
  if (connection == nullptr) return QELTRA_RESULT_NULL_HANDLE;
  if (milliseconds < 1) return QELTRA_RESULT_BAD_REQUEST;
  auto &limits = static_cast<Connection *>(connection)->limits;
  limits.connectMs = milliseconds;
  limits.totalMs = milliseconds;
  return 0;
}

WEBTABLE_API int32_t QELTRA_CALL getRTLog(void *connection, char *buffer, int32_t capacity) {
  return guarded(connection, usableBuffer(buffer, capacity),
                 [&] { return request(connection, "GetRTLog", std::string(), {buffer, capacity}); });
}

WEBTABLE_API int32_t QELTRA_CALL dataQuery(void *connection, char *buffer, int32_t capacity, const char *table,
                                           const char *fields, const char *filter, const char *options) {
  return guarded(connection, usableBuffer(buffer, capacity) && table != nullptr && parameters({table, fields, filter, options}), [&] {
    const std::string form =
        encodeForm({{"Table", table}, {"Fields", fields}, {"Filter", filter}, {"Options", options}});
    return request(connection, "Query", form, {buffer, capacity});
  });
}

WEBTABLE_API int32_t QELTRA_CALL dataCount(void *connection, const char *table, const char *filter, const char *options) {
  return guarded(connection, table != nullptr && parameters({table, filter, options}), [&] {
    return request(connection, "Count", encodeForm({{"Table", table}, {"Filter", filter}, {"Options", options}}));
  });
}

WEBTABLE_API int32_t QELTRA_CALL dataAppend(void *connection, const char *table, const char *data, const char *options) {
  return guarded(connection, table != nullptr && data != nullptr && parameters({table, options}), [&] {
    return request(connection, "Append", encodeForm({{"Table", table}, {"Options", options}, {"Data", data}}));
  });
}

WEBTABLE_API int32_t QELTRA_CALL dataUpdate(void *connection, const char *table, const char *data, const char *filter,
                                            const char *options) {
  return guarded(connection, table != nullptr && data != nullptr && parameters({table, filter, options}), [&] {
    const std::string form =
        encodeForm({{"Table", table}, {"Filter", filter}, {"Options", options}, {"Data", data}});
    return request(connection, "Update", form);
  });
}

WEBTABLE_API int32_t QELTRA_CALL dataDelete(void *connection, const char *table, const char *filter, const char *options) {
  return guarded(connection, table != nullptr && parameters({table, filter, options}), [&] {
    return request(connection, "Delete", encodeForm({{"Table", table}, {"Filter", filter}, {"Options", options}}));
  });
}

WEBTABLE_API int32_t QELTRA_CALL infoQuery(void *connection, char *buffer, int32_t capacity, const char *items) {
  return guarded(connection, usableBuffer(buffer, capacity) && items != nullptr && parameters({items}),
                 [&] { return request(connection, "InfoQuery", encodeForm({{"Items", items}}), {buffer, capacity}); });
}

WEBTABLE_API int32_t QELTRA_CALL infoUpdate(void *connection, const char *data) {
  return guarded(connection, data != nullptr,
                 [&] { return request(connection, "InfoUpdate", encodeForm({{"Data", data}})); });
}

}  // extern "C"
