// Bulk transfer benchmark on loopback against the in-process simulator, all figures from one run:
//   - buffered reads of 16 MiB (QELTRA_READDATA, command 240, block size 131072), incompressible and
//     compressible;
//   - an upload of 4 MiB (QELTRA_SENDCMDDATA);
//   - the raw floors: a stream of 1032-byte datagrams between two sockets, and a stop-and-wait
//     ping-pong of 1032-byte datagrams answered by 8 bytes;
//   - decompression and hashing of the read data, timed on their own;
//   - where the platform counts them, the system calls and context switches of the whole process
//     per 1 KiB chunk, the raw stop-and-wait's beside the upload's.
// For each transfer it prints MB/s, the time the device took to prepare the answer, and the ratio of
// (measured time - that preparation) to the raw floor.
//
// With --udp-port N it talks to a simulator already running on that loopback port instead (the
// Windows build, under Wine, against the Linux qeltra-sim; the Linux build in the same run for
// comparison), through the device's tables: an append of about 4 MiB of records (an upload) and the
// query that reads them back (a buffered read of text, compressed on the wire). It prints; it
// asserts nothing.
#include <lzo/lzo1x.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process_counters.h"
#include "protocol/packet.h"
#include "raw_floor.h"
#include "harness/random_bytes.h"
#include "qeltra.h"
#if QELTRA_BENCH_IN_PROCESS_SIM
#include "sim/simulator.h"
#endif

using Clock = std::chrono::steady_clock;
using namespace qeltra;

