// Device data benchmark on loopback against the in-process simulator, all figures from one run:
//   - Connect until a ready handle (the open and the clock check);
//   - DataQuery of a 10,000-record table (about 1 MiB of text);
// the query compared with the raw floor of the same bytes (a raw stream of 1032-byte datagrams in
// bursts of one block). It prints; it asserts nothing.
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
  const double floor = rawfloor::rawStreamSeconds(chunks, 128);

  std::printf("Connect to a ready handle, median       %8.2f ms  (target <= 5; one open, one clock query)\n",
              rawfloor::median(connects) * 1e3);
  std::printf("DataQuery of %d records (%.2f MiB)    %8.3f s   (target <= 0.030)  %u block(s), %llu chunks\n",
              kRecords, replyBytes / 1048576.0, query, blocks, static_cast<unsigned long long>(chunks));
  std::printf("  device preparation %.3f s; raw floor %.4f s\n", preparing, floor);
  std::printf("  (time - preparation) / floor                 %6.2f   (target <= 1.5)\n", (query - preparing) / floor);
  return printWebRows(records, kRecords);
}
