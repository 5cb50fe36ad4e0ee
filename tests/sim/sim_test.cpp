// The simulator over raw UDP, with packets built by the wire format's own functions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/packet.h"
#include "sim/simulator.h"

namespace {

using namespace qeltra;
using Clock = std::chrono::steady_clock;

// Talks to a simulator through a real loopback UDP socket, with packets built by hand. The fixture
// starts a simulator from a set of options and connects a client to the port it got; a test then
// opens a session, takes the id from the reply's header and puts it into its later requests. A
// dropped packet shows on the socket only as a timeout, so the tests also read the simulator's own
// counters. The last two tests do without the fixture: one checks the listening addresses, the
// other runs the program as a child process.
int64_t msSince(Clock::time_point start) {
  // The steady clock does not jump when the system time is set. The cast cuts off fractions, so
  // 149.9 ms counts as 149.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::span<const uint8_t> bytesOf(const std::string &text) {
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

struct Packet {
  PacketHeader header;
  // A copy of the bytes behind the header, so it outlives the receive buffer.
  std::string data;
};

// A client on a UDP socket connected to the simulator.
class Client {
 public:
  explicit Client(uint16_t port, int family = AF_INET) {
    fd_ = socket(family, SOCK_DGRAM, 0);
    // Large enough for either address family; length later tells connect() how much of it is used.
    sockaddr_storage to{};
    socklen_t length;
    if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&to);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      length = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      length = sizeof *a;
    }
    // On a UDP socket this sends nothing. It fixes the peer, so send() needs no address and
    // datagrams from other senders are not delivered.
    connect(fd_, reinterpret_cast<sockaddr *>(&to), length);
  }
  ~Client() { close(fd_); }

  // Sends the bytes as they are, with no header or checksum added, so broken packets can be sent
  // too.
  void sendRaw(const std::vector<uint8_t> &bytes) { ::send(fd_, bytes.data(), bytes.size(), 0); }
  void send(uint16_t code, uint16_t session, uint16_t sequence, const std::string &data = {}) {
    std::vector<uint8_t> bytes(HEADER_SIZE + data.size());
    buildPacket(bytes, code, session, sequence, bytesOf(data));
    sendRaw(bytes);
  }
  // The next packet within timeoutMs; packets with a bad checksum fail the test.
  std::optional<Packet> receive(int timeoutMs = 1000) {
    pollfd p{fd_, POLLIN, 0};
    // Returns nothing on a timeout, and below also for a datagram shorter than a header, so an
    // empty result does not always mean silence.
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    uint8_t buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < HEADER_SIZE) return std::nullopt;
    // A mismatch marks the test as failed but the packet is still returned, and the test goes on.
    EXPECT_TRUE(checksumMatches(std::span<const uint8_t>(buf, static_cast<size_t>(n))));
    return Packet{readHeader(buf), std::string(reinterpret_cast<char *>(buf) + HEADER_SIZE, n - HEADER_SIZE)};
  }
  // Sends a request and returns the answer.
  std::optional<Packet> call(uint16_t code, uint16_t session, uint16_t sequence, const std::string &data = {},
                             int timeoutMs = 1000) {
    // The next packet is taken as the answer without comparing sequence numbers. With an event or
    // a duplicate still waiting in the socket, that one would be returned instead.
    send(code, session, sequence, data);
    return receive(timeoutMs);
  }
  // Opens a session without a password; returns its id.
  uint16_t open() {
    // The request goes out with session 0; the id to use from then on is in the header of the
    // reply. Without a reply the result is 0.
    auto reply = call(OP_OPEN_SESSION, 0, 0);
    EXPECT_TRUE(reply && reply->header.code == REPLY_OK);
    return reply ? reply->header.session : 0;
  }

 private:
  int fd_ = -1;
};

// The answer depends on the password, the session id and the tick, so one made for another session
// is refused. It travels as exactly four bytes.
std::string authData(uint32_t password, uint16_t session, uint8_t tick) {
  uint8_t bytes[4];
  storeU32(bytes, authAnswerWithTick(password, session, tick));
  return std::string(reinterpret_cast<char *>(bytes), 4);
}

