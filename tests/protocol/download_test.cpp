// The chunked download against the scripted fake device: chunk order, the chunk map and its carried
// chunks, the attempt rules and results, sizes announced by the device that must not be trusted, and
// the packets that are not chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bulk_script.h"
#include "fake_session.h"
#include "protocol/bulk.h"
#include "protocol/session.h"

using namespace qeltra;
using fake::Bytes;
using fake::DownloadAnswer;
using fake::StreamPacket;

namespace {

constexpr uint16_t CMD = 77;
constexpr int32_t GUARD = 64;
constexpr uint8_t GUARD_BYTE = 0xEE;
const Bytes REQUEST = {0x10, 0x20, 0x30};

struct Outcome {
  int16_t word;
  int32_t result;
  Bytes data;  // the first `capacity` bytes of the buffer
  bool guardIntact;
  int requests;
};

class Download : public fake::FakeSessionTest {
 protected:
  // Opens a session whose device answers CMD with `answers` and runs one QELTRA_READDATA1.
  Outcome run(std::vector<DownloadAnswer> answers, int32_t capacity, bool chunkMap, const Bytes &payload,
              int32_t timeout = 300) {
    fake::DownloadDevice device{CMD, std::move(answers), payload, nullptr};
    if (session == nullptr) EXPECT_NE(open(device.responder()), nullptr);
    else t->setResponder(fake::device(0x1234, device.responder()));
    Bytes buffer(static_cast<size_t>(capacity) + GUARD, GUARD_BYTE);
    std::copy(REQUEST.begin(), REQUEST.end(), buffer.begin());
    int16_t word = CMD;
    const int32_t result = QELTRA_READDATA1(session, &word, buffer.data(), capacity, static_cast<int32_t>(REQUEST.size()),
                                            chunkMap ? 1 : 0, timeout);
    bool guard = true;
    for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i) guard = guard && buffer[i] == GUARD_BYTE;
    buffer.resize(static_cast<size_t>(capacity));
    return Outcome{word, result, buffer, guard, *device.served};
  }
  ProtocolSession *record() { return static_cast<ProtocolSession *>(session); }
};

const Bytes P700 = fake::pattern(700, 1);

Bytes prefix(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

}  // namespace

namespace {
StreamPacket with(StreamPacket p, void (*change)(StreamPacket &)) {
  change(p);
  return p;
}
const auto C = [](int i, int32_t len = -1) {
  StreamPacket p = fake::chunks(700, 256, {i})[0];
  if (len >= 0) p.length = len;
  return p;
};
constexpr int16_t FAILED = STATUS_TRANSFER_FAILED;
}  // namespace

// 700 bytes in chunks of 256: 3 chunks, 256 + 256 + 188, in any order, with the map and without.
TEST_F(Download, ChunksInAnyOrderLandAtTheirOffsets) {
  for (bool map : {false, true}) {
    for (std::vector<int> order : {std::vector<int>{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}}) {
      SCOPED_TRACE(std::string(map ? "map" : "no map") + " order " + std::to_string(order[0]) +
                   std::to_string(order[1]) + std::to_string(order[2]));
      const Outcome o = run({fake::streamed(700, 256, fake::chunks(700, 256, order))}, 800, map, P700);
      EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
      EXPECT_EQ(o.result, 700);
      EXPECT_EQ(prefix(o.data, 700), P700);
      EXPECT_TRUE(o.guardIntact);
      EXPECT_EQ(o.requests, 1);
    }
  }
  // The request went out with the caller's code and bytes.
  const auto sent = sentAfterOpen(CMD);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Bytes(sent.back().bytes.begin() + 8, sent.back().bytes.end()), REQUEST);
}

