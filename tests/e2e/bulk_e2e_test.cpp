// Bulk transfers end to end: the library over netwire to the in-process simulator on loopback.
// Downloads (direct and through prepared device buffers, compressed or not), uploads with their
// verification and command, malformed bulk requests, and all of it again through a fault stage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "qeltra.h"
#include "sim/simulator.h"
#include "harness/random_bytes.h"

using namespace qeltra;

namespace {

constexpr uint16_t kTestCommand = 300;  // a command of the tests' own: read by the direct download
constexpr uint16_t kBufferedCommand = 120;  // one of the commands read through a prepared buffer
constexpr int32_t kBlockSize = 131072;

std::vector<uint8_t> incompressible(size_t size, uint32_t seed = 7) { return testdata::randomBytes(size, seed); }

// Long runs with a counter every 4 KiB: LZO packs it to a small fraction.
std::vector<uint8_t> compressible(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i % 4096) < 8 ? (i >> (12 + 8 * (i % 4))) : 'x');
  return bytes;
}

class BulkEndToEnd : public ::testing::Test {
 protected:
  void start(sim::Options options = {}, QeltraEventCallback events = nullptr) {
    simulator = std::make_unique<sim::Simulator>(options);
    ASSERT_TRUE(simulator->start());
    session = QELTRA_INIT("netwire.dll", "127.0.0.1", simulator->udpPort(), 0, events, 0, 0);
    ASSERT_NE(session, nullptr) << QELTRA_LASTERROR();
  }
  void TearDown() override {
    if (session != nullptr) QELTRA_CLOSE(session);
    simulator.reset();
  }
  // Registers `answer` as the answer of `code`, whatever the request.
  void serve(uint16_t code, std::vector<uint8_t> answer) {
    simulator->bulk().setProvider(code, [answer = std::move(answer)](std::span<const uint8_t>) { return answer; });
  }
  // A buffered read of `code` into a buffer of `expected.size()` bytes; checks that it is byte-exact,
  // or with `mayFail` that a failure says so. A byte-exact read counts in `exactTransfers`.
  void readBack(uint16_t code, const std::vector<uint8_t> &expected, bool mayFail = false) {
    std::vector<uint8_t> buffer(expected.size() + 16, 0xEE);
    int16_t word = static_cast<int16_t>(code);
    const int32_t result = QELTRA_READDATA(session, &word, buffer.data(), static_cast<int32_t>(buffer.size()), 0,
                                           kBlockSize, 2000);
    const bool ok = word == static_cast<int16_t>(REPLY_OK) && result == static_cast<int32_t>(expected.size());
    if (!ok && mayFail) {
      EXPECT_TRUE(word != static_cast<int16_t>(REPLY_OK) || result <= 0) << "word " << word << " result " << result;
      std::printf("read of %zu bytes failed cleanly: word %d result %d\n", expected.size(), word, result);
      return;
    }
    ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK));
    ASSERT_EQ(result, static_cast<int32_t>(expected.size()));
    const bool same = std::equal(expected.begin(), expected.end(), buffer.begin());
    EXPECT_TRUE(same) << "data differ";
    if (same) ++exactTransfers;
  }
  // An upload of `block` followed by OP_TEXT_UPDATE; checks what the device received. An upload that the
  // device's command saw byte-exact counts in `exactTransfers`.
  void upload(const std::vector<uint8_t> &block, bool mayFail = false) {
    std::vector<uint8_t> seenRequest, seenBlock;
    simulator->bulk().setConsumer(OP_TEXT_UPDATE, [&](std::span<const uint8_t> request, std::span<const uint8_t> data) {
      seenRequest.assign(request.begin(), request.end());
      seenBlock.assign(data.begin(), data.end());
      return sim::UploadReply{REPLY_OK, {}, {}};
    });
    const uint8_t request[] = {0x99, 0x99, 'T', 'a', 'b', 'l', 'e', '=', 'u', 's', 'e', 'r', 0};
    int16_t word = OP_TEXT_UPDATE;
    QELTRA_SENDCMDDATA(session, &word, block.data(), static_cast<int32_t>(block.size()), request, sizeof request, 1000);
    if (word != static_cast<int16_t>(REPLY_OK) && mayFail) {
      std::printf("upload of %zu bytes failed cleanly: word %d\n", block.size(), word);
      simulator->bulk().setConsumer(OP_TEXT_UPDATE, nullptr);
      return;
    }
    EXPECT_EQ(word, static_cast<int16_t>(REPLY_OK));
    EXPECT_EQ(seenRequest, std::vector<uint8_t>(std::begin(request), std::end(request)));
    EXPECT_TRUE(seenBlock == block) << "the command saw " << seenBlock.size() << " bytes";
    EXPECT_TRUE(simulator->bulk().lastUpload() == block);
    if (word == static_cast<int16_t>(REPLY_OK) && seenBlock == block) ++exactTransfers;
    simulator->bulk().setConsumer(OP_TEXT_UPDATE, nullptr);
  }

  std::unique_ptr<sim::Simulator> simulator;
  void *session = nullptr;
  int exactTransfers = 0;
};

