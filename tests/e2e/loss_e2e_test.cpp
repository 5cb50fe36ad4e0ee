// Loss recovery at the speed of the link, against the simulator: buffered reads and direct downloads
// through seeded loss, devices that stall their stream mid-block for 2 s and for 12 s, both at once,
// and a serial line whose noise spoils frames. Every transfer must be byte-exact; what the time
// depends on is counted through a pass-through transport: the chunk reads that waited their whole
// wait for nothing, and the requests sent.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/counting_transport.h"
#include "harness/random_bytes.h"
#include "protocol/packet.h"
#include "protocol/waits.h"
#include "qeltra.h"
#include "sim/simulator.h"

using namespace qeltra;

namespace {

constexpr uint16_t kBufferedCommand = 120;  // read through a prepared device buffer
constexpr uint16_t kDirectCommand = 300;    // streamed directly
constexpr int32_t kBlockSize = 131072;      // 128 chunks of 1024 bytes
constexpr int32_t kBlockChunkWait = BLOCK_TIMEOUT_MS / CHUNK_READ_SHARE;
constexpr int32_t kDirectTimeout = 2400;    // its chunk wait (800 ms) differs from every other read's
constexpr int32_t kDirectChunkWait = kDirectTimeout / CHUNK_READ_SHARE;

// The counting transport's instance, the one the library loads from the same file.
struct Counting {
  CountingUseFn use = nullptr;
  CountingSilentReadsFn silentReads = nullptr;
  CountingSentFn sent = nullptr;
  CountingResetFn reset = nullptr;
  Counting() {
    void *library = dlopen(COUNTING_TRANSPORT, RTLD_NOW | RTLD_LOCAL);  // open for the test's life
    if (library == nullptr) return;
    use = reinterpret_cast<CountingUseFn>(dlsym(library, "counting_transport_use"));
    silentReads = reinterpret_cast<CountingSilentReadsFn>(dlsym(library, "counting_transport_silent_reads"));
    sent = reinterpret_cast<CountingSentFn>(dlsym(library, "counting_transport_sent"));
    reset = reinterpret_cast<CountingResetFn>(dlsym(library, "counting_transport_reset"));
  }
  bool ready() const { return use && silentReads && sent && reset; }
};

class LossRecovery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(counting.ready()); }
  void TearDown() override {
    if (session != nullptr) QELTRA_CLOSE(session);
  }
  // Starts the simulator and opens a session over netwire (or serwire) through the counting transport.
  void start(sim::Options options, bool serial = false) {
    options.serial.enabled = serial;
    simulator = std::make_unique<sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(simulator->start(&error)) << error;
    ASSERT_TRUE(counting.use(serial ? SERWIRE_LIBRARY : NETWIRE_LIBRARY));
    for (int attempt = 0; attempt < 20 && session == nullptr; ++attempt)
      session = serial ? QELTRA_INIT(COUNTING_TRANSPORT, simulator->serialPath().c_str(), 1, 115200, nullptr, 0, 0)
                       : QELTRA_INIT(COUNTING_TRANSPORT, "127.0.0.1", simulator->udpPort(), 0, nullptr, 0, 0);
    ASSERT_NE(session, nullptr) << QELTRA_LASTERROR();
    counting.reset();
  }
  // `reads` buffered reads of `size` bytes, each of its own content; every one must be exact.
  void bufferedReads(int reads, size_t size) {
    for (int i = 0; i < reads; ++i) {
      // Held by the provider too: a late repeat of a request may reach it after this read.
      const auto shared = std::make_shared<const std::vector<uint8_t>>(testdata::randomBytes(size, static_cast<uint32_t>(100 + i)));
      const std::vector<uint8_t> &answer = *shared;
      simulator->bulk().setProvider(kBufferedCommand, [shared](std::span<const uint8_t>) { return *shared; });
      std::vector<uint8_t> buffer(size, 0xEE);
      int16_t word = kBufferedCommand;
      const int32_t n =
          QELTRA_READDATA(session, &word, buffer.data(), static_cast<int32_t>(buffer.size()), 0, kBlockSize, 2000);
      ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK)) << "read " << i;
      ASSERT_EQ(n, static_cast<int32_t>(size)) << "read " << i;
      ASSERT_TRUE(buffer == answer) << "read " << i << " differs";
    }
  }
  uint32_t blockRequests() const { return counting.sent(OP_BUFFER_READ); }
  void print(const char *what) const {
    const auto out = simulator->faultCounters(sim::Direction::Outbound);
    const auto in = simulator->faultCounters(sim::Direction::Inbound);
    std::printf("%s: %u block requests, %u full silent block chunk waits; dropped %u out, %u in; %u stalls, "
                "%u frames spoiled\n",
                what, blockRequests(), counting.silentReads(kBlockChunkWait), out.dropped, in.dropped, out.stalls,
                simulator->serialFramesSpoiled());
  }

  Counting counting;
  std::unique_ptr<sim::Simulator> simulator;
  void *session = nullptr;
};

