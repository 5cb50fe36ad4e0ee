// A device's answer through webtable and the real libcurl, on loopback: the input is the answer's
// raw bytes. Each run opens a connection and makes three requests on it: the first is answered
// normally (so the connection is kept), the second gets the input and then the end of the
// connection, the third is answered "Result=3". Whatever the input, nothing may crash or hang,
// a filled buffer is terminated inside its capacity, and the third call gets its own answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "qeltra_webtable.h"

namespace {

std::string answerWith(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One connection at a time; the n-th request of a run gets the n-th answer.
class Device {
 public:
  Device() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), length);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }
  uint16_t port() const { return port_; }
  void start(const std::string &hostile) {
    std::lock_guard lock(mutex_);
    hostile_ = hostile;
    served_ = 0;
  }

 private:
  void run() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }
  // Reads one request (head and Content-Length body); false when the client went or took too long.
  static bool readRequest(int client, std::string &pending) {
    for (int waits = 0; waits < 100;) {
      const size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        if (const size_t at = pending.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
        if (pending.size() >= end + 4 + length) {
          pending.erase(0, end + 4 + length);
          return true;
        }
      }
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        ++waits;
        continue;
      }
      char chunk[4096];
      const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      pending.append(chunk, static_cast<size_t>(got));
    }
    return false;
  }
  static void sendAll(int client, const std::string &bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  void serve(int client) {
    std::string pending;
    while (readRequest(client, pending)) {
      std::string answer;
      bool last = false;
      {
        std::lock_guard lock(mutex_);
        const int n = ++served_;
        answer = n == 1 ? answerWith("Result=1\r\n") : n == 2 ? hostile_ : answerWith("Result=3\r\n");
        last = n == 2;
      }
      sendAll(client, answer);
      if (last) return;  // the hostile answer ends its connection
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string hostile_;
  int served_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Device device;
  static const std::string url = "http://127.0.0.1:" + std::to_string(device.port()) + "/data/";
  device.start(std::string(reinterpret_cast<const char *>(data), size));
  void *connection = OpenURL(url.c_str(), "admin", "admin");
  if (connection == nullptr) __builtin_trap();
  setTimeout(connection, 2000);
  char buffer[64 + 8];
  std::memset(buffer, '#', sizeof buffer);
  if (dataCount(connection, "user", nullptr, nullptr) != 1) __builtin_trap();
  const int32_t hostile = dataQuery(connection, buffer, 64, "user", nullptr, nullptr, nullptr);
  if (hostile >= 0 && std::memchr(buffer, '\0', 64) == nullptr) __builtin_trap();  // terminated inside
  for (size_t i = 64; i < sizeof buffer; ++i)
    if (buffer[i] != '#') __builtin_trap();  // nothing written past the capacity
  if (hostile == QELTRA_RESULT_HTTP_FAILED) __builtin_trap();  // an answer is never a client failure
  if (dataCount(connection, "user", nullptr, nullptr) != 3) __builtin_trap();  // its own answer
  CloseURL(connection);
  return 0;
}
