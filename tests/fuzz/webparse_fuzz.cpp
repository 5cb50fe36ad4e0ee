// webtable's reading of an answer behind the HTTP client seam: the input's first byte picks the
// buffer's capacity, the next two the HTTP status, the rest is the answer body. The client is a
// stand-in that hands those back. A filled buffer is terminated inside its capacity and nothing is
// written past it; the result is the body's number exactly when the body starts with a valid
// "Result=<n>" line and fits the buffer with its terminator, else -100.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "qeltra_webtable.h"
#include "http_client.h"

namespace qeltra::webtable {

class HttpClient {};

namespace {
int32_t nextStatus = 200;
std::string_view nextBody;
}  // namespace

HttpClient *httpClientCreate(const char *, const char *) { return new HttpClient; }
void httpClientDestroy(HttpClient *client) { delete client; }
void httpCancel(HttpClient *) {}
HttpOutcome httpPost(HttpClient *, const std::string &, std::string_view, const HttpLimits &limits,
                     HttpAnswer &answer) {
  answer.status = nextStatus;
  answer.body.clear();
  bool tooLarge = false;
  if (!answer.body.append(nextBody.data(), nextBody.size(), limits.maxAnswerBytes, tooLarge))
    return tooLarge ? HttpOutcome::TooLarge : HttpOutcome::Failed;
  return HttpOutcome::Answered;
}

}  // namespace qeltra::webtable

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int32_t capacity = 1 + data[0] % 64;
  qeltra::webtable::nextStatus = data[1] | (data[2] << 8);
  qeltra::webtable::nextBody = std::string_view(reinterpret_cast<const char *>(data + 3), size - 3);
  static void *connection = OpenURL("http://127.0.0.1:1/data/", "admin", "admin");
  char buffer[64 + 8];
  std::memset(buffer, '#', sizeof buffer);
  const int32_t result = dataQuery(connection, buffer, capacity, "user", nullptr, nullptr, nullptr);
  const int32_t count = dataCount(connection, "user", nullptr, nullptr);
  for (size_t i = static_cast<size_t>(capacity); i < sizeof buffer; ++i)
    if (buffer[i] != '#') __builtin_trap();
  const std::string_view body = qeltra::webtable::nextBody;
  const bool answered = qeltra::webtable::nextStatus == 200 && result != QELTRA_RESULT_HTTP_MALFORMED;
  if (answered) {
    if (std::memchr(buffer, '\0', static_cast<size_t>(capacity)) == nullptr) __builtin_trap();
    const size_t kept = std::strlen(buffer);
    if (body.substr(0, kept) != std::string_view(buffer, kept)) __builtin_trap();
    if (body.substr(0, 7) != "Result=") __builtin_trap();
    // A body that does not fit with its terminator gives -100; one that fits gives the number.
    const bool fits = body.size() < static_cast<size_t>(capacity);
    if (fits ? count != result : result != QELTRA_RESULT_REPLY_TOO_LARGE) __builtin_trap();
  }
  return 0;
}
