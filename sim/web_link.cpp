/*
 * Turns form-encoded POST requests over HTTP or HTTPS into the request text that the answer
 * function takes, and sends its reply back. open() checks the address, binds and stores the
 * settings, start() runs the listening loop on a thread of its own, and stop() ends that thread
 * before the server is destroyed. On a pool thread, serve() reads the body, checks the
 * credentials, decodes the form, builds the text and calls the answer function, while a scope
 * guard reports the exchange to the observer. The pool threads share one Impl without a lock, so
 * its settings must be in place before start().
 */
#include "sim/web_link.h"

#include <arpa/inet.h>
#include <signal.h>
#include <strings.h>

// Room for a burst of connections at once (the default backlog of 5 drops the rest's first SYN).
#define CPPHTTPLIB_LISTEN_BACKLOG 512
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "sim/datamodel.h"

namespace qeltra::sim {

namespace {

// 67,108,864 bytes, counted on the body while it is still encoded: a block with every byte written
// as %XX takes three times its size, so only about a third of this is left for it.
constexpr size_t MAX_BODY_BYTES = size_t{64} << 20;
// Each kept-alive connection holds a thread while it is open: at least 256 connections at once.
constexpr size_t SERVER_THREADS = 288;

bool isLoopbackAddress(const std::string &address) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  // Other names are not resolved, so open() refuses them unless remote addresses are allowed.
  return address == "localhost";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Form = std::map<std::string, std::string, std::less<>>;

// Nullopt for a malformed form or a name given twice.
std::optional<Form> parseForm(std::string_view body) {
  Form form;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    std::string name, value;
    // Without "=" the name is the whole pair and the value stays empty. Only the first "=" splits,
    // so "Filter=Pin=1" gives the value "Pin=1".
    if (!decodeFormValue(pair.substr(0, equals), name)) return std::nullopt;
    if (equals != std::string_view::npos && !decodeFormValue(pair.substr(equals + 1), value)) return std::nullopt;
    // Names are compared after decoding, so "Table=a&T%61ble=b" is a repeat too.
    if (!form.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
  return form;
}

// The request text of the packet path for one action; nullopt for an unknown action, "" when a
// value could start another parameter.
std::optional<std::string> requestText(std::string_view action, const Form &form) {
  static const std::map<std::string_view, std::vector<std::string_view>> ACTIONS = {
      {"GetRTLog", {}},
      {"Query", {"Table", "Fields", "Filter", "Options"}},
      {"Count", {"Table", "Filter", "Options"}},
      {"Delete", {"Table", "Filter", "Options"}},
      {"Append", {"Table", "Options"}},
      {"Update", {"Table", "Filter", "Options"}},
      {"InfoQuery", {"Items"}},
      {"InfoUpdate", {}},
  };
  const auto it = ACTIONS.find(action);
  if (it == ACTIONS.end()) return std::nullopt;
  std::string text = "Action=" + std::string(action);
  // Parameters follow the order listed above, whatever order the form had:
  // "Filter=Pin=1&Table=User" for Query becomes "Action=Query&Table=User&Filter=Pin=1". Form names
  // not listed for the action, Data among them, stay out of the text.
  for (std::string_view name : it->second) {
    const auto value = form.find(name);
    if (value == form.end()) continue;
    // The value is already decoded, so an "&" sent as %26 is caught here as well.
    if (value->second.find_first_of("&\r\n") != std::string::npos) return std::string();
    text.append("&").append(name).append("=").append(value->second);
  }
  return text;
}

// The request and its answer as HTTP messages, for a capture: the request line, the headers as
// received (the Authorization value masked) and the body; the status line, the answer's headers,
// its length and its body.
std::pair<std::string, std::string> httpMessages(const httplib::Request &request, const std::string &body,
                                                 const httplib::Response &response) {
  std::string sent = request.method + " " + request.target + " " +
                     (request.version.empty() ? std::string("HTTP/1.1") : request.version) + "\r\n";
  for (const auto &[name, value] : request.headers) {
    // httplib itself adds these entries to the header map to describe the connection; they are not
    // part of the message the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    const bool secret = strcasecmp(name.c_str(), "Authorization") == 0;
    sent += name + ": " + (secret ? value.substr(0, value.find(' ')) + " ***" : value) + "\r\n";
  }
  sent += "\r\n" + body;
  const char *reason = response.status == 200   ? "OK"
                       : response.status == 400 ? "Bad Request"
                       : response.status == 401 ? "Unauthorized"
                       : response.status == 404 ? "Not Found"
                       : response.status == 413 ? "Payload Too Large"
                                                : "Error";
  std::string answer = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
  for (const auto &[name, value] : response.headers) answer += name + ": " + value + "\r\n";
  // serve() has not returned yet and httplib adds the length only when it writes the answer, so it
  // is worked out here; an answer without a body gets "Content-Length: 0".
  answer += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n" + response.body;
  return {std::move(sent), std::move(answer)};
}

}  // namespace

bool decodeFormValue(std::string_view text, std::string &out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // An escape needs three characters, so "%4" at the end fails before text[i + 2] is read.
      // "%41" gives 4 * 16 + 1 = 65, "A". On failure `out` keeps what was decoded so far.
      if (text.size() - i < 3) return false;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

struct WebLink::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  Answer answer;
  std::string address;
  uint16_t port = 0;
  bool secure = false;
  std::string expectedAuthorization;
  // Raised by several pool threads at once, hence atomic. open() does not reset it, so it runs on
  // across a reopen.
  std::atomic<uint32_t> requests{0};
  Observer observer;

  void serve(const httplib::Request &request, httplib::Response &response, const httplib::ContentReader &reader) {
    ++requests;
    std::string body;
    bool tooLarge = false;
    reader([&](const char *data, size_t length) {
      // Compares with the room left: body never grows past the limit, so the subtraction cannot
      // wrap.
      if (length > MAX_BODY_BYTES - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    // Once the answer is settled, whichever way serve returns: the exchange for the observer.
    struct Observed {
      const Impl &impl;
      const httplib::Request &request;
      const std::string &body;
      const httplib::Response &response;
      // Runs as serve() returns; body is declared before the guard and so outlives it. Destructors
      // are noexcept by default, so an observer that throws ends the process.
      ~Observed() {
        if (!impl.observer) return;
        const auto [sent, answer] = httpMessages(request, body, response);
        impl.observer(request.remote_addr, static_cast<uint16_t>(request.remote_port), request.local_addr,
                      static_cast<uint16_t>(request.local_port), sent, answer);
      }
    } observed{*this, request, body, response};
    // The whole header value is compared with the one open() prepared, so nothing is decoded per
    // request. This comes before the checks of size, form and action, so a caller with wrong
    // credentials sees 401 whatever else is wrong.
    if (request.get_header_value("Authorization") != expectedAuthorization) {
      response.status = 401;
      response.set_header("WWW-Authenticate", "Basic realm=\"qeltra-sim\"");
      return;
    }
    if (tooLarge) {
      response.status = 413;
      return;
    }
    const std::optional<Form> form = parseForm(body);
    if (!form) {
      response.status = 400;
      return;
    }
    const std::optional<std::string> text = requestText(request.matches[1].str(), *form);
    if (!text) {
      response.status = 404;
      return;
    }
    std::string reply;
    // Text built for a known action starts with "Action=", so empty can only mean a refused value.
    // The refusal travels in the body, under status 200.
    if (text->empty()) {
      reply = "Result=" + std::to_string(DATA_BAD_REQUEST) + "\r\n";
    } else {
      const auto data = form->find("Data");
      const std::string_view block = data == form->end() ? std::string_view() : std::string_view(data->second);
      // The block points into the form's own string and is valid only during this call. Pool
      // threads can make such calls at the same time, so the answer function must cope with that.
      reply = answer(*text, std::span(reinterpret_cast<const uint8_t *>(block.data()), block.size()));
    }
    response.status = 200;
    response.set_content(reply, "text/plain");
  }
};

WebLink::WebLink() : impl_(std::make_unique<Impl>()) {}
// Destroying a std::thread that is still joinable would terminate the process, so stop() joins it
// first.
WebLink::~WebLink() { stop(); }

bool WebLink::open(const WebOptions &options, bool allowRemote, Answer answer, std::string &error) {
  // The previous server goes even if this open fails later on; isOpen() is then false, while
  // port() and endpoint() still give the old values.
  stop();
  // One file is enough to choose HTTPS, so a half-filled pair is refused below and not served as
  // plain HTTP.
  const bool secure = !options.certFile.empty() || !options.keyFile.empty();
  const char *scheme = secure ? "https" : "http";
  if (!allowRemote && !isLoopbackAddress(options.address)) {
    error = std::string("refusing to serve ") + scheme + " on non-loopback address '" + options.address +
            "' (allow it with --allow-remote)";
    return false;
  }
  // A peer that goes away while an answer is written must not end the process.
  struct sigaction current{};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<httplib::Server> server;
  if (secure) {
    if (options.certFile.empty() || options.keyFile.empty()) {
      error = "https needs both a certificate and a key";
      return false;
    }
    server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    error = "cannot use the certificate '" + options.certFile + "' with the key '" + options.keyFile + "'";
    return false;
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
  server->set_keep_alive_max_count(1000000);
  server->set_keep_alive_timeout(30);
  server->set_tcp_nodelay(true);
  server->set_payload_max_length(MAX_BODY_BYTES);
  // The handler keeps this raw pointer; it stays good because Impl lives on the heap and stop()
  // ends the server before Impl is freed.
  Impl *impl = impl_.get();
  server->Post(R"(/data/([A-Za-z]+))",
               [impl](const httplib::Request &request, httplib::Response &response,
                      const httplib::ContentReader &reader) { impl->serve(request, response, reader); });
  // Binding here, not in start(), reports a port in use to the caller and makes an ephemeral port
  // known at once. Both ways of failing end up as -1.
  const int port = options.port == 0 ? server->bind_to_any_port(options.address)
                                     : (server->bind_to_port(options.address, options.port) ? options.port : -1);
  if (port <= 0) {
    error = std::string("cannot listen for ") + scheme + " on " + options.address + ":" + std::to_string(options.port);
    return false;
  }
  // Stored only after every check has passed; stop() above made sure that no request is reading
  // these fields.
  impl->answer = std::move(answer);
  impl->address = options.address;
  impl->port = static_cast<uint16_t>(port);
  impl->secure = secure;
  impl->expectedAuthorization = httplib::make_basic_authentication_header(options.user, options.password).second;
  impl->server = std::move(server);
  return true;
}

void WebLink::start() {
  if (!impl_->server || impl_->thread.joinable()) return;
  httplib::Server *server = impl_->server.get();
  impl_->thread = std::thread([server] { server->listen_after_bind(); });
  // stop() has no effect before the server runs; wait for it (bounded).
  for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WebLink::stop() {
  if (!impl_->server) return;
  // The order matters: the thread works on the server through a raw pointer, so it must be joined
  // before the reset. The listening loop waits for its pool threads before it ends, so calling
  // stop() from the answer function or the observer would wait for itself.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

bool WebLink::isOpen() const { return impl_->server != nullptr; }
bool WebLink::secure() const { return impl_->secure; }
uint16_t WebLink::port() const { return impl_->port; }
std::string WebLink::endpoint() const {
  // Only an IPv6 address holds a colon, and it needs brackets to keep its own colons apart from
  // the port's.
  const bool v6 = impl_->address.find(':') != std::string::npos;
  return (v6 ? "[" + impl_->address + "]" : impl_->address) + ":" + std::to_string(impl_->port);
}
uint32_t WebLink::requestCount() const { return impl_->requests.load(); }
void WebLink::setObserver(Observer observer) { impl_->observer = std::move(observer); }

}  // namespace qeltra::sim