class SimTest : public ::testing::Test {
 protected:
  void start(sim::Options options = {}) {
    // Tests call start() in loops: emplace destroys the previous simulator before it builds the
    // next, so sessions and counters begin anew.
    sim_.emplace(std::move(options));
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    ASSERT_NE(sim_->udpPort(), 0);
    // Replaces the earlier client too, since the new simulator has its own port.
    client_.emplace(sim_->udpPort());
  }
  std::optional<sim::Simulator> sim_;
  // Declared after sim_, so the client's socket is closed before the simulator is destroyed.
  std::optional<Client> client_;
};

TEST_F(SimTest, OpenEchoUnknownAndClose) {
  start();
  // Nothing but opening works before a session is open.
  auto early = client_->call(sim::OP_ECHO, 0, 3, "x");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->header.code, REPLY_ERROR);

  const uint16_t id = client_->open();
  EXPECT_NE(id, 0);
  auto echo = client_->call(sim::OP_ECHO, id, 5, "abc");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->header.code, REPLY_OK);
  EXPECT_EQ(echo->header.session, id);
  EXPECT_EQ(echo->header.sequence, 5);
  EXPECT_EQ(echo->data, "abc");

  // A request that carries another session's id is refused.
  EXPECT_EQ(client_->call(sim::OP_ECHO, static_cast<uint16_t>(id + 1), 6)->header.code, REPLY_ERROR);

  auto unknown = client_->call(777, id, 7);
  ASSERT_TRUE(unknown);
  // An unknown code in an open session gets an answer of its own with the request's sequence
  // number, not silence and not REPLY_ERROR.
  EXPECT_EQ(unknown->header.code, REPLY_UNSUPPORTED);
  EXPECT_EQ(unknown->header.sequence, 7);

  auto closed = client_->call(OP_CLOSE_SESSION, id, 8);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->header.code, REPLY_OK);
  EXPECT_EQ(closed->header.sequence, 8);
  EXPECT_EQ(client_->call(sim::OP_ECHO, id, 9)->header.code, REPLY_ERROR);

  // Each open gives a fresh id.
  EXPECT_NE(client_->open(), id);
  // Refused requests count as well: one echo before the open, one good, one with the wrong id and
  // one after the close make 4.
  EXPECT_EQ(sim_->commandCount(sim::OP_ECHO), 4u);
  EXPECT_EQ(sim_->commandCount(OP_OPEN_SESSION), 2u);
}

// A link that duplicates and reorders can bring a copy of the open after the session's first
// requests: the session in use goes on (its requests are answered as its own) until the client uses
// the session that the repeated open gave, which ends the one before.
TEST_F(SimTest, ALateCopyOfTheOpenLeavesTheSessionInUse) {
  constexpr uint32_t kPassword = 4711;
  for (const bool withPassword : {false, true}) {
    SCOPED_TRACE(withPassword ? "with a password" : "without a password");
    sim::Options options;
    if (withPassword) options.device.password = kPassword;
    start(options);
    const uint16_t expectedOpen = withPassword ? REPLY_AUTH_REQUIRED : REPLY_OK;
    auto opened = client_->call(OP_OPEN_SESSION, 0, 0);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->header.code, expectedOpen);
    const uint16_t id = opened->header.session;
    // Kept so that the very same bytes can be sent again further down as a late copy.
    const std::string answer = authData(kPassword, id, 9);
    if (withPassword) {
      ASSERT_EQ(client_->call(OP_AUTH, id, 1, answer)->header.code, REPLY_OK);
    }
    ASSERT_EQ(client_->call(sim::OP_ECHO, id, 2)->header.code, REPLY_OK);

    // Same code, session 0 and sequence 0 as the first open, so it cannot be told from a copy
    // delivered late.
    auto copy = client_->call(OP_OPEN_SESSION, 0, 0);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->header.code, expectedOpen);
    const uint16_t next = copy->header.session;
    EXPECT_NE(next, id);
    auto goesOn = client_->call(sim::OP_ECHO, id, 3, "on");
    ASSERT_TRUE(goesOn);
    EXPECT_EQ(goesOn->header.code, REPLY_OK);
    EXPECT_EQ(goesOn->header.session, id);  // the session's own id: its state is the one it had
    if (withPassword) {  // a late copy of the answer too
      EXPECT_EQ(client_->call(OP_AUTH, id, 1, answer)->header.code, REPLY_OK);
      EXPECT_EQ(client_->call(sim::OP_ECHO, id, 4)->header.code, REPLY_OK);
    }
    // Another copy of the open gives the same new id.
    EXPECT_EQ(client_->call(OP_OPEN_SESSION, 0, 0)->header.session, next);

    // The client goes on with the new session: the one before ends.
    if (withPassword) {
      ASSERT_EQ(client_->call(OP_AUTH, next, 1, authData(kPassword, next, 9))->header.code, REPLY_OK);
    }
    auto moved = client_->call(sim::OP_ECHO, next, 5);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->header.code, REPLY_OK);
    EXPECT_EQ(moved->header.session, next);
    // Now that the new session has been used, the old id is refused, though it still worked after
    // the repeated open.
    EXPECT_EQ(client_->call(sim::OP_ECHO, id, 6)->header.code, REPLY_ERROR);
  }
}

