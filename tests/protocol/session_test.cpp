// The packet layer against the scriptable fake transport: open and close, the attempt and try rules of
// QELTRA_SENDCMD, reply hand-over, events, modem dial-up and the concurrency contract.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_session.h"
#include "platform/platform.h"
#include "protocol/session.h"

using namespace qeltra;
using fake::Bytes;
using fake::FakeTransport;
using fake::SentPacket;
using Clock = std::chrono::steady_clock;

namespace {

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Answers every request with `code` (and its session word `session`), echoing the request data.
FakeTransport::Responder answerWith(uint16_t code, uint16_t session = 0, Bytes data = {}) {
  return [=](FakeTransport &t, const SentPacket &p) {
    t.pushPacket(code, session, p.header().sequence, data.empty() ? Bytes(p.bytes.begin() + 8, p.bytes.end()) : data);
  };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

struct OpenCase {
  const char *name;
  const char *library;
  std::function<void(FakeTransport &)> script;  // sets the device up before the open
  bool opens;
  int32_t lastError;
  int initCalls, closeCalls;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenOutcome : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenOutcome, ReportsTheStageAndReleasesEverything) {
  const OpenCase &c = GetParam();
  FakeTransport *t = fake::transportState(c.library);
  ASSERT_NE(t, nullptr);
  t->reset();
  c.script(*t);
  void *s = QELTRA_INIT(c.library, "10.1.2.3", 4370, 0, nullptr, 0, 1234);
  EXPECT_EQ(s != nullptr, c.opens);
  EXPECT_EQ(QELTRA_LASTERROR(), c.lastError);
  if (s != nullptr) QELTRA_CLOSE(s);
  EXPECT_EQ(t->initCalls.load(), c.initCalls);
  EXPECT_EQ(t->closeCalls.load(), c.closeCalls);
  if (c.initCalls > 0) {
    EXPECT_EQ(t->lastAddress, "10.1.2.3");
    EXPECT_EQ(t->lastParam1, 4370);
  }
}

const auto authThen = [](uint16_t authReply) {
  return [authReply](FakeTransport &t) {
    t.setResponder([authReply](FakeTransport &t, const SentPacket &p) {
      const auto h = p.header();
      if (h.code == OP_OPEN_SESSION) t.pushPacket(REPLY_AUTH_REQUIRED, 77, h.sequence);
      else if (h.code == OP_AUTH && authReply != 0) t.pushPacket(authReply, 0, h.sequence);
    });
  };
};

INSTANTIATE_TEST_SUITE_P(
    Fake, OpenOutcome,
    ::testing::Values(
        OpenCase{"NoReadEntryPoint", FAKE_TRANSPORT_NO_READ, [](FakeTransport &) {}, false, -1, 0, 0},
        OpenCase{"TransportInitFails", FAKE_TRANSPORT_FULL, [](FakeTransport &t) { t.initResult = 0; }, false, -2, 1, 0},
        OpenCase{"DeviceAccepts", FAKE_TRANSPORT_FULL, [](FakeTransport &t) { t.setResponder(fake::device(9)); }, true, 0,
                 1, 1},
        OpenCase{"NoTerminalReadStillOpens", FAKE_TRANSPORT_NO_TERMINALREAD,
                 [](FakeTransport &t) { t.setResponder(fake::device(9)); }, true, 0, 1, 1},
        OpenCase{"AuthAccepted", FAKE_TRANSPORT_FULL, authThen(REPLY_OK), true, 0, 1, 1},
        OpenCase{"AuthRejected", FAKE_TRANSPORT_FULL, authThen(REPLY_ERROR), false, -6, 1, 1},
        OpenCase{"AuthUnanswered", FAKE_TRANSPORT_FULL, authThen(0), false, -6, 1, 1},
        OpenCase{"OpenRejected", FAKE_TRANSPORT_FULL,
                 [](FakeTransport &t) { t.setResponder(answerWith(REPLY_ERROR)); }, false, -7, 1, 1},
        OpenCase{"DeviceSilent", FAKE_TRANSPORT_FULL, [](FakeTransport &) {}, false, -7, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Open, UnloadableLibraryAndLastErrorRecovery) {
  FakeTransport *t = fake::transportState(FAKE_TRANSPORT_FULL);
  t->reset();
  t->setResponder(answerWith(REPLY_ERROR));
  EXPECT_EQ(QELTRA_INIT(FAKE_TRANSPORT_FULL, "x", 1, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -7);
  t->setResponder(fake::device(3));
  void *s = QELTRA_INIT(FAKE_TRANSPORT_FULL, "x", 1, 0, nullptr, 0, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), 0);  // a success after a failure reports 0 again
  QELTRA_CLOSE(s);
  // A library that cannot be loaded gets a code of its own; a bare name is looked up only beside
  // the library, never in the current directory.
  EXPECT_EQ(QELTRA_INIT("no-such-transport.dll", "x", 1, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -8);
  EXPECT_EQ(QELTRA_INIT(nullptr, "x", 1, 0, nullptr, 0, 0), nullptr);
}

TEST(Open, LibraryNamesMapBesideTheLibrary) {
  const std::string netwire = platform::resolveLibraryPath("netwire.dll");
#if defined(_WIN32)
  const std::string file = "\\netwire.dll";
  ASSERT_GE(netwire.size(), file.size() + 2);
  EXPECT_EQ(netwire.substr(1, 2), ":\\");  // an absolute directory, not a search path
  EXPECT_EQ(platform::resolveLibraryPath(".\\x\\y.dll"), ".\\x\\y.dll");
#else
  const std::string file = "/libnetwire.so";
  ASSERT_GE(netwire.size(), file.size());
  EXPECT_EQ(netwire[0], '/');  // an absolute directory, not a search path
#endif
  EXPECT_EQ(netwire.substr(netwire.size() - file.size()), file);
  EXPECT_EQ(platform::resolveLibraryPath("./x/y.so"), "./x/y.so");
  EXPECT_EQ(platform::resolveLibraryPath(""), "");
}

namespace {
struct EventLog {
  std::mutex mutex;
  std::vector<std::tuple<intptr_t, uint32_t, Bytes>> events;
  void add(intptr_t c, uint32_t v, int32_t n, const void *d) {
    std::lock_guard lock(mutex);
    events.emplace_back(c, v, Bytes(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + n));
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};
void QELTRA_CALL logEvent(intptr_t context, uint32_t value, int32_t length, const void *data) {
  reinterpret_cast<EventLog *>(context)->add(context, value, length, data);
}
std::vector<SentPacket> acks(FakeTransport &t) {
  std::vector<SentPacket> out;
  for (auto &p : t.sent())
    if (p.header().code == REPLY_OK && p.bytes.size() == 8) out.push_back(p);
  return out;
}
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 3000) {
  const auto t0 = Clock::now();
  while (!condition()) {
    if (msSince(t0) > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace

// A session whose events go to `log`, which outlives the session (the teardown closes it first).
class LoggedSessionTest : public fake::FakeSessionTest {
 protected:
  void *openLogged(FakeTransport::Responder other = nullptr) {
    return open(std::move(other), 0x1234, logEvent, reinterpret_cast<intptr_t>(&log));
  }
  EventLog log;
};

class Session : public LoggedSessionTest {};

TEST_F(Session, OpenRequestAndTheRequestsAfterIt) {
  ASSERT_NE(open(answerWith(REPLY_OK)), nullptr);
  int16_t word = 300;
  uint8_t data[4] = {1, 2, 3, 4};
  QELTRA_SENDCMD(session, &word, data, 0, 4, 100);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  auto sent = t->sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, (Bytes{0xE8, 0x03, 0x17, 0xFC, 0, 0, 0, 0}));  // session 0, sequence 0
  EXPECT_EQ(sent[1].header().session, 0x1234);
  EXPECT_EQ(sent[1].header().sequence, 1);
  EXPECT_EQ(sent[1].dataLength(), 4);
}

TEST_F(Session, AuthAnswerCarriesTheTickByte) {
  t->setResponder([](FakeTransport &t, const SentPacket &p) {
    const auto h = p.header();
    if (h.code == OP_OPEN_SESSION) t.pushPacket(REPLY_AUTH_REQUIRED, 0x0BCD, h.sequence);
    else t.pushPacket(REPLY_OK, 0, h.sequence, {9, 9, 9, 9, 9, 9});
  });
  const uint32_t before = platform::tickMs();
  session = QELTRA_INIT(FAKE_TRANSPORT_FULL, "x", 1, 0, nullptr, 0, 0x1357);
  const uint32_t after = platform::tickMs();
  ASSERT_NE(session, nullptr);
  // Should the open take 256 ms or more, the low byte cannot tell, and the check below holds anyway.
  auto auth = sentAfterOpen(OP_AUTH);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].dataLength(), 4);
  EXPECT_EQ(auth[0].header().sequence, 1);
  EXPECT_EQ(auth[0].header().session, 0x0BCD);
  const uint8_t tick = auth[0].bytes[10];
  EXPECT_LE(static_cast<uint8_t>(tick - static_cast<uint8_t>(before)), after - before);  // the low byte of the tick then
  EXPECT_EQ(loadU32(auth[0].bytes.data() + 8), authAnswerWithTick(0x1357, 0x0BCD, tick));
}


// ---------------------------------------------------------------------------------------------
// QELTRA_SENDCMD: attempts per command class

struct CommandCase {
  const char *name;
  int16_t command;
  int32_t replyCapacity;
  int32_t timeout;
  FakeTransport::Responder device;  // null: silent
  int16_t word;
  int32_t result;
  size_t sends;
  int64_t minMs, maxMs;  // how long the call takes
  bool nullBuffer = false;  // the caller passes no buffer, whatever its reply capacity
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class CommandRules : public LoggedSessionTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandRules, AttemptsTriesAndWord) {
  const CommandCase &c = GetParam();
  ASSERT_NE(openLogged(), nullptr);
  t->setResponder(c.device);  // from now on the device answers nothing else, not even open or close
  uint8_t buffer[64] = {};
  int16_t word = c.command;
  const auto t0 = Clock::now();
  const int32_t result = QELTRA_SENDCMD(session, &word, c.nullBuffer ? nullptr : buffer, c.replyCapacity, 0, c.timeout);
  const auto elapsed = msSince(t0);
  EXPECT_EQ(word, c.word);
  EXPECT_EQ(result, c.result);
  std::vector<SentPacket> sent;
  for (auto &p : t->sent())
    if (p.header().code == static_cast<uint16_t>(c.command)) sent.push_back(p);
  if (c.command == static_cast<int16_t>(OP_OPEN_SESSION)) sent.erase(sent.begin());  // the session's own open
  EXPECT_EQ(sent.size(), c.sends);
  for (auto &p : sent)  // every attempt of one exchange sends the identical packet
    for (auto &q : sent)
      if (p.header().sequence == q.header().sequence) {
        EXPECT_EQ(p.bytes, q.bytes);
      }
  EXPECT_GE(elapsed, c.minMs);
  EXPECT_LE(elapsed, c.maxMs);
  // Whatever came after the answer, the receive thread reads on: an event is delivered at once,
  // without another command.
  t->pushPacket(OP_EVENT, 0xE1, 4321, {});
  EXPECT_TRUE(waitFor([&] { return log.size() == 1; }, 1000)) << "the event waits for another command";
}

INSTANTIATE_TEST_SUITE_P(
    Fake, CommandRules,
    ::testing::Values(
        // silent device: 2 tries of 4 attempts with a reply buffer, 2 of 2 without, 100 ms after each try
        CommandCase{"SilentWithBuffer", 300, 8, 30, nullptr, STATUS_NO_REPLY, -2, 8, 240 + 200, 2000},
        CommandCase{"SilentWithoutBuffer", 300, 0, 30, nullptr, STATUS_NO_REPLY, -2, 4, 120 + 200, 2000},
        // the attempts follow the reply capacity the caller gave, even with no buffer to take the data
        CommandCase{"SilentNullBufferWithCapacity", 300, 16, 30, nullptr, STATUS_NO_REPLY, -2, 8, 240 + 200, 2000, true},
        CommandCase{"SilentNeverRepeated16", 16, 0, 30, nullptr, STATUS_NO_REPLY, -2, 2, 60, 1060},
        CommandCase{"SilentNeverRepeated1005", 1005, 8, 30, nullptr, STATUS_NO_REPLY, -2, 4, 120, 1120},
        CommandCase{"CloseAlwaysOk", static_cast<int16_t>(OP_CLOSE_SESSION), 8, 30, nullptr,
                    static_cast<int16_t>(REPLY_OK), -2, 1, 30, 1030},
        CommandCase{"OpenTwoAttemptsOneTry", static_cast<int16_t>(OP_OPEN_SESSION), 8, 30, nullptr, STATUS_NO_REPLY, -2,
                    2, 60, 1060},
        CommandCase{"TimeoutZeroOneAttempt", 300, 8, 0, nullptr, STATUS_NO_REPLY, -2, 1, 100, 1100},
        // answers, well before the first time-out
        CommandCase{"EmptyWithoutBufferIsOk", 300, 0, 1000, answerWith(REPLY_OK_EMPTY), static_cast<int16_t>(REPLY_OK), 0,
                    1, 0, 900},
        CommandCase{"NullBufferTakesNoData", 300, 16, 1000, answerWith(REPLY_OK, 2, Bytes(16, 0x5A)),
                    static_cast<int16_t>(REPLY_OK), 2, 1, 0, 900, true},
        CommandCase{"EmptyWithNullBufferIsOk", 300, 16, 1000, answerWith(REPLY_OK_EMPTY), static_cast<int16_t>(REPLY_OK),
                    0, 1, 0, 900, true},
        CommandCase{"EmptyWithBufferTriedAgain", 300, 8, 1000, answerWith(REPLY_OK_EMPTY),
                    static_cast<int16_t>(REPLY_OK_EMPTY), 0, 2, 200, 900},
        CommandCase{"EmptyNotMappedFor17", 17, 0, 1000, answerWith(REPLY_OK_EMPTY), static_cast<int16_t>(REPLY_OK_EMPTY),
                    0, 1, 0, 900},
        CommandCase{"RetryEveryTime", 300, 0, 50, answerWith(REPLY_RETRY), STATUS_NO_REPLY, -2, 4, 4 * 200 + 200, 2500},
        CommandCase{"ErrorIsHandedOn", 300, 8, 1000, answerWith(REPLY_ERROR, 5), static_cast<int16_t>(REPLY_ERROR), 5, 1,
                    0, 900},
        CommandCase{"UnsupportedIsHandedOn", 300, 8, 1000, answerWith(REPLY_UNSUPPORTED), -1, 0, 1, 0, 900},
        CommandCase{"SessionWordIsSigned", 300, 8, 1000, answerWith(REPLY_OK, 0x8001), static_cast<int16_t>(REPLY_OK),
                    -32767, 1, 0, 900},
        // a packet numbered ahead of the request is a stray: the exchange waits on and takes its answer
        CommandCase{"ReplyAheadNotTaken", 300, 8, 1000,
                    [](FakeTransport &t, const SentPacket &p) {
                      t.pushPacket(REPLY_ERROR, 7, static_cast<uint16_t>(p.header().sequence + 1));
                      t.pushPacket(REPLY_OK, 3, p.header().sequence);
                    },
                    static_cast<int16_t>(REPLY_OK), 3, 1, 0, 900},
        // the copy of a reply already taken is dropped, not left holding the receive thread
        CommandCase{"DuplicateReplyDropped", 300, 8, 1000,
                    [](FakeTransport &t, const SentPacket &p) {
                      t.pushPacket(REPLY_OK, 4, p.header().sequence);
                      t.pushPacket(REPLY_OK, 4, p.header().sequence);
                    },
                    static_cast<int16_t>(REPLY_OK), 4, 1, 0, 900}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Session, RequestSizesAndBadArguments) {
  ASSERT_NE(open(answerWith(REPLY_OK)), nullptr);
  std::vector<uint8_t> big(1100, 0x5A);
  int16_t word = 300;
  EXPECT_EQ(QELTRA_SENDCMD(session, &word, big.data(), 0, 1024, 100), 0);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  auto sent = sentAfterOpen(300);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 1032u);

  struct Bad {
    void *session;
    void *buffer;
    int32_t capacity, length;
    int16_t word;
    int32_t result;
  } bad[] = {
      {session, big.data(), 0, 1025, STATUS_LINK_FAILED, 0},  // does not fit one packet
      {session, big.data(), 0, -1, STATUS_LINK_FAILED, 0},
      {session, nullptr, 0, 4, STATUS_LINK_FAILED, 0},
      {nullptr, big.data(), 0, 0, STATUS_LINK_FAILED, -1},
  };
  for (const auto &b : bad) {
    word = 300;
    EXPECT_EQ(QELTRA_SENDCMD(b.session, &word, b.buffer, b.capacity, b.length, 100), b.result);
    EXPECT_EQ(word, b.word);
  }
  EXPECT_EQ(sentAfterOpen(300).size(), 1u);  // none of them sent anything
  EXPECT_EQ(QELTRA_SENDCMD(session, nullptr, nullptr, 0, 0, 100), -1);
  QELTRA_CLOSE(nullptr);

  // A null buffer with a capacity takes no data; a negative time-out is one attempt that does not wait.
  word = 300;
  QELTRA_SENDCMD(session, &word, nullptr, 100, 0, 50);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  t->setResponder(nullptr);
  word = 300;
  const auto t0 = Clock::now();
  QELTRA_SENDCMD(session, &word, big.data(), 8, 0, -5);
  EXPECT_EQ(word, STATUS_NO_REPLY);
  EXPECT_LT(msSince(t0), 1100);  // one try and its 100 ms pause
}

// Every exported call that takes a time-out treats a negative one as 0: against a silent device it
// sends what the same call with 0 sends and ends the same way.
TEST_F(Session, NegativeTimeOutCountsAsZero) {
  ASSERT_NE(open(answerWith(REPLY_OK)), nullptr);
  t->setResponder(nullptr);
  struct Call {
    const char *name;
    int32_t (*run)(void *session, int16_t *word, uint8_t *area, int32_t timeout);
  } calls[] = {
      {"SENDDATA", [](void *s, int16_t *, uint8_t *a, int32_t ms) { return QELTRA_SENDDATA(s, a, 600, ms); }},
      {"SENDCMDDATA", [](void *s, int16_t *w, uint8_t *a, int32_t ms) { return QELTRA_SENDCMDDATA(s, w, a, 600, a, 4, ms); }},
      {"READDATA1", [](void *s, int16_t *w, uint8_t *a, int32_t ms) { return QELTRA_READDATA1(s, w, a, 2048, 4, 1, ms); }},
      {"READDATA", [](void *s, int16_t *w, uint8_t *a, int32_t ms) { return QELTRA_READDATA(s, w, a, 2048, 4, 0, ms); }},
      {"READDATA2", [](void *s, int16_t *w, uint8_t *a, int32_t ms) { return QELTRA_READDATA2(s, w, a, 2048, 4, 512, ms); }},
  };
  std::vector<uint8_t> area(2048, 0x11);
  for (const auto &c : calls) {
    SCOPED_TRACE(c.name);
    int16_t words[2] = {300, 300};
    int32_t results[2] = {};
    size_t packets[2] = {};
    for (int i = 0; i < 2; ++i) {
      const size_t before = sentAfterOpen().size();
      const auto t0 = Clock::now();
      results[i] = c.run(session, &words[i], area.data(), i == 0 ? 0 : -5);
      EXPECT_LT(msSince(t0), 3000);
      packets[i] = sentAfterOpen().size() - before;
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(words[1], words[0]);
    EXPECT_EQ(packets[1], packets[0]);
    EXPECT_GT(packets[0], 0u);
  }
}

TEST_F(Session, SendFailure) {
  ASSERT_NE(open(answerWith(REPLY_OK)), nullptr);
  t->sendFails = true;
  int16_t word = 300;
  EXPECT_EQ(QELTRA_SENDCMD(session, &word, nullptr, 0, 0, 50), -1);
  EXPECT_EQ(word, STATUS_LINK_FAILED);
  t->sendFails = false;
  word = 300;
  QELTRA_SENDCMD(session, &word, nullptr, 0, 0, 50);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  // The failed send did not advance the sequence: 1 was never sent, so the next request carries it.
  auto sent = sentAfterOpen(300);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header().sequence, 1);
}

TEST_F(Session, ReplyDataCopiedUpToCapacity) {
  Bytes reply(300);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i);
  ASSERT_NE(open(answerWith(REPLY_OK, 0, reply)), nullptr);
  uint8_t buffer[200];
  std::memset(buffer, 0xEE, sizeof buffer);
  buffer[0] = 0x77;  // request data, overwritten by the reply
  int16_t word = 300;
  QELTRA_SENDCMD(session, &word, buffer, 100, 1, 100);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(sentAfterOpen(300)[0].bytes[8], 0x77);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(buffer[i], i);
  for (int i = 100; i < 200; ++i) ASSERT_EQ(buffer[i], 0xEE);
}

TEST_F(Session, StaleAndDamagedRepliesAreDropped) {
  ASSERT_NE(open([](FakeTransport &t, const SentPacket &p) {
              const auto h = p.header();
              t.pushPacket(REPLY_ERROR, 1, static_cast<uint16_t>(h.sequence - 1));  // answers an older request
              Bytes damaged = fake::packet(REPLY_ERROR, 2, h.sequence);
              damaged[4] ^= 1;
              t.push(damaged);
              t.push(Bytes{1, 2, 3});  // no whole header
              t.push(Bytes{});         // an empty datagram
              t.pushPacket(REPLY_OK, 3, h.sequence);
            }),
            nullptr);
  int16_t word = 300;
  EXPECT_EQ(QELTRA_SENDCMD(session, &word, nullptr, 0, 0, 500), 3);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(sentAfterOpen(300).size(), 1u);
}

TEST_F(Session, PausedAfterHandOverUntilReenabled) {
  // Two replies arrive for one request: the first is handed over, the second is read once the
  // exchange lets the thread read again and dropped, since no exchange waits for it.
  ASSERT_NE(open([](FakeTransport &t, const SentPacket &p) {
              const auto h = p.header();
              if (h.code == 300) {
                t.pushPacket(REPLY_OK, 1, h.sequence);
                t.pushPacket(REPLY_ERROR, 2, h.sequence);
              } else {
                t.pushPacket(REPLY_OK, 9, h.sequence);
              }
            }),
            nullptr);
  int16_t word = 300;
  EXPECT_EQ(QELTRA_SENDCMD(session, &word, nullptr, 0, 0, 200), 1);
  word = 301;
  EXPECT_EQ(QELTRA_SENDCMD(session, &word, nullptr, 0, 0, 200), 9);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
}

// ---------------------------------------------------------------------------------------------
// Events


TEST_F(Session, EventsDeliveredOnceAndAlwaysAcknowledged) {
  ASSERT_NE(openLogged(), nullptr);
  t->pushPacket(OP_EVENT, 0xBEEF, 7, {'h', 'i'});
  t->pushPacket(OP_EVENT, 0xBEEF, 7, {'h', 'i'});  // a repeat: acknowledged, not delivered again
  t->pushPacket(OP_EVENT, 1, 0, {});               // sequence 0 is delivered every time
  t->pushPacket(OP_EVENT, 1, 0, {});
  Bytes damaged = fake::packet(OP_EVENT, 1, 9);
  damaged[6] ^= 0xFF;
  t->push(damaged);  // bad checksum: no answer at all
  ASSERT_TRUE(waitFor([&] { return acks(*t).size() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(std::get<0>(log.events[0]), reinterpret_cast<intptr_t>(&log));
  EXPECT_EQ(std::get<1>(log.events[0]), 0xBEEFu);
  EXPECT_EQ(std::get<2>(log.events[0]), (Bytes{'h', 'i'}));
  EXPECT_TRUE(std::get<2>(log.events[1]).empty());
  auto a = acks(*t);
  ASSERT_EQ(a.size(), 4u);
  // The acknowledgement carries the session's id, not the event's value, and the event's number.
  EXPECT_EQ(a[0].bytes, (Bytes{0xD0, 0x07, 0xF4, 0xE5, 0x34, 0x12, 0x07, 0x00}));
  EXPECT_EQ(a[1].bytes, a[0].bytes);
}

TEST_F(Session, EventsWithoutCallbackAndAcrossSessions) {
  ASSERT_NE(open(), nullptr);
  t->pushPacket(OP_EVENT, 5, 42, {});
  ASSERT_TRUE(waitFor([&] { return acks(*t).size() == 1; }));
  QELTRA_CLOSE(session);
  session = nullptr;

  // The repeat test is per session: the same sequence number on another session is a new event.
  ASSERT_NE(openLogged(), nullptr);
  t->pushPacket(OP_EVENT, 5, 42, {});
  ASSERT_TRUE(waitFor([&] { return log.size() == 1; }));
}

namespace {
struct CloseFromCallback {
  std::atomic<void *> session{nullptr};
  std::atomic<bool> returned{false};
};
void QELTRA_CALL closeInside(intptr_t context, uint32_t, int32_t, const void *) {
  auto *c = reinterpret_cast<CloseFromCallback *>(context);
  QELTRA_CLOSE(c->session.load());
  c->returned = true;
}
}  // namespace

// The event whose callback closes the session is still acknowledged before the release, so a
// device that repeats unacknowledged events does not hand it to the next session.
TEST_F(Session, CloseFromInsideTheCallback) {
  struct Pending {
    std::mutex mutex;
    std::vector<uint16_t> events;  // sent and not acknowledged
  };
  auto pending = std::make_shared<Pending>();
  const auto repeatingDevice = [pending](FakeTransport &dev, const SentPacket &p) {
    const PacketHeader h = p.header();
    std::lock_guard lock(pending->mutex);
    if (h.code == REPLY_OK && p.bytes.size() == 8) {
      std::erase(pending->events, h.sequence);
      return;
    }
    for (uint16_t sequence : pending->events) dev.pushPacket(OP_EVENT, 1, sequence, {'e'});
    dev.pushPacket(REPLY_OK, 0, h.sequence);
  };
  CloseFromCallback c;
  c.session = open(repeatingDevice, 0x1234, closeInside, reinterpret_cast<intptr_t>(&c));
  ASSERT_NE(c.session.load(), nullptr);
  session = nullptr;  // closed by the callback
  {
    std::lock_guard lock(pending->mutex);
    pending->events.push_back(5);
  }
  t->pushPacket(OP_EVENT, 1, 5, {'e'});
  ASSERT_TRUE(waitFor([&] { return c.returned.load() && t->closeCalls.load() == 1; }));
  EXPECT_EQ(sentAfterOpen(OP_CLOSE_SESSION).size(), 1u);
  const auto a = acks(*t);
  EXPECT_EQ(a.size(), 1u);
  for (const auto &ack : a) EXPECT_EQ(ack.bytes, fake::packet(REPLY_OK, 0x1234, 5));

  ASSERT_NE(openLogged(repeatingDevice), nullptr);
  int16_t word = 300;  // the device repeats what it holds unacknowledged ahead of the answer
  QELTRA_SENDCMD(session, &word, nullptr, 0, 0, 1000);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(log.size(), 0u) << "the event reached the application a second time";
}

TEST_F(Session, StuckReadIsGivenUpAndNeverResumed) {
  ASSERT_NE(open(answerWith(REPLY_OK)), nullptr);
  t->stallNextRead();
  ASSERT_TRUE(waitFor([&] { return t->inStall(); }));  // the thread is in the stalled read now
  const std::thread::id stuck = t->reads().back().reader;
  int16_t word = 300;
  const auto t0 = Clock::now();
  QELTRA_SENDCMD(session, &word, nullptr, 0, 0, 100);
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));  // answered through a fresh receive thread
  EXPECT_GE(msSince(t0), 5000);                     // after waiting time-out + 5000 ms for the old one
  t->releaseStall();                                // the old thread comes back from its read ...
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t mark = t->reads().size();
  for (int i = 0; i < 5; ++i) {
    word = 300;
    QELTRA_SENDCMD(session, &word, nullptr, 0, 0, 200);
    ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK));
  }
  const auto reads = t->reads();
  for (size_t i = mark; i < reads.size(); ++i) EXPECT_NE(reads[i].reader, stuck) << "... and never reads again";
}

// ---------------------------------------------------------------------------------------------
// Closing

TEST_F(Session, CloseOnASilentDeviceIsPrompt) {
  ASSERT_NE(open(), nullptr);
  t->setResponder(nullptr);
  const auto t0 = Clock::now();
  QELTRA_CLOSE(session);
  session = nullptr;
  // 10 ms for the close command, then the read is cut short (under 20 ms in all on a loaded 2-core
  // machine); waiting the read out would take about 1000.
  EXPECT_LT(msSince(t0), 900);
  EXPECT_EQ(sentAfterOpen(OP_CLOSE_SESSION).size(), 1u);
  EXPECT_EQ(t->closeCalls.load(), 1);
}

TEST(Close, WithoutTerminalReadDoesNotHang) {
  FakeTransport *t = fake::transportState(FAKE_TRANSPORT_NO_TERMINALREAD);
  t->reset();
  t->setResponder(fake::device(4, answerWith(REPLY_OK)));
  void *s = QELTRA_INIT(FAKE_TRANSPORT_NO_TERMINALREAD, "x", 1, 0, nullptr, 0, 0);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 20; ++i) {  // exchanges work while the thread sits in its reads
    int16_t word = 300;
    QELTRA_SENDCMD(s, &word, nullptr, 0, 0, 500);
    ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK));
  }
  const auto t0 = Clock::now();
  QELTRA_CLOSE(s);
  EXPECT_LT(msSince(t0), 4000);  // at most one uninterruptible read of 1000 ms plus a pause
}

// ---------------------------------------------------------------------------------------------
// Modem dial-up

class Modem : public fake::FakeSessionTest {
 protected:
  void *openModem(const char *dial, std::vector<std::string> answers) {
    t->setResponder(fake::device(0x22));
    for (auto &a : answers) t->scriptModemAnswer(a);
    session = QELTRA_INITEX(FAKE_TRANSPORT_FULL, "COM1", 1, 9600, nullptr, 0, 0, dial);
    return session;
  }
};

TEST_F(Modem, DialsThenOpensAndHangsUpOnClose) {
  t->cutDelayMs = 5;  // a read cut short comes back a few milliseconds after the terminal read
  const std::string number = "0123456789012345678";  // 19 characters, the most a dial string may have
  ASSERT_NE(openModem(number.c_str(), {"AT\r\r\nOK\r\n", "ATD\r\r\nCONNECT 9600\r\n", "OK"}), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), 0);
  const auto t0 = Clock::now();
  QELTRA_CLOSE(session);
  session = nullptr;
  // The receive thread is in packet mode by now and reports no modem answer: the hang-up is sent
  // twice, 3000 ms apart, and nothing waits out a `readIdle` limit on top.
  const int64_t closeMs = msSince(t0);
  EXPECT_GE(closeMs, 5900);
  EXPECT_LT(closeMs, 11000);
  auto modem = t->modemSent();
  ASSERT_EQ(modem.size(), 4u);
  EXPECT_EQ(modem[0], "AT\r");
  EXPECT_EQ(modem[1], "ATD" + number + "\r");
  EXPECT_EQ(modem[2], "+++ATH\r");
  EXPECT_EQ(modem[3], "+++ATH\r");
  const auto reads = t->reads();
  ASSERT_FALSE(reads.empty());
  for (const auto &r : reads) EXPECT_EQ(r.reader, reads.front().reader) << "the receive thread was never given up";
}

