/*
 * Times the device calls over HTTP and HTTPS against a simulator of its own and prints each figure
 * beside a bare socket's time for the same request. The table is filled once over HTTP, and both
 * protocols then read it back from that one simulator. Connects are timed first, then whole-table
 * queries, then small count requests, the last two in rounds that alternate between the raw
 * connection and the two handles. The raw side is plain HTTP for both rows, so the HTTPS ratios
 * include the cost of TLS.
 */
#include "device_bench_web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "harness/certificates.h"
#include "qeltra.h"
#include "raw_floor.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
constexpr int kSmallRequests = 1000;

// One kept-alive TCP connection speaking bare HTTP/1.1: the floor of a request and its answer.
class RawHttp {
 public:
  // A failed connect is only recorded in ok_; post() then returns an empty string without sending.
  explicit RawHttp(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int on = 1;
    // Without this, Nagle's algorithm could hold back a small segment until earlier data is
    // acknowledged, which would inflate the floor.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  ~RawHttp() { close(fd_); }
  // POSTs `form` to /data/`action` with the simulator's default credentials; the answer's body, or
  // "" on failure.
  std::string post(const std::string &action, const std::string &form) {
    // HTTP/1.1 keeps the connection open unless told otherwise, so the next post() can reuse the
    // socket.
    const std::string request = "POST /data/" + action + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Basic YWRtaW46YWRtaW4=\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n\r\n" + form;
    // A short send counts as failure. MSG_NOSIGNAL turns a connection closed by the peer into an
    // error return instead of a SIGPIPE that would end the process.
    if (!ok_ || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return {};
    std::string in;
    char chunk[65536];
    size_t headEnd = std::string::npos, need = 0;
    while (true) {
      // The header end is searched for only until it is found, since the head may arrive split
      // over several reads.
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        // A match beyond the header end belongs to the body and doesn't count. The search is
        // case-sensitive.
        if (at == std::string::npos || at > headEnd) return {};
        // 16 is the length of "Content-Length: ". With the blank line at 80 and a length of 20,
        // need is 104 and the body is the 20 bytes from offset 84.
        need = headEnd + 4 + std::strtoul(in.c_str() + at + 16, nullptr, 10);
      }
      if (headEnd != std::string::npos && in.size() >= need) return in.substr(headEnd + 4, need - headEnd - 4);
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return {};
      in.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Returns -1, which no measured time can be, as soon as one Connect fails. Disconnect stays
// outside the timed span.
double medianConnect(const std::string &connection) {
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    void *handle = Connect(connection.c_str());
    times.push_back(secondsSince(t0));
    if (handle == nullptr) return -1;
    Disconnect(handle);
  }
  return rawfloor::median(times);
}

}  // namespace

int printWebRows(const std::string &records, int recordCount) {
  const testcert::Files &cert = testcert::loopback();
  if (cert.cert.empty()) {
    std::fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  // Has to precede the HTTPS Connect calls below, which meet the certificate made for this run.
  setenv("CURL_CA_BUNDLE", cert.cert.c_str(), 1);
  qeltra::sim::Options options;
  options.http.emplace();
  options.https.emplace();
  options.https->certFile = cert.cert;
  options.https->keyFile = cert.key;
  qeltra::sim::Simulator simulator(options);
  std::string error;
  if (!simulator.start(&error)) {
    std::fprintf(stderr, "simulator did not start: %s\n", error.c_str());
    return 1;
  }
  const auto connection = [&](const char *protocol, uint16_t port) {
    return std::string("protocol=") + protocol + ",ipaddress=127.0.0.1,port=" + std::to_string(port) +
           ",name=admin,passwd=admin";
  };
  const std::string http = connection("HTTP", simulator.httpPort());
  const std::string https = connection("HTTPS", simulator.httpsPort());

  void *filler = Connect(http.c_str());
  if (filler == nullptr || DataAppend(filler, "user", records.c_str(), nullptr) != recordCount) {
    std::fprintf(stderr, "could not fill the table over HTTP\n");
    return 1;
  }
  Disconnect(filler);

  RawHttp raw(simulator.httpPort());
  const std::string rawQuery = raw.post("Query", "Table=user");  // warms the server's connection up
  const int32_t capacity = 8 << 20;
  std::vector<char> buffer(static_cast<size_t>(capacity) + 1);
  // The handle stays open from the connect timing to the final report, so queries and small
  // requests include no connection setup. loop adds up over the rounds, while queries keeps one
  // time per round for the median.
  struct Row {
    const char *name;
    std::string text;
    void *handle = nullptr;
    double loop = 0;
    std::vector<double> queries;
  } rows[] = {{"HTTP", http, nullptr, 0, {}}, {"HTTPS", https, nullptr, 0, {}}};
  for (Row &row : rows) {
    const double connect = medianConnect(row.text);
    row.handle = Connect(row.text.c_str());
    if (connect < 0 || row.handle == nullptr) {
      std::fprintf(stderr, "Connect over %s failed\n", row.name);
      return 1;
    }
    // name[4] is the terminating zero of "HTTP" but the 'S' of "HTTPS", so it selects the text for
    // TLS.
    std::printf("%-5s Connect to a ready handle, median     %8.2f ms  (TCP%s, one clock request)\n", row.name,
                connect * 1e3, row.name[4] ? " + TLS handshake" : "");
  }
  // The queries in rounds too, raw and over each handle in turn.
  std::vector<double> rawQueries;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    raw.post("Query", "Table=user");
    rawQueries.push_back(secondsSince(t));
    for (Row &row : rows) {
      t = Clock::now();
      const int32_t n = DataQuery(row.handle, buffer.data(), capacity, "user", nullptr, nullptr, nullptr);
      row.queries.push_back(secondsSince(t));
      if (n != recordCount) {
        std::fprintf(stderr, "DataQuery over %s returned %d\n", row.name, n);
        return 1;
      }
    }
  }
  const double rawQuerySeconds = rawfloor::median(rawQueries);
  for (Row &row : rows) {
    const double query = rawfloor::median(row.queries);
    std::printf("%-5s DataQuery of %d records, median  %8.4f s  raw keep-alive HTTP request %.4f s: ratio %.2f\n",
                row.name, recordCount, query, rawQuerySeconds, query / rawQuerySeconds);
  }

  // The small requests in rounds, raw and over each handle in turn, so that all three see the
  // same load of the machine.
  double rawLoop = 0;
  // Must divide kSmallRequests evenly for the printed count to hold: 1000 / 10 gives 100 requests
  // per round for each of the three.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kSmallRequests / kRounds; ++i)
      if (raw.post("Count", "Table=holiday").substr(0, 9) != "Result=0\r") {
        std::fprintf(stderr, "raw request failed\n");
        return 1;
      }
    rawLoop += secondsSince(t0);
    for (Row &row : rows) {
      t0 = Clock::now();
      for (int i = 0; i < kSmallRequests / kRounds; ++i)
        if (DataCount(row.handle, "holiday", nullptr, nullptr) != 0) {
          std::fprintf(stderr, "DataCount over %s failed\n", row.name);
          return 1;
        }
      row.loop += secondsSince(t0);
    }
  }
  for (Row &row : rows) {
    Disconnect(row.handle);
    std::printf("%-5s %d small requests on one handle  %8.3f s   raw keep-alive HTTP loop %.3f s: ratio %.2f%s\n",
                row.name, kSmallRequests, row.loop, rawLoop, row.loop / rawLoop, row.name[4] ? "" : "  (target <= 2)");
  }
  // Judges the warm-up answer fetched before the timings; a failed post() gave an empty string,
  // which fails here too.
  if (rawQuery.substr(0, 7) != "Result=") return 1;
  return 0;
}
