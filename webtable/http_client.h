// The HTTP client under webtable: one object per connection, which keeps its TCP (and TLS)
// connection open between requests. This header is the seam between webtable and the platform's
// HTTP stack; http_curl.cpp implements it over libcurl, http_winhttp.cpp over WinHTTP. Nothing
// here logs, follows redirects or uses a proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qeltra::webtable {

inline constexpr int32_t DEFAULT_CONNECT_TIMEOUT_MS = 5000;
inline constexpr int32_t DEFAULT_REQUEST_TIMEOUT_MS = 30000;
inline constexpr size_t MAX_ANSWER_BYTES = size_t{64} << 20;

struct HttpLimits {
  int32_t connectMs = DEFAULT_CONNECT_TIMEOUT_MS;  // to set up TCP (and TLS); at least 1
  int32_t totalMs = DEFAULT_REQUEST_TIMEOUT_MS;    // for the whole request; at least 1
  size_t maxAnswerBytes = MAX_ANSWER_BYTES;        // a longer answer body fails with TooLarge
};

enum class HttpOutcome {
  Answered,       // a complete answer arrived; its status and body are set
  CannotConnect,  // no connection, or it broke off
  TimedOut,
  TlsRefused,     // the certificate is not trusted or names another host, or the handshake failed
  TooLarge,
  Failed,         // the request could not be made at all
};

struct HttpAnswer {
  int32_t status = 0;
  std::string body;
};

class HttpClient;

// A client that sends the Basic credentials (name ":" password) with every request. HTTPS
// verifies the peer and its host name against the system trust store: with libcurl, or the file
// in CURL_CA_BUNDLE (else SSL_CERT_FILE) and the directory in SSL_CERT_DIR; with WinHTTP, the
// Windows certificate store. Null when it cannot be set up. The client keeps no copy of the
// password that outlives it.
HttpClient *httpClientCreate(const char *name, const char *password);
void httpClientDestroy(HttpClient *client);

// POSTs `form` (application/x-www-form-urlencoded) to `url` ("http://" or "https://" only).
HttpOutcome httpPost(HttpClient *client, const std::string &url, std::string_view form, const HttpLimits &limits,
                     HttpAnswer &answer);

}  // namespace qeltra::webtable
