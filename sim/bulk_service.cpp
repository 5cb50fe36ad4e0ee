/*
 * Serves the simulator's bulk commands, keeping what each peer has prepared or uploaded in one map
 * guarded by one mutex. A download runs from a provider through direct() to stream(), or through
 * prepare() into a stored buffer that readBuffer() slices and release() frees. An upload runs from
 * begin() through chunk() to consume(), with checksum() as a check in between. Sequence numbers
 * tell a new request from a repeated or late one. Providers, consumers and replies run with the
 * mutex released, so a peer's state is looked up again afterwards instead of being held by
 * reference.
 */
#include "sim/bulk_service.h"

#include <arpa/inet.h>
#include <lzo/lzo1x.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

namespace qeltra::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kUploadIdle = std::chrono::seconds(2);  // an idle upload yields to any announcement
// One flag byte and three 32-bit words: 1 + 4 + 4 + 4.
constexpr int32_t kBufferInfoSize = 13;
constexpr int32_t kBulkInfoSize = 8;
constexpr uint32_t kMaxChunks = 65536;     // the chunk index is a 16-bit word

// True when sequence a was sent after b (within half the 16-bit circle).
bool isAfter(uint16_t a, uint16_t b) {
  // The subtraction wraps, so order survives the overflow of the counter: a = 2, b = 65535 gives d
  // = 3, which is after; swapped, d = 65533, which is not. Equal numbers are not after each other,
  // which is how repeats are recognised.
  const uint16_t d = static_cast<uint16_t>(a - b);
  return d != 0 && d < 0x8000;
}

void ensureLzo() {
  // LZO wants lzo_init before its first use, and requests may arrive on several threads, so it
  // runs exactly once.
  static std::once_flag once;
  std::call_once(once, [] { lzo_init(); });
}

// LZO1X-1 output of `input` when it is smaller, else nothing.
std::optional<std::vector<uint8_t>> compressed(std::span<const uint8_t> input) {
  if (input.empty()) return std::nullopt;
  ensureLzo();
  // The compressor does not check the end of its output, so the buffer must hold LZO's worst case
  // for data that grows: 16000 input bytes need 16000 + 1000 + 67 = 17067.
  std::vector<uint8_t> out(input.size() + input.size() / 16 + 64 + 3);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint outLength = 0;
  if (lzo1x_1_compress(input.data(), input.size(), out.data(), &outLength, work.data()) != LZO_E_OK ||
      outLength >= input.size())
    return std::nullopt;
  out.resize(outLength);
  return out;
}

}  // namespace

BulkService::BulkService(Device &device, BulkOptions options) : device_(device) {
  // Goes through setOptions() so that the constructor's options are clamped as well.
  setOptions(options);
  // The handlers capture this, so the service must outlive the device's use of them.
  device_.setHandler(OP_BUFFER_PREPARE, [this](const Request &r) { prepare(r); });
  device_.setHandler(OP_BUFFER_READ, [this](const Request &r) { readBuffer(r); });
  device_.setHandler(OP_BULK_RELEASE, [this](const Request &r) { release(r); });
  device_.setHandler(OP_BULK_BEGIN, [this](const Request &r) { begin(r); });
  device_.setHandler(OP_BULK_CHUNK, [this](const Request &r) { chunk(r); });
  device_.setHandler(OP_BULK_CHECKSUM, [this](const Request &r) { checksum(r); });
}

void BulkService::setOptions(const BulkOptions &options) {
  std::lock_guard lock(mutex_);
  options_ = options;
  // stream() divides by the chunk size and puts each chunk into one packet, so it must be at least
  // 1 and at most MAX_DATA.
  options_.chunkSize = std::clamp(options_.chunkSize, 1, MAX_DATA);
  // A direct answer travels as the data of a single reply packet, which sets its upper bound.
  options_.directLimit = std::min<uint32_t>(options_.directLimit, MAX_DATA);
}

