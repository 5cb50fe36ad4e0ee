// Why an HTTP or HTTPS Connect failed: QELTRA_LASTERROR holds the link's result (nothing listening,
// a silent device, an untrusted certificate, refused credentials, an answer that is not the
// device's) or the clock answer's failure, against the simulator and scripted servers on loopback.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "harness/certificates.h"
#include "qeltra.h"
#include "scripted_server.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// The extra text goes on last and as it is, so it must bring its own leading comma, as
// ",timeout=300" does.
std::string httpString(const char *protocol, uint16_t port, const char *extra = "") {
  return std::string("protocol=") + protocol + ",ipaddress=127.0.0.1,port=" + std::to_string(port) +
         ",name=admin,passwd=admin" + extra;
}

TEST(ConnectReasons, EachHttpFailureLeavesItsOwnLastError) {
  const testcert::Files &loopback = testcert::loopback();
  // Only ever used as the trusted file: the simulator presents the loopback certificate, so a
  // client that trusts just this one has to refuse the handshake.
  const testcert::Files other = testcert::make("other", "DNS:other.example");
  ASSERT_FALSE(loopback.cert.empty());
  ASSERT_FALSE(other.cert.empty());
  qeltra::sim::Options options;
  options.http.emplace();
  options.https.emplace();
  options.https->certFile = loopback.cert;
  options.https->keyFile = loopback.key;
  qeltra::sim::Simulator simulator(options);
  std::string error;
  ASSERT_TRUE(simulator.start(&error)) << error;
  simulator.data().setClockText("2026-12-22 10:11:12");

  // nullopt keeps the accepted connection open without a byte, so only the client's own time-out
  // can end the call.
  ScriptedServer silent([](auto &, auto &) { return std::nullopt; });
  ScriptedServer notHttp([](auto &, auto &) { return std::string("hello\r\n\r\n"); });
  // Status 200 and a good clock, but no Result line: the link has to reject the body before the
  // clock counts.
  ScriptedServer noResult([](auto &, auto &) { return okAnswer("System.GetTime=2026-12-22 10:11:12\r\n"); });
  ScriptedServer serverError(
      [](auto &, auto &) { return std::string("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"); });
  // Result=1 gets this answer past the link's checks, so the year 1999 is what makes Connect fail.
  ScriptedServer oldClock([](auto &, auto &) { return okAnswer("Result=1\r\nSystem.GetTime=1999-12-22 10:11:12\r\n"); });
  // The temporary server below is destroyed within its own statement, which closes its listener;
  // the port number outlives it and nothing listens there any more.
  uint16_t closed = 0;
  { closed = ScriptedServer([](auto &, auto &) { return std::string(); }).port(); }

  // The trust pointers borrow from loopback and other, which live until the test ends.
  struct Case {
    const char *what;
    std::string text;
    const char *trust;  // the certificate file CURL_CA_BUNDLE names
    int32_t lastError;
  } cases[] = {
      {"nothing listening", httpString("HTTP", closed), loopback.cert.c_str(), QELTRA_RESULT_HTTP_NETWORK},
      {"silent device", httpString("HTTP", silent.port(), ",timeout=300"), loopback.cert.c_str(),
       QELTRA_RESULT_HTTP_TIMEOUT},
      {"untrusted certificate", httpString("HTTPS", simulator.httpsPort()), other.cert.c_str(),
       QELTRA_RESULT_HTTP_TLS},
      {"wrong password", "protocol=HTTP,ipaddress=127.0.0.1,port=" + std::to_string(simulator.httpPort()) +
                             ",name=admin,passwd=wrong",
       loopback.cert.c_str(), QELTRA_RESULT_HTTP_UNAUTHORIZED},
      {"not HTTP", httpString("HTTP", notHttp.port()), loopback.cert.c_str(), QELTRA_RESULT_HTTP_MALFORMED},
      {"no Result line", httpString("HTTP", noResult.port()), loopback.cert.c_str(), QELTRA_RESULT_HTTP_MALFORMED},
      {"status 500", httpString("HTTP", serverError.port()), loopback.cert.c_str(), QELTRA_RESULT_HTTP_STATUS},
      {"clock out of range", httpString("HTTP", oldClock.port()), loopback.cert.c_str(), QELTRA_STAGE_BAD_CLOCK},
      {"no name", "protocol=HTTPS,ipaddress=127.0.0.1,passwd=admin", loopback.cert.c_str(),
       QELTRA_STAGE_BAD_CONNECTION_STRING},
      {"trusted", httpString("HTTPS", simulator.httpsPort()), loopback.cert.c_str(), QELTRA_STAGE_OPEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Set before each Connect, with overwrite on, so that the other certificate of the untrusted
    // case does not carry over into the cases after it.
    setenv("CURL_CA_BUNDLE", c.trust, 1);
    const auto t0 = Clock::now();
    void *handle = Connect(c.text.c_str());
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10.0);
    // A handle is expected in the last case alone; the other nine must give null and leave a
    // reason.
    EXPECT_EQ(handle != nullptr, c.lastError == QELTRA_STAGE_OPEN);
    // Read straight after Connect, before Disconnect enters the library again.
    EXPECT_EQ(QELTRA_LASTERROR(), c.lastError);
    // Gets null in each failing case, so this also relies on Disconnect accepting null.
    Disconnect(handle);
  }
}

}  // namespace