TEST_F(SimTest, AuthenticationAcceptsOnlyTheRightAnswer) {
  constexpr uint32_t kPassword = 0x80000001u;
  sim::Options options;
  options.device.password = kPassword;
  start(options);
  struct Case {
    const char *name;
    uint32_t password;
    // Added to the session id that goes into the answer; the header keeps the right id, so only
    // the answer itself is wrong.
    int sessionDelta;
    uint16_t expected;
  } cases[] = {{"right", kPassword, 0, REPLY_OK},
               {"wrong password", kPassword ^ 0x100, 0, REPLY_ERROR},
               {"other session id", kPassword, 0x100, REPLY_ERROR}};
  uint8_t tick = 17;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case opens its own session, because a refused answer spoils the session it was sent
    // in.
    auto opened = client_->call(OP_OPEN_SESSION, 0, 0);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->header.code, REPLY_AUTH_REQUIRED);
    const uint16_t id = opened->header.session;
    ASSERT_NE(id, 0);
    const uint16_t answerId = static_cast<uint16_t>(id + c.sessionDelta);
    // The tick takes the values 67, 117 and 167, which all fit its single byte.
    auto auth = client_->call(OP_AUTH, id, 1, authData(c.password, answerId, tick += 50));
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->header.code, c.expected);
    EXPECT_EQ(auth->header.sequence, 1);
    // Only an authenticated session may go on; a refused one stays refused.
    EXPECT_EQ(client_->call(sim::OP_ECHO, id, 2)->header.code, c.expected == REPLY_OK ? REPLY_OK : REPLY_ERROR);
    // After a refusal even the right answer fails in this session, so a client has to open a new
    // one. After a success the right answer is accepted again.
    EXPECT_EQ(client_->call(OP_AUTH, id, 3, authData(kPassword, id, tick))->header.code,
              c.expected == REPLY_OK ? REPLY_OK : REPLY_ERROR);
  }
  // An answer of the wrong length is wrong.
  const uint16_t id = client_->call(OP_OPEN_SESSION, 0, 0)->header.session;
  EXPECT_EQ(client_->call(OP_AUTH, id, 1, authData(kPassword, id, 3).substr(0, 3))->header.code, REPLY_ERROR);
}

