// webtable against a scripted server, on every platform: time-outs, the answer bound, the link's
// result codes, the wire format of a request and the connection kept between calls, and the
// arguments refused before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qeltra.h"
#include "qeltra_webtable.h"
#include "scripted_server.h"
#include "web_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

// libcurl keeps the connection between calls; WinHTTP, which cannot see input arriving on a pooled
// connection, opens one per call.
// WinHTTP also reports a connection closed before any answer as an answer that is not HTTP.
// Its parser is its own: what it accepts or refuses of a hostile answer is not ours to test there,
// only that nothing of it is a client failure and that the next call gets its own answer.
#if defined(_WIN32)
constexpr bool kKeepsConnections = false;
constexpr int32_t kNothingAnswered = QELTRA_RESULT_HTTP_MALFORMED;
constexpr bool kOwnParser = false;
#else
constexpr bool kKeepsConnections = true;
constexpr int32_t kNothingAnswered = QELTRA_RESULT_HTTP_NETWORK;
constexpr bool kOwnParser = true;
#endif

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// An answer that does not fit with its terminator gives -100 and leaves its terminated prefix;
// nothing is written at or past buffer[capacity].
TEST(WebTableLink, AnswerLargerThanTheCapacityGivesReplyTooLarge) {
  const std::string answer = "Result=2\r\npin=1\tname=Ada\r\npin=2\tname=Bo\r\n";
  ScriptedServer server([&answer](auto &, auto &) { return okAnswer(answer); });
  Connection web = open("http://127.0.0.1:" + std::to_string(server.port()) + "/data/");
  const auto size = static_cast<int32_t>(answer.size());
  for (int32_t capacity : {1, 2, 16, size, size + 1, size + 2}) {
    SCOPED_TRACE(capacity);
    std::vector<char> buffer(static_cast<size_t>(capacity) + 8, '#');
    EXPECT_EQ(dataQuery(web.get(), buffer.data(), capacity, "user", "pin,name", nullptr, nullptr),
              capacity > size ? 2 : QELTRA_RESULT_REPLY_TOO_LARGE);
    const size_t kept = std::min(answer.size(), static_cast<size_t>(capacity) - 1);
    EXPECT_EQ(std::string(buffer.data()), answer.substr(0, kept));
    EXPECT_EQ(std::string(buffer.begin() + capacity, buffer.end()), std::string(8, '#'));  // untouched
  }
  char small[4];
  EXPECT_EQ(infoQuery(web.get(), small, sizeof small, "System.GetTime"), QELTRA_RESULT_REPLY_TOO_LARGE);
  EXPECT_STREQ(small, "Res");
  EXPECT_EQ(getRTLog(web.get(), small, sizeof small), QELTRA_RESULT_REPLY_TOO_LARGE);
  EXPECT_STREQ(small, "Res");
}

// A device that takes the connection and never answers: the call fails within its time-out.
TEST(WebTableLink, SilentDeviceTimesOut) {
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

TEST(WebTableLink, LinkFailuresHaveTheirOwnResults) {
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
      {"closed without an answer", [](auto &, auto &) { return std::string(); }, kNothingAnswered},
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
// a header; consecutive calls share one connection where the client keeps them.
TEST(WebTableLink, RequestsOnTheWireShareOneConnection) {
  ScriptedServer server([](auto &, auto &) { return okAnswer("Result=3\r\n"); });
  Connection web = open("http://127.0.0.1:" + std::to_string(server.port()) + "/data");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(dataCount(web.get(), "user", "name=a b&c", nullptr), QELTRA_RESULT_BAD_REQUEST);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(dataCount(web.get(), "user", "name=a+b/c", nullptr), 3);
  EXPECT_EQ(server.connections(), kKeepsConnections ? 1 : 20);
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 20u);
  const std::string &first = requests.front();
  EXPECT_EQ(first.substr(0, first.find("\r\n")), "POST /data/Count HTTP/1.1");
  EXPECT_NE(first.find("\r\nAuthorization: Basic YWRtaW46YWRtaW4=\r\n"), std::string::npos);  // admin:admin
  EXPECT_NE(first.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "Table=user&Filter=name%3Da%2Bb%2Fc");
}

// A bracketed IPv6 address reaches the server, and the Host header names it in brackets too.
TEST(WebTableLink, BracketedIpv6Address) {
  ScriptedServer server([](auto &, auto &) { return okAnswer("Result=5\r\n"); }, ScriptedServer::Loopback::V6);
  const std::string port = std::to_string(server.port());
  {
    Connection web = open("http://[::1]:" + port + "/data/");
    EXPECT_EQ(dataCount(web.get(), "user", nullptr, nullptr), 5);
  }  // the server takes one connection at a time
  void *handle = Connect(("protocol=HTTP,ipaddress=[::1],port=" + port + ",name=admin,passwd=admin").c_str());
  EXPECT_EQ(handle, nullptr);  // "Result=5" carries no clock
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string &request : requests) {
    EXPECT_EQ(request.substr(0, request.find("\r\n")).substr(0, 10), "POST /data");
    EXPECT_NE(request.find("\r\nHost: [::1]:" + port + "\r\n"), std::string::npos) << request;
  }
}

