// The buffered read against a scripted fake device: the prepare request and BufferInfo, blocks of
// adaptive size, the hash passes, the release, LZO decompression, the direct answer, the fall-back to
// the chunked download, and sizes announced by the device that must not be trusted.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "bulk_script.h"
#include "fake_session.h"
#include "protocol/session.h"

using namespace qeltra;
using fake::Bytes;
using fake::FakeTransport;
using fake::SentPacket;

namespace {

constexpr uint8_t GUARD_BYTE = 0xEE;
constexpr int32_t GUARD = 64;
constexpr int16_t OK = static_cast<int16_t>(REPLY_OK);
constexpr int32_t RESULT_TOO_LARGE = QELTRA_RESULT_REPLY_TOO_LARGE;

Bytes compress(const Bytes &in) {
  static const bool ready = lzo_init() == LZO_E_OK;
  EXPECT_TRUE(ready);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  Bytes out(in.size() + in.size() / 16 + 67);
  lzo_uint n = out.size();
  EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work.data()), LZO_E_OK);
  out.resize(n);
  return out;
}

// What the device announces and stores, and how it misbehaves.
struct Prepared {
  uint16_t prepareReply = REPLY_OK;
  Bytes infoOverride;      // sent instead of the BufferInfo built from the fields below
  bool compressed = false;
  Bytes stored;
  int64_t storedSize = INT64_MIN;  // announced; INT64_MIN: stored.size()
  uint32_t resultSize = 0;
  int badPasses = 0;        // full reads whose bytes are wrong (one byte flipped, packets still sound)
  // The answer to a block request of `size` bytes; returns false to answer it normally.
  std::function<bool(FakeTransport &, const SentPacket &, int32_t offset, int32_t size)> blockFault;
  uint16_t fallbackCode = 0;  // answers this code with a chunked download of `stored`
  bool silentRelease = false;  // OP_BULK_RELEASE goes unanswered
};

struct DeviceLog {
  std::vector<Bytes> prepares;  // request data of each OP_BUFFER_PREPARE
  std::vector<std::pair<int32_t, int32_t>> blocks;  // offset, size of each OP_BUFFER_READ
  int releases = 0;
  int fullPasses = 0;
};

Bytes bufferInfo(bool compressed, int32_t storedSize, uint32_t resultSize, uint32_t hash) {
  Bytes b(13);
  b[0] = compressed ? 1 : 0;
  storeU32(&b[1], static_cast<uint32_t>(storedSize));
  storeU32(&b[5], resultSize);
  storeU32(&b[9], hash);
  return b;
}

FakeTransport::Responder bufferDevice(Prepared d, std::shared_ptr<DeviceLog> log) {
  return [d, log](FakeTransport &t, const SentPacket &p) {
    const PacketHeader h = p.header();
    const Bytes data(p.bytes.begin() + HEADER_SIZE, p.bytes.end());
    if (h.code == OP_BUFFER_PREPARE) {
      log->prepares.push_back(data);
      if (d.prepareReply == OP_BULK_CHUNK) {
        t.pushPacket(OP_BULK_CHUNK, 0, h.sequence, d.stored);
      } else if (d.prepareReply != REPLY_OK) {
        t.pushPacket(d.prepareReply, 0, h.sequence);
      } else {
        const int32_t announced = d.storedSize != INT64_MIN ? static_cast<int32_t>(d.storedSize) : static_cast<int32_t>(d.stored.size());
        t.pushPacket(REPLY_OK, 0, h.sequence,
                     d.infoOverride.empty() ? bufferInfo(d.compressed, announced, d.resultSize, dataHash(d.stored))
                                            : d.infoOverride);
      }
    } else if (h.code == OP_BUFFER_READ) {
      const int32_t offset = static_cast<int32_t>(loadU32(&data[0])), size = static_cast<int32_t>(loadU32(&data[4]));
      log->blocks.emplace_back(offset, size);
      if (d.blockFault && d.blockFault(t, p, offset, size)) return;
      if (offset == 0) ++log->fullPasses;
      Bytes stored = d.stored;
      if (log->fullPasses <= d.badPasses && !stored.empty()) stored[stored.size() / 2] ^= 0x01;
      const Bytes slice(stored.begin() + offset, stored.begin() + std::min<size_t>(stored.size(), offset + size));
      fake::pushAnswer(t, p, fake::streamed(size, 1024, fake::chunks(size, 1024)), slice);
    } else if (h.code == OP_BULK_RELEASE) {
      ++log->releases;
      if (!d.silentRelease) t.pushPacket(REPLY_OK, 0, h.sequence);
    } else if (d.fallbackCode != 0 && h.code == d.fallbackCode) {
      const int32_t n = static_cast<int32_t>(d.stored.size());
      fake::pushAnswer(t, p, fake::streamed(n, 512, fake::chunks(n, 512)), d.stored);
    }
  };
}