// What the caller's thread reads: with the map on, the call ends as soon as the last chunk completes
// the map, with no silent read of timeout / 3 and no read after it at all; the reads wait timeout / 3
// until the session has seen two chunks of a stream, then a quiet time fitted to their spacing (here
// all chunks are there at once: well below timeout / 3). A failed attempt still
// drains the link with reads of 100 ms until one stays silent (200 ms after a capacity failure).
TEST_F(Download, ReadsOnTheCallersThread) {
  size_t mark = 0;
  const auto callerReads = [&] {  // the time-outs of the caller's reads since the last look
    const auto reads = t->reads();
    std::vector<int32_t> timeouts;
    for (size_t i = mark; i < reads.size(); ++i)
      if (reads[i].reader == std::this_thread::get_id()) timeouts.push_back(reads[i].timeoutMs);
    mark = reads.size();
    return timeouts;
  };
  const auto t0 = std::chrono::steady_clock::now();
  Outcome o = run({fake::streamed(700, 256, fake::chunks(700, 256))}, 700, true, P700, 30000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(o.result, 700);
  EXPECT_LT(ms, 8000);  // a wait for silence would take 10 s
  const auto reads = callerReads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0], 10000);
  EXPECT_EQ(reads[1], 10000);
  EXPECT_GE(reads[2], QUIET_FLOOR_MS);
  EXPECT_LT(reads[2], 1000);

  // No chunk 0: the last chunk does not end an incomplete stream, a silent read of timeout / 3 does.
  o = run({fake::streamed(700, 256, {C(1), C(2)})}, 700, false, P700, 900);
  EXPECT_EQ(o.word, STATUS_TRANSFER_FAILED);
  EXPECT_EQ(callerReads(), (std::vector<int32_t>{300, 300, 300, 100}));

  o = run({fake::streamed(700, 256, fake::chunks(700, 256))}, 699, false, P700, 900);
  EXPECT_EQ(o.word, STATUS_TRANSFER_FAILED);
  // The drain reads the three chunks left on the link, then one silent read ends it.
  EXPECT_EQ(callerReads(), (std::vector<int32_t>{200, 200, 200, 200}));
}

// A chunk lost in the first attempt is fetched by the second; chunks 0 and 2 are carried over and
// need not come again.
TEST_F(Download, LostChunkCarriedIntoTheNextAttempt) {
  const Outcome o = run({fake::streamed(700, 256, fake::chunks(700, 256, {0, 2})),
                         fake::streamed(700, 256, fake::chunks(700, 256, {1}))},
                        700, true, P700);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(o.result, 700);
  EXPECT_EQ(o.data, P700);
  ASSERT_EQ(o.requests, 2);
  const auto sent = sentAfterOpen(CMD);
  EXPECT_EQ(static_cast<uint16_t>(sent[1].header().sequence - sent[0].header().sequence), 1);
  EXPECT_EQ(Bytes(sent[1].bytes.begin() + 8, sent[1].bytes.end()), REQUEST);  // the same request again
}

// A damaged repeat of a chunk that an earlier attempt placed never overwrites the good bytes.
TEST_F(Download, DamagedRepeatDoesNotOverwriteCarriedChunk) {
  StreamPacket bad0 = fake::chunks(700, 256, {0})[0];
  bad0.corrupt = true;
  const Outcome o = run({fake::streamed(700, 256, fake::chunks(700, 256, {0, 1})),  // chunk 2 lost
                         fake::streamed(700, 256, {bad0}),                           // -2 at once
                         fake::streamed(700, 256, fake::chunks(700, 256, {2}))},
                        700, true, P700);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(o.data, P700);
  EXPECT_EQ(o.requests, 3);
}

// A later attempt that announces another total or another chunk size starts from an empty map,
// whether or not its own chunk phase begins.
TEST_F(Download, ChangedAnnouncementForgetsCarriedChunks) {
  // Attempt 1 places chunks 0 and 2 of 700/256; attempt 2 announces 700/128 and sends only chunks
  // 1 and 2 of that layout (bytes 128..383): the carried marks would wrongly complete it.
  const Outcome o = run({fake::streamed(700, 256, fake::chunks(700, 256, {0, 2})),
                         fake::streamed(700, 128, fake::chunks(700, 128, {1, 2})),
                         fake::streamed(700, 128, fake::chunks(700, 128))},
                        700, true, P700);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(o.data, P700);
  EXPECT_EQ(o.requests, 3);

  // Another total forgets them too when it fails the capacity test: attempt 3 brings back the old
  // total with chunk 1 only, which no longer completes it, and attempt 4 needs all chunks again.
  const Outcome again = run({fake::streamed(700, 256, fake::chunks(700, 256, {0, 2})),
                             fake::streamed(800, 256, fake::chunks(800, 256)),
                             fake::streamed(700, 256, fake::chunks(700, 256, {1})),
                             fake::streamed(700, 256, fake::chunks(700, 256))},
                            700, true, P700);
  EXPECT_EQ(again.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(again.result, 700);
  EXPECT_EQ(again.data, P700);
  EXPECT_TRUE(again.guardIntact);
  EXPECT_EQ(again.requests, 4);
}

// Every failing answer, repeated in each attempt the call makes.
struct FailCase {
  const char *name;
  DownloadAnswer answer;
  int32_t capacity;
  bool map;
  int16_t word;
  int32_t result;
  int requests;
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class DownloadFails : public Download, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DownloadFails, ReportsItsRowAndWritesNothingOutOfBounds) {
  const FailCase &c = GetParam();
  const Outcome o = run({c.answer}, c.capacity, c.map, P700);
  EXPECT_EQ(o.word, c.word);
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.requests, c.requests);
  EXPECT_TRUE(o.guardIntact);
  // The receive thread reads again after the call.
  EXPECT_TRUE(platform::waitEvent(record()->receiveEnable, 0));
}


