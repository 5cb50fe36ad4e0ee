// The chunked upload against a scripted fake device: chunk sizes and order, the attempts and the
// sequence number kept on a resend, the adaptive chunk time-out, and the verified upload with its
// command and release.
#include <gtest/gtest.h>

#include <memory>

#include "bulk_script.h"
#include "fake_session.h"
#include "protocol/session.h"

using namespace qeltra;
using fake::Bytes;
using fake::FakeTransport;
using fake::SentPacket;

namespace {

constexpr int16_t OK = static_cast<int16_t>(REPLY_OK);

// What the device answers; a chunk's answer may depend on how many chunk packets came before it.
struct Receiver {
  uint16_t announce = REPLY_OK;
  std::function<int(FakeTransport &, int chunkPacket)> chunk;  // reply code, or 0 for silence
  uint16_t checksum = REPLY_OK;
  bool wrongHash = false;
  uint16_t commandReply = REPLY_OK;
  std::vector<uint16_t> releases = {REPLY_OK};
};

struct Received {
  Bytes data;  // the accepted chunks, in order
  int chunkPackets = 0, checksums = 0, commands = 0, releases = 0;
  Bytes commandData;
};

constexpr uint16_t COMMAND = OP_TEXT_UPDATE;

FakeTransport::Responder receiver(Receiver r, std::shared_ptr<Received> got) {
  return [r, got](FakeTransport &t, const SentPacket &p) {
    const PacketHeader h = p.header();
    const Bytes data(p.bytes.begin() + HEADER_SIZE, p.bytes.end());
    if (h.code == OP_BULK_BEGIN) {
      t.pushPacket(r.announce, 0, h.sequence);
    } else if (h.code == OP_BULK_CHUNK) {
      const int reply = r.chunk ? r.chunk(t, got->chunkPackets) : REPLY_OK;
      ++got->chunkPackets;
      if (reply == 0) return;
      if (reply == REPLY_OK || reply == REPLY_OK_DATA || reply == REPLY_OK_EMPTY)
        got->data.insert(got->data.end(), data.begin(), data.end());
      t.pushPacket(static_cast<uint16_t>(reply), 0, h.sequence);
    } else if (h.code == OP_BULK_CHECKSUM) {
      ++got->checksums;
      const uint32_t hash = dataHash(got->data) + (r.wrongHash ? 1 : 0);
      t.pushPacket(r.checksum, 0, h.sequence, fake::le32(static_cast<int32_t>(hash)));
    } else if (h.code == COMMAND) {
      ++got->commands;
      got->commandData = data;
      t.pushPacket(r.commandReply, 321, h.sequence);
    } else if (h.code == OP_BULK_RELEASE) {
      const size_t i = static_cast<size_t>(got->releases++);
      t.pushPacket(r.releases[std::min(i, r.releases.size() - 1)], 0, h.sequence);
    }
  };
}

class Upload : public fake::FakeSessionTest {
 protected:
  std::shared_ptr<Received> start(Receiver r) {
    auto got = std::make_shared<Received>();
    if (session == nullptr) EXPECT_NE(open(receiver(std::move(r), got)), nullptr);
    else t->setResponder(fake::device(0x1234, receiver(std::move(r), got)));
    return got;
  }
  ProtocolSession *record() { return static_cast<ProtocolSession *>(session); }
};

}  // namespace

// Chunks of 1024 bytes and a short last one, accepted on any of the three success codes, with
// consecutive sequence numbers after the announcement of the total.
TEST_F(Upload, SizesAndAcceptedReplies) {
  struct Case {
    int32_t length;
    uint16_t reply;
    std::vector<int32_t> chunks;
  };
  for (const Case &c : {Case{0, REPLY_OK, {}}, Case{1024, REPLY_OK, {1024}}, Case{1025, REPLY_OK_DATA, {1024, 1}},
                        Case{3000, REPLY_OK_EMPTY, {1024, 1024, 952}}}) {
    SCOPED_TRACE(c.length);
    Receiver r;
    const uint16_t reply = c.reply;
    r.chunk = [reply](FakeTransport &, int) { return reply; };
    auto got = start(r);
    t->reset();
    t->setResponder(fake::device(0x1234, receiver(r, got)));
    const Bytes block = fake::pattern(static_cast<size_t>(c.length), 2);
    EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), c.length, 500), 1);
    EXPECT_EQ(got->data, block);
    const auto sent = t->sent();
    ASSERT_EQ(sent.size(), 1 + c.chunks.size());
    EXPECT_EQ(sent[0].header().code, OP_BULK_BEGIN);
    EXPECT_EQ(Bytes(sent[0].bytes.begin() + 8, sent[0].bytes.end()), fake::le32(c.length));
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(sent[i + 1].dataLength(), c.chunks[i]);
      EXPECT_EQ(sent[i + 1].header().sequence, static_cast<uint16_t>(sent[0].header().sequence + 1 + i));
    }
    EXPECT_TRUE(platform::waitEvent(record()->receiveEnable, 0));
  }
}