struct ReadOutcome {
  int16_t word;
  int32_t result;
  Bytes data;
  bool guardIntact;
};

class Buffered : public fake::FakeSessionTest {
 protected:
  std::shared_ptr<DeviceLog> start(Prepared d) {
    auto log = std::make_shared<DeviceLog>();
    if (session == nullptr) EXPECT_NE(open(bufferDevice(std::move(d), log)), nullptr);
    else t->setResponder(fake::device(0x1234, bufferDevice(std::move(d), log)));
    return log;
  }
  // One read through `fn` (QELTRA_READDATA or QELTRA_READDATA2) with command 240 and a 4-byte request.
  template <typename Fn>
  ReadOutcome read(Fn fn, int32_t capacity, int32_t blockSize = 8192, int16_t code = OP_TEXT_QUERY) {
    Bytes buffer(static_cast<size_t>(capacity) + GUARD, GUARD_BYTE);
    const Bytes request = {'q', 'r', 'y', 0};
    std::copy(request.begin(), request.end(), buffer.begin());
    int16_t word = code;
    const int32_t result = fn(session, &word, buffer.data(), capacity, 4, blockSize, 500);
    bool guard = std::all_of(buffer.begin() + capacity, buffer.end(), [](uint8_t b) { return b == GUARD_BYTE; });
    buffer.resize(static_cast<size_t>(capacity));
    return {word, result, buffer, guard};
  }
  ProtocolSession *record() { return static_cast<ProtocolSession *>(session); }
};

Prepared plain(Bytes stored) {
  Prepared d;
  d.resultSize = static_cast<uint32_t>(stored.size());
  d.stored = std::move(stored);
  return d;
}
Prepared packed(const Bytes &result) {
  Prepared d;
  d.compressed = true;
  d.stored = compress(result);
  d.resultSize = static_cast<uint32_t>(result.size());
  return d;
}
Bytes text(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("Name=Ann\tAge=42\r\n"[i % 17] + (i / 4096));
  return b;
}
Bytes head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

}  // namespace

// Uncompressed and compressed answers arrive byte-exact; the blocks cover the stored bytes in order.
TEST_F(Buffered, ReadsVerifiesReleasesAndDecompresses) {
  const Bytes answer = fake::pattern(5000, 3);
  auto log = start(plain(answer));
  ReadOutcome o = read(QELTRA_READDATA2, 6000, 2048);
  EXPECT_EQ(o.word, OK);  // the release's status
  EXPECT_EQ(o.result, 5000);
  EXPECT_EQ(head(o.data, 5000), answer);
  EXPECT_TRUE(o.guardIntact);
  EXPECT_EQ(log->blocks, (std::vector<std::pair<int32_t, int32_t>>{{0, 2048}, {2048, 2048}, {4096, 904}}));
  EXPECT_EQ(log->releases, 1);
  ASSERT_EQ(log->prepares.size(), 1u);
  EXPECT_EQ(log->prepares[0], (Bytes{1, OP_TEXT_QUERY, 0, 'q', 'r', 'y', 0}));
  EXPECT_TRUE(platform::waitEvent(record()->receiveEnable, 0));  // the receive thread reads again

  const Bytes big = text(40000);
  log = start(packed(big));
  ASSERT_LT(compress(big).size(), big.size());
  o = read(QELTRA_READDATA, 40000);
  EXPECT_EQ(o.word, OK);
  EXPECT_EQ(o.result, 40000);
  EXPECT_EQ(o.data, big);
  EXPECT_EQ(log->releases, 1);
}

