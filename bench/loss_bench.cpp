// Loss benchmark on loopback against the in-process simulator, all figures from one run: a DataQuery
// of 20,000 records (a compressed buffered read of about 180 chunks) and a buffered read of 16 MiB
// (QELTRA_READDATA, block size 131072), each over a link that drops 0 %, 0.5 %, 1 %, 2 % and 5 % of
// the packets in both directions (the simulator's seeded loss fault). Every row prints the median
// of its runs and its ratio to the clean row's median.
//
// A row makes at most `--runs` runs (default 5) and starts no run after its time cap (`--cap-s`,
// default 120 s); a run still going at the cap is cut by closing its session from another thread
// and counts as longer than the cap. `--query-only` leaves out the 16 MiB rows. It prints; it asserts
// nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "harness/random_bytes.h"
#include "qeltra.h"
#include "sim/simulator.h"

using Clock = std::chrono::steady_clock;
using namespace qeltra;

namespace {

constexpr int kRecords = 20000;
constexpr uint16_t kBufferedCommand = 120;  // read through a prepared device buffer
constexpr int32_t kBlockSize = 131072;
constexpr double kLosses[] = {0, 0.005, 0.01, 0.02, 0.05};

struct Settings {
  int runs = 5;
  double capSeconds = 120;
  bool queryOnly = false;
  bool bufferedOnly = false;
  std::optional<double> loss;  // only the clean row and this one
  uint32_t seed = 1;
};

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string userRecords() {
  std::string records;
  for (int i = 0; i < kRecords; ++i)
    records += "pin=" + std::to_string(100000 + i) + "\tname=user " + std::to_string(i) + "\r\n";
  return records;
}

std::vector<uint8_t> incompressible(size_t size) { return testdata::randomBytes(size, 1); }

// Closes what `close` names once `capSeconds` have passed, unless disarmed first.
class Watchdog {
 public:
  template <class Close>
  Watchdog(double capSeconds, Close close)
      : thread_([this, capSeconds, close] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, std::chrono::duration<double>(capSeconds), [this] { return done_; })) {
            fired_ = true;
            lock.unlock();
            close();
          }
        }) {}
  // True when the watchdog had already cut the run.
  bool disarm() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false, fired_ = false;
  std::thread thread_;
};

// One run: seconds, or nothing when it failed or was cut.
struct Run {
  std::optional<double> seconds;
  bool cut = false;
};

// Every row's packets, the clean row's too, pass the simulator's fault stage, so the ratios show
// what the loss costs and nothing of the stage itself (a stall that never comes keeps it in place).
sim::Options lossyLink(double loss, uint32_t seed) {
  sim::Options options;
  options.inbound.loss = options.outbound.loss = loss;
  options.outbound.stallMs = 1;
  options.outbound.stallEvery = UINT32_MAX;
  options.faultSeed = seed;
  return options;
}

Run queryRun(uint16_t port, double capSeconds) {
  const std::string connection =
      "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(port) + ",timeout=5000,passwd=0";
  void *device = nullptr;
  for (int attempt = 0; attempt < 20 && device == nullptr; ++attempt) device = Connect(connection.c_str());
  if (device == nullptr) return {};
  std::vector<char> answer(8u << 20);
  std::atomic<void *> open{device};
  Watchdog watchdog(capSeconds, [&] {
    if (void *d = open.exchange(nullptr)) Disconnect(d);
  });
  const auto t0 = Clock::now();
  const int32_t found = DataQuery(device, answer.data(), static_cast<int32_t>(answer.size()), "user", "", "", "");
  const double seconds = secondsSince(t0);
  const bool cut = watchdog.disarm();
  if (void *d = open.exchange(nullptr)) Disconnect(d);
  if (cut) return {std::nullopt, true};
  if (found != kRecords) return {};
  return {seconds, false};
}

Run bufferedRun(uint16_t port, const std::vector<uint8_t> &data, double capSeconds) {
  void *session = nullptr;
  for (int attempt = 0; attempt < 20 && session == nullptr; ++attempt)
    session = QELTRA_INIT("netwire.dll", "127.0.0.1", port, 0, nullptr, 0, 0);
  if (session == nullptr) return {};
  std::vector<uint8_t> buffer(data.size());
  std::atomic<void *> open{session};
  Watchdog watchdog(capSeconds, [&] {
    if (void *s = open.exchange(nullptr)) QELTRA_CLOSE(s);
  });
  int16_t word = kBufferedCommand;
  buffer[0] = 0;
  const auto t0 = Clock::now();
  const int32_t result =
      QELTRA_READDATA(session, &word, buffer.data(), static_cast<int32_t>(buffer.size()), 1, kBlockSize, 5000);
  const double seconds = secondsSince(t0);
  const bool cut = watchdog.disarm();
  if (void *s = open.exchange(nullptr)) QELTRA_CLOSE(s);
  if (cut) return {std::nullopt, true};
  if (word != static_cast<int16_t>(REPLY_OK) || result != static_cast<int32_t>(data.size()) || buffer != data) {
    std::fprintf(stderr, "16 MiB read failed: word %d, result %d, %s\n", word, result,
                 buffer == data ? "bytes right" : "bytes differ");
    return {};
  }
  return {seconds, false};
}