BulkOptions BulkService::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void BulkService::setProvider(uint16_t code, ContentProvider provider) {
  bool any;
  {
    std::lock_guard lock(mutex_);
    if (provider)
      providers_[code] = std::move(provider);
    else
      providers_.erase(code);
    any = providers_.count(code) > 0 || consumers_.count(code) > 0;
  }
  // Provider and consumer of a code share one device handler. Removing one of them keeps the
  // handler while the other remains; an empty Handler is set once both are gone.
  device_.setHandler(code, any ? Handler([this](const Request &r) { direct(r); }) : Handler());
}

void BulkService::setConsumer(uint16_t code, UploadConsumer consumer) {
  bool any;
  {
    std::lock_guard lock(mutex_);
    if (consumer)
      consumers_[code] = std::move(consumer);
    else
      consumers_.erase(code);
    any = providers_.count(code) > 0 || consumers_.count(code) > 0;
  }
  device_.setHandler(code, any ? Handler([this](const Request &r) { direct(r); }) : Handler());
}

std::vector<uint8_t> BulkService::lastUpload() const {
  std::lock_guard lock(mutex_);
  return lastUpload_;
}

BulkCounters BulkService::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

// Providers, consumers, options, counters and the last completed upload stay. The byte total must
// be cleared together with the states it sums up.
void BulkService::reset() {
  std::lock_guard lock(mutex_);
  peers_.clear();
  preparedBytes_ = 0;
}

// Counts only the bytes held for block reads; a direct answer has no stored buffer and counts as
// 0. Each place that drops or replaces a prepared buffer subtracts this from preparedBytes_ first.
size_t BulkService::storedSize(const std::optional<Prepared> &prepared) {
  return prepared && prepared->stored ? prepared->stored->size() : 0;
}

namespace {

// The peer's address and port for the log ("127.0.0.1:40123", "[::1]:40123").
std::string describe(const Peer &peer) {
  sockaddr_storage address{};
  // Copying into a sockaddr_storage gives the casts below a properly aligned object, and the
  // length is capped at its size. Families other than IPv4 and IPv6 are shown as "?".
  std::memcpy(&address, peer.address.data(), std::min<size_t>(peer.length, sizeof address));
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return text;
}

}  // namespace