// The hash decides: a second full read when the first was wrong, and a failure after five.
TEST_F(Buffered, HashPasses) {
  const Bytes answer = fake::pattern(3000, 5);
  Prepared d = plain(answer);
  d.badPasses = 1;
  auto log = start(d);
  ReadOutcome o = read(QELTRA_READDATA2, 3000);
  EXPECT_EQ(o.result, 3000);
  EXPECT_EQ(o.word, OK);
  EXPECT_EQ(o.data, answer);
  EXPECT_EQ(log->fullPasses, 2);

  d.badPasses = 99;
  log = start(d);
  o = read(QELTRA_READDATA, 3000);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.word, STATUS_TRANSFER_FAILED);  // not an empty answer
  EXPECT_EQ(log->fullPasses, 5);
  EXPECT_EQ(log->releases, 1);
}

// An uncompressed buffer that stores more than the result: every stored byte is read and hashed, the
// result is the announced result size; a wrong hash reads the whole stored buffer again.
TEST_F(Buffered, UncompressedStoredBeyondResult) {
  Prepared d = plain(fake::pattern(300, 7));
  d.resultSize = 200;
  d.badPasses = 1;
  auto log = start(d);
  const ReadOutcome o = read(QELTRA_READDATA2, 400);
  EXPECT_EQ(o.word, OK);
  EXPECT_EQ(o.result, 200);
  EXPECT_EQ(head(o.data, 300), d.stored);
  EXPECT_TRUE(o.guardIntact);
  EXPECT_EQ(log->blocks, (std::vector<std::pair<int32_t, int32_t>>{{0, 300}, {0, 300}}));
  EXPECT_EQ(log->releases, 1);
}

// A negative capacity is refused as too small, after the release, and nothing lands in the buffer;
// taken as unsigned it would let the device write past the caller's area.
TEST_F(Buffered, NegativeCapacityIsTooSmall) {
  for (const int32_t capacity : {-1, INT32_MIN}) {
    SCOPED_TRACE(capacity);
    for (const bool direct : {false, true}) {
      Prepared d = plain(fake::pattern(10));
      if (direct) d.prepareReply = OP_BULK_CHUNK;
      auto log = start(d);
      Bytes buffer(GUARD, GUARD_BYTE);
      int16_t word = OP_TEXT_QUERY;
      EXPECT_EQ(QELTRA_READDATA2(session, &word, buffer.data(), capacity, 0, 8192, 500), RESULT_TOO_LARGE);
      EXPECT_EQ(word, direct ? static_cast<int16_t>(STATUS_TRANSFER_FAILED) : OK);  // the direct answer has no release
      EXPECT_EQ(log->releases, direct ? 0 : 1);
      EXPECT_TRUE(log->blocks.empty());
      EXPECT_EQ(buffer, Bytes(GUARD, GUARD_BYTE));
    }
  }
}

// The hash is folded in block by block while the read goes on: over many blocks, of a size that
// leaves blocks at odd offsets, it is the hash over all of them, and a second pass starts it afresh.
TEST_F(Buffered, HashOverManyBlocks) {
  const Bytes answer = fake::pattern(20001, 9);
  for (const int badPasses : {0, 2}) {
    SCOPED_TRACE(badPasses);
    Prepared d = plain(answer);
    d.badPasses = badPasses;
    auto log = start(d);
    const ReadOutcome o = read(QELTRA_READDATA2, 20001, 1001);
    EXPECT_EQ(o.result, 20001);
    EXPECT_EQ(o.word, OK);
    EXPECT_EQ(o.data, answer);
    EXPECT_EQ(log->fullPasses, badPasses + 1);
  }
}

