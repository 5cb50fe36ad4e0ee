// webtable against the simulator's web sides and a scripted server: credentials, certificate
// checks, arguments byte for byte, time-outs, the answer bound, the link's result codes and the
// connection kept between calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "certificates.h"
#include "qeltra.h"
#include "qeltra_webtable.h"
#include "scripted_server.h"
#include "sim/simulator.h"

// A URL without a port names port 80 (443 for HTTPS), which a test cannot listen on. While these
// are set, this program's connect() sends connections to 127.0.0.1 on those ports to the
// simulator's ports instead; every other connection goes through unchanged.
namespace {
std::atomic<uint16_t> defaultHttpPortGoesTo{0};
std::atomic<uint16_t> defaultHttpsPortGoesTo{0};
}  // namespace

extern "C" int connect(int fd, const sockaddr *address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr *, socklen_t);
  static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  sockaddr_in moved{};
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof moved) {
    std::memcpy(&moved, address, sizeof moved);
    const uint16_t to = ntohs(moved.sin_port) == 80    ? defaultHttpPortGoesTo.load()
                        : ntohs(moved.sin_port) == 443 ? defaultHttpsPortGoesTo.load()
                                                       : 0;
    if (to != 0 && moved.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      moved.sin_port = htons(to);
      return next(fd, reinterpret_cast<const sockaddr *>(&moved), sizeof moved);
    }
  }
  return next(fd, address, length);
}

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class WebTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testcert::loopback().cert.empty()) << "openssl could not make a certificate";
    setenv("CURL_CA_BUNDLE", testcert::loopback().cert.c_str(), 1);
  }

  // A simulator with both web sides; the HTTPS side serves `cert` (the loopback one by default).
  void startSimulator(const testcert::Files &cert = testcert::loopback()) {
    qeltra::sim::Options options;
    options.http.emplace();
    options.https.emplace();
    options.https->certFile = cert.cert;
    options.https->keyFile = cert.key;
    simulator = std::make_unique<qeltra::sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(simulator->start(&error)) << error;
    simulator->data().setClockText("2026-12-22 10:11:12");
  }

  std::string httpUrl() const { return "http://127.0.0.1:" + std::to_string(simulator->httpPort()) + "/data/"; }
  std::string httpsUrl(const char *host = "127.0.0.1") const {
    return std::string("https://") + host + ":" + std::to_string(simulator->httpsPort()) + "/data/";
  }
  std::string connection(const char *protocol, uint16_t port, const std::string &more = "") const {
    return std::string("protocol=") + protocol + ",ipaddress=127.0.0.1,port=" + std::to_string(port) +
           ",name=admin,passwd=admin" + more;
  }

  std::unique_ptr<qeltra::sim::Simulator> simulator;
};

struct Closer {
  void operator()(void *connection) const { CloseURL(connection); }
};
using Connection = std::unique_ptr<void, Closer>;

Connection open(const std::string &url, const char *name = "admin", const char *password = "admin") {
  return Connection(OpenURL(url.c_str(), name, password));
}

