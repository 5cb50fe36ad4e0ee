// A bare HTTP/1.1 server on an ephemeral loopback port whose answers the test writes byte for
// byte: for answers the simulator never gives (malformed, redirects, huge), for a device that
// accepts connections and never answers, and to see the raw requests and the connections used.
// One connection at a time, on a thread of its own; everything stops when it is destroyed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/test_socket.h"

class ScriptedServer {
 public:
  // The raw answer to a request (head with its final CR LF pair, and body); nullopt: never answer
  // and keep the connection; "": close the connection without answering. Where the answer holds
  // PAUSE, the part before it is sent, then 100 ms later the rest (bytes nobody asked for, say).
  // Where it holds ENDLESS, the part after it is sent again and again until the client goes.
  using Respond = std::function<std::optional<std::string>(const std::string &head, const std::string &body)>;

  static constexpr const char *PAUSE = "\x01pause\x01";
  static constexpr const char *ENDLESS = "\x01endless\x01";

  enum class Loopback { V4, V6 };  // 127.0.0.1 or ::1

  explicit ScriptedServer(Respond respond, Loopback loopback = Loopback::V4) : respond_(std::move(respond)) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (loopback == Loopback::V4) {
      auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    listener_ = socket(address.ss_family, SOCK_STREAM, 0);
    bind(listener_, reinterpret_cast<sockaddr *>(&address), length);
    listen(listener_, 16);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(loopback == Loopback::V4 ? reinterpret_cast<sockaddr_in *>(&address)->sin_port
                                           : reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    testsock::closeFd(listener_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int deferredSent() const { return deferredSent_.load(); }  // answers whose part after PAUSE went out
  std::vector<std::string> requests() const {  // heads and bodies as received
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits up to 50 ms for input; false once the server stops.
  bool waitReadable(testsock::Fd fd) {
    if (fd == testsock::kInvalid) {  // nothing to wait for but the time
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    return !stop_ && testsock::poll(&p, 1, 50) > 0;
  }

  void run() {
    while (!stop_) {
      if (!waitReadable(listener_)) continue;
      const testsock::Fd client = accept(listener_, nullptr, nullptr);
      if (client == testsock::kInvalid) continue;
      ++connections_;
      serve(client);
      testsock::closeFd(client);
    }
  }

  void serve(testsock::Fd client) {
    std::string pending;
    char chunk[65536];
    while (!stop_) {
      const size_t headEnd = pending.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::string head = pending.substr(0, headEnd + 4);
        size_t length = 0;
        if (const size_t at = head.find("Content-Length: "); at != std::string::npos)
          length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
        if (pending.size() >= head.size() + length) {
          const std::string body = pending.substr(head.size(), length);
          pending.erase(0, head.size() + length);
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(head + body);
          }
          const std::optional<std::string> answer = respond_(head, body);
          if (!answer) {
            while (!stop_)  // holds the connection, answers nothing, until the client goes
              if (waitReadable(client) && recv(client, chunk, sizeof chunk, 0) <= 0) return;
            return;
          }
          if (answer->empty()) return;
          if (const size_t endless = answer->find(ENDLESS); endless != std::string::npos) {
            const std::string head = answer->substr(0, endless), piece = answer->substr(endless + std::strlen(ENDLESS));
            if (!sendAll(client, head)) return;
            while (!stop_ && sendAll(client, piece)) {
            }
            return;
          }
          const size_t pause = answer->find(PAUSE);
          if (pause == std::string::npos) {
            if (!sendAll(client, *answer)) return;
            continue;
          }
          if (!sendAll(client, answer->substr(0, pause))) return;
          if (pause != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!sendAll(client, answer->substr(pause + std::strlen(PAUSE)))) return;
            ++deferredSent_;
          }
          continue;
        }
      }
      if (!waitReadable(client)) continue;
      const auto got = recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      pending.append(chunk, static_cast<size_t>(got));
    }
  }

  // False when the client went or the server stops first.
  bool sendAll(testsock::Fd client, const std::string &bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      if (stop_) return false;
      pollfd p{client, POLLOUT, 0};
      if (testsock::poll(&p, 1, 50) <= 0) continue;
      const int piece = static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20));
      const auto n = send(client, bytes.data() + sent, piece, kNoSignal);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

#if defined(_WIN32)
  static constexpr int kNoSignal = 0;
#else
  static constexpr int kNoSignal = MSG_NOSIGNAL;
#endif
  Respond respond_;
  testsock::Fd listener_ = testsock::kInvalid;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> deferredSent_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An answer with status 200 and `body`, kept alive.
inline std::string okAnswer(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}