TEST_F(SimTest, EventIsRepeatedUntilAcknowledged) {
  start();
  // Without an open session there is nobody to send to, and the call says so by returning false.
  EXPECT_FALSE(sim_->sendEvent(1, bytesOf("none")));  // no session yet
  const uint16_t id = client_->open();
  const auto sent = Clock::now();  // before the first sending, however late its reception
  ASSERT_TRUE(sim_->sendEvent(0x4242, bytesOf("hi")));
  auto first = client_->receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.code, OP_EVENT);
  // The first argument of sendEvent() travels in the header's session field, so an event does not
  // carry the session's id there.
  EXPECT_EQ(first->header.session, 0x4242);
  EXPECT_EQ(first->header.sequence, 1);
  EXPECT_EQ(first->data, "hi");
  auto repeat = client_->receive(1000);
  ASSERT_TRUE(repeat);
  // A repeat keeps its sequence number, which is how a client can tell it from a new event.
  EXPECT_EQ(repeat->header.sequence, 1);
  EXPECT_GE(msSince(sent), 150);

  // An acknowledgement with another sequence number does not count.
  client_->send(REPLY_OK, id, 2);
  // The event comes once more because the acknowledgement for number 2 left number 1 pending.
  ASSERT_TRUE(client_->receive(1000));
  client_->send(REPLY_OK, id, 1);
  // Half a second of silence shows that the matching acknowledgement ended the repeats.
  EXPECT_FALSE(client_->receive(500));
  EXPECT_EQ(sim_->counters().acknowledgements, 1u);
  EXPECT_EQ(sim_->device().pendingEvents(), 0u);

  // The next event takes the next number and is sent at once.
  ASSERT_TRUE(sim_->sendEvent(7, bytesOf("")));
  // The wait of 100 ms is shorter than the 150 ms that lay before the first repeat, so this has to
  // be the first sending.
  auto second = client_->receive(100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.sequence, 2);
}

TEST_F(SimTest, PeriodicEventsFollowOneAnother) {
  sim::Options options;
  options.device.eventEveryMs = 30;
  start(options);
  const uint16_t id = client_->open();
  for (uint16_t expected = 1; expected <= 3; ++expected) {
    auto event = client_->receive(1000);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->header.code, OP_EVENT);
    EXPECT_EQ(event->header.sequence, expected);
    EXPECT_EQ(event->data.rfind("event ", 0), 0u);
    // Without this acknowledgement the same event would be repeated, and the next pass would see
    // the old sequence number.
    client_->send(REPLY_OK, id, expected);
  }
  // Each event sent is in the real-time log once, however often it was repeated.
  for (uint16_t value = 1; value <= 3; ++value)
    EXPECT_EQ(sim::DataModel::resultOf(sim_->data().handle(
                  "Action=Count&Table=transaction&Filter=eventtype=0 AND cardno=" + std::to_string(value))),
              1);
}

TEST_F(SimTest, WithoutTheRealtimeLogNothingIsLogged) {
  sim::Options options;
  options.realtimeLog = false;
  start(options);
  const uint16_t id = client_->open();
  ASSERT_TRUE(sim_->sendEvent(3, bytesOf("x")));
  auto event = client_->receive(1000);
  ASSERT_TRUE(event);
  client_->send(REPLY_OK, id, event->header.sequence);
  sim_->data().handle("Action=Append&Table=user", bytesOf("pin=1"));
  // Both sources of log records were used, a sent event and a change to a table, and neither left
  // one.
  EXPECT_EQ(sim_->data().handle("Action=GetRTLog"), "Result=0\r\n");
}

TEST_F(SimTest, ShortCorruptAndOversizedPacketsAreDroppedAndCounted) {
  start();
  // Five bytes do not make a header, so this one is counted as short.
  client_->sendRaw({0xE8, 0x03, 0x17, 0xFC, 0x00});
  std::vector<uint8_t> open(HEADER_SIZE);
  buildPacket(open, OP_OPEN_SESSION, 0, 0, {});
  // The bit is flipped after buildPacket() has stored the checksum, so the two no longer match.
  open[7] ^= 0x01;
  client_->sendRaw(open);
  // One byte over the limit. Its first MAX_PACKET bytes are a well-formed open, so a receiver that
  // merely cut the datagram to size would accept it.
  std::vector<uint8_t> huge(MAX_PACKET + 1);
  buildPacket(std::span<uint8_t>(huge).first(MAX_PACKET), OP_OPEN_SESSION, 0, 0,
              std::vector<uint8_t>(MAX_DATA, 0));
  client_->sendRaw(huge);
  // The wait also gives the simulator time to take in all three packets before the counters are
  // read.
  EXPECT_FALSE(client_->receive(200));
  EXPECT_EQ(sim_->counters().droppedShort, 1u);
  // The flipped bit and the oversized packet are both counted here.
  EXPECT_EQ(sim_->counters().droppedCorrupt, 2u);
  EXPECT_EQ(sim_->commandCount(OP_OPEN_SESSION), 0u);
}