// BufferInfo and prepare answers that end the read early, and what each sends.
struct InfoCase {
  const char *name;
  std::function<Prepared()> device;
  int32_t capacity;
  int32_t result;
  int16_t word;
  int releases;
  size_t blocks;
};
void PrintTo(const InfoCase &c, std::ostream *os) { *os << c.name; }
class BufferedInfo : public Buffered, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(BufferedInfo, EndsWithItsResult) {
  const InfoCase &c = GetParam();
  auto log = start(c.device());
  const ReadOutcome o = read(QELTRA_READDATA2, c.capacity);
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.word, c.word);
  EXPECT_EQ(log->releases, c.releases);
  EXPECT_EQ(log->blocks.size(), c.blocks);
  EXPECT_TRUE(o.guardIntact);
}

INSTANTIATE_TEST_SUITE_P(
    Fake, BufferedInfo,
    ::testing::Values(
        InfoCase{"ResultSizeZero", [] { Prepared d = plain(fake::pattern(10)); d.resultSize = 0; return d; }, 100, 0, OK, 0, 0},
        InfoCase{"StoredSizeNegative", [] { Prepared d = plain(fake::pattern(10)); d.storedSize = -5; return d; }, 100, 0, OK, 0, 0},
        InfoCase{"CapacityOneByteShort", [] { return plain(fake::pattern(10)); }, 9, -100, OK, 1, 0},
        InfoCase{"StoredBeyondCapacity", [] { Prepared d = plain(fake::pattern(20)); d.resultSize = 10; return d; }, 10, -100, OK, 1, 0},
        InfoCase{"StoredBeyondResultUncompressed",
                 [] { Prepared d = plain(fake::pattern(100)); d.resultSize = 99; return d; }, 200, 99, OK, 1, 1},
        // fewer bytes stored than the result: the rest would be bytes the device never sent
        InfoCase{"StoredShortOfResultUncompressed",
                 [] { Prepared d = plain(fake::pattern(20)); d.resultSize = 30; return d; }, 100, 0, STATUS_TRANSFER_FAILED, 1, 0},
        InfoCase{"CompressedBeyondWorstCase",
                 [] { Prepared d = packed(text(100)); d.resultSize = 10; d.storedSize = 10 + 0 + 68; return d; }, 100, 0,
                 STATUS_TRANSFER_FAILED, 1, 0},
        InfoCase{"CompressedHugeStoredSize",
                 [] { Prepared d = packed(text(100)); d.storedSize = 0x7FFFFFFF; return d; }, 100, 0, STATUS_TRANSFER_FAILED, 1, 0},
        InfoCase{"DecompressesOneByteShort",
                 [] { Prepared d = packed(text(2000)); d.resultSize = 2001; return d; }, 3000, 0, STATUS_TRANSFER_FAILED, 1, 1},
        InfoCase{"DecompressesBeyondCapacity",
                 [] { Prepared d = packed(text(2000)); d.resultSize = 1999; return d; }, 1999, 0, STATUS_TRANSFER_FAILED, 1, 1},
        // fewer than 13 bytes are no BufferInfo: read as one, the area would give the request's own bytes
        InfoCase{"ShortBufferInfo", [] { Prepared d = plain(fake::pattern(10)); d.infoOverride = {0, 10, 0}; return d; }, 100, -1,
                 STATUS_TRANSFER_FAILED, 0, 0},
        InfoCase{"BufferInfoOneByteShort",
                 [] { Prepared d = plain(fake::pattern(10)); d.infoOverride = head(bufferInfo(false, 10, 10, dataHash(d.stored)), 12); return d; },
                 100, -1, STATUS_TRANSFER_FAILED, 0, 0},
        InfoCase{"PrepareError", [] { Prepared d; d.prepareReply = REPLY_ERROR; return d; }, 100, -1,
                 static_cast<int16_t>(REPLY_ERROR), 0, 0},
        InfoCase{"DirectAnswerFits", [] { Prepared d; d.prepareReply = OP_BULK_CHUNK; d.stored = fake::pattern(100); return d; },
                 100, 100, OK, 0, 0},
        InfoCase{"DirectAnswerTooLarge", [] { Prepared d; d.prepareReply = OP_BULK_CHUNK; d.stored = fake::pattern(100); return d; },
                 99, -100, STATUS_TRANSFER_FAILED, 0, 0},
        InfoCase{"ReadOfFiveBytesIntoFive", [] { return plain(fake::pattern(5)); }, 5, 5, OK, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// QELTRA_READDATA: which commands take the buffered path, the block sizes it passes, REPLY_ERROR as 0
// and the fall-back to the chunked download with the caller's own command and request bytes.
TEST_F(Buffered, ReadDataRouting) {
  auto log = start(plain(fake::pattern(10000, 8)));
  ReadOutcome o = read(QELTRA_READDATA, 10000, 100);
  EXPECT_EQ(o.result, 10000);
  ASSERT_EQ(log->blocks.size(), 2u);
  EXPECT_EQ(log->blocks[0].second, 8192);

  record()->readBlockSize = 0;
  log = start(plain(fake::pattern(1000, 8)));
  o = read(QELTRA_READDATA, 1000, 496);
  EXPECT_EQ(o.result, 1000);
  EXPECT_EQ(log->blocks, (std::vector<std::pair<int32_t, int32_t>>{{0, 496}, {496, 496}, {992, 8}}));

  Prepared error;
  error.prepareReply = REPLY_ERROR;
  start(error);
  o = read(QELTRA_READDATA, 100);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.word, static_cast<int16_t>(REPLY_ERROR));

  Prepared unsupported;
  unsupported.prepareReply = REPLY_UNSUPPORTED;
  unsupported.stored = fake::pattern(1500, 2);
  unsupported.fallbackCode = OP_TEXT_QUERY;
  log = start(unsupported);
  const size_t before = sentAfterOpen(OP_TEXT_QUERY).size();
  o = read(QELTRA_READDATA, 1500);
  EXPECT_EQ(o.word, OK);
  EXPECT_EQ(o.result, 1500);
  EXPECT_EQ(o.data, unsupported.stored);
  const auto direct = sentAfterOpen(OP_TEXT_QUERY);
  ASSERT_EQ(direct.size(), before + 1);
  EXPECT_EQ(Bytes(direct.back().bytes.begin() + 8, direct.back().bytes.end()), (Bytes{'q', 'r', 'y', 0}));

  // Command 5 goes straight to the chunked download.
  unsupported.fallbackCode = 5;
  log = start(unsupported);
  o = read(QELTRA_READDATA, 1500, 8192, 5);
  EXPECT_EQ(o.result, 1500);
  EXPECT_TRUE(log->prepares.empty());
}

// Block sizes: the first block at the maximum, division by 8 after a failure with a floor of 1024,
// and the next call climbing halfway back from the size that worked.
TEST_F(Buffered, AdaptiveBlockSize) {
  Prepared d = plain(fake::pattern(8192, 6));
  d.blockFault = [](FakeTransport &t, const SentPacket &p, int32_t, int32_t size) {
    if (size <= 1024) return false;
    t.pushPacket(OP_BULK_CHUNK, 0, p.header().sequence, fake::pattern(3));  // wrong length: retried
    return true;
  };
  auto log = start(d);
  Bytes out(8192);
  EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, 8192, 8192, 1, out.data()), 8192);
  EXPECT_EQ(out, d.stored);
  ASSERT_EQ(log->blocks.size(), 6u + 8u);  // one block of 8192, six attempts, then eight of 1024
  EXPECT_EQ(log->blocks[0].second, 8192);
  EXPECT_EQ(log->blocks[6], (std::pair<int32_t, int32_t>{0, 1024}));
  EXPECT_EQ(record()->readBlockSize, 1024);

  d.blockFault = nullptr;
  log = start(d);
  EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, 8192, 8192, 1, out.data()), 8192);
  EXPECT_EQ(log->blocks[0].second, (1024 + 8192) / 2);
}