void BulkService::tellLocked(const std::string &line) const {
  if (options_.log)
    options_.log(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Finds or creates the state of the request's peer and marks it as just used. The caller must hold
// the mutex, and the reference is good only while it does: another request may drop the state
// afterwards.
BulkService::PeerState &BulkService::stateLocked(const Request &request) {
  auto it = peers_.find(request.peer());
  if (it == peers_.end()) {
    // A limit of 0 counts as 1, so there is always an entry to drop here and room for the current
    // peer. The dropped peer loses its upload and its replayable answer too, not just its prepared
    // buffer.
    if (peers_.size() >= std::max<size_t>(options_.maxPeers, 1)) {
      auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                     [](const auto &a, const auto &b) { return a.second.lastUse < b.second.lastUse; });
      tellLocked("bulk: dropped the state of peer " + describe(oldest->first) + ", used longest ago: more than " +
                 std::to_string(options_.maxPeers) + " peers");
      preparedBytes_ -= storedSize(oldest->second.prepared);
      ++counters_.droppedStates;
      peers_.erase(oldest);
    }
    it = peers_.emplace(request.peer(), PeerState{}).first;
  }
  PeerState &state = it->second;
  state.lastUse = ++uses_;
  // The whole state is replaced, so the session id and the use mark have to be set again, and the
  // old buffer's bytes leave the total before it goes.
  if (state.sessionId != request.sessionId()) {  // a new session starts with nothing
    preparedBytes_ -= storedSize(state.prepared);
    state = PeerState{};
    state.sessionId = request.sessionId();
    state.lastUse = uses_;
  }
  return state;
}

void BulkService::storePreparedLocked(const Request &request, Prepared prepared) {
  PeerState &own = stateLocked(request);
  // The peer's old buffer goes first: its bytes no longer count against the bound, and the search
  // below cannot pick this peer.
  preparedBytes_ -= storedSize(own.prepared);
  own.prepared.reset();
  const uint64_t size = prepared.stored ? prepared.stored->size() : 0;
  // With a bound of 100, buffers of 60 and 30 and a new one of 50, dropping the older 60 is
  // enough: 30 + 50 = 80. Only buffers are dropped, never map entries, so the reference to this
  // peer's state stays valid.
  while (preparedBytes_ + size > options_.maxPreparedBytes) {
    PeerState *oldest = nullptr;
    const Peer *oldestPeer = nullptr;
    for (auto &[peer, state] : peers_)
      if (storedSize(state.prepared) > 0 && (oldest == nullptr || state.lastUse < oldest->lastUse)) {
        oldest = &state;
        oldestPeer = &peer;
      }
    // Nothing is left to drop, so a buffer that exceeds the bound on its own is stored all the
    // same.
    if (oldest == nullptr) break;
    tellLocked("bulk: dropped the prepared buffer of peer " + describe(*oldestPeer) + " (" +
               std::to_string(storedSize(oldest->prepared)) + " bytes), used longest ago: the prepared buffers would pass " +
               std::to_string(options_.maxPreparedBytes) + " bytes");
    preparedBytes_ -= storedSize(oldest->prepared);
    oldest->prepared.reset();
    ++counters_.droppedStates;
  }
  preparedBytes_ += size;
  own.prepared = std::move(prepared);
}

// Takes the mutex itself, which is not recursive, so callers must have released it.
void BulkService::refuse(const Request &request) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.refused;
  }
  request.reply(REPLY_ERROR);
}

// OP_BULK_BEGIN with the sizes, then the chunks back to back; no acknowledgement is awaited.
void BulkService::stream(const Request &request, std::span<const uint8_t> answer, int32_t chunkSize) {
  const size_t size = static_cast<size_t>(chunkSize);
  // Rounds up: 2500 bytes in chunks of 1024 give 3 chunks, the last of 452 bytes. An empty answer
  // gives none, and only the announcement is sent.
  const size_t count = (answer.size() + size - 1) / size;
  // With 1024-byte chunks, 65536 of them carry 64 MiB; a larger prepared buffer has to be read in
  // several slices.
  if (answer.size() > static_cast<size_t>(INT32_MAX) || count > kMaxChunks) return refuse(request);
  std::array<uint8_t, kBulkInfoSize> info{};
  storeU32(info.data(), static_cast<uint32_t>(answer.size()));
  storeU32(info.data() + 4, static_cast<uint32_t>(chunkSize));
  request.reply(OP_BULK_BEGIN, info);
  // The chunks go out back to back, a batch of them per system call.
  constexpr size_t kBatch = 32;
  std::array<std::array<uint8_t, MAX_PACKET>, kBatch> packets;
  // These spans point into packets, which the next batch overwrites, so sendPackets must be done
  // with them when it returns.
  std::array<std::span<const uint8_t>, kBatch> batch;
  for (size_t first = 0; first < count; first += kBatch) {
    const size_t n = std::min(kBatch, count - first);
    for (size_t j = 0; j < n; ++j) {
      // The index runs over the whole stream, not the batch: the second packet of the second batch
      // is chunk 33, at byte 33792 for 1024-byte chunks.
      const size_t i = first + j, at = i * size;
      const int32_t length = buildPacket(packets[j], OP_BULK_CHUNK, static_cast<uint16_t>(i), request.sequence(),
                                         answer.subspan(at, std::min(size, answer.size() - at)));
      batch[j] = std::span<const uint8_t>(packets[j]).first(static_cast<size_t>(length));
    }
    request.sendPackets(std::span<const std::span<const uint8_t>>(batch).first(n));
  }
  std::lock_guard lock(mutex_);
  ++counters_.streams;
  counters_.chunksSent += count;
}