// The receive thread pauses itself after every chunk's answer, so only a read it is actually inside
// is cut short: at most the announcement's and the first chunk's, however many chunks follow.
TEST_F(Upload, CutsOnlyAReadThatIsThere) {
  for (const int32_t length : {1024, 64 * 1024}) {
    SCOPED_TRACE(length);
    Receiver r;
    auto got = start(r);
    t->reset();
    t->setResponder(fake::device(0x1234, receiver(r, got)));
    const Bytes block = fake::pattern(static_cast<size_t>(length), 3);
    EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), length, 500), 1);
    EXPECT_EQ(got->data, block);
    EXPECT_LE(t->terminalReadCalls.load(), 2);
  }
}

// Nothing is uploaded when the announcement is refused or the length is negative; a zero length
// succeeds whatever the answer.
TEST_F(Upload, RefusedAnnouncements) {
  const Bytes block = fake::pattern(2000);
  Receiver r;
  r.announce = REPLY_OK_EMPTY;
  auto got = start(r);
  EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), 2000, 300), 0);
  EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), 0, 300), 1);
  r.announce = REPLY_OK;
  got = start(r);
  EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), -5, 300), 0);
  EXPECT_EQ(got->chunkPackets, 0);
  EXPECT_EQ(QELTRA_SENDDATA(nullptr, block.data(), 10, 300), 0);
  EXPECT_EQ(QELTRA_SENDDATA(session, nullptr, 10, 300), 0);
  EXPECT_EQ(got->chunkPackets, 0);
}

// A chunk refused five times ends the upload; every resend carries the chunk's own number, also
// after a send that failed.
TEST_F(Upload, ResendsKeepTheChunkSequence) {
  Receiver r;
  r.chunk = [](FakeTransport &, int n) { return n == 0 ? REPLY_OK : REPLY_ERROR; };
  auto got = start(r);
  const Bytes block = fake::pattern(3000);
  EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), 3000, 300), 0);
  auto chunks = sentAfterOpen(OP_BULK_CHUNK);
  ASSERT_EQ(chunks.size(), 1u + 5u);
  for (size_t i = 1; i < chunks.size(); ++i)
    EXPECT_EQ(chunks[i].header().sequence, static_cast<uint16_t>(chunks[0].header().sequence + 1));
  EXPECT_EQ(record()->nextSequence.load(), static_cast<uint16_t>(chunks[0].header().sequence + 2));

  // The first chunk is refused once, the resend's send fails, the third attempt is accepted.
  r.chunk = [](FakeTransport &t, int n) {
    if (n == 0) {
      t.failNextSends = 1;
      return static_cast<int>(REPLY_ERROR);
    }
    return static_cast<int>(REPLY_OK);
  };
  t->reset();
  got = start(r);
  EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), 2048, 300), 1);
  EXPECT_EQ(got->data, fake::pattern(2048));
  chunks = sentAfterOpen(OP_BULK_CHUNK);
  ASSERT_EQ(chunks.size(), 3u);  // the failed send left no packet
  EXPECT_EQ(chunks[1].header().sequence, chunks[0].header().sequence);
  EXPECT_EQ(chunks[2].header().sequence, static_cast<uint16_t>(chunks[0].header().sequence + 1));
}

