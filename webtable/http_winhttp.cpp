// The HTTP client over WinHTTP: one asynchronous session per client. The request thread starts
// each step and waits for its completion, for the time that is left of the total time-out, or for
// httpCancel's event, whichever comes first; on a time-out or a cancel it closes the request handle
// (WinHttpCloseHandle ends the step in progress) and waits until WinHTTP has let go of it.
//
// Every request goes out on a connection of its own (keep-alive is switched off): WinHTTP gives no
// way to see whether bytes arrived on a pooled connection while no request was out, and such bytes
// would otherwise be read as the next request's answer.
//
// Security: no proxy (not even the system's), no redirects, no cookies, no automatic logon with
// the user's Windows credentials; HTTPS verifies the certificate and the host name against the
// Windows certificate store (WinHTTP's default, never switched off here). The Basic credentials
// travel only in the Authorization header; the header text is wiped when the client goes.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "http_client.h"

namespace qeltra::webtable {

class HttpClient {
 public:
  HINTERNET session = nullptr;
  std::wstring headers;  // Authorization and Content-Type, CR LF after each
  // The connection handle of the last host and port asked for, reused while they stay the same.
  HINTERNET connection = nullptr;
  std::wstring connectedHost;
  INTERNET_PORT connectedPort = 0;
  std::atomic<bool> cancelled{false};
  HANDLE cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by httpCancel, for good

  ~HttpClient() {
    if (cancelEvent != nullptr) CloseHandle(cancelEvent);
    if (connection != nullptr) WinHttpCloseHandle(connection);
    if (session != nullptr) WinHttpCloseHandle(session);
    SecureZeroMemory(headers.data(), headers.size() * sizeof(wchar_t));
  }
};

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

HttpOutcome outcomeOfError(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT: return HttpOutcome::TimedOut;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_RESEND_REQUEST:
      return HttpOutcome::CannotConnect;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:  // a status line, header or framing that is not HTTP
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_INVALID_HEADER:
      return HttpOutcome::Malformed;
    case ERROR_WINHTTP_OPERATION_CANCELLED: return HttpOutcome::Cancelled;
    // Winsock's codes, as some WinHTTP implementations pass them on.
    case WSAETIMEDOUT: return HttpOutcome::TimedOut;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return HttpOutcome::CannotConnect;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpOutcome::TlsRefused;
    default: return HttpOutcome::Failed;
  }
}


// Milliseconds left until `deadline`, at least 1 (0 would mean "wait for ever" to WinHTTP); 0 when
// the deadline has passed.
int32_t leftUntil(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  if (now >= deadline) return 0;
  const ULONGLONG left = deadline - now;
  return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
}

// Gives the next blocking step of `request` what is left of the total time (and of the connect
// time-out for connecting). False when nothing is left.
bool limitNextStep(HINTERNET request, ULONGLONG deadline, int32_t connectMs) {
  const int32_t left = leftUntil(deadline);
  if (left == 0) return false;
  const int32_t connect = connectMs < left ? connectMs : left;
  DWORD headers = static_cast<DWORD>(left);  // the wait for the answer's head has a time-out of its own
  return WinHttpSetTimeouts(request, left, connect, left, left) != FALSE &&
         WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers, sizeof headers) != FALSE;
}

// One request handle and what its status callback reports. Each asynchronous step completes with
// one report (`step`). The request thread and the callback hold it together: the thread lets go
// once it has closed the handle, the callback at HANDLE_CLOSING, after which WinHTTP touches
// neither the handle, the context nor the read buffer. A cancelled request thus returns at once,
// even where WinHTTP lets the step it cancelled run on to its own end.
struct RequestState {
  HINTERNET handle = nullptr;
  HANDLE step = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD error = 0;  // of the last step: 0, or its REQUEST_ERROR
  DWORD bytes = 0;  // of the last read
  char chunk[16384];
  std::atomic<int> holders{2};
  void release() {
    if (holders.fetch_sub(1) != 1) return;
    if (step != nullptr) CloseHandle(step);
    delete this;
  }
};