// Failed blocks: a status that is not retried ends the read at once; retried failures use up the
// budget; a block "completed" with another byte count is a failed block and no stale byte is taken.
TEST_F(Buffered, FailedBlocks) {
  Prepared d = plain(fake::pattern(100));
  d.blockFault = [](FakeTransport &t, const SentPacket &p, int32_t, int32_t) {
    t.pushPacket(REPLY_ERROR, 0, p.header().sequence);
    return true;
  };
  auto log = start(d);
  Bytes out(100 + GUARD, GUARD_BYTE);
  EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, 100, 8192, 5, out.data()), -2);
  EXPECT_EQ(log->blocks.size(), 1u);

  // tries 0: every block fails at once, without a request.
  EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, 100, 8192, 0, out.data()), -3);
  EXPECT_EQ(log->blocks.size(), 1u);

  for (int32_t announced : {99, 0}) {
    SCOPED_TRACE(announced);
    d.blockFault = [announced](FakeTransport &t, const SentPacket &p, int32_t, int32_t) {
      fake::pushAnswer(t, p, fake::streamed(announced, 1024, fake::chunks(announced, 1024)), fake::pattern(100));
      return true;
    };
    log = start(d);
    std::fill(out.begin(), out.end(), GUARD_BYTE);
    EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, 100, 100, 1, out.data()), -3);
    EXPECT_EQ(log->blocks.size(), 11u);  // the first failure and ten more at the floor
    EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](uint8_t b) { return b == GUARD_BYTE; }));
  }
}