// The chunk time-out: the caller's on the first upload, recalculated after the first accepted chunk,
// raised by 500 ms for a call in which a wait ran out, and an upload that stops at once once it
// stands at 5000 ms or more and the device stays silent.
TEST_F(Upload, AdaptiveChunkTimeout) {
  auto got = start(Receiver{});
  const Bytes block = fake::pattern(1024);
  EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), 1024, 1000), 1);
  EXPECT_GE(record()->uploadTimeout, 650);  // (elapsed + 1000 + 300) / 2
  EXPECT_LT(record()->uploadTimeout, 1000);

  // The first attempt of the chunk goes unanswered for 100 ms; the exchange's resend is answered.
  Receiver silentOnce;
  silentOnce.chunk = [](FakeTransport &, int n) { return n == 0 ? 0 : static_cast<int>(REPLY_OK); };
  got = start(silentOnce);
  record()->uploadTimeout = 100;
  EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), 1024, 1000), 1);
  EXPECT_GE(record()->uploadTimeout, 450);  // (elapsed ~100 + 600 + 300) / 2
  EXPECT_LT(record()->uploadTimeout, 750);

  Receiver silent;
  silent.chunk = [](FakeTransport &, int) { return 0; };
  got = start(silent);
  record()->uploadTimeout = 4600;
  EXPECT_EQ(QELTRA_SENDDATA(session, block.data(), 1024, 1000), 0);
  EXPECT_EQ(got->chunkPackets, 2);  // one exchange call (its own two sends), no further attempt
  EXPECT_EQ(record()->uploadTimeout, 5100);
}

// The verified upload: what is sent after the chunks for every outcome.
struct CmdCase {
  const char *name;
  Receiver device;
  int32_t requestLength;
  int16_t word;
  int32_t result;
  int checksums, commands, releases;
};
void PrintTo(const CmdCase &c, std::ostream *os) { *os << c.name; }
class SendCmdData : public Upload, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(SendCmdData, Outcome) {
  const CmdCase &c = GetParam();
  auto got = start(c.device);
  const Bytes block = fake::pattern(1500, 4);
  Bytes request(1100, 0x99);
  int16_t word = static_cast<int16_t>(COMMAND);
  const int32_t result =
      QELTRA_SENDCMDDATA(session, &word, block.data(), 1500, request.data(), c.requestLength, 200);
  EXPECT_EQ(word, c.word);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(got->checksums, c.checksums);
  EXPECT_EQ(got->commands, c.commands);
  EXPECT_EQ(got->releases, c.releases);
  if (c.commands > 0) {
    EXPECT_EQ(got->commandData, Bytes(static_cast<size_t>(c.requestLength), 0x99));
  }
}

namespace {
Receiver with(void (*change)(Receiver &)) {
  Receiver r;
  change(r);
  return r;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Fake, SendCmdData,
    ::testing::Values(
        CmdCase{"AllGood", Receiver{}, 5, OK, 321, 1, 1, 1},
        CmdCase{"ChecksumUnsupported", with([](Receiver &r) { r.checksum = REPLY_UNSUPPORTED; r.wrongHash = true; }), 5, OK,
                321, 1, 1, 1},
        CmdCase{"HashDiffers", with([](Receiver &r) { r.wrongHash = true; }), 5, static_cast<int16_t>(COMMAND), 0, 1, 0, 0},
        CmdCase{"ChecksumError", with([](Receiver &r) { r.checksum = REPLY_ERROR; }), 5, static_cast<int16_t>(COMMAND), 0, 1, 0,
                0},
        CmdCase{"UploadFails", with([](Receiver &r) { r.announce = REPLY_ERROR; }), 5, STATUS_NO_REPLY, 0, 0, 0, 0},
        CmdCase{"CommandFails", with([](Receiver &r) { r.commandReply = REPLY_ERROR; }), 5,
                static_cast<int16_t>(REPLY_ERROR), 321, 1, 1, 0},
        CmdCase{"FirstReleaseRefused", with([](Receiver &r) { r.releases = {REPLY_ERROR, REPLY_OK}; }), 5, OK, 321, 1, 1, 2},
        CmdCase{"BothReleasesRefused", with([](Receiver &r) { r.releases = {REPLY_ERROR}; }), 5, OK, 321, 1, 1, 2},
        CmdCase{"RequestBeyondPacket", Receiver{}, 1025, STATUS_LINK_FAILED, 0, 1, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });
