// Device data benchmark on loopback against the in-process simulator, all figures from one run:
//   - Connect until a ready handle (the open and the clock check);
//   - DataQuery of a 10,000-record table (about 1 MiB of text);
// each compared with the protocol's fixed waits for it and the raw floor of the same bytes (a raw
// stream of 1032-byte datagrams with the same idle wait after every block). It prints; it asserts
// nothing.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "device_bench_web.h"
#include "qeltra.h"
#include "raw_floor.h"
#include "sim/simulator.h"

using Clock = std::chrono::steady_clock;

namespace {
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
constexpr int kRecords = 10000;
constexpr int kReadAfterBlockMs = 100;  // the read after every block completed with the chunk map on
}  // namespace

int main() {
  qeltra::sim::Simulator simulator;
  if (!simulator.start()) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  std::string records;
  for (int pin = 1; pin <= kRecords; ++pin)
    records += "pin=" + std::to_string(pin) + "\tname=Employee number " + std::to_string(pin) +
               "\tcardno=" + std::to_string(4000000 + pin * 7) + "\tgroup=" + std::to_string(pin % 9) + "\r\n";
  const std::string connection =
      "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(simulator.udpPort()) + ",timeout=2000,passwd=0";

  std::vector<double> connects;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    void *handle = Connect(connection.c_str());
    connects.push_back(secondsSince(t0));
    if (handle == nullptr) {
      std::fprintf(stderr, "Connect failed: %d\n", QELTRA_LASTERROR());
      return 1;
    }
    Disconnect(handle);
  }
  void *handle = Connect(connection.c_str());
  if (handle == nullptr || DataAppend(handle, "user", records.c_str(), nullptr) != kRecords) {
    std::fprintf(stderr, "could not fill the table\n");
    return 1;
  }

  const int32_t capacity = 8 << 20;
  std::vector<char> buffer(static_cast<size_t>(capacity) + 1);
  const qeltra::sim::BulkCounters before = simulator.bulk().counters();
  const auto t0 = Clock::now();
  const int32_t n = DataQuery(handle, buffer.data(), capacity, "user", nullptr, nullptr, nullptr);
  const double query = secondsSince(t0);
  const qeltra::sim::BulkCounters after = simulator.bulk().counters();
  Disconnect(handle);
  if (n != kRecords) {
    std::fprintf(stderr, "DataQuery returned %d\n", n);
    return 1;
  }
  const size_t replyBytes = std::string_view(buffer.data()).size();
  const uint32_t blocks = after.streams - before.streams;
  const uint64_t chunks = after.chunksSent - before.chunksSent;
  const double preparing = (after.prepareMicros - before.prepareMicros) / 1e6;
  const double fixed = blocks * kReadAfterBlockMs / 1000.0;
  const double floor = rawfloor::rawStreamSeconds(chunks, 128);
  const double floorWithWaits = rawfloor::rawStreamSeconds(chunks, 128, kReadAfterBlockMs);
  const double waitsCost = floorWithWaits - floor;

  std::printf("Connect to a ready handle, median       %8.2f ms  (one open, one clock query: one block read)\n",
              rawfloor::median(connects) * 1e3);
  std::printf("DataQuery of %d records (%.2f MiB)    %8.3f s   %u block(s), %llu chunks on the wire\n", kRecords,
              replyBytes / 1048576.0, query, blocks, static_cast<unsigned long long>(chunks));
  std::printf("  fixed waits %.3f s (they cost %.3f s here); device preparation %.3f s; raw floor %.4f s\n", fixed,
              waitsCost, preparing, floor);
  std::printf("  (time - fixed waits) / floor                 %6.2f   (target <= 1.5)\n", (query - fixed) / floor);
  std::printf("  (time - their cost - preparation) / floor    %6.2f\n", (query - waitsCost - preparing) / floor);
  return printWebRows(records, kRecords);
}
