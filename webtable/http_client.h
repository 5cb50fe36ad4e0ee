// The HTTP client under webtable: one object per connection, which keeps its TCP (and TLS)
// connection open between requests. This header is the seam between webtable and the platform's
// HTTP stack; http_curl.cpp implements it over libcurl, http_winhttp.cpp over WinHTTP. Nothing
// here logs, follows redirects or uses a proxy.
//
// Every answer belongs to the request it was read for: a kept connection on which bytes arrive
// while no request is out (an unasked answer, or bytes beyond an answer's declared length) is
// dropped and never reused, and the next request opens a fresh one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  Malformed,      // the device's answer is not HTTP: a bad status line, header or body framing
  Cancelled,      // httpCancel ended it (or the client was cancelled before it began)
  Failed,         // the request could not be made at all
};

// An answer body that never holds more than its bound: every piece is refused before it is
// stored when it would pass the bound, and the storage grows by realloc up to the bound and no
// further (so an endless answer costs the bound once, not the bound plus a doubled copy).
class AnswerBody {
 public:
  AnswerBody() = default;
  AnswerBody(const AnswerBody &) = delete;
  AnswerBody &operator=(const AnswerBody &) = delete;
  ~AnswerBody() { std::free(data_); }
  void clear() { size_ = 0; }
  // False (nothing stored) when `bytes` more would pass `limit`, or memory runs out; `tooLarge`
  // tells the two apart.
  bool append(const char *bytes, size_t count, size_t limit, bool &tooLarge) {
    tooLarge = count > limit || size_ > limit - count;
    if (tooLarge) return false;
    if (size_ + count > capacity_) {
      size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
      if (grown < size_ + count) grown = size_ + count;
      if (grown > limit) grown = limit;
      void *moved = std::realloc(data_, grown == 0 ? 1 : grown);
      if (moved == nullptr) return false;
      data_ = static_cast<char *>(moved);
      capacity_ = grown;
    }
    if (count != 0) std::memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
  }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct HttpAnswer {
  int32_t status = 0;
  AnswerBody body;
};

class HttpClient;

// A client that sends the Basic credentials (name ":" password) with every request. HTTPS
// verifies the peer and its host name against the system trust store: with libcurl, or the file
// in CURL_CA_BUNDLE (else SSL_CERT_FILE) and the directory in SSL_CERT_DIR; with WinHTTP, the
// Windows certificate store. Null when it cannot be set up. Every buffer of the client that holds
// the name, the password or the Basic token is wiped before it is freed.
HttpClient *httpClientCreate(const char *name, const char *password);

// The Basic token of both clients: appends the Base64 form of `bytes` (padded) to `out`. The caller
// reserves base64Size more bytes first when a reallocation must leave no copy of them behind.
inline size_t base64Size(size_t count) { return (count + 2) / 3 * 4; }
inline void appendBase64(std::string &out, std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += left > 1 ? ALPHABET[(group >> 6) & 63] : '=';
    out += left > 2 ? ALPHABET[group & 63] : '=';
  }
}
// Only once no request is in progress on the client (httpCancel ends one first).
void httpClientDestroy(HttpClient *client);

// POSTs `form` (application/x-www-form-urlencoded) to `url` ("http://" or "https://" only).
// One request at a time per client.
HttpOutcome httpPost(HttpClient *client, const std::string &url, std::string_view form, const HttpLimits &limits,
                     HttpAnswer &answer);

// May be called from any thread while a request is in progress on another: that request ends at
// once with Cancelled, and so does every later one. The client stays valid until destroyed.
void httpCancel(HttpClient *client);

}  // namespace qeltra::webtable
