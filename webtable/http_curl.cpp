// The HTTP client over libcurl: one easy handle per client, so consecutive requests reuse its
// connection (and TLS session).
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "http_client.h"

namespace qeltra::webtable {

class HttpClient {
 public:
  CURL *curl = nullptr;
  curl_slist *headers = nullptr;
  ~HttpClient() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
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

struct Sink {
  std::string *body;
  size_t limit;
  bool tooLarge = false;
  bool failed = false;
};

size_t collect(char *data, size_t size, size_t count, void *user) {
  auto *sink = static_cast<Sink *>(user);
  const size_t bytes = size * count;
  if (bytes > sink->limit - sink->body->size()) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  try {
    sink->body->append(data, bytes);
  } catch (...) {  // no exception may unwind through libcurl
    sink->failed = true;
    return 0;
  }
  return bytes;
}

HttpOutcome outcomeOf(CURLcode code) {
  switch (code) {
    case CURLE_OK: return HttpOutcome::Answered;
    case CURLE_OPERATION_TIMEDOUT: return HttpOutcome::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpOutcome::CannotConnect;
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

bool configure(CURL *curl, curl_slist *headers, const char *name, const char *password) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK; };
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
  set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));  // sent with the first request
  set(CURLOPT_USERNAME, name);
  set(CURLOPT_PASSWORD, password);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  const char *bundle = environmentPath("CURL_CA_BUNDLE");
  if (bundle == nullptr) bundle = environmentPath("SSL_CERT_FILE");
  if (bundle != nullptr) set(CURLOPT_CAINFO, bundle);
  if (const char *directory = environmentPath("SSL_CERT_DIR")) set(CURLOPT_CAPATH, directory);
  set(CURLOPT_WRITEFUNCTION, &collect);
  return ok;
}

}  // namespace

HttpClient *httpClientCreate(const char *name, const char *password) {
  if (name == nullptr || password == nullptr || !globalReady()) return nullptr;
  auto *client = new (std::nothrow) HttpClient;
  if (client == nullptr) return nullptr;
  client->curl = curl_easy_init();
  // "Expect:" keeps curl from waiting for a 100 Continue before large bodies.
  for (const char *header : {"Expect:", "Content-Type: application/x-www-form-urlencoded"}) {
    curl_slist *grown = curl_slist_append(client->headers, header);
    if (grown == nullptr) break;
    client->headers = grown;
  }
  if (client->curl == nullptr || client->headers == nullptr || client->headers->next == nullptr ||
      !configure(client->curl, client->headers, name, password)) {
    delete client;
    return nullptr;
  }
  return client;
}

void httpClientDestroy(HttpClient *client) { delete client; }

HttpOutcome httpPost(HttpClient *client, const std::string &url, std::string_view form, const HttpLimits &limits,
                     HttpAnswer &answer) {
  answer = {};
  if (client == nullptr) return HttpOutcome::Failed;
  CURL *curl = client->curl;
  Sink sink{&answer.body, limits.maxAnswerBytes};
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK; };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  set(CURLOPT_POSTFIELDS, form.empty() ? "" : form.data());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectMs));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalMs));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxAnswerBytes));
  set(CURLOPT_WRITEDATA, &sink);
  if (!ok) return HttpOutcome::Failed;
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<const char *>(nullptr));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void *>(nullptr));
  if (sink.tooLarge) return HttpOutcome::TooLarge;
  if (sink.failed) return HttpOutcome::Failed;
  const HttpOutcome outcome = outcomeOf(code);
  if (outcome != HttpOutcome::Answered) {
    answer.body.clear();
    return outcome;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int32_t>(status);
  return outcome;
}

}  // namespace qeltra::webtable
