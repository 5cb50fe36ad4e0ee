// webtable against the in-process simulator's web sides: credentials, certificate checks,
// arguments byte for byte. The link's own cases (time-outs, the answer bound and its cut to the
// buffer, the result codes, the wire format) are in webtable_link_test.cpp.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness/certificates.h"
#include "scripted_server.h"
#include "qeltra.h"
#include "qeltra_webtable.h"
#include "web_connection.h"
#include "sim/simulator.h"

// A URL without a port names port 80 (443 for HTTPS), which a test cannot listen on. While these
// are set, this program's connect() sends connections to 127.0.0.1 on those ports to the
// simulator's ports instead; every other connection goes through unchanged.
namespace {
std::atomic<uint16_t> defaultHttpPortGoesTo{0};
std::atomic<uint16_t> defaultHttpsPortGoesTo{0};
std::atomic<int> connects{0};  // every connect() of this program
}  // namespace

extern "C" int connect(int fd, const sockaddr *address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr *, socklen_t);
  static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  ++connects;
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

// Each request has an easy handle of its own, yet consecutive requests share the kept-alive
// connection, over HTTPS too.
TEST_F(WebTable, RequestsKeepTheirConnectionOverHttps) {
  startSimulator();
  for (const std::string &url : {httpUrl(), httpsUrl()}) {
    SCOPED_TRACE(url);
    Connection web = open(url);
    const int before = connects.load();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(dataCount(web.get(), "user", nullptr, nullptr), 0);
    EXPECT_EQ(connects.load() - before, 1);
  }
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

// Kilobytes of a line of /proc/self/status ("VmRSS:", "VmHWM:").
long statusKb(const char *field) {
  std::FILE *file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, file) != nullptr)
    if (std::strncmp(line, field, std::strlen(field)) == 0) kb = std::strtol(line + std::strlen(field), nullptr, 10);
  std::fclose(file);
  return kb;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;  // the sanitizers' allocators keep freed memory on purpose
#else
constexpr bool kMeasuresMemory = true;
#endif

// An answer that never ends is refused at the 64 MiB bound before it is stored: the call costs the
// bound once, not a doubled copy of it.
TEST(WebTableMemory, AnEndlessAnswerCostsTheBoundOnce) {
  // 1 MiB chunks, never a last one.
  const std::string endless = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(ScriptedServer::ENDLESS) +
                              "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  ScriptedServer server([&endless](auto &, auto &) { return endless; });
  Connection web = open("http://127.0.0.1:" + std::to_string(server.port()) + "/data/");
  ASSERT_TRUE(web);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::FILE *reset = std::fopen("/proc/self/clear_refs", "w");  // the peak starts again from here
    ASSERT_NE(reset, nullptr);
    std::fputs("5", reset);
    std::fclose(reset);
    const long before = statusKb("VmHWM:");
    EXPECT_EQ(dataCount(web.get(), "user", nullptr, nullptr), QELTRA_RESULT_HTTP_TOO_LARGE);
    const long grown = statusKb("VmHWM:") - before;
    std::printf("peak growth %ld kB\n", grown);
    if (kMeasuresMemory) {
      EXPECT_LT(grown, 80L * 1024);
    }
  }
}

}  // namespace