TEST_F(SimTest, CustomHandlersAnswerAsToldOrStaySilent) {
  start();
  const uint16_t id = client_->open();
  sim_->setHandler(300, [](const sim::Request &r) { r.reply(REPLY_RETRY); });
  EXPECT_EQ(client_->call(300, id, 1)->header.code, REPLY_RETRY);
  // Setting a handler again replaces the one before. The longer form of reply() also chooses the
  // session field, here 0xBEEF in place of the session's id.
  sim_->setHandler(300, [](const sim::Request &r) { r.reply(REPLY_OK_EMPTY, 0xBEEF, {}); });
  auto chosen = client_->call(300, id, 2);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->header.code, REPLY_OK_EMPTY);
  EXPECT_EQ(chosen->header.session, 0xBEEF);
  // A handler that never calls reply() leaves the client without an answer; nothing is sent in its
  // place.
  sim_->setHandler(300, [](const sim::Request &) {});
  EXPECT_FALSE(client_->call(300, id, 3, "", 200));
  // Built-ins can be replaced too: an open that is refused.
  sim_->setHandler(OP_OPEN_SESSION, [](const sim::Request &r) { r.reply(REPLY_ERROR, 0, {}); }, sim::Access::Anyone);
  EXPECT_EQ(client_->call(OP_OPEN_SESSION, 0, 0)->header.code, REPLY_ERROR);
  // The silent call counts as well, since requests are counted whether or not they are answered.
  EXPECT_EQ(sim_->commandCount(300), 3u);
}

TEST_F(SimTest, FaultStageActsOnEachDirection) {
  struct Case {
    const char *name;
    // The chances are 0 or 1, so each case has one certain outcome: loss = 1 drops every packet,
    // duplicate = 1 doubles each.
    sim::FaultOptions inbound, outbound;
    int replies;       // answers to one echo within 300 ms
    int minLatencyMs;  // of the first answer
  } cases[] = {
      {"no faults", {}, {}, 1, 0},
      {"inbound loss", {.loss = 1}, {}, 0, 0},
      {"outbound loss", {}, {.loss = 1}, 0, 0},
      {"inbound corruption", {.corrupt = 1}, {}, 0, 0},
      {"outbound duplication", {}, {.duplicate = 1}, 2, 0},
      {"chunk loss spares other packets", {.chunkLoss = 1}, {.chunkLoss = 1}, 1, 0},
      {"delay both ways", {.delayMs = 40}, {.delayMs = 40}, 1, 75},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Options options;
    options.inbound = c.inbound;
    options.outbound = c.outbound;
    start(options);
    // Echo without a session, so that one packet each way is all there is.
    sim_->setHandler(sim::OP_ECHO, [](const sim::Request &r) { r.reply(REPLY_OK, r.data()); }, sim::Access::Anyone);
    const auto sent = Clock::now();
    client_->send(sim::OP_ECHO, 0, 1, "f");
    int replies = 0;
    int64_t firstMs = -1;
    // Reads on until 300 ms pass without a packet, so a duplicate is counted and a lost answer
    // gives 0.
    while (auto reply = client_->receive(300)) {
      if (firstMs < 0) firstMs = msSince(sent);
      EXPECT_EQ(reply->data, "f");
      ++replies;
    }
    EXPECT_EQ(replies, c.replies);
    if (c.replies > 0) {
      // Two delays of 40 ms make 80 ms for the round trip; the limit of 75 leaves 5 ms of slack.
      EXPECT_GE(firstMs, c.minLatencyMs);
    }
    if (c.inbound.corrupt > 0) {
      // The damaged request did reach the simulator and was dropped there for its checksum, not
      // lost on the way.
      EXPECT_EQ(sim_->counters().droppedCorrupt, 1u);
    }
  }
}