struct Row {
  std::vector<Run> runs;
  // The median, cut and failed runs counted as longest; nothing when that median is such a run.
  std::optional<double> median() const {
    std::vector<double> v;
    for (const Run &r : runs) v.push_back(r.seconds.value_or(1e300));
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const double m = v[(v.size() - 1) / 2];
    return m < 1e299 ? std::optional<double>(m) : std::nullopt;
  }
  int cut() const {
    return static_cast<int>(std::count_if(runs.begin(), runs.end(), [](const Run &r) { return r.cut; }));
  }
  int failed() const {
    return static_cast<int>(
        std::count_if(runs.begin(), runs.end(), [](const Run &r) { return !r.cut && !r.seconds; }));
  }
};

template <class OneRun>
Row measure(const Settings &settings, OneRun oneRun) {
  Row row;
  const auto t0 = Clock::now();
  for (int i = 0; i < settings.runs; ++i) {
    const double left = settings.capSeconds - secondsSince(t0);
    if (left <= 0) break;
    row.runs.push_back(oneRun(left));
  }
  return row;
}

void print(const char *what, double loss, const Row &row, std::optional<double> clean, const sim::Simulator &sim) {
  std::string runs;
  for (const Run &r : row.runs) {
    char text[32];
    if (r.seconds) std::snprintf(text, sizeof text, " %.3f", *r.seconds);
    else std::snprintf(text, sizeof text, r.cut ? " cut" : " failed");
    runs += text;
  }
  const auto median = row.median();
  char value[64], ratio[64];
  if (median) std::snprintf(value, sizeof value, "%8.3f s", *median);
  else std::snprintf(value, sizeof value, "   > cap  ");
  if (median && clean && *clean > 0) std::snprintf(ratio, sizeof ratio, "%7.2f x clean", *median / *clean);
  else std::snprintf(ratio, sizeof ratio, "%15s", "-");
  const sim::FaultCounters out = sim.faultCounters(sim::Direction::Outbound);
  const sim::FaultCounters in = sim.faultCounters(sim::Direction::Inbound);
  std::printf("%-22s loss %4.1f %%  median %s  %s  runs:%s  (dropped %u of %u out, %u of %u in)\n", what, loss * 100,
              value, ratio, runs.c_str(), out.dropped, out.passed, in.dropped, in.passed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--query-only") settings.queryOnly = true;
    else if (arg == "--runs" && i + 1 < argc) settings.runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--cap-s" && i + 1 < argc) settings.capSeconds = std::atof(argv[++i]);
    else if (arg == "--buffered-only") settings.bufferedOnly = true;
    else if (arg == "--loss" && i + 1 < argc) settings.loss = std::atof(argv[++i]) / 100;
    else if (arg == "--seed" && i + 1 < argc) settings.seed = static_cast<uint32_t>(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--query-only | --buffered-only] [--loss PERCENT] [--runs N] [--cap-s S] [--seed N]\n",
                   argv[0]);
      return 2;
    }
  }
  std::printf("cap %.0f s per row, up to %d runs per row; a row's median counts cut runs as longest\n",
              settings.capSeconds, settings.runs);
  const std::string records = userRecords();
  std::optional<double> cleanQuery, cleanBuffered;
  std::vector<double> losses;
  for (double loss : kLosses)
    if (!settings.loss || loss == 0 || loss == *settings.loss) losses.push_back(loss);
  if (settings.loss && *settings.loss != 0 && std::find(losses.begin(), losses.end(), *settings.loss) == losses.end())
    losses.push_back(*settings.loss);
  for (double loss : settings.bufferedOnly ? std::vector<double>{} : losses) {
    sim::Simulator simulator(lossyLink(loss, settings.seed));
    if (!simulator.start()) {
      std::fprintf(stderr, "simulator did not start\n");
      return 1;
    }
    if (sim::DataModel::resultOf(simulator.data().handle(
            "Action=Append&Table=user",
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(records.data()), records.size()))) != kRecords) {
      std::fprintf(stderr, "records not appended\n");
      return 1;
    }
    const sim::BulkCounters before = simulator.bulk().counters();
    const Row row = measure(settings, [&](double left) { return queryRun(simulator.udpPort(), left); });
    if (loss == 0) {
      cleanQuery = row.median();
      const sim::BulkCounters after = simulator.bulk().counters();
      if (!row.runs.empty())
        std::printf("query of %d records: %llu chunks per run\n", kRecords,
                    static_cast<unsigned long long>((after.chunksSent - before.chunksSent) / row.runs.size()));
    }
    print("query 20,000 records", loss, row, cleanQuery, simulator);
  }
  if (settings.queryOnly) return 0;
  const std::vector<uint8_t> data = incompressible(16u << 20);
  for (double loss : losses) {
    sim::Simulator simulator(lossyLink(loss, settings.seed));
    if (!simulator.start()) {
      std::fprintf(stderr, "simulator did not start\n");
      return 1;
    }
    simulator.bulk().setProvider(kBufferedCommand, [&data](std::span<const uint8_t>) { return data; });
    const Row row = measure(settings, [&](double left) { return bufferedRun(simulator.udpPort(), data, left); });
    if (loss == 0) cleanBuffered = row.median();
    print("buffered read 16 MiB", loss, row, cleanBuffered, simulator);
  }
  return 0;
}