namespace {
std::atomic<int> eventsSeen{0};
void QELTRA_CALL countEvent(intptr_t, uint32_t, int32_t, const void *) { ++eventsSeen; }
bool eventsReach(int n) {  // within a second
  for (int i = 0; i < 500 && eventsSeen.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return eventsSeen.load() >= n;
}
}  // namespace

// A late repeat of a block's last chunk is dropped wherever it lands: while the next block's request
// is out, after the read returned (when it still carries the number of the last request sent), and
// after the next command was sent. It reaches neither the read's bytes nor the command's answer, and
// the event right behind it is delivered without another request.
TEST_F(Buffered, StragglersOfFinishedBlocksAreDropped) {
  const Bytes answer = fake::pattern(5000, 4);
  auto log = std::make_shared<DeviceLog>();
  struct LastBlock {
    uint16_t sequence = 0, index = 0;
    bool any = false;
  };
  auto last = std::make_shared<LastBlock>();
  const auto straggle = [last](FakeTransport &t) {  // with other bytes than the chunk's: they would show
    if (last->any) t.pushPacket(OP_BULK_CHUNK, last->index, last->sequence, Bytes(1024, 0xA5));
  };
  const auto blocks = bufferDevice(plain(answer), log);
  eventsSeen = 0;
  ASSERT_NE(open(
                [=](FakeTransport &t, const SentPacket &p) {
                  const PacketHeader h = p.header();
                  if (h.code == REPLY_OK) return;  // an event's acknowledgement
                  straggle(t);
                  if (h.code == 300) t.pushPacket(REPLY_OK, 5, h.sequence, {1, 2, 3});
                  else blocks(t, p);
                  if (h.code == OP_BUFFER_READ) *last = {h.sequence, static_cast<uint16_t>((loadU32(&p.bytes[12]) - 1) / 1024), true};
                },
                0x1234, countEvent, 0),
            nullptr);
  Bytes out(5000 + GUARD, GUARD_BYTE);
  EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, 5000, 2048, 5, out.data()), 5000);
  EXPECT_EQ(head(out, 5000), answer);
  EXPECT_EQ(log->blocks, (std::vector<std::pair<int32_t, int32_t>>{{0, 2048}, {2048, 2048}, {4096, 904}}));

  straggle(*t);
  t->pushPacket(OP_EVENT, 9, 77, {});
  EXPECT_TRUE(eventsReach(1)) << "the event waits behind the straggler";

  uint8_t reply[16] = {};
  int16_t word = 300;
  EXPECT_EQ(QELTRA_SENDCMD(session, &word, reply, sizeof reply, 0, 1000), 5);
  EXPECT_EQ(word, OK);
  EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{1, 2, 3, 0}));
  t->pushPacket(OP_EVENT, 9, 78, {});
  EXPECT_TRUE(eventsReach(2));
  QELTRA_CLOSE(session);  // before the counter's test ends
  session = nullptr;
}

