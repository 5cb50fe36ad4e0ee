// The HTTP client over libcurl. Each request gets an easy handle of its own, made for it and
// cleaned up after it (an easy handle that served one answer is never given another: some libcurl
// versions misread a later answer on a reused handle); the connections and TLS sessions live in
// the client's share handle, so consecutive requests still reuse the kept-alive connection. The
// request runs on the client's multi handle, whose poll httpCancel wakes.
//
// The Authorization header is built here and handed to libcurl in a header list the client owns
// and wipes. libcurl's own copies of the request (its send buffer) are freed unwiped by libcurl;
// they cannot be wiped without replacing the allocator of the whole process.
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <vector>

#include "http_client.h"

namespace qeltra::webtable {

namespace {

void wipe(void *data, size_t size) {
  volatile auto *bytes = static_cast<volatile unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void wipe(std::string &text) { wipe(text.data(), text.size()); }

void freeWiped(curl_slist *list) {
  for (curl_slist *item = list; item != nullptr; item = item->next)
    if (item->data != nullptr) wipe(item->data, std::strlen(item->data));
  curl_slist_free_all(list);
}

}  // namespace

class HttpClient {
 public:
  CURLSH *share = nullptr;
  CURLM *multi = nullptr;
  curl_slist *headers = nullptr;  // Authorization first; wiped before it is freed
  std::atomic<bool> cancelled{false};
  // Every connection's socket (in use or kept), and whether an answer has come on it; the request
  // thread's alone.
  struct Socket {
    curl_socket_t socket;
    bool answered;
  };
  std::vector<Socket> sockets;
  ~HttpClient() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
    freeWiped(headers);
  }
};

namespace {

bool globalReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

const char *environmentPath(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// What one request's callbacks share with it.
struct Transfer {
  HttpClient *client;
  AnswerBody *body;
  size_t limit;
  bool tooLarge = false;
  bool failed = false;
  bool staleConnection = false;  // the prerequisite check found input on a reused connection
};

size_t collect(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  const size_t bytes = size * count;
  if (transfer->client->cancelled.load(std::memory_order_acquire)) return 0;
  bool tooLarge = false;
  if (!transfer->body->append(data, bytes, transfer->limit, tooLarge)) {
    transfer->tooLarge = tooLarge;
    transfer->failed = !tooLarge;
    return 0;  // ends the transfer
  }
  return bytes;
}

int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer *>(user)->client->cancelled.load(std::memory_order_acquire) ? 1 : 0;
}

// True when `socket` has input waiting (or its peer closed it): on a connection with no request
// out, that is an answer nobody asked for.
bool inputWaiting(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return false;
  pollfd p{socket, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The client's socket bound to local port `port`, or null.
HttpClient::Socket *socketOnPort(HttpClient *client, long port) {
  for (HttpClient::Socket &entry : client->sockets) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(entry.socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) continue;
    const int bound = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port)
                      : address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port)
                                                     : -1;
    if (bound == port) return &entry;
  }
  return nullptr;
}

// After an answer: a kept connection on which input is already waiting (bytes beyond the answer)
// is shut down, so libcurl finds it dead and never hands it to another request.
void answeredOn(HttpClient *client, CURL *easy) {
  long port = 0;
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0) return;
  HttpClient::Socket *entry = socketOnPort(client, port);
  if (entry == nullptr) return;
  entry->answered = true;
  if (inputWaiting(entry->socket)) ::shutdown(entry->socket, SHUT_RDWR);
}

// The client opens and closes its connections' sockets itself, so that it knows them.
curl_socket_t openSocket(void *user, curlsocktype, curl_sockaddr *address) {
  auto *client = static_cast<HttpClient *>(user);
  try {
    client->sockets.reserve(client->sockets.size() + 1);
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket != CURL_SOCKET_BAD) client->sockets.push_back({socket, false});
  return socket;
}