// A command with a consumer takes the uploaded block; one with only a provider is streamed.
void BulkService::direct(const Request &request) {
  ContentProvider provider;
  int32_t chunkSize;
  uint32_t maxAnswer;
  {
    std::unique_lock lock(mutex_);
    if (consumers_.count(request.code()) > 0) {
      // consume() locks the mutex again, so it must be free here.
      lock.unlock();
      return consume(request);
    }
    auto it = providers_.find(request.code());
    if (it == providers_.end()) {
      lock.unlock();
      request.reply(REPLY_UNSUPPORTED);
      return;
    }
    // The provider and limits are copied out because the provider runs unlocked: it may take long
    // without blocking other peers, and may be replaced meanwhile.
    provider = it->second;
    chunkSize = options_.chunkSize;
    maxAnswer = options_.maxAnswer;
  }
  std::vector<uint8_t> answer;
  try {
    answer = provider(request.data());
  } catch (const std::exception &) {
    return refuse(request);
  }
  if (answer.size() > maxAnswer) return refuse(request);
  stream(request, answer, chunkSize);
}

// Request: the value 1, the command code (16 bits), the command's request bytes.
void BulkService::prepare(const Request &request) {
  const auto data = request.data();
  ContentProvider provider;
  BulkOptions options;
  {
    std::unique_lock lock(mutex_);
    options = options_;
    // A request that fails this test leaves the provider empty and is refused below, like a code
    // without a provider.
    if (!options.prepareUnsupported && data.size() >= 3 && data[0] == 1) {
      PeerState &state = stateLocked(request);
      // The same sequence number means the client is asking again, so the stored reply is sent
      // without running the provider a second time.
      if (state.prepared && state.prepared->sequence == request.sequence()) {  // a repeat: answer again
        const Prepared again = *state.prepared;
        lock.unlock();
        request.reply(again.replyCode, again.info);
        return;
      }
      auto it = providers_.find(loadU16(data.data() + 1));
      if (it != providers_.end()) provider = it->second;
    }
  }
  if (options.prepareUnsupported) {
    request.reply(REPLY_UNSUPPORTED);
    return;
  }
  if (!provider) return refuse(request);
  const Clock::time_point started = Clock::now();
  std::vector<uint8_t> answer;
  try {
    answer = provider(data.subspan(3));
  } catch (const std::exception &) {
    return refuse(request);
  }
  // readBuffer() takes signed 32-bit offsets, so bytes beyond INT32_MAX could not be reached.
  if (answer.size() > options.maxAnswer || answer.size() > static_cast<size_t>(INT32_MAX)) return refuse(request);

  Prepared prepared;
  prepared.sequence = request.sequence();
  // An empty answer takes the other branch and is described as a buffer of size 0. A direct answer
  // stores nothing, so a later readBuffer() is refused.
  if (!answer.empty() && answer.size() <= options.directLimit) {
    prepared.replyCode = OP_BULK_CHUNK;
    prepared.info = answer;
  } else {
    // Read before the answer may be moved into the stored buffer, which would leave it empty.
    const uint32_t resultSize = static_cast<uint32_t>(answer.size());
    std::optional<std::vector<uint8_t>> packed;
    if (options.compress) packed = compressed(answer);
    const bool isCompressed = packed.has_value();
    auto stored = std::make_shared<const std::vector<uint8_t>>(isCompressed ? std::move(*packed) : std::move(answer));
    prepared.replyCode = REPLY_OK;
    prepared.info.resize(kBufferInfoSize);
    prepared.info[0] = isCompressed ? 1 : 0;
    storeU32(prepared.info.data() + 1, static_cast<uint32_t>(stored->size()));
    storeU32(prepared.info.data() + 5, resultSize);
    // The hash covers the bytes as stored, so for a compressed buffer it is checked before
    // unpacking.
    storeU32(prepared.info.data() + 9, dataHash(*stored));
    prepared.stored = std::move(stored);
  }
  {
    std::lock_guard lock(mutex_);
    // Passes a copy because the reply below still needs the description; the stored bytes
    // themselves are shared, not copied.
    storePreparedLocked(request, prepared);
    ++counters_.prepares;
    counters_.prepareMicros += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
  }
  request.reply(prepared.replyCode, prepared.info);
}