TEST(WebTableLink, RefusedArguments) {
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
  EXPECT_EQ(dataUpdate(web.get(), "user", nullptr, "pin=1", nullptr), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(infoQuery(web.get(), buffer, 16, nullptr), QELTRA_RESULT_BAD_REQUEST);
  EXPECT_EQ(infoUpdate(web.get(), nullptr), QELTRA_RESULT_BAD_REQUEST);
}


}  // namespace

namespace {

std::string urlOf(const ScriptedServer &server) { return "http://127.0.0.1:" + std::to_string(server.port()) + "/data/"; }

// Answers from a device that does not speak HTTP well: after a normal first answer on the kept
// connection, the second call gets the hostile answer. None may crash, and each is the device's
// fault (or a broken link), never a failure of the client.
TEST(WebTableLink, HostileAnswersAreTheDevicesFault) {
  const std::string hugeLine = "X-Filler: " + std::string(1 << 20, 'a') + "\r\n";
  struct Case {
    const char *what;
    std::string answer;
    int32_t expected;
  } cases[] = {
      {"folded status line", "HTTP/1.1 200\n OK\rContent-Length: 8\r\n\r\nResult=1", QELTRA_RESULT_HTTP_MALFORMED},
      {"not HTTP at all", "SSH-2.0-device\r\n\r\n", QELTRA_RESULT_HTTP_MALFORMED},
      {"another protocol's version", "HTTP/9.9 200 OK\r\nContent-Length: 8\r\n\r\nResult=1", QELTRA_RESULT_HTTP_MALFORMED},
      {"status without digits", "HTTP/1.1 OK\r\nContent-Length: 8\r\n\r\nResult=1", QELTRA_RESULT_HTTP_MALFORMED},
      {"header without a colon", "HTTP/1.1 200 OK\r\nBroken header\r\nContent-Length: 8\r\n\r\nResult=1",
       QELTRA_RESULT_HTTP_MALFORMED},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nResult=1\r\n0\r\n\r\n",
       QELTRA_RESULT_HTTP_MALFORMED},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nResult=1", QELTRA_RESULT_HTTP_MALFORMED},
      {"1 MB header line", "HTTP/1.1 200 OK\r\n" + hugeLine + "Content-Length: 8\r\n\r\nResult=1",
       QELTRA_RESULT_HTTP_MALFORMED},
      {"200 KB status line", "HTTP/1.1 200 " + std::string(200 << 10, 'K') + "\r\nContent-Length: 8\r\n\r\nResult=1",
       QELTRA_RESULT_HTTP_MALFORMED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    ScriptedServer server([&](auto &, auto &) {
      ++calls;
      return calls == 2 ? c.answer : okAnswer("Result=" + std::to_string(calls) + "\r\n");
    });
    Connection web = open(urlOf(server));
    ASSERT_EQ(setTimeout(web.get(), 3000), 0);
    ASSERT_EQ(dataCount(web.get(), "user", nullptr, nullptr), 1);
    const int32_t hostile = dataCount(web.get(), "user", nullptr, nullptr);
    if (kOwnParser) {
      EXPECT_EQ(hostile, c.expected);
    } else {
      EXPECT_NE(hostile, QELTRA_RESULT_HTTP_FAILED);
    }
    EXPECT_EQ(dataCount(web.get(), "user", nullptr, nullptr), 3);  // the next call gets its own answer
  }
}

// Bytes that arrive while no request is out never become a later call's answer: the connection
// they came on is dropped and the next request goes out on a fresh one.
TEST(WebTableLink, EveryCallGetsItsOwnAnswer) {
  struct Case {
    const char *what;
    std::string separator;  // between the asked answer and the unasked one
  } cases[] = {{"unasked answer on the idle connection", ScriptedServer::PAUSE},
               {"bytes beyond the declared length", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    ScriptedServer server([&](auto &, auto &) {
      ++calls;
      const std::string asked = okAnswer("Result=" + std::to_string(calls) + "\r\n");
      return calls == 1 ? asked + c.separator + okAnswer("Result=777\r\n") : asked;
    });
    Connection web = open(urlOf(server));
    ASSERT_EQ(setTimeout(web.get(), 3000), 0);
    const int32_t first = dataCount(web.get(), "user", nullptr, nullptr);
    // WinHTTP, which must close each connection, may wait for the close behind extra bytes.
    if (kKeepsConnections || !c.separator.empty()) {
      EXPECT_EQ(first, 1);
    } else {
      EXPECT_TRUE(first == 1 || first == QELTRA_RESULT_HTTP_TIMEOUT) << first;
    }
    for (int i = 0; i < 500 && !c.separator.empty() && server.deferredSent() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // until the unasked answer is out
    for (int32_t expected = 2; expected <= 5; ++expected) EXPECT_EQ(dataCount(web.get(), "user", nullptr, nullptr), expected);
    EXPECT_EQ(server.connections(), kKeepsConnections ? 2 : 5);  // one dropped, one kept for the rest
  }
}

// Disconnect while a request waits on a silent device ends that request at once with -902 (not
// after its 30 s time-out), and the handle is released after it has left; cancelURL alone ends the
// request with -930 and refuses every later one without sending.
TEST(WebTableLink, DisconnectCancelsTheRequestInFlight) {
  int calls = 0;
  ScriptedServer server([&](auto &, auto &) -> std::optional<std::string> {
    if (++calls == 1) return okAnswer("Result=1\r\nSystem.GetTime=2026-12-22 10:11:12\r\n");
    return std::nullopt;  // silent from now on
  });
  void *handle = Connect(
      ("protocol=HTTP,ipaddress=127.0.0.1,port=" + std::to_string(server.port()) + ",name=admin,passwd=admin").c_str());
  ASSERT_NE(handle, nullptr);
  std::atomic<int32_t> result{1};
  std::atomic<bool> done{false};
  Clock::time_point cancelledAt{};
  std::atomic<double> lateBy{-1};
  std::thread caller([&] {
    result = DataCount(handle, "user", nullptr, nullptr);
    done = true;
  });
  for (int i = 0; i < 500 && server.requests().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool waiting = server.requests().size() == 2;  // the count request is out and waits
  cancelledAt = Clock::now();
  Disconnect(handle);
  const double disconnectSeconds = secondsSince(cancelledAt);
  caller.join();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(done);
  EXPECT_EQ(result, QELTRA_RESULT_NOT_OK);
  EXPECT_LT(disconnectSeconds, 1.0);

  ScriptedServer silent([](auto &, auto &) { return std::nullopt; });
  Connection web = open(urlOf(silent));
  std::thread direct([&] {
    result = dataCount(web.get(), "user", nullptr, nullptr);
    lateBy = secondsSince(cancelledAt);
  });
  for (int i = 0; i < 500 && silent.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool out = silent.requests().size() == 1;
  cancelledAt = Clock::now();
  cancelURL(web.get());
  direct.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(result, QELTRA_RESULT_HTTP_NETWORK);
  EXPECT_LT(lateBy, 1.0);
  EXPECT_EQ(dataCount(web.get(), "user", nullptr, nullptr), QELTRA_RESULT_HTTP_NETWORK);
  EXPECT_EQ(silent.requests().size(), 1u);
}

}  // namespace
