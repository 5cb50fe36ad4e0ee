// The device's web side: its data model reached over HTTP or HTTPS, in the wire format of the HTTP
// data library (include/qeltra_webtable.h): POST /data/<Action> with the arguments form-encoded and
// Basic credentials, answered with the data model's "Result=<n>\r\n<body>".
//
// The arguments are put together into the same request text as the packet path sends ("Action=
// Query&Table=..."), and an update's Data is the uploaded block, so both links see one device.
// Wrong or missing credentials get 401, an unknown action 404, a malformed form 400; a table,
// fields, filter, options or items value holding "&", CR or LF is refused with Result=-101.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qeltra::sim {

struct WebOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;     // 0: an ephemeral port, see WebLink::port()
  std::string certFile;  // both set: HTTPS with this certificate (PEM) and private key
  std::string keyFile;
  std::string user = "admin";
  std::string password = "admin";
};

class WebLink {
 public:
  // Answers one request text; `block` is the uploaded data of an update.
  using Answer = std::function<std::string(std::string_view request, std::span<const uint8_t> block)>;

  WebLink();
  ~WebLink();
  WebLink(const WebLink &) = delete;
  WebLink &operator=(const WebLink &) = delete;

  // Binds (a non-loopback address only with allowRemote); false with the reason in `error`.
  bool open(const WebOptions &options, bool allowRemote, Answer answer, std::string &error);
  // Serves on a thread of its own; returns once connections are taken.
  void start();
  void stop();  // also closes

  bool isOpen() const;
  bool secure() const;
  uint16_t port() const;
  std::string endpoint() const;  // "127.0.0.1:8080", "[::1]:8443"
  uint32_t requestCount() const;  // requests answered, any status

  // Called once for each request answered, with the request and the answer as whole HTTP messages
  // (put together from what the server saw; the credentials masked) and both ends' addresses, on
  // the thread that served it. Set before start(); empty: none.
  using Observer = std::function<void(const std::string &clientAddress, uint16_t clientPort,
                                      const std::string &serverAddress, uint16_t serverPort,
                                      const std::string &request, const std::string &answer)>;
  void setObserver(Observer observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Strict application/x-www-form-urlencoded decoding ("+" is a blank, "%XX" a byte); false for a
// malformed escape.
bool decodeFormValue(std::string_view text, std::string &out);

}  // namespace qeltra::sim