// Request: offset and size (signed 32 bits each) of a slice of the prepared buffer.
void BulkService::readBuffer(const Request &request) {
  const auto data = request.data();
  if (data.size() < 8) return refuse(request);
  // Widened to 64 bits so that the sum below cannot overflow, as with offset 2147483647 and size
  // 1.
  const int64_t offset = static_cast<int32_t>(loadU32(data.data()));
  const int64_t size = static_cast<int32_t>(loadU32(data.data() + 4));
  std::shared_ptr<const std::vector<uint8_t>> stored;
  int32_t chunkSize;
  {
    std::lock_guard lock(mutex_);
    PeerState &state = stateLocked(request);
    // Sharing ownership keeps the bytes alive while they are streamed, even if a release or
    // another peer's prepare drops the buffer meanwhile.
    if (state.prepared) stored = state.prepared->stored;
    chunkSize = options_.chunkSize;
  }
  if (!stored || offset < 0 || size < 0 || offset + size > static_cast<int64_t>(stored->size()))
    return refuse(request);
  stream(request, std::span<const uint8_t>(*stored).subspan(static_cast<size_t>(offset), static_cast<size_t>(size)),
         chunkSize);
}

// Frees the prepared buffer and the upload that came before this request; a late copy of an older
// release leaves newer ones alone.
void BulkService::release(const Request &request) {
  {
    std::lock_guard lock(mutex_);
    PeerState &state = stateLocked(request);
    bool freed = false;
    // A buffer prepared at sequence 20 is freed by a release at 25 but not by a late copy of one
    // sent at 15. The reply is REPLY_OK either way, so a repeated release does no harm.
    if (state.prepared && isAfter(request.sequence(), state.prepared->sequence)) {
      preparedBytes_ -= storedSize(state.prepared);
      state.prepared.reset();
      freed = true;
    }
    if (state.upload && isAfter(request.sequence(), state.upload->lastSequence)) {
      state.upload.reset();
      freed = true;
    }
    if (freed) ++counters_.releases;
  }
  request.reply(REPLY_OK);
}

// Request: the total size of the upload, signed 32 bits.
void BulkService::begin(const Request &request) {
  const auto data = request.data();
  if (data.size() != 4) return refuse(request);
  const int32_t total = static_cast<int32_t>(loadU32(data.data()));
  {
    std::unique_lock lock(mutex_);
    if (total < 0 || static_cast<uint32_t>(total) > options_.maxUpload) {
      lock.unlock();
      return refuse(request);
    }
    PeerState &state = stateLocked(request);
    const Clock::time_point now = Clock::now();
    // A repeat of this announcement, or a late copy of an older one, changes nothing.
    const bool stale = state.upload && (request.sequence() == state.upload->beginSequence ||
                                        (!isAfter(request.sequence(), state.upload->lastSequence) &&
                                         now - state.upload->touched < kUploadIdle));
    // After an announcement at 10 and chunks 11 and 12, a late copy of 10 or 9 is ignored, while
    // 13 starts over and discards what had arrived. Once the upload has been idle for 2 seconds, 9
    // would start over too; 10 still would not.
    if (!stale) {
      Upload &upload = state.upload.emplace();
      upload.beginSequence = upload.lastSequence = request.sequence();
      upload.total = total;
      upload.data.reserve(static_cast<size_t>(total));
      upload.touched = now;
      // An empty upload is complete at once and gets no chunk to record it as the last one.
      if (total == 0) lastUpload_.clear();
    }
  }
  request.reply(REPLY_OK);
}