struct Request {
  RequestState *state = new (std::nothrow) RequestState;
  bool callbackSet = false;  // HANDLE_CLOSING will come for the handle
  ~Request() {
    if (state == nullptr) return;
    if (state->handle != nullptr) WinHttpCloseHandle(state->handle);
    if (state->handle == nullptr || !callbackSet) state->release();  // no callback will let go of it
    state->release();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto *request = reinterpret_cast<RequestState *>(context);
  if (request == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      request->error = 0;
      SetEvent(request->step);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      request->error = 0;
      request->bytes = length;
      SetEvent(request->step);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      request->error = static_cast<const WINHTTP_ASYNC_RESULT *>(info)->dwError;
      if (request->error == 0) request->error = ERROR_WINHTTP_INTERNAL_ERROR;
      SetEvent(request->step);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: request->release(); break;
    default: break;
  }
}

// Waits for the step that `started` began: Answered when it completed, else why not.
HttpOutcome awaitStep(HttpClient *client, RequestState &request, BOOL started, ULONGLONG deadline) {
  if (!started) return client->cancelled.load() ? HttpOutcome::Cancelled : outcomeOfError(GetLastError());
  const HANDLE events[2] = {request.step, client->cancelEvent};
  const int32_t left = leftUntil(deadline);
  const DWORD woke = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(left) + 50);
  if (woke == WAIT_OBJECT_0) return request.error == 0 ? HttpOutcome::Answered : outcomeOfError(request.error);
  return woke == WAIT_OBJECT_0 + 1 ? HttpOutcome::Cancelled : HttpOutcome::TimedOut;
}

bool setOption(HINTERNET handle, DWORD option, DWORD value) {
  return WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
}

// Host and port of the URL, connected to through the client's connection handle.
HINTERNET connectionFor(HttpClient *client, const std::wstring &host, INTERNET_PORT port) {
  if (client->connection != nullptr && client->connectedHost == host && client->connectedPort == port)
    return client->connection;
  if (client->connection != nullptr) WinHttpCloseHandle(client->connection);
  client->connection = WinHttpConnect(client->session, host.c_str(), port, 0);
  client->connectedHost = client->connection != nullptr ? host : std::wstring();
  client->connectedPort = client->connection != nullptr ? port : 0;
  return client->connection;
}

enum class Length { None, Given, Bad };

// The body's length as the answer announces it: None without a Content-Length, Bad for one that
// is not a decimal number.
Length announcedLength(HINTERNET request, unsigned long long &length) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND ? Length::None : Length::Bad;
  const size_t count = size / sizeof(wchar_t);
  if (count == 0 || count > 20) return Length::Bad;
  length = 0;
  for (size_t i = 0; i < count; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return Length::Bad;
    length = length * 10 + static_cast<unsigned>(text[i] - L'0');
  }
  return Length::Given;
}

// Where a URL points: "http://" or "https://", the host (a name, an IPv4 address or a bracketed
// IPv6 address), an optional port, and the path with its query.
struct Target {
  bool secure = false;
  std::wstring host;        // without brackets
  INTERNET_PORT port = 0;
  std::wstring object;      // at least "/"
  std::wstring hostHeader;  // "Host: [v6]:port" for an IPv6 host, else empty
};

bool splitUrl(const std::string &url, Target &target) {
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    target.secure = true;
  } else {
    return false;
  }
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view object = rest.substr(authorityEnd);
  std::string_view host = authority, port;
  const bool bracketed = authority.starts_with('[');
  if (bracketed) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("@[]") != std::string_view::npos || object.find('#') != std::string_view::npos)
    return false;
  unsigned value = target.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    value = static_cast<unsigned>(std::stoul(std::string(port)));
    if (value == 0 || value > 65535) return false;
  }
  target.host = widen(host);
  target.port = static_cast<INTERNET_PORT>(value);
  target.object = object.empty() ? std::wstring(L"/") : widen(object);
  if (target.host.empty() || target.object.empty()) return false;
  if (bracketed) target.hostHeader = L"Host: [" + target.host + L"]:" + std::to_wstring(value) + L"\r\n";
  return true;
}

}  // namespace

HttpClient *httpClientCreate(const char *name, const char *password) {
  if (name == nullptr || password == nullptr) return nullptr;
  // webtable.dll stays loaded for good once a client exists: a cancelled request's callback may
  // still come after its connection was closed and the library released.
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&onStatus), &self))
    return nullptr;
  auto *client = new (std::nothrow) HttpClient;
  if (client == nullptr) return nullptr;
  try {
    std::string credentials;
    credentials.reserve(std::strlen(name) + 1 + std::strlen(password));  // grown once: no stray copy
    credentials.append(name).append(":").append(password);
    std::string token;
    token.reserve(base64Size(credentials.size()));
    appendBase64(token, credentials);
    SecureZeroMemory(credentials.data(), credentials.size());
    std::string header;
    header.reserve(token.size() + 80);
    header.append("Authorization: Basic ").append(token).append("\r\nContent-Type: application/x-www-form-urlencoded\r\n");
    SecureZeroMemory(token.data(), token.size());
    client->headers = widen(header);
    SecureZeroMemory(header.data(), header.size());
  } catch (...) {
    delete client;
    return nullptr;
  }
  client->session = WinHttpOpen(L"qeltra-webtable", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (client->headers.empty() || client->session == nullptr || client->cancelEvent == nullptr ||
      !setOption(client->session, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER)) {
    delete client;
    return nullptr;
  }
  // TLS 1.2 and, where the system has it, 1.3; older versions are never offered.
  if (!setOption(client->session, WINHTTP_OPTION_SECURE_PROTOCOLS,
                 WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) &&
      !setOption(client->session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2)) {
    delete client;
    return nullptr;
  }
  return client;
}