INSTANTIATE_TEST_SUITE_P(
    Fake, DownloadFails,
    ::testing::Values(
        FailCase{"BadChecksum", fake::streamed(700, 256, {C(0), with(C(1), [](StreamPacket &p) { p.corrupt = true; }), C(2)}),
                 700, true, FAILED, -2, 6},
        FailCase{"ChunkBeyondTotal", fake::streamed(700, 256, {C(0), C(1), C(2, 189)}), 800, true, FAILED, -3, 6},
        FailCase{"HeaderOnlyChunkAtCount", fake::streamed(512, 256, {C(2, 0), C(0), C(1)}), 512, true, FAILED, -3, 6},
        // The first attempt ends early (its stream stopped) and placed chunks: it does not count.
        FailCase{"SilenceWithChunkMissing", fake::streamed(700, 256, {C(0), C(2)}), 700, true, FAILED, -4, 7},
        FailCase{"CapacityOneByteShort", fake::streamed(700, 256, fake::chunks(700, 256)), 699, true, FAILED, 0, 6},
        FailCase{"CapacityShortNoMap", fake::streamed(700, 256, fake::chunks(700, 256)), 699, false, FAILED, 0, 1},
        FailCase{"ReplyError", DownloadAnswer{REPLY_ERROR, {}, {}}, 700, true, static_cast<int16_t>(REPLY_ERROR), 0, 1},
        FailCase{"PlainReplyOk", DownloadAnswer{REPLY_OK, {}, {}}, 700, true, STATUS_NO_REPLY, 0, 6},
        FailCase{"DirectChunkWrongCapacity", DownloadAnswer{OP_BULK_CHUNK, fake::pattern(100), {}}, 1125, true,
                 static_cast<int16_t>(OP_BULK_CHUNK), 0, 6},
        FailCase{"DirectChunkLargerThanCapacity", DownloadAnswer{OP_BULK_CHUNK, fake::pattern(100), {}}, 50, false,
                 static_cast<int16_t>(OP_BULK_CHUNK), 0, 1},
        FailCase{"TotalZeroNoMap", fake::streamed(0, 256, {}), 700, false, FAILED, -5, 1},
        // Without the map the one attempt is complete or fails: every chunk index must arrive.
        FailCase{"OnlyChunkZeroOfThreeNoMap", fake::streamed(700, 256, {C(0)}), 700, false, FAILED, -4, 1},
        FailCase{"MiddleChunkLostNoMap", fake::streamed(700, 256, {C(0), C(2)}), 700, false, FAILED, -4, 1},
        FailCase{"RepeatsDoNotStandInNoMap", fake::streamed(700, 256, {C(0), C(0), C(2)}), 700, false, FAILED, -4, 1},
        FailCase{"NoChunkZeroNoMap", fake::streamed(700, 256, {C(1), C(2)}), 700, false, FAILED, -4, 1},
        FailCase{"ChunkBeyondTotalNoMap", fake::streamed(700, 256, {C(0), C(2, 189)}), 800, false, FAILED, -3, 1},
        FailCase{"ChunkSizeZero", fake::streamed(700, 0, {C(0)}), 700, true, FAILED, -5, 6},
        FailCase{"ChunkSizeNegative", fake::streamed(700, -256, {C(0)}), 700, false, FAILED, -5, 1},
        FailCase{"NegativeTotal", fake::streamed(-700, 256, {C(0)}), 700, true, FAILED, -5, 6},
        FailCase{"MoreThan2048ChunksWithMap", fake::streamed(2049, 1, {}), 4096, true, FAILED, -5, 6},
        FailCase{"ShortBulkInfo", DownloadAnswer{OP_BULK_BEGIN, {0xBC, 0x02, 0, 0}, {C(0)}}, 700, true, FAILED, -5, 6},
        FailCase{"FragmentShorterThanHeader",
                 fake::streamed(700, 256, {with(C(0), [](StreamPacket &p) { p.rawLength = 5; }), C(1), C(2)}), 700,
                 false, FAILED, -5, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Results that the table's shape does not fit: successes and edge sizes.
TEST_F(Download, SuccessRowsAndEdgeSizes) {
  // An empty answer with the map on.
  Outcome o = run({fake::streamed(0, 256, {})}, 700, true, P700);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(o.result, 0);

  // A direct answer of 100 bytes is taken when capacity is exactly 1124.
  o = run({DownloadAnswer{OP_BULK_CHUNK, fake::pattern(100, 9), {}}}, 1124, true, P700);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(o.result, 100);
  EXPECT_EQ(prefix(o.data, 100), fake::pattern(100, 9));
  EXPECT_EQ(o.requests, 1);

  // Largest chunks: 1024 data bytes, the last one full.
  const Bytes big = fake::pattern(3 * 1024, 4);
  o = run({fake::streamed(3072, 1024, fake::chunks(3072, 1024, {1, 2, 0}))}, 3072, true, big);
  EXPECT_EQ(o.result, 3072);
  EXPECT_EQ(o.data, big);
}

// Packets that are not chunks of this transfer are skipped and not counted: other sequence numbers,
// and an event or an announcement even when they carry the request's sequence number.
TEST_F(Download, NonChunksAreSkippedAndNotCounted) {
  StreamPacket event = C(0), begin = C(0), stranger = C(1);
  event.code = OP_EVENT;
  begin.code = OP_BULK_BEGIN;
  stranger.seqDelta = -1;
  for (auto &p : {&event, &begin, &stranger}) p->from = 300;  // wrong bytes, were they placed
  Outcome o = run({fake::streamed(700, 256, {event, stranger, begin, C(0), C(1), C(2)})}, 700, true, P700);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(o.data, P700);
  EXPECT_EQ(o.requests, 1);

  // With the map, repeats of chunks already in (a duplicating link) are not counted either, so they
  // never end the phase before the last chunk has come; a damaged repeat is passed over too.
  StreamPacket damaged0 = C(0);
  damaged0.corrupt = true;
  o = run({fake::streamed(700, 256, {C(0), C(0), damaged0, C(1), C(1), C(2)})}, 700, true, P700);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(o.data, P700);
  EXPECT_EQ(o.requests, 1);
}

// Across the wrap of the sequence number: the request carried 65535, the chunks carry it too.
TEST_F(Download, SequenceWrap) {
  ASSERT_NE(open(), nullptr);
  record()->nextSequence.store(65535);
  const Outcome o = run({fake::streamed(700, 256, fake::chunks(700, 256))}, 700, true, P700);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(o.requests, 1);
  EXPECT_EQ(sentAfterOpen(CMD)[0].header().sequence, 65535);
}

// A device that keeps sending cannot hold the caller: the drains and the chunk phase are bounded.
TEST_F(Download, FloodsAreBounded) {
  std::vector<StreamPacket> flood(20000, C(1));
  for (auto &p : flood) p.seqDelta = -5;  // never a chunk of this transfer, a stale reply afterwards
  const auto t0 = std::chrono::steady_clock::now();
  Outcome o = run({fake::streamed(700, 256, flood)}, 699, false, P700);  // capacity failure, then drain
  EXPECT_EQ(o.word, FAILED);
  t->dropInbound();  // what the drain left when its time ran out on a slow machine
  o = run({fake::streamed(700, 256, flood)}, 700, false, P700);  // chunk phase of strangers, then drain
  EXPECT_EQ(o.word, FAILED);
  EXPECT_EQ(o.result, -5);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 15000);
}

// Bad arguments are refused with a value.
TEST_F(Download, BadArguments) {
  EXPECT_EQ(QELTRA_READDATA1(nullptr, nullptr, nullptr, 0, 0, 1, 100), 0);
  int16_t word = CMD;
  EXPECT_EQ(QELTRA_READDATA1(nullptr, &word, nullptr, 0, 0, 1, 100), 0);
  EXPECT_EQ(word, STATUS_LINK_FAILED);
  ASSERT_NE(open(), nullptr);
  word = CMD;
  EXPECT_EQ(QELTRA_READDATA1(session, &word, nullptr, 100, 3, 1, 100), 0);
  EXPECT_EQ(word, STATUS_LINK_FAILED);
  // A request longer than a packet is refused by the exchange; nothing is sent.
  Bytes big(2000, 1);
  word = CMD;
  EXPECT_EQ(QELTRA_READDATA1(session, &word, big.data(), 2000, 1500, 1, 100), 0);
  EXPECT_EQ(word, STATUS_NO_REPLY);
  EXPECT_TRUE(sentAfterOpen(CMD).empty());
}

// Streams that stop. With chunk 1 lost, the first attempt ends as soon as the stream has stopped: no
// read waits the full chunk wait for nothing, once the session knows the spacing of its streams. A device that pauses at the same place in every stream
// (here after chunk 1, for half a chunk wait) gets through its pause: the first attempt ends early
// and, having placed chunks, does not count; the second waits the full chunk wait until it has
// passed the place where the first one stopped. (The session then knows the slow spacing.)
TEST_F(Download, StoppedStreamsAreNotWaitedForAndPausesAreWaitedThrough) {
  constexpr int32_t TIMEOUT = 900, WAIT = TIMEOUT / 3;
  // A first download teaches the session the spacing of its streams (until then reads wait WAIT).
  EXPECT_EQ(run({fake::streamed(700, 256, fake::chunks(700, 256))}, 700, true, P700, TIMEOUT).result, 700);
  const size_t mark = t->reads().size();
  const Outcome o = run({fake::streamed(700, 256, fake::chunks(700, 256, {0, 2})),
                         fake::streamed(700, 256, fake::chunks(700, 256))},
                        700, true, P700, TIMEOUT);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(o.data, P700);
  EXPECT_EQ(o.requests, 2);
  int fullSilent = 0;
  const auto reads = t->reads();
  for (size_t i = mark; i < reads.size(); ++i)
    if (reads[i].reader == std::this_thread::get_id() && reads[i].timeoutMs == WAIT && !reads[i].gotPacket) ++fullSilent;
  EXPECT_EQ(fullSilent, 0);

  auto late = std::make_shared<std::vector<std::thread>>();
  auto served = std::make_shared<int>(0);
  t->setResponder(fake::device(0x1234, [late, served](fake::FakeTransport &t, const fake::SentPacket &p) {
    if (p.header().code != CMD) return;
    ++*served;
    const auto c = fake::chunks(700, 256);
    fake::pushAnswer(t, p, fake::streamed(700, 256, {c[0], c[1]}), P700);
    late->emplace_back([&t, p] {
      std::this_thread::sleep_for(std::chrono::milliseconds(WAIT / 2));
      t.push(fake::packet(OP_BULK_CHUNK, 2, p.header().sequence, Bytes(P700.begin() + 512, P700.end())));
    });
  }));
  Bytes buffer(700);
  int16_t word = CMD;
  EXPECT_EQ(QELTRA_READDATA1(session, &word, buffer.data(), 700, 0, 1, TIMEOUT), 700);
  for (auto &th : *late) th.join();
  EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
  EXPECT_EQ(buffer, P700);
  EXPECT_EQ(*served, 2);
}

// A device that announces another total in every attempt and always leaves the stream short: each
// attempt ends early with chunks no attempt before it placed (the changed total forgets the carried
// ones), so none would use up the budget; the call still ends, after 6 attempts and as many more as
// the chunk map holds.
TEST_F(Download, ChangingAnnouncementsCannotHoldTheCall) {
  auto served = std::make_shared<int>(0);
  ASSERT_NE(open([served](fake::FakeTransport &t, const fake::SentPacket &p) {
              if (p.header().code != CMD) return;
              const int32_t total = (*served)++ % 2 == 0 ? 900 : 1000;  // 4 chunks either way
              fake::pushAnswer(t, p, fake::streamed(total, 256, fake::chunks(total, 256, {0, 3})), fake::pattern(1000));
            }),
            nullptr);
  Bytes buffer(1000);
  int16_t word = CMD;
  EXPECT_EQ(QELTRA_READDATA1(session, &word, buffer.data(), 1000, 0, 1, 30), -4);
  EXPECT_EQ(word, FAILED);
  EXPECT_EQ(*served, 6 + MAX_MAPPED_CHUNKS);
}