// A command with a provider sent directly: one OP_BULK_BEGIN, then every chunk, at any chunk size.
TEST_F(BulkEndToEnd, DirectDownloadOfEverySize) {
  start();
  struct Case {
    size_t size;
    int32_t chunkSize;
  };
  for (const Case c : {Case{0, 1024}, Case{1, 1024}, Case{700, 256}, Case{1024, 1024}, Case{1025, 1024},
                       Case{100000, 77}, Case{2048 * 1024, 1024}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in chunks of " << c.chunkSize);
    sim::BulkOptions options;
    options.chunkSize = c.chunkSize;
    simulator->bulk().setOptions(options);
    // The answer starts with the request, so the request is seen to arrive.
    simulator->bulk().setProvider(kTestCommand, [size = c.size](std::span<const uint8_t> request) {
      std::vector<uint8_t> answer = incompressible(size);
      std::copy_n(request.begin(), std::min(request.size(), size), answer.begin());
      return answer;
    });
    std::vector<uint8_t> expected = incompressible(c.size);
    std::vector<uint8_t> buffer(c.size + 8, 0xEE);
    const char request[] = "abc";
    std::memcpy(buffer.data(), request, 3);
    std::copy_n(request, std::min<size_t>(3, c.size), expected.begin());
    int16_t word = kTestCommand;
    const int32_t result = QELTRA_READDATA1(session, &word, buffer.data(), static_cast<int32_t>(buffer.size()), 3, 1, 3000);
    ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK));
    ASSERT_EQ(result, static_cast<int32_t>(c.size));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  }
}

// Buffered reads of 4 MiB: compressed on the device when that pays, stored as they are otherwise.
TEST_F(BulkEndToEnd, BufferedReadsOfFourMiB) {
  start();
  const size_t size = 4u << 20;
  const auto packed = compressible(size), noise = incompressible(size);
  serve(OP_TEXT_QUERY, packed);
  serve(kBufferedCommand, noise);

  readBack(OP_TEXT_QUERY, packed);
  const uint64_t packedChunks = simulator->bulk().counters().chunksSent;
  EXPECT_LT(packedChunks, size / 1024 / 8) << "the compressible answer was not compressed";

  readBack(kBufferedCommand, noise);
  EXPECT_GE(simulator->bulk().counters().chunksSent - packedChunks, size / 1024);
  EXPECT_EQ(simulator->bulk().counters().releases, 2u);
}

// The shorter ways to an answer: a short one sent at once in the reply to OP_BUFFER_PREPARE, an
// empty one, and a device that cannot prepare buffers (the library falls back to the direct
// download of the same command and request).
TEST_F(BulkEndToEnd, ShortEmptyAndUnpreparedAnswers) {
  start();
  sim::BulkOptions options;
  options.directLimit = 1024;
  simulator->bulk().setOptions(options);
  serve(kBufferedCommand, incompressible(100));
  readBack(kBufferedCommand, incompressible(100));

  serve(kBufferedCommand, {});
  readBack(kBufferedCommand, {});

  options.prepareUnsupported = true;
  simulator->bulk().setOptions(options);
  simulator->bulk().setProvider(OP_TEXT_QUERY, [](std::span<const uint8_t> request) {
    std::string text(request.begin(), request.end());
    std::vector<uint8_t> answer(300000);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(text[i % text.size()]);
    return answer;
  });
  const char query[] = "Action=Query&Table=user";
  std::vector<uint8_t> buffer(300000 + 8, 0);
  std::memcpy(buffer.data(), query, sizeof query);
  int16_t word = OP_TEXT_QUERY;
  const int32_t result =
      QELTRA_READDATA(session, &word, buffer.data(), static_cast<int32_t>(buffer.size()), sizeof query, kBlockSize, 2000);
  ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK));
  ASSERT_EQ(result, 300000);
  for (size_t i = 0; i < 300000; i += 4099) ASSERT_EQ(buffer[i], static_cast<uint8_t>(query[i % sizeof query])) << i;
  EXPECT_EQ(simulator->bulk().counters().prepares, 2u);  // the unprepared answer made none
}