void httpClientDestroy(HttpClient *client) { delete client; }

void httpCancel(HttpClient *client) {
  if (client == nullptr) return;
  client->cancelled.store(true);
  SetEvent(client->cancelEvent);
}

HttpOutcome httpPost(HttpClient *client, const std::string &url, std::string_view form, const HttpLimits &limits,
                     HttpAnswer &answer) {
  answer.status = 0;
  answer.body.clear();
  if (client == nullptr || form.size() > MAXDWORD) return HttpOutcome::Failed;
  if (client->cancelled.load()) return HttpOutcome::Cancelled;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limits.totalMs > 0 ? limits.totalMs : 1);
  const int32_t connectMs = limits.connectMs > 0 ? limits.connectMs : 1;
  auto lastOutcome = [client] { return client->cancelled.load() ? HttpOutcome::Cancelled : outcomeOfError(GetLastError()); };
  auto stepLeft = [client] { return client->cancelled.load() ? HttpOutcome::Cancelled : HttpOutcome::TimedOut; };

  Target target;
  if (!splitUrl(url, target)) return HttpOutcome::Failed;
  HINTERNET connection = connectionFor(client, target.host, target.port);
  if (connection == nullptr) return lastOutcome();
  Request owner;
  if (owner.state == nullptr || owner.state->step == nullptr) return HttpOutcome::Failed;
  RequestState &request = *owner.state;
  request.handle = WinHttpOpenRequest(connection, L"POST", target.object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (request.handle == nullptr) return lastOutcome();
  RequestState *context = &request;
  if (!WinHttpSetOption(request.handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      WinHttpSetStatusCallback(request.handle, &onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return HttpOutcome::Failed;
  owner.callbackSet = true;
  // WinHTTP names an IPv6 host without its brackets; the Host header needs them.
  if (!target.hostHeader.empty() &&
      !WinHttpAddRequestHeaders(request.handle, target.hostHeader.c_str(), static_cast<DWORD>(target.hostHeader.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return HttpOutcome::Failed;
  if (!setOption(request.handle, WINHTTP_OPTION_DISABLE_FEATURE,
                 WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE) ||
      !setOption(request.handle, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH))
    return HttpOutcome::Failed;

  if (!limitNextStep(request.handle, deadline, connectMs)) return stepLeft();
  const auto formLength = static_cast<DWORD>(form.size());
  HttpOutcome outcome = awaitStep(
      client, request,
      WinHttpSendRequest(request.handle, client->headers.c_str(), static_cast<DWORD>(client->headers.size()),
                         formLength == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char *>(form.data()), formLength,
                         formLength, reinterpret_cast<DWORD_PTR>(&request)),
      deadline);
  if (outcome != HttpOutcome::Answered) return outcome;
  if (!limitNextStep(request.handle, deadline, connectMs)) return stepLeft();
  outcome = awaitStep(client, request, WinHttpReceiveResponse(request.handle, nullptr), deadline);
  if (outcome != HttpOutcome::Answered) return outcome;

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return client->cancelled.load() ? HttpOutcome::Cancelled : HttpOutcome::Malformed;
  unsigned long long announced = 0;
  switch (announcedLength(request.handle, announced)) {
    case Length::Bad: return HttpOutcome::Malformed;
    case Length::Given:
      if (announced > limits.maxAnswerBytes) return HttpOutcome::TooLarge;
      break;
    case Length::None: break;
  }

  for (;;) {
    if (!limitNextStep(request.handle, deadline, connectMs)) return stepLeft();
    request.bytes = 0;
    outcome = awaitStep(client, request, WinHttpReadData(request.handle, request.chunk, sizeof request.chunk, nullptr),
                        deadline);
    if (outcome != HttpOutcome::Answered) {
      answer.body.clear();
      return outcome;
    }
    const DWORD got = request.bytes;
    if (got == 0) break;  // the whole body is in
    bool tooLarge = false;
    if (!answer.body.append(request.chunk, got, limits.maxAnswerBytes, tooLarge)) {
      answer.body.clear();
      return tooLarge ? HttpOutcome::TooLarge : HttpOutcome::Failed;
    }
  }
  answer.status = static_cast<int32_t>(status);
  return HttpOutcome::Answered;
}

}  // namespace qeltra::webtable