int closeSocket(void *user, curl_socket_t socket) {
  auto &sockets = static_cast<HttpClient *>(user)->sockets;
  std::erase_if(sockets, [socket](const HttpClient::Socket &entry) { return entry.socket == socket; });
  return ::close(socket);
}

// Called once the connection for the request is ready (new or reused), before a byte is sent. A
// reused connection (one that carried an answer) must have no input waiting: anything there came
// while no request was out. A fresh one is not looked at: over TLS the server's session tickets
// may still be on their way.
int beforeRequest(void *user, char *, char *, int, int localPort) {
  auto *transfer = static_cast<Transfer *>(user);
  if (transfer->client->cancelled.load(std::memory_order_acquire)) return CURL_PREREQFUNC_ABORT;
  HttpClient::Socket *entry = socketOnPort(transfer->client, localPort);
  if (entry != nullptr && entry->answered && inputWaiting(entry->socket)) {
    ::shutdown(entry->socket, SHUT_RDWR);
    transfer->staleConnection = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// `headTooLarge`: libcurl gave CURLE_OUT_OF_MEMORY for an answer's head over its size limit.
HttpOutcome outcomeOf(CURLcode code, const char *error, bool headTooLarge) {
  switch (code) {
    case CURLE_OK: return HttpOutcome::Answered;
    case CURLE_OPERATION_TIMEDOUT: return HttpOutcome::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpOutcome::CannotConnect;
    case CURLE_RECV_ERROR:  // also a chunked body whose framing is broken
      return std::strstr(error, "chunked-encoding") != nullptr ? HttpOutcome::Malformed : HttpOutcome::CannotConnect;
    case CURLE_BAD_FUNCTION_ARGUMENT:  // every option was taken before the transfer: the answer broke a parser
    case CURLE_UNSUPPORTED_PROTOCOL:   // an answer whose status line names another protocol
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return HttpOutcome::Malformed;
    case CURLE_OUT_OF_MEMORY: return headTooLarge ? HttpOutcome::Malformed : HttpOutcome::Failed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpOutcome::TlsRefused;
    case CURLE_FILESIZE_EXCEEDED: return HttpOutcome::TooLarge;
    default: return HttpOutcome::Failed;
  }
}

// libcurl reports a head (or one header line) over its limit as CURLE_OUT_OF_MEMORY: with a text
// that says so, or (older versions) with none, after the request went out and before any of the
// answer's body arrived.
bool headTooLarge(CURL *easy, const char *error) {
  if (std::strstr(error, "eader") != nullptr) return true;
  if (*error != '\0') return false;
  long requestSize = 0;
  curl_off_t bodyBytes = -1;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestSize) == CURLE_OK && requestSize > 0 &&
         curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes) == CURLE_OK && bodyBytes == 0;
}

struct EasyCleanup {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};

// The options of every request; false when libcurl refuses one.
bool configure(CURL *easy, HttpClient *client, Transfer &transfer, const std::string &url, std::string_view form,
               const HttpLimits &limits, char *error, bool fresh) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
  set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));  // the wire format's version, also over TLS
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");  // never through a proxy, whatever the environment says
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_HTTPHEADER, client->headers);
  set(CURLOPT_SHARE, client->share);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  const char *bundle = environmentPath("CURL_CA_BUNDLE");
  if (bundle == nullptr) bundle = environmentPath("SSL_CERT_FILE");
  if (bundle != nullptr) set(CURLOPT_CAINFO, bundle);
  if (const char *directory = environmentPath("SSL_CERT_DIR")) set(CURLOPT_CAPATH, directory);
  set(CURLOPT_ERRORBUFFER, error);
  set(CURLOPT_WRITEFUNCTION, &collect);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_XFERINFOFUNCTION, &progress);
  set(CURLOPT_XFERINFODATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_PREREQFUNCTION, &beforeRequest);
  set(CURLOPT_PREREQDATA, &transfer);
  set(CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(client));
  set(CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void *>(client));
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  set(CURLOPT_POSTFIELDS, form.empty() ? "" : form.data());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectMs));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalMs));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxAnswerBytes));
  return ok;
}