// The modem entry points are needed by modem sessions only: without them a dial fails before the
// transport is opened, and a direct session opens.
TEST(ModemEntryPoints, NeededOnlyToDial) {
  FakeTransport *t = fake::transportState(FAKE_TRANSPORT_NO_MODEM);
  ASSERT_NE(t, nullptr);
  t->reset();
  t->setResponder(fake::device(5));
  EXPECT_EQ(QELTRA_INITEX(FAKE_TRANSPORT_NO_MODEM, "COM1", 1, 9600, nullptr, 0, 0, "555"), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -1);
  EXPECT_EQ(t->initCalls.load(), 0);
  void *s = QELTRA_INITEX(FAKE_TRANSPORT_NO_MODEM, "COM1", 1, 9600, nullptr, 0, 0, "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), 0);
  QELTRA_CLOSE(s);
  EXPECT_EQ(t->closeCalls.load(), 1);
}

// A direct session leaves the modem entry points of a library that has them unbound; a dial binds them.
TEST_F(Modem, EntryPointsLookedUpOnlyToDial) {
  for (const char *dial : {static_cast<const char *>(nullptr), "", "555"}) {
    SCOPED_TRACE(dial != nullptr ? dial : "null");
    t->reset();
    ASSERT_NE(openModem(dial, {"AT\r\r\nOK\r\n", "ATD\r\r\nCONNECT 9600\r\n"}), nullptr);
    const Transport &bound = static_cast<ProtocolSession *>(session)->transport;
    const bool modem = dial != nullptr && dial[0] != 0;
    EXPECT_EQ(bound.sendToModem != nullptr, modem);
    EXPECT_EQ(bound.readFromModem != nullptr, modem);
    EXPECT_NE(bound.terminalRead, nullptr);
    QELTRA_CLOSE(session);
    session = nullptr;
  }
}

TEST_F(Modem, FailuresAndDirectLinks) {
  struct Case {
    const char *dial;
    std::vector<std::string> answers;
    int32_t lastError;
  } cases[] = {
      {"555", {"OK\r\n"}, -100},                                       // two line ends only
      {"555", {"AT\r\r\nOK\r\n", "ATD\r\r\nBUSY\r\n"}, -100},         // the dial is not answered with CONNECT
      {"", {}, 0},                                                    // empty: a direct link
  };
  for (const auto &c : cases) {
    t->reset();
    void *s = openModem(c.dial, c.answers);
    EXPECT_EQ(QELTRA_LASTERROR(), c.lastError) << c.dial;
    EXPECT_EQ(s != nullptr, c.lastError == 0);
    if (s != nullptr) QELTRA_CLOSE(s);
    session = nullptr;
    if (c.lastError == 0) {
      EXPECT_TRUE(t->modemSent().empty());
    }
  }
}

// A CR LF pair is one line end even when its LF comes after the answer it ends: the LF that opens
// the next answer belongs to the line before, so the dial's third line end falls before "CONNECT".
TEST_F(Modem, LateLineFeedBelongsToThePreviousAnswer) {
  const struct {
    const char *name;
    std::vector<std::string> answers;
    int32_t lastError;
  } cases[] = {
      {"LateAfterOk", {"AT\r\r\nOK\r", "\nATD555\r\r\nCONNECT 9600\r"}, 0},
      // after a whole CR LF a leading LF is a line end of its own, as ever
      {"LeadingAfterWholePair", {"AT\r\r\nOK\r\n", "\nATD555\r\r\nCONNECT 9600\r\n"}, -100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    t->reset();
    void *s = openModem("555", c.answers);
    EXPECT_EQ(QELTRA_LASTERROR(), c.lastError);
    EXPECT_EQ(s != nullptr, c.lastError == 0);
    if (s != nullptr) QELTRA_CLOSE(s);
    session = nullptr;
  }
}

// Only dial characters reach "ATD%s\r": anything else could end the dial command and start another.
TEST_F(Modem, DialStringHoldsOnlyDialCharacters) {
  const struct {
    const char *dial;
    bool dialled;
  } cases[] = {
      {"5551234", true},
      {"*70,555 1234#", true},
      {"+49P030W!@t", true},
      {"pTw0123456789012345", true},   // 19 characters
      {"01234567890123456789", false}, // 20 characters
      {"555\r+++ATH", false},          // a CR would end the dial command
      {"555\nATH", false},
      {"5551234;", false},
      {"ATD555", false},
      {"555-1234", false},
      {"555\t1234", false},
      {"\xb5" "555", false},
  };
  for (const auto &c : cases) {
    t->reset();
    void *s = openModem(c.dial, {"AT\r\r\nOK\r\n", "ATD\r\r\nNO CARRIER\r\n"});
    EXPECT_EQ(s, nullptr);
    if (c.dialled) {
      EXPECT_EQ(QELTRA_LASTERROR(), -100) << c.dial;
      EXPECT_EQ(t->modemSent(), (std::vector<std::string>{"AT\r", std::string("ATD") + c.dial + "\r"})) << c.dial;
    } else {
      EXPECT_EQ(QELTRA_LASTERROR(), -9) << c.dial;
      EXPECT_EQ(t->initCalls.load(), 0) << c.dial;  // refused before the transport opens
      EXPECT_TRUE(t->modemSent().empty()) << c.dial;
    }
  }
  session = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Concurrency: many exchanges while the device interleaves events; no reply may be lost, stale or torn.

TEST_F(Session, StressExchangesWithInterleavedEvents) {
  std::atomic<bool> stop{false};
  // Like a device, the fake one stops sending while this many of its events wait for their
  // acknowledgement, so a slow reader is not buried under a queue that grows without bound.
  constexpr int kBacklog = 16;
  auto acknowledged = std::make_shared<std::atomic<int>>(0);  // the responder outlives this scope
  ASSERT_NE(openLogged(
                [acknowledged](FakeTransport &t, const SentPacket &p) {
                  // Requests only: the acknowledgement of an event is not answered, as on a device.
                  if (p.header().code == REPLY_OK) {
                    ++*acknowledged;
                    return;
                  }
                  // The reply echoes the request data: a torn or stale reply shows as a mismatch.
                  t.pushPacket(REPLY_OK, p.header().sequence, p.header().sequence,
                               Bytes(p.bytes.begin() + 8, p.bytes.end()));
                }),
            nullptr);
  std::thread events([&] {
    for (uint16_t n = 1; !stop.load() && n < 60000; ++n) {
      while (!stop.load() && n - 1 - acknowledged->load() >= kBacklog)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      t->pushPacket(OP_EVENT, n, n, {static_cast<uint8_t>(n)});
      // One event every 300 us at most, also where a sleep this short returns at once.
      const auto next = Clock::now() + std::chrono::microseconds(300);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      while (Clock::now() < next) std::this_thread::yield();
    }
  });
  const int count = 20000;
  const auto t0 = Clock::now();
  int done = 0;
  uint16_t previous = 0;  // the sequence number of the open request
  for (; done < count && msSince(t0) < 60000; ++done) {
    uint8_t buffer[16];
    for (int i = 0; i < 16; ++i) buffer[i] = static_cast<uint8_t>(done + i);
    int16_t word = 300;
    const int32_t result = QELTRA_SENDCMD(session, &word, buffer, 16, 16, 1000);
    // The reply to this command's request: the next number, or the one after when a slow first try
    // ran out and the second try sent a new request.
    const uint16_t step = static_cast<uint16_t>(static_cast<uint16_t>(result) - previous);
    previous = static_cast<uint16_t>(result);
    bool own = word == static_cast<int16_t>(REPLY_OK) && (step == 1 || step == 2);
    for (int i = 0; i < 16; ++i) own = own && buffer[i] == static_cast<uint8_t>(done + i);
    if (!own) {  // stop here, with the event thread still to be joined
      ADD_FAILURE() << "exchange " << done << " got word " << word << ", result " << result;
      break;
    }
  }
  stop = true;
  events.join();
  EXPECT_EQ(done, count);
  EXPECT_GT(log.size(), 0u);
}