namespace {
// Where a device stops sending, for good (its release included).
enum class Quiet { AfterPrepare, AfterAnnouncement, AnnouncesOnly, MidBlock };

struct QuietCase {
  const char *name;
  Quiet stage;
  int32_t blockWait;     // the session's block wait
  size_t blockRequests;  // block requests sent before the read gives up
};
void PrintTo(const QuietCase &c, std::ostream *os) { *os << c.name; }

Prepared quietDevice(Quiet stage, size_t size) {
  Prepared d = plain(fake::pattern(size, 8));
  d.silentRelease = true;
  auto served = std::make_shared<int>(0);
  d.blockFault = [stage, served, stored = d.stored](FakeTransport &t, const SentPacket &p, int32_t, int32_t block) {
    const bool first = (*served)++ == 0;
    if (stage == Quiet::AnnouncesOnly || (stage == Quiet::AfterAnnouncement && first))
      t.pushPacket(OP_BULK_BEGIN, 0, p.header().sequence, fake::bulkInfo(block, 1024));
    else if (stage == Quiet::MidBlock && first)  // chunk 0 of 3, then nothing
      fake::pushAnswer(t, p, fake::streamed(block, 1024, fake::chunks(block, 1024, {0})), stored);
    return true;
  };
  return d;
}

class BufferedQuiet : public Buffered, public ::testing::WithParamInterface<QuietCase> {};
}  // namespace