// Runs `easy` on the client's multi handle until it is done or cancelled.
CURLcode run(HttpClient *client, CURL *easy) {
  if (curl_multi_add_handle(client->multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(client->multi, &running) != CURLM_OK) break;
    int queued = 0;
    if (const CURLMsg *message = curl_multi_info_read(client->multi, &queued);
        message != nullptr && message->msg == CURLMSG_DONE) {
      code = message->data.result;
      break;
    }
    if (client->cancelled.load(std::memory_order_acquire)) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(client->multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  if (code == CURLE_OK) answeredOn(client, easy);
  curl_multi_remove_handle(client->multi, easy);
  return code;
}

}  // namespace

HttpClient *httpClientCreate(const char *name, const char *password) {
  if (name == nullptr || password == nullptr || !globalReady()) return nullptr;
  auto *client = new (std::nothrow) HttpClient;
  if (client == nullptr) return nullptr;
  client->share = curl_share_init();
  client->multi = curl_multi_init();
  bool ok = client->share != nullptr && client->multi != nullptr &&
            curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
            curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  try {
    std::string credentials;
    credentials.reserve(std::strlen(name) + 1 + std::strlen(password));  // grown once: no stray copy
    credentials.append(name).append(":").append(password);
    std::string header = "Authorization: Basic ";
    header.reserve(header.size() + base64Size(credentials.size()) + 1);  // no reallocation leaves a copy behind
    appendBase64(header, credentials);
    wipe(credentials);
    // "Expect:" keeps curl from waiting for a 100 Continue before large bodies.
    for (const char *line : {header.c_str(), "Expect:", "Content-Type: application/x-www-form-urlencoded"}) {
      curl_slist *grown = curl_slist_append(client->headers, line);
      if (grown == nullptr) {
        ok = false;
        break;
      }
      client->headers = grown;
    }
    wipe(header);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    delete client;
    return nullptr;
  }
  return client;
}

void httpClientDestroy(HttpClient *client) { delete client; }

void httpCancel(HttpClient *client) {
  if (client == nullptr) return;
  client->cancelled.store(true, std::memory_order_release);
  curl_multi_wakeup(client->multi);
}

HttpOutcome httpPost(HttpClient *client, const std::string &url, std::string_view form, const HttpLimits &limits,
                     HttpAnswer &answer) {
  answer.status = 0;
  answer.body.clear();
  if (client == nullptr) return HttpOutcome::Failed;
  // A reused connection with input already waiting is dropped before anything is sent on it, and
  // the request goes out once more on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (client->cancelled.load(std::memory_order_acquire)) return HttpOutcome::Cancelled;
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) return HttpOutcome::Failed;
    Transfer transfer{client, &answer.body, limits.maxAnswerBytes};
    char error[CURL_ERROR_SIZE] = {};
    if (!configure(easy.get(), client, transfer, url, form, limits, error, attempt > 0)) return HttpOutcome::Failed;
    const CURLcode code = run(client, easy.get());
    if (client->cancelled.load(std::memory_order_acquire)) return HttpOutcome::Cancelled;
    if (transfer.staleConnection) {  // nothing was sent: once more, on a fresh connection
      answer.body.clear();
      continue;
    }
    if (transfer.tooLarge) return HttpOutcome::TooLarge;
    if (transfer.failed) return HttpOutcome::Failed;
    const HttpOutcome outcome = outcomeOf(code, error, code == CURLE_OUT_OF_MEMORY && headTooLarge(easy.get(), error));
    if (outcome != HttpOutcome::Answered) {
      answer.body.clear();
      return outcome;
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int32_t>(status);
    return outcome;
  }
  return HttpOutcome::CannotConnect;
}

}  // namespace qeltra::webtable