// With and without a port in the URL, over HTTP and HTTPS; the clock check passes.
TEST_F(WebTable, ConnectWithAndWithoutPort) {
  startSimulator();
  defaultHttpPortGoesTo = simulator->httpPort();
  defaultHttpsPortGoesTo = simulator->httpsPort();
  const std::string http = std::to_string(simulator->httpPort()), https = std::to_string(simulator->httpsPort());
  for (const std::string &text : {"protocol=HTTP,ipaddress=127.0.0.1,port=" + http,
                                  std::string("protocol=HTTP,ipaddress=127.0.0.1"),
                                  "protocol=HTTPS,ipaddress=localhost,port=" + https,
                                  std::string("protocol=HTTPS,ipaddress=127.0.0.1")}) {
    SCOPED_TRACE(text);
    const uint32_t before = simulator->webRequestCount();
    void *handle = Connect((text + ",name=admin,passwd=admin").c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(simulator->webRequestCount(), before + 1);  // the clock request
    EXPECT_EQ(simulator->data().receivedRequests().back(), "Action=InfoQuery&Items=System.GetTime");
    Disconnect(handle);
  }
  defaultHttpPortGoesTo = 0;
  defaultHttpsPortGoesTo = 0;

  // A bracketed IPv6 address.
  qeltra::sim::Options options;
  options.http.emplace();
  options.http->address = "::1";
  qeltra::sim::Simulator v6(options);
  std::string error;
  ASSERT_TRUE(v6.start(&error)) << error;
  EXPECT_EQ(v6.httpEndpoint(), "[::1]:" + std::to_string(v6.httpPort()));
  void *handle = Connect(
      ("protocol=HTTP,ipaddress=[::1],port=" + std::to_string(v6.httpPort()) + ",name=admin,passwd=admin").c_str());
  EXPECT_NE(handle, nullptr);
  Disconnect(handle);
}

TEST_F(WebTable, WrongCredentialsGiveNoHandle) {
  startSimulator();
  for (const char *protocol : {"HTTP", "HTTPS"}) {
    SCOPED_TRACE(protocol);
    const uint16_t port = protocol[4] ? simulator->httpsPort() : simulator->httpPort();
    const std::string base = std::string("protocol=") + protocol + ",ipaddress=127.0.0.1,port=" + std::to_string(port);
    EXPECT_EQ(Connect((base + ",name=admin,passwd=wrong").c_str()), nullptr);
    EXPECT_EQ(Connect((base + ",name=root,passwd=admin").c_str()), nullptr);
    void *handle = Connect((base + ",name=admin,passwd=admin").c_str());
    EXPECT_NE(handle, nullptr);
    Disconnect(handle);
  }
  Connection wrong = open(httpUrl(), "admin", "wrong");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(dataCount(wrong.get(), "user", nullptr, nullptr), QELTRA_RESULT_HTTP_UNAUTHORIZED);
}

// The certificate must chain to the trusted store and name the host the URL names.
TEST_F(WebTable, HttpsRefusesUntrustedAndOtherHostsCertificates) {
  const testcert::Files other = testcert::make("other", "DNS:other.example");
  ASSERT_FALSE(other.cert.empty());
  struct Case {
    const char *what;
    bool serveOther;    // the server shows the certificate for other.example
    bool trustOther;    // the client trusts only that one
    int32_t expected;   // infoQuery's result
  } cases[] = {
      {"trusted, for this host", false, false, 1},
      {"not trusted", false, true, QELTRA_RESULT_HTTP_TLS},
      {"trusted, for another host", true, true, QELTRA_RESULT_HTTP_TLS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    startSimulator(c.serveOther ? other : testcert::loopback());
    setenv("CURL_CA_BUNDLE", (c.trustOther ? other : testcert::loopback()).cert.c_str(), 1);
    Connection web = open(httpsUrl());
    ASSERT_TRUE(web);
    char buffer[256];
    EXPECT_EQ(infoQuery(web.get(), buffer, sizeof buffer, "System.GetTime"), c.expected);
    void *handle = Connect(connection("HTTPS", simulator->httpsPort()).c_str());
    EXPECT_EQ(handle != nullptr, c.expected == 1);
    Disconnect(handle);
  }
  // SSL_CERT_FILE is read when CURL_CA_BUNDLE is not set.
  startSimulator();
  unsetenv("CURL_CA_BUNDLE");
  setenv("SSL_CERT_FILE", testcert::loopback().cert.c_str(), 1);
  Connection web = open(httpsUrl("localhost"));
  char buffer[256];
  EXPECT_EQ(infoQuery(web.get(), buffer, sizeof buffer, "System.GetTime"), 1);
}

// Data texts travel as they are; names and filters keep the packet path's refusal of "&", CR, LF.
TEST_F(WebTable, ArgumentsReachTheDeviceByteForByte) {
  startSimulator();
  void *handle = Connect(connection("HTTPS", simulator->httpsPort()).c_str());
  ASSERT_NE(handle, nullptr);
  const std::string odd = "a&b=c/d%41+e f\xc3\xa9\xff%u0041";
  const std::string plain = odd.substr(2);  // "&" is no use in a filter
  const std::string records = "pin=1\tname=" + odd + "\r\npin=2\tname=x%2B&y\npin=3\tname=" + plain + "\r\n";
  EXPECT_EQ(DataAppend(handle, "user", records.c_str(), nullptr), 3);
  EXPECT_EQ(DataUpdate(handle, "user", ("cardno=" + odd).c_str(), "pin=2", nullptr), 1);
  EXPECT_EQ(InfoUpdate(handle, ("DeviceName=" + odd).c_str()), 1);
  const std::vector<std::string> blocks = simulator->data().receivedBlocks();
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(blocks.end() - 3, blocks.end()),
            (std::vector<std::string>{records, "cardno=" + odd, "DeviceName=" + odd}));

  const std::string filter = "name=" + plain;
  char buffer[4097];
  EXPECT_EQ(DataQuery(handle, buffer, 4096, "user", "pin,name", filter.c_str(), "o=/%+ \xc3\xa9"), 1);
  EXPECT_EQ(std::string(buffer), "Result=1\r\npin=3\tname=" + plain + "\r\n");
  EXPECT_EQ(simulator->data().receivedRequests().back(),
            "Action=Query&Table=user&Fields=pin,name&Filter=" + filter + "&Options=o=/%+ \xc3\xa9");
  EXPECT_EQ(DataQuery(handle, buffer, 4096, "user", "name", "pin=1", nullptr), 1);
  EXPECT_EQ(std::string(buffer), "Result=1\r\nname=" + odd + "\r\n");

  const uint32_t before = simulator->webRequestCount();
  for (const char *bad : {"a&b", "a\rb", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DataQuery(handle, buffer, 4096, bad, nullptr, nullptr, nullptr), QELTRA_RESULT_BAD_REQUEST);
    EXPECT_EQ(DataCount(handle, "user", bad, nullptr), QELTRA_RESULT_BAD_REQUEST);
    EXPECT_EQ(DataDelete(handle, "user", nullptr, bad), QELTRA_RESULT_BAD_REQUEST);
    EXPECT_EQ(InfoQuery(handle, buffer, 4096, bad), QELTRA_RESULT_BAD_REQUEST);
  }
  Connection web = open(httpUrl());
  EXPECT_EQ(dataQuery(web.get(), buffer, 4096, "user", "a&b", nullptr, nullptr), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(dataUpdate(web.get(), "user", "name=x", "pin=1\r\n", nullptr), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(dataAppend(web.get(), "user\n", "pin=3", nullptr), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(simulator->webRequestCount(), before);  // nothing was sent
  Disconnect(handle);
}

TEST_F(WebTable, AnswerLargerThanTheCapacityIsCutInsideTheBuffer) {
  startSimulator();
  Connection web = open(httpUrl());
  ASSERT_EQ(dataAppend(web.get(), "user", "pin=1\tname=Ada\r\npin=2\tname=Bo\r\n", nullptr), 2);
  char full[4096];
  ASSERT_EQ(dataQuery(web.get(), full, sizeof full, "user", "pin,name", nullptr, nullptr), 2);
  const std::string answer = full;
  ASSERT_EQ(answer, "Result=2\r\npin=1\tname=Ada\r\npin=2\tname=Bo\r\n");
  for (int32_t capacity : {1, 2, 16, static_cast<int32_t>(answer.size()), static_cast<int32_t>(answer.size()) + 1}) {
    SCOPED_TRACE(capacity);
    std::vector<char> buffer(static_cast<size_t>(capacity) + 8, '#');
    EXPECT_EQ(dataQuery(web.get(), buffer.data(), capacity, "user", "pin,name", nullptr, nullptr), 2);
    const size_t kept = std::min(answer.size(), static_cast<size_t>(capacity) - 1);
    EXPECT_EQ(std::string(buffer.data()), answer.substr(0, kept));
    EXPECT_EQ(std::string(buffer.begin() + capacity, buffer.end()), std::string(8, '#'));  // untouched
  }
  char small[4];
  EXPECT_EQ(infoQuery(web.get(), small, sizeof small, "System.GetTime"), 1);
  EXPECT_STREQ(small, "Res");
}

// A device that takes the connection and never answers: the call fails within its time-out.
TEST_F(WebTable, SilentDeviceTimesOut) {
  ScriptedServer silent([](const std::string &, const std::string &) { return std::nullopt; });
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/data/";
  Connection web = open(url);
  ASSERT_EQ(setTimeout(web.get(), 400), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(dataCount(web.get(), "user", nullptr, nullptr), QELTRA_RESULT_HTTP_TIMEOUT);
  EXPECT_GE(secondsSince(t0), 0.35);
  EXPECT_LT(secondsSince(t0), 10.0);

  t0 = Clock::now();
  const std::string text = "protocol=HTTP,ipaddress=127.0.0.1,port=" + std::to_string(silent.port()) +
                           ",timeout=300,name=admin,passwd=admin";
  EXPECT_EQ(Connect(text.c_str()), nullptr);
  EXPECT_LT(secondsSince(t0), 10.0);
}

TEST_F(WebTable, LinkFailuresHaveTheirOwnResults) {
  const std::string big(2 << 20, 'x');
  struct Case {
    const char *what;
    ScriptedServer::Respond respond;
    int32_t expected;
  } cases[] = {
      {"status 404", [](auto &, auto &) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
       QELTRA_RESULT_HTTP_STATUS},
      {"redirect, not followed",
       [](auto &, auto &) {
         return std::string("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/data/Count\r\nContent-Length: 0\r\n\r\n");
       },
       QELTRA_RESULT_HTTP_STATUS},
      {"no Result", [](auto &, auto &) { return okAnswer("hello"); }, QELTRA_RESULT_HTTP_MALFORMED},
      {"Result without a number", [](auto &, auto &) { return okAnswer("Result=\r\n"); }, QELTRA_RESULT_HTTP_MALFORMED},
      {"Result with a tail", [](auto &, auto &) { return okAnswer("Result=12x\r\n"); }, QELTRA_RESULT_HTTP_MALFORMED},
      {"Result beyond 32 bits", [](auto &, auto &) { return okAnswer("Result=2147483648"); },
       QELTRA_RESULT_HTTP_MALFORMED},
      {"Result alone", [](auto &, auto &) { return okAnswer("Result=-2147483648"); }, INT32_MIN},
      {"announced over 64 MiB",
       [](auto &, auto &) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nResult=1\r\n"); },
       QELTRA_RESULT_HTTP_TOO_LARGE},
      {"streamed over 64 MiB",
       [&big](auto &, auto &) {
         std::string chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
         char size[32];
         std::snprintf(size, sizeof size, "%zx\r\n", big.size());
         for (int i = 0; i < 33; ++i) chunks += size + big + "\r\n";
         return chunks + "0\r\n\r\n";
       },
       QELTRA_RESULT_HTTP_TOO_LARGE},
      {"closed without an answer", [](auto &, auto &) { return std::string(); }, QELTRA_RESULT_HTTP_NETWORK},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.respond);
    Connection web = open("http://127.0.0.1:" + std::to_string(server.port()) + "/data/");
    EXPECT_EQ(dataCount(web.get(), "user", nullptr, nullptr), c.expected);
  }
  // Nothing listens on a port that was just in use.
  uint16_t closed = 0;
  { closed = ScriptedServer([](auto &, auto &) { return std::string(); }).port(); }
  Connection web = open("http://127.0.0.1:" + std::to_string(closed) + "/data/");
  EXPECT_EQ(dataCount(web.get(), "user", nullptr, nullptr), QELTRA_RESULT_HTTP_NETWORK);
}

// Every call is one POST to the base URL plus the action, form-encoded, with Basic credentials in
// a header; consecutive calls share one connection.
TEST_F(WebTable, RequestsOnTheWireShareOneConnection) {
  ScriptedServer server([](auto &, auto &) { return okAnswer("Result=3\r\n"); });
  Connection web = open("http://127.0.0.1:" + std::to_string(server.port()) + "/data");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(dataCount(web.get(), "user", "name=a b&c", nullptr), QELTRA_RESULT_BAD_REQUEST);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(dataCount(web.get(), "user", "name=a+b/c", nullptr), 3);
  EXPECT_EQ(server.connections(), 1);
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 20u);
  const std::string &first = requests.front();
  EXPECT_EQ(first.substr(0, first.find("\r\n")), "POST /data/Count HTTP/1.1");
  EXPECT_NE(first.find("\r\nAuthorization: Basic YWRtaW46YWRtaW4=\r\n"), std::string::npos);  // admin:admin
  EXPECT_NE(first.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "Table=user&Filter=name%3Da%2Bb%2Fc");
}

TEST_F(WebTable, RefusedArguments) {
  char buffer[16];
  EXPECT_EQ(OpenURL("ftp://127.0.0.1/data/", "admin", "admin"), nullptr);
  EXPECT_EQ(OpenURL("http://127.0.0.1/data/", "ad:min", "admin"), nullptr);
  EXPECT_EQ(OpenURL(nullptr, "admin", "admin"), nullptr);
  EXPECT_EQ(OpenURL("http://127.0.0.1/data/", nullptr, "admin"), nullptr);
  EXPECT_EQ(OpenURL("http://127.0.0.1/data/", "admin", nullptr), nullptr);
  CloseURL(nullptr);
  EXPECT_EQ(setTimeout(nullptr, 100), QELTRA_RESULT_NULL_HANDLE);
  EXPECT_EQ(getRTLog(nullptr, buffer, 16), QELTRA_RESULT_NULL_HANDLE);
  EXPECT_EQ(dataCount(nullptr, "user", nullptr, nullptr), QELTRA_RESULT_NULL_HANDLE);
  EXPECT_EQ(infoUpdate(nullptr, "a=b"), QELTRA_RESULT_NULL_HANDLE);
  Connection web = open("http://127.0.0.1:1/data/");  // nothing is sent by any of these
  ASSERT_TRUE(web);
  EXPECT_EQ(setTimeout(web.get(), 0), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(getRTLog(web.get(), nullptr, 16), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(getRTLog(web.get(), buffer, 0), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(dataQuery(web.get(), buffer, 16, nullptr, nullptr, nullptr, nullptr), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(dataAppend(web.get(), "user", nullptr, nullptr), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(infoQuery(web.get(), buffer, 16, nullptr), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(infoUpdate(web.get(), nullptr), QELTRA_RESULT_BAD_REQUEST);
}

}  // namespace