// A device that goes quiet at any stage ends the read with -2 once two block waits in a row brought
// nothing (an announcement alone brings nothing), within the documented bound: the prepare exchange,
// the last block attempt that brought anything, two silent block waits and the unanswered release.
TEST_P(BufferedQuiet, EndsWithinItsBound) {
  const QuietCase &c = GetParam();
  constexpr int32_t T = 100, SIZE = 3000;
  auto log = start(quietDevice(c.stage, SIZE));
  record()->blockTimeout = c.blockWait;
  Bytes buffer(SIZE);
  int16_t word = OP_TEXT_QUERY;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(QELTRA_READDATA2(session, &word, buffer.data(), SIZE, 0, 8192, T), -2);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(word, STATUS_NO_REPLY);  // the release's status
  EXPECT_EQ(log->blocks.size(), c.blockRequests);
  EXPECT_EQ(log->releases, 4);  // the release still goes out, with all its attempts
  const int64_t B = c.blockWait;
  const int64_t bound = 4 * (T + 204) + (B / 3 + DRAIN_MAX_MS + DRAIN_READ_MS) + 2 * (B + 200) + 4 * (T + 200);
  EXPECT_LT(ms, bound + 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Fake, BufferedQuiet,
    ::testing::Values(QuietCase{"AfterPrepare", Quiet::AfterPrepare, 600, 2},
                      QuietCase{"AfterAnnouncement", Quiet::AfterAnnouncement, 600, 2},
                      QuietCase{"AnnouncesOnly", Quiet::AnnouncesOnly, 600, 2},
                      QuietCase{"MidBlock", Quiet::MidBlock, 600, 3},
                      // The fixed wait itself: two chunk reads of 32000 / 3 ms, about 21 s.
                      QuietCase{"AnnouncesOnlyFixedBlockWait", Quiet::AnnouncesOnly, BLOCK_TIMEOUT_MS, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// A device that answers slowly, each answer inside its wait, is never given up: the first request of
// every block goes unanswered (one silent block wait), the repeat is answered after half the block
// wait, and its chunks come two thirds into each chunk read's wait.
TEST_F(Buffered, SlowButAnsweringDeviceSucceeds) {
  constexpr int32_t B = 1800, SIZE = 3000, CHUNK = 512;
  const Bytes answer = fake::pattern(SIZE, 9);
  auto late = std::make_shared<std::vector<std::thread>>();
  auto served = std::make_shared<int>(0);
  Prepared d = plain(answer);
  d.blockFault = [answer, late, served](FakeTransport &t, const SentPacket &p, int32_t offset, int32_t size) {
    if ((*served)++ % 2 == 0) return true;
    const uint16_t seq = p.header().sequence;
    const Bytes slice(answer.begin() + offset, answer.begin() + offset + size);
    late->emplace_back([&t, seq, slice, size] {
      std::this_thread::sleep_for(std::chrono::milliseconds(B / 2));
      t.pushPacket(OP_BULK_BEGIN, 0, seq, fake::bulkInfo(size, CHUNK));
      for (int32_t from = 0; from < size; from += CHUNK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(B / 3 * 2 / 3));
        t.pushPacket(OP_BULK_CHUNK, static_cast<uint16_t>(from / CHUNK), seq,
                     Bytes(slice.begin() + from, slice.begin() + std::min(size, from + CHUNK)));
      }
    });
    return true;
  };
  auto log = start(d);
  record()->blockTimeout = B;
  Bytes out(SIZE);
  EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, SIZE, 1024, 5, out.data()), SIZE);
  for (auto &th : *late) th.join();
  EXPECT_EQ(out, answer);
  EXPECT_EQ(log->blocks.size(), 6u);  // three blocks of 1024, each requested twice
}

// Bad arguments and QELTRA_READDB.
TEST_F(Buffered, ArgumentsAndReadDb) {
  auto log = start(plain(fake::pattern(10)));
  Bytes out(16);
  EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, 0, 8192, 5, out.data()), 0);
  EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, -1, 8192, 5, out.data()), -2);
  EXPECT_EQ(QELTRA_READMEMORY(session, OP_BUFFER_READ, 0, 10, 0, 5, out.data()), -2);
  EXPECT_EQ(QELTRA_READMEMORY(nullptr, OP_BUFFER_READ, 0, 10, 8192, 5, out.data()), -2);
  EXPECT_TRUE(log->blocks.empty());
  int16_t word = OP_TEXT_QUERY;
  EXPECT_EQ(QELTRA_READDATA2(session, &word, out.data(), 16, 1022, 8192, 100), -1);
  EXPECT_EQ(word, STATUS_LINK_FAILED);
  EXPECT_TRUE(log->prepares.empty());
  EXPECT_EQ(QELTRA_READDATA2(session, nullptr, out.data(), 16, 1, 8192, 100), -1);

  int32_t capacity = 16;
  EXPECT_EQ(QELTRA_READDB(session, 0x1AB, 8192, out.data(), &capacity), 10);
  EXPECT_EQ(capacity, 16);
  EXPECT_EQ(head(out, 10), fake::pattern(10));
  ASSERT_EQ(log->prepares.size(), 1u);
  EXPECT_EQ(log->prepares[0], (Bytes{1, OP_DB_READ, 0, 0xAB}));
  EXPECT_EQ(QELTRA_READDB(session, 1, 8192, out.data(), nullptr), -1);
}
