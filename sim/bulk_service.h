// The device side of the bulk transfers: answers that span many packets (downloads and prepared
// buffers) and data blocks that the client uploads in chunks.
//
// Downloads. A content provider produces the whole answer of a command from its request bytes:
//
//   sim.bulk().setProvider(300, [](std::span<const uint8_t> request) { return pattern(4 << 20); });
//
// The command is then answered two ways:
//   - sent directly: OP_BULK_BEGIN with the total size and the chunk size, then every chunk
//     (OP_BULK_CHUNK, session word = chunk index, sequence = the request's), streamed back to back
//     without waiting for acknowledgements;
//   - through OP_BUFFER_PREPARE (1, code, request): the answer is kept in the peer's device buffer,
//     LZO1X-1 compressed when that makes it smaller, and described by the 13-byte buffer info
//     (compressed, stored size, result size, data hash of the stored bytes); OP_BUFFER_READ
//     (offset, size) streams a slice of it like a direct download; OP_BULK_RELEASE frees it.
//
// Uploads. OP_BULK_BEGIN (4-byte total) starts receiving, OP_BULK_CHUNK pieces are appended (a chunk
// resent under the same sequence number is taken once), OP_BULK_CHECKSUM answers the data hash of
// what arrived, and the next command with an upload consumer gets the block with its request:
//
//   sim.bulk().setConsumer(110, [](std::span<const uint8_t> request, std::span<const uint8_t> block) {
//     return qeltra::sim::UploadReply{qeltra::REPLY_OK, {}};
//   });
//
// Every state is per peer and session; requests that repeat the last one (same sequence number,
// resent after a lost reply or duplicated on the way) are answered again without being applied twice.
// There is no limit on the number of peers: the states are bounded by memory only. When the stored
// prepared buffers of all peers would pass maxPreparedBytes, or the peers pass maxPeers, the states
// used longest ago are dropped, each with one log line.
// Malformed requests get REPLY_ERROR.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/device_model.h"

namespace qeltra::sim {

using ContentProvider = std::function<std::vector<uint8_t>(std::span<const uint8_t> request)>;

struct UploadReply {
  uint16_t code = 0;  // reply code, REPLY_OK for instance
  std::vector<uint8_t> data;
  std::optional<uint16_t> sessionWord;  // the reply's session word; the session id when unset
};
using UploadConsumer = std::function<UploadReply(std::span<const uint8_t> request, std::span<const uint8_t> block)>;

struct BulkOptions {
  int32_t chunkSize = 1024;          // data bytes per download chunk, 1 to 1024
  bool compress = true;              // LZO1X-1 for prepared buffers when it makes them smaller
  bool prepareUnsupported = false;   // answer OP_BUFFER_PREPARE with REPLY_UNSUPPORTED
  bool checksumUnsupported = false;  // answer OP_BULK_CHECKSUM with REPLY_UNSUPPORTED
  uint32_t directLimit = 0;          // prepared answers of 1 to this many bytes (at most 1024) go back
                                     // at once as one OP_BULK_CHUNK reply
  uint32_t maxUpload = 64u << 20;    // larger announced uploads are refused
  uint32_t maxAnswer = 256u << 20;   // larger provider answers are refused
  uint64_t maxPreparedBytes = uint64_t{1} << 30;  // all peers' stored prepared buffers together
  size_t maxPeers = 65536;                        // peers with a state
  // Where a dropped state is told (unset: stderr); called under the service's lock, so it must not
  // call the service.
  std::function<void(const std::string &)> log;
};

struct BulkCounters {
  uint32_t prepares = 0;         // buffers prepared (repeats of a prepare not counted)
  uint32_t streams = 0;          // downloads streamed (direct and block reads)
  uint64_t chunksSent = 0;
  uint32_t uploadChunks = 0;     // chunks appended
  uint32_t repeatedChunks = 0;   // chunks that repeated one already appended
  uint32_t releases = 0;
  uint32_t droppedStates = 0;    // peer states (or their prepared buffers) dropped for room
  uint32_t refused = 0;          // requests answered with REPLY_ERROR
  uint64_t prepareMicros = 0;    // time spent producing, compressing and hashing prepared answers
};

class BulkService {
 public:
  // Registers the bulk commands (1500 to 1504, 119) in the device's handler table.
  explicit BulkService(Device &device, BulkOptions options = {});
  BulkService(const BulkService &) = delete;
  BulkService &operator=(const BulkService &) = delete;

  void setOptions(const BulkOptions &options);
  BulkOptions options() const;

  // Registers (or, with a null function, removes) the provider of a command and the command's
  // handler in the device, which streams the answer when the command comes directly.
  void setProvider(uint16_t code, ContentProvider provider);
  // Registers (or removes) the consumer of a command that follows an upload.
  void setConsumer(uint16_t code, UploadConsumer consumer);

  // The last block whose upload completed, of any peer.
  std::vector<uint8_t> lastUpload() const;
  BulkCounters counters() const;
  // Forgets every peer's buffers and uploads.
  void reset();

 private:
  struct Prepared {
    uint16_t sequence = 0;  // of the OP_BUFFER_PREPARE that made it
    std::shared_ptr<const std::vector<uint8_t>> stored;
    std::vector<uint8_t> info;  // the reply that described it (buffer info or direct chunk)
    uint16_t replyCode = 0;
  };
  struct Upload {
    uint16_t beginSequence = 0;
    uint16_t lastSequence = 0;  // of the announcement or the last chunk appended
    int32_t total = 0;
    std::vector<uint8_t> data;
    std::chrono::steady_clock::time_point touched{};
  };
  struct Answered {  // the last consumer command, replayed when it repeats
    uint16_t code = 0, sequence = 0, replyCode = 0, sessionWord = 0;
    std::vector<uint8_t> data;
  };
  struct PeerState {
    uint16_t sessionId = 0;
    uint64_t lastUse = 0;  // of the service's use counter
    std::optional<Prepared> prepared;
    std::optional<Upload> upload;
    std::optional<Answered> answered;
  };

  PeerState &stateLocked(const Request &request);
  // Stores `prepared` for the request's peer, dropping the buffers used longest ago while all of
  // them together would pass the bound.
  void storePreparedLocked(const Request &request, Prepared prepared);
  void tellLocked(const std::string &line) const;
  static size_t storedSize(const std::optional<Prepared> &prepared);
  void refuse(const Request &request);
  void stream(const Request &request, std::span<const uint8_t> answer, int32_t chunkSize);
  void direct(const Request &request);
  void prepare(const Request &request);
  void readBuffer(const Request &request);
  void release(const Request &request);
  void begin(const Request &request);
  void chunk(const Request &request);
  void checksum(const Request &request);
  void consume(const Request &request);

  Device &device_;
  mutable std::mutex mutex_;
  BulkOptions options_;
  std::map<uint16_t, ContentProvider> providers_;
  std::map<uint16_t, UploadConsumer> consumers_;
  std::map<Peer, PeerState> peers_;
  uint64_t uses_ = 0;
  uint64_t preparedBytes_ = 0;  // stored bytes of every peer's prepared buffer
  std::vector<uint8_t> lastUpload_;
  BulkCounters counters_;
};

}  // namespace qeltra::sim