namespace {

constexpr int32_t kBlockSize = 131072;
constexpr int kDatagram = MAX_PACKET;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mbps(size_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

#if QELTRA_BENCH_IN_PROCESS_SIM
std::vector<uint8_t> incompressible(size_t size) { return testdata::randomBytes(size, 1); }

// Records of text with counters, about a quarter of its size after LZO1X-1.
std::vector<uint8_t> compressible(size_t size) {
  std::vector<uint8_t> bytes;
  bytes.reserve(size + 64);
  char line[64];
  for (unsigned i = 0; bytes.size() < size; ++i) {
    const int n = std::snprintf(line, sizeof line, "PIN=%u\tName=user %u\tCard=%08u\r\n", i, i % 977, i * 2654435761u);
    bytes.insert(bytes.end(), line, line + n);
  }
  bytes.resize(size);
  return bytes;
}

// `setupSeconds`: time the device spent before the transfer could start, left out of the ratio.
#endif

void report(const char *what, size_t bytes, double seconds, double setupSeconds, double floorSeconds, double target) {
  const double ratio = floorSeconds > 0 ? (seconds - setupSeconds) / floorSeconds : 0;
  std::printf("%-34s %8.1f MB/s  %7.3f s  device %6.3f s  floor %6.3f s  ratio %5.2f (target <= %.1f)\n", what,
              mbps(bytes, seconds), seconds, setupSeconds, floorSeconds, ratio, target);
}

benchcount::ProcessCounters counters;

void printCounts(const char *what, const benchcount::Sample &s) {
  if (counters.available())
    std::printf("%-34s per chunk: %5.2f system calls (%4.2f futex), %4.2f context switches\n", what, s.syscalls,
                s.futex, s.switches);
}

#if QELTRA_BENCH_IN_PROCESS_SIM
// A buffered read of `data` through command 240; prints its figures and the cost of decompressing and
// hashing the stored bytes.
void bufferedRead(sim::Simulator &simulator, void *session, const char *what, const std::vector<uint8_t> &data) {
  simulator.bulk().setProvider(OP_TEXT_QUERY, [&data](std::span<const uint8_t>) { return data; });
  std::vector<uint8_t> buffer(data.size());
  const sim::BulkCounters before = simulator.bulk().counters();
  int16_t word = OP_TEXT_QUERY;
  buffer[0] = 0;
  const auto t0 = Clock::now();
  const int32_t result = QELTRA_READDATA(session, &word, buffer.data(), static_cast<int32_t>(buffer.size()), 1,
                                         kBlockSize, 5000);
  const double seconds = secondsSince(t0);
  const sim::BulkCounters after = simulator.bulk().counters();
  if (word != static_cast<int16_t>(REPLY_OK) || result != static_cast<int32_t>(data.size()) || buffer != data) {
    std::printf("%s: read failed (word %d, result %d)\n", what, word, result);
    return;
  }
  const uint32_t blocks = after.streams - before.streams;
  const uint64_t chunks = after.chunksSent - before.chunksSent;
  const double floor = rawfloor::rawStreamSeconds(chunks, kBlockSize / 1024);
  const double preparing = (after.prepareMicros - before.prepareMicros) / 1e6;
  report(what, data.size(), seconds, preparing, floor, 1.5);
  std::printf("%-34s %u blocks, %llu chunks (%.1f MiB on the wire); the device took %.3f s to prepare the\n"
              "%-34s answer (produce, compress, hash); time / floor with it: %.2f\n",
              "", blocks, static_cast<unsigned long long>(chunks), chunks * 1024.0 / (1 << 20), preparing, "",
              seconds / floor);
  if (counters.available()) {  // the same read once more, counted
    std::vector<uint8_t> again(data.size());
    const benchcount::Sample used = counters.count([&] {
      int16_t w = OP_TEXT_QUERY;
      QELTRA_READDATA(session, &w, again.data(), static_cast<int32_t>(again.size()), 1, kBlockSize, 5000);
    });
    printCounts("", used.per(static_cast<double>(chunks)));
  }

  // What the library does with the stored bytes once they arrived: hash them, decompress them.
  std::vector<uint8_t> stored(data.size() + data.size() / 16 + 67), work(LZO1X_1_MEM_COMPRESS);
  lzo_uint storedLength = 0;
  lzo1x_1_compress(data.data(), data.size(), stored.data(), &storedLength, work.data());
  const bool packed = storedLength < data.size();
  const std::span<const uint8_t> storedBytes = packed ? std::span<const uint8_t>(stored).first(storedLength)
                                                      : std::span<const uint8_t>(data);
  auto t1 = Clock::now();
  volatile uint32_t hash = dataHash(storedBytes);
  (void)hash;
  const double hashSeconds = secondsSince(t1);
  double unpackSeconds = 0;
  if (packed) {
    lzo_uint produced = buffer.size();
    t1 = Clock::now();
    lzo1x_decompress_safe(stored.data(), storedLength, buffer.data(), &produced, nullptr);
    unpackSeconds = secondsSince(t1);
  }
  std::printf("%-34s hash %.1f ms + decompression %.1f ms = %.1f%% of the transfer\n", "", hashSeconds * 1e3,
              unpackSeconds * 1e3, 100 * (hashSeconds + unpackSeconds) / seconds);
}

#endif

// Against a running simulator: an upload of about 4 MiB of records and the query that reads them back.
int externalRun(int port) {
  const std::string connection =
      "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(port) + ",timeout=5000,passwd=0";
  void *device = Connect(connection.c_str());
  if (device == nullptr) {
    std::fprintf(stderr, "Connect failed: stage %d\n", QELTRA_LASTERROR());
    return 1;
  }
  const int32_t before = DataCount(device, "user", nullptr, nullptr);
  std::string records;
  int count = 0;
  // Under 32,768 records: the device reports the number appended in a 16-bit word.
  const std::string padding(96, 'x');
  for (; records.size() < (4u << 20); ++count)
    records += "pin=" + std::to_string(500000 + count) + "\tname=bench user " + std::to_string(count) + " " + padding +
               "\tcardno=" + std::to_string(count * 2654435761u) + "\r\n";
  auto t0 = Clock::now();
  const int32_t added = DataAppend(device, "user", records.c_str(), nullptr);
  const double uploadSeconds = secondsSince(t0);
  if (added != count) {
    std::printf("upload failed (%d of %d records)\n", added, count);
  } else {
    const size_t rounds = records.size() / 1024 + 4;
    report("append 4 MiB (upload)", records.size(), uploadSeconds, 0,
           rawfloor::sum(rawfloor::rawPingPong(rounds, kDatagram, 8)), 2.0);
  }
  std::vector<char> answer(records.size() * 2 + (1u << 20));
  t0 = Clock::now();
  const int32_t found = DataQuery(device, answer.data(), static_cast<int32_t>(answer.size()), "user", "", "", "");
  const double readSeconds = secondsSince(t0);
  const size_t length = std::strlen(answer.data());
  if (found != before + count) {
    std::printf("query failed (%d records)\n", found);
  } else {
    // Floor: the answer's text streamed raw, a block's worth of datagrams at a time (an upper bound:
    // the device sends it compressed).
    report("query of the records (buffered read)", length, readSeconds, 0,
           rawfloor::rawStreamSeconds(length / 1024 + 1, kBlockSize / 1024), 1.5);
  }
  DataDelete(device, "user", "", nullptr);  // the next run starts from an empty table again
  Disconnect(device);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--udp-port") == 0) port = std::atoi(argv[i + 1]);
  if (port != 0) return externalRun(port);
#if !QELTRA_BENCH_IN_PROCESS_SIM
  std::fprintf(stderr, "usage: %s --udp-port PORT (a running simulator)\n", argv[0]);
  return 2;
#else
  lzo_init();
  counters.open();
  sim::Simulator simulator;
  if (!simulator.start()) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  void *session = QELTRA_INIT("netwire.dll", "127.0.0.1", simulator.udpPort(), 0, nullptr, 0, 0);
  if (session == nullptr) {
    std::fprintf(stderr, "open failed: %d\n", QELTRA_LASTERROR());
    return 1;
  }

  bufferedRead(simulator, session, "buffered read 16 MiB, incompressible", incompressible(16u << 20));
  bufferedRead(simulator, session, "buffered read 16 MiB, compressible", compressible(16u << 20));

  const auto block = incompressible(4u << 20);
  simulator.bulk().setConsumer(OP_TEXT_UPDATE, [](std::span<const uint8_t>, std::span<const uint8_t>) {
    return sim::UploadReply{REPLY_OK, {}, {}};
  });
  const uint8_t request[] = {0x99, 0x99, 'x', 0};
  int16_t word = OP_TEXT_UPDATE;
  const auto t0 = Clock::now();
  QELTRA_SENDCMDDATA(session, &word, block.data(), static_cast<int32_t>(block.size()), request, sizeof request, 1000);
  const double seconds = secondsSince(t0);
  if (word != static_cast<int16_t>(REPLY_OK) || simulator.bulk().lastUpload() != block) {
    std::printf("upload failed (word %d)\n", word);
  } else {
    // The announcement, the chunks, the checksum, the command and the release: one round each.
    const size_t rounds = block.size() / 1024 + 4;
    report("upload 4 MiB", block.size(), seconds, 0, rawfloor::sum(rawfloor::rawPingPong(rounds, kDatagram, 8)), 2.0);
    // Counted in passes of their own: the same upload again, and the floor.
    const benchcount::Sample used = counters.count([&] {
      int16_t w = OP_TEXT_UPDATE;
      QELTRA_SENDCMDDATA(session, &w, block.data(), static_cast<int32_t>(block.size()), request, sizeof request, 1000);
    });
    const benchcount::Sample rawUsed = counters.count([&] { rawfloor::rawPingPong(rounds, kDatagram, 8); });
    printCounts("  upload", used.per(static_cast<double>(rounds)));
    printCounts("  raw stop-and-wait", rawUsed.per(static_cast<double>(rounds)));
  }
  QELTRA_CLOSE(session);
  return 0;
#endif
}