sim::Options lossy(double loss, uint32_t seed) {
  sim::Options options;
  options.inbound.loss = options.outbound.loss = loss;
  options.faultSeed = seed;
  return options;
}

}  // namespace

// 2 % loss both ways: eight buffered reads of 512 KiB (32 blocks, about 4,100 chunks) and twenty
// direct downloads of 64 KiB are exact, and a lost chunk never costs a full chunk wait: at most the
// session's first stream may wait one (before any spacing is known).
TEST_F(LossRecovery, ReadsUnderLossAreExactWithoutFullWaits) {
  start(lossy(0.02, 7));
  bufferedReads(8, 512 * 1024);
  print("buffered reads at 2 % loss");
  EXPECT_LE(counting.silentReads(kBlockChunkWait), 1u);
  EXPECT_GE(blockRequests(), 32u);
  EXPECT_GT(simulator->faultCounters(sim::Direction::Outbound).dropped, 20u);

  const auto shared = std::make_shared<const std::vector<uint8_t>>(testdata::randomBytes(64 * 1024, 9));
  const std::vector<uint8_t> &answer = *shared;
  simulator->bulk().setProvider(kDirectCommand, [shared](std::span<const uint8_t>) { return *shared; });
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> buffer(answer.size(), 0xEE);
    int16_t word = kDirectCommand;
    const int32_t n =
        QELTRA_READDATA1(session, &word, buffer.data(), static_cast<int32_t>(buffer.size()), 0, 1, kDirectTimeout);
    ASSERT_EQ(word, static_cast<int16_t>(REPLY_OK)) << "download " << i;
    ASSERT_EQ(n, static_cast<int32_t>(answer.size()));
    ASSERT_TRUE(buffer == answer) << "download " << i << " differs";
  }
  EXPECT_LE(counting.silentReads(kDirectChunkWait), 1u);
}

// A device that stops its stream mid-block for 2 s or for 12 s (longer than a chunk wait), with and
// without loss: every read completes exact, none fails, no chunk read waits its full wait for
// nothing, and each stall costs at most two requests (the attempt that stopped early placed new
// chunks, and the repeat of a request the stalled device did not answer in the fitted wait).
struct StallCase {
  const char *name;
  int stallMs;
  uint32_t stallEvery;
  double loss;
};
void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }
class Stalls : public LossRecovery, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stalls, StalledDeviceCompletes) {
  const StallCase &c = GetParam();
  sim::Options options = lossy(c.loss, 3);
  options.outbound.stallMs = c.stallMs;
  options.outbound.stallEvery = c.stallEvery;
  start(options);
  constexpr int kReads = 2;
  constexpr size_t kSize = 512 * 1024;  // 4 blocks a read
  bufferedReads(kReads, kSize);
  print(c.name);
  const auto out = simulator->faultCounters(sim::Direction::Outbound);
  const auto in = simulator->faultCounters(sim::Direction::Inbound);
  EXPECT_GE(out.stalls, 1u);
  EXPECT_EQ(counting.silentReads(kBlockChunkWait), 0u);
  EXPECT_LE(blockRequests(), kReads * (kSize / kBlockSize) + 2 * out.stalls + out.dropped + in.dropped);
}

INSTANTIATE_TEST_SUITE_P(E2E, Stalls,
                         ::testing::Values(StallCase{"TwoSeconds", 2000, 300, 0},
                                           StallCase{"TwelveSeconds", 12000, 700, 0},
                                           StallCase{"TwoSecondsUnderLoss", 2000, 400, 0.01}),
                         [](const auto &info) { return std::string(info.param.name); });

// A serial line whose noise spoils 2 % of the frames the device sends: the frames dropped for their
// CRC cost no full chunk waits either.
TEST_F(LossRecovery, SerialLineWithNoise) {
  sim::Options options;
  options.serialNoise = 0.02;
  options.faultSeed = 5;
  start(options, true);
  bufferedReads(2, 256 * 1024);
  print("serial line with noise");
  EXPECT_GT(simulator->serialFramesSpoiled(), 5u);
  EXPECT_LE(counting.silentReads(kBlockChunkWait), 1u);
}