TEST_F(SimTest, ReorderedAnswersAreOvertakenButAllArrive) {
  sim::Options options;
  options.outbound.reorder = 0.5;
  // Half of the answers are picked by chance; the seed fixes the random choices for this run.
  options.faultSeed = 7;
  start(options);
  sim_->setHandler(sim::OP_ECHO, [](const sim::Request &r) { r.reply(REPLY_OK, r.data()); }, sim::Access::Anyone);
  constexpr uint16_t kCount = 20;
  // All 20 requests leave without waiting for answers, so that answers can overtake one another.
  // The sequence number tells them apart.
  for (uint16_t i = 1; i <= kCount; ++i) client_->send(sim::OP_ECHO, 0, i);
  std::vector<uint16_t> order;
  while (auto reply = client_->receive(300)) order.push_back(reply->header.sequence);
  ASSERT_EQ(order.size(), kCount);
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
  std::sort(order.begin(), order.end());
  // Once sorted, equal numbers would stand side by side. 20 answers and no such pair mean that
  // none was lost or doubled.
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
  EXPECT_GT(sim_->faultCounters(sim::Direction::Outbound).reordered, 0u);
}

TEST(SimListen, RefusesNonLoopbackUnlessAllowedAndListensOnIpv6) {
  sim::Options remote;
  remote.udpAddress = "192.0.2.1";
  sim::Simulator refused(remote);
  std::string error;
  EXPECT_FALSE(refused.start(&error));
  // The text shows that the address was refused for not being loopback, not because binding
  // failed.
  EXPECT_NE(error.find("loopback"), std::string::npos) << error;

  sim::Options six;
  six.udpAddress = "::1";
  sim::Simulator sim(six);
  ASSERT_TRUE(sim.start()) << "no IPv6 loopback (::1) on this machine";
  EXPECT_EQ(sim.udpEndpoint().rfind("[::1]:", 0), 0u);
  Client client(sim.udpPort(), AF_INET6);
  EXPECT_NE(client.open(), 0);
}

TEST(SimProgram, PrintsItsPortAnswersAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(QELTRA_BIN_DIR "/qeltra-sim", "qeltra-sim", "--udp", "127.0.0.1:0", "--password", "99", nullptr);
    // Reached only if execl() fails. _exit ends the child without running the exit handlers or
    // flushing the buffers it copied from the test program.
    _exit(127);
  }
  // The parent must give up its write end, or reading would never see the end of the output after
  // the child has exited.
  close(out[1]);
  // The stream takes over the descriptor, so the fclose() at the end closes both.
  FILE *lines = fdopen(out[0], "r");
  char line[256] = {};
  pollfd p{out[0], POLLIN, 0};
  // Polling first makes a child that prints nothing fail the test after 5 s instead of blocking
  // fgets() for good.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
  const std::string text(line);
  // Port 0 lets the system choose, so the real port has to be read from the printed line, where it
  // follows the last colon.
  const size_t colon = text.rfind(':');
  ASSERT_NE(colon, std::string::npos) << text;
  Client client(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  auto opened = client.call(OP_OPEN_SESSION, 0, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.code, REPLY_AUTH_REQUIRED);
  EXPECT_EQ(client.call(OP_AUTH, opened->header.session, 1, authData(99, opened->header.session, 1))->header.code,
            REPLY_OK);

  kill(pid, SIGTERM);
  // -1 does not read as a normal exit. If the child is still running after 5 s, the check below
  // fails and the child is killed and reaped.
  int status = -1;
  const auto start = Clock::now();
  while (waitpid(pid, &status, WNOHANG) == 0 && msSince(start) < 5000) usleep(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  fclose(lines);
}

}  // namespace