void BulkService::chunk(const Request &request) {
  const auto data = request.data();
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    PeerState &state = stateLocked(request);
    if (state.upload) {
      Upload &upload = *state.upload;
      // Answered with REPLY_OK, since the client resends when the first reply was lost; appending
      // again would corrupt the block.
      if (!isAfter(request.sequence(), upload.lastSequence)) {  // already appended
        ++counters_.repeatedChunks;
        // Data that would pass the announced total is refused whole, and the last sequence stays
        // as it was. Accepted chunks are appended in order of arrival.
        accepted = true;
      } else if (upload.data.size() + data.size() <= static_cast<size_t>(upload.total)) {
        upload.data.insert(upload.data.end(), data.begin(), data.end());
        upload.lastSequence = request.sequence();
        upload.touched = Clock::now();
        ++counters_.uploadChunks;
        if (upload.data.size() == static_cast<size_t>(upload.total)) lastUpload_ = upload.data;
        accepted = true;
      }
    }
    if (!accepted) ++counters_.refused;
  }
  request.reply(accepted ? REPLY_OK : REPLY_ERROR);
}

void BulkService::checksum(const Request &request) {
  std::array<uint8_t, 4> hash{};
  uint16_t code = REPLY_ERROR;
  {
    std::lock_guard lock(mutex_);
    PeerState &state = stateLocked(request);
    if (options_.checksumUnsupported) {
      code = REPLY_UNSUPPORTED;
    } else if (state.upload) {
      // Covers what has arrived so far, so the hash of an unfinished upload is answered too.
      storeU32(hash.data(), dataHash(state.upload->data));
      code = REPLY_OK;
    } else {
      ++counters_.refused;
    }
  }
  request.reply(code, code == REPLY_OK ? std::span<const uint8_t>(hash) : std::span<const uint8_t>());
}

// The command after an upload: the consumer gets its request and the complete block (an empty one
// when nothing was uploaded); an upload still under way is refused.
void BulkService::consume(const Request &request) {
  UploadConsumer consumer;
  std::vector<uint8_t> block;
  {
    std::unique_lock lock(mutex_);
    PeerState &state = stateLocked(request);
    // A repeat must not run the consumer twice, so its recorded reply is sent again. Only commands
    // whose consumer returned are recorded; a refused one is examined afresh when it repeats.
    if (state.answered && state.answered->code == request.code() && state.answered->sequence == request.sequence()) {
      const Answered again = *state.answered;
      lock.unlock();
      request.reply(again.replyCode, again.sessionWord, again.data);
      return;
    }
    auto it = consumers_.find(request.code());
    if (it != consumers_.end()) consumer = it->second;
    if (state.upload) {
      // Clearing the consumer sends an unfinished upload to the refusal below. A finished one is
      // copied, not taken: it stays until a release, a new announcement or the loss of the peer's
      // state.
      if (state.upload->data.size() != static_cast<size_t>(state.upload->total)) consumer = nullptr;
      else block = state.upload->data;
    }
  }
  if (!consumer) return refuse(request);
  UploadReply reply;
  try {
    reply = consumer(request.data(), block);
  } catch (const std::exception &) {
    return refuse(request);
  }
  // A reply that does not fit into one packet becomes an error, which is recorded and replayed
  // like any other reply.
  if (reply.data.size() > static_cast<size_t>(MAX_DATA)) reply = UploadReply{REPLY_ERROR, {}, {}};
  const uint16_t sessionWord = reply.sessionWord.value_or(request.sessionId());
  {
    std::lock_guard lock(mutex_);
    // Looked up anew because the state may have been dropped or reset while the consumer ran.
    stateLocked(request).answered = Answered{request.code(), request.sequence(), reply.code, sessionWord, reply.data};
  }
  request.reply(reply.code, sessionWord, reply.data);
}

}  // namespace qeltra::sim