// An upload of 1 MiB with its verification, its command (which gets the block) and the release;
// then one whose verification the device does not offer.
TEST_F(BulkEndToEnd, UploadsOfOneMiB) {
  start();
  upload(incompressible(1u << 20, 3));
  EXPECT_EQ(simulator->bulk().counters().uploadChunks, 1024u);
  EXPECT_EQ(simulator->bulk().counters().releases, 1u);

  sim::BulkOptions options;
  options.checksumUnsupported = true;
  simulator->bulk().setOptions(options);
  upload(incompressible(1025, 4));
}

// Every request arrives twice, some of the copies late: resent or repeated chunks are appended once,
// a repeated prepare or command is answered again without being applied twice.
TEST_F(BulkEndToEnd, RepeatedRequestsApplyOnce) {
  sim::Options options;
  options.inbound.duplicate = 1.0;
  options.inbound.reorder = 0.2;
  options.faultSeed = 1;  // the open's late copy comes after the session's first requests, which go on
  start(options);
  int commands = 0;
  simulator->bulk().setConsumer(kTestCommand, [&](std::span<const uint8_t>, std::span<const uint8_t>) {
    ++commands;
    return sim::UploadReply{REPLY_OK, {}, {}};
  });
  const auto block = incompressible(200000, 5);
  int16_t word = kTestCommand;
  const uint8_t request[] = {1, 2, 3};
  QELTRA_SENDCMDDATA(session, &word, block.data(), static_cast<int32_t>(block.size()), request, 3, 1000);
  ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK));
  EXPECT_TRUE(simulator->bulk().lastUpload() == block);
  EXPECT_EQ(simulator->bulk().counters().uploadChunks, 196u);
  EXPECT_GT(simulator->bulk().counters().repeatedChunks, 0u);
  EXPECT_EQ(commands, 1);

  const auto answer = incompressible(500000, 6);
  serve(OP_DB_READ, answer);
  readBack(OP_DB_READ, answer);
  EXPECT_EQ(simulator->bulk().counters().prepares, 1u);
}

// Malformed and out-of-order bulk requests get REPLY_ERROR, and the device goes on serving.
TEST_F(BulkEndToEnd, MalformedRequestsAreRefused) {
  start();
  serve(kBufferedCommand, incompressible(5000));
  auto send = [&](uint16_t code, std::vector<uint8_t> data) {
    int16_t word = static_cast<int16_t>(code);
    const auto length = static_cast<int32_t>(data.size());
    data.resize(std::max<size_t>(data.size(), 16));  // room for the reply
    QELTRA_SENDCMD(session, &word, data.data(), 16, length, 500);
    return static_cast<uint16_t>(word);
  };
  auto le32 = [](int32_t a, int32_t b) {
    std::vector<uint8_t> v(8);
    storeU32(v.data(), static_cast<uint32_t>(a));
    storeU32(v.data() + 4, static_cast<uint32_t>(b));
    return v;
  };
  struct Case {
    const char *what;
    uint16_t code;
    std::vector<uint8_t> data;
    size_t length;
  };
  const Case cases[] = {
      {"block read before any prepare", OP_BUFFER_READ, le32(0, 100), 8},
      {"prepare without the leading 1", OP_BUFFER_PREPARE, {2, kBufferedCommand, 0}, 3},
      {"prepare too short", OP_BUFFER_PREPARE, {1, kBufferedCommand}, 2},
      {"prepare of a command without answers", OP_BUFFER_PREPARE, {1, 0x39, 0x30}, 3},
      {"chunk without an announcement", OP_BULK_CHUNK, {1, 2, 3}, 3},
      {"checksum without an upload", OP_BULK_CHECKSUM, {}, 0},
      {"negative upload size", OP_BULK_BEGIN, le32(-5, 0), 4},
      {"upload size of 8 bytes", OP_BULK_BEGIN, le32(5, 0), 8},
      {"huge upload", OP_BULK_BEGIN, le32(INT32_MAX, 0), 4},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> data = c.data;
    data.resize(c.length);
    EXPECT_EQ(send(c.code, data), REPLY_ERROR) << c.what;
  }
  // A prepared buffer of 5000 bytes: slices beyond it or with negative numbers are refused.
  ASSERT_EQ(send(OP_BUFFER_PREPARE, {1, kBufferedCommand, 0}), REPLY_OK);
  for (auto [offset, size] : {std::pair{0, 5001}, {4999, 2}, {-1, 10}, {10, -1}, {INT32_MAX, INT32_MAX}})
    EXPECT_EQ(send(OP_BUFFER_READ, le32(offset, size)), REPLY_ERROR) << offset << "+" << size;
  // An upload that sends more than it announced.
  auto four = le32(3, 0);
  four.resize(4);
  ASSERT_EQ(send(OP_BULK_BEGIN, four), REPLY_OK);
  EXPECT_EQ(send(OP_BULK_CHUNK, {1, 2, 3, 4}), REPLY_ERROR);
  EXPECT_EQ(send(OP_BULK_RELEASE, {}), REPLY_OK);

  readBack(kBufferedCommand, incompressible(5000));
}

std::atomic<uint32_t> eventsSeen{0};
void QELTRA_CALL countEvent(intptr_t, uint32_t, int32_t, const void *) { ++eventsSeen; }

// A link that repeats and reorders the device's packets, so late copies of a block's chunks arrive
// after the block is complete: multi-block reads stay byte-exact, and events keep being delivered
// between the blocks and after the reads.
TEST_F(BulkEndToEnd, DuplicatingLinkWithEvents) {
  sim::Options options;
  options.outbound.duplicate = 0.05;
  options.outbound.reorder = 0.02;
  options.device.eventEveryMs = 5;
  options.device.eventRepeatMs = 20;  // an event met in a chunk phase comes again before the next block
  options.faultSeed = 5;
  eventsSeen = 0;
  start(options, countEvent);
  const auto packed = compressible(2u << 20), noise = incompressible(1u << 20);
  serve(OP_TEXT_QUERY, packed);
  serve(kBufferedCommand, noise);
  for (int i = 0; i < 2; ++i) {
    readBack(kBufferedCommand, noise);  // eight blocks
    readBack(OP_TEXT_QUERY, packed);
  }
  const uint32_t during = eventsSeen.load();
  EXPECT_GT(during, 0u);
  const auto t0 = std::chrono::steady_clock::now();
  while (eventsSeen.load() < during + 3 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(eventsSeen.load(), during + 3) << "events stopped after the reads";
  EXPECT_GT(simulator->faultCounters(sim::Direction::Outbound).duplicated, 100u);
  QELTRA_CLOSE(session);
  session = nullptr;
}

// With 3% loss, 1% duplication and 1% corruption both ways, and 3% of the chunks lost on top, every
// transfer is byte-exact or ends in a failure status, and the retries get them through, though the
// device has to send chunks again (lost ones, and whole blocks for requests the link lost or
// repeated). A library that gave up at the first lost chunk fails every transfer here.
TEST_F(BulkEndToEnd, FaultyLinkNeverYieldsWrongData) {
  const auto packed = compressible(4u << 20), noise = incompressible(48 * 1024);
  constexpr int kTransfers = 3;
  // The reads over a clean link first: the chunks they take when nothing is lost.
  start();
  serve(OP_TEXT_QUERY, packed);
  serve(kBufferedCommand, noise);
  readBack(OP_TEXT_QUERY, packed);
  readBack(kBufferedCommand, noise);
  const uint64_t cleanChunks = simulator->bulk().counters().chunksSent;
  QELTRA_CLOSE(session);
  session = nullptr;
  exactTransfers = 0;

  sim::Options options;
  for (sim::FaultOptions *way : {&options.inbound, &options.outbound}) {
    way->loss = 0.03;
    way->duplicate = 0.01;
    way->corrupt = 0.01;
    way->chunkLoss = 0.03;  // losses in the middle of the streams, not only of requests and answers
  }
  options.faultSeed = 11;
  start(options);
  serve(OP_TEXT_QUERY, packed);
  serve(kBufferedCommand, noise);
  const auto begin = std::chrono::steady_clock::now();
  readBack(OP_TEXT_QUERY, packed, true);
  readBack(kBufferedCommand, noise, true);
  const uint64_t faultyChunks = simulator->bulk().counters().chunksSent;
  upload(incompressible(128 * 1024, 9), true);
  std::printf("faulty transfers took %.1f s, %d of %d exact; %llu chunks sent against %llu on a clean link; "
              "outbound dropped %u of %u (%u chunks), inbound dropped %u of %u (%u chunks)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), exactTransfers,
              kTransfers, static_cast<unsigned long long>(faultyChunks), static_cast<unsigned long long>(cleanChunks),
              simulator->faultCounters(sim::Direction::Outbound).dropped,
              simulator->faultCounters(sim::Direction::Outbound).passed,
              simulator->faultCounters(sim::Direction::Outbound).chunksDropped,
              simulator->faultCounters(sim::Direction::Inbound).dropped,
              simulator->faultCounters(sim::Direction::Inbound).passed,
              simulator->faultCounters(sim::Direction::Inbound).chunksDropped);
  EXPECT_GT(exactTransfers, kTransfers * 8 / 10) << "the retries get most transfers through";
  EXPECT_GT(faultyChunks, cleanChunks) << "the faults never made the device send a chunk again";
  EXPECT_GT(simulator->faultCounters(sim::Direction::Outbound).chunksDropped, 0u);
  EXPECT_GT(simulator->faultCounters(sim::Direction::Inbound).chunksDropped, 0u) << "no upload chunk was lost";
}

}  // namespace
