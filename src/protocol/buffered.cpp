// Buffered memory read: the device prepares a command's whole answer in a buffer of its own (possibly
// LZO1X-compressed), the caller reads it in blocks of adaptive size, each block a chunked download,
// checks the data hash over everything stored, has the buffer released and decompresses.
#include <lzo/lzo1x.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "bulk.h"

namespace qeltra {

namespace {

constexpr int32_t PREPARE_AREA = 1048;
constexpr int32_t PREPARE_PREFIX = 3;  // the value 1, then the command code
constexpr int32_t HASH_PASSES = 5;
constexpr int32_t BLOCK_TRIES = 5;
constexpr int32_t BLOCK_FLOOR = 1024;
// QELTRA_READDATA reads with the caller's block size from this size up, else with the default.
constexpr int32_t MIN_CALLER_BLOCK_SIZE = 496, DEFAULT_BLOCK_SIZE = 8192;
constexpr int32_t FAILURE_BUDGET = 10;
constexpr int32_t RESULT_CAPACITY = QELTRA_RESULT_REPLY_TOO_LARGE;

bool lzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

// The most bytes LZO1X can turn `resultSize` bytes into.
int64_t lzoWorstCase(uint32_t resultSize) { return int64_t{resultSize} + resultSize / 16 + 67; }

bool isBufferedCommand(uint16_t code) {
  switch (code) {
    case OP_DB_READ: case 9: case 11: case 13: case 34: case 111: case 120: case OP_TEXT_QUERY:
      return true;
    default:
      return false;
  }
}

// The data hash of the stored bytes, folded in on a thread of its own block by block while the
// caller requests and reads the next block: the caller tells how far the bytes from the start are
// complete (they are not written again), the hasher follows in order, so the value is the one over
// all of them in one go. Without a thread (a buffer of one block has nothing to overlap with, so it
// starts none) the caller hashes everything itself at the end.
class BackgroundHash {
 public:
  BackgroundHash(std::span<const uint8_t> bytes, bool severalBlocks) : bytes_(bytes) {
    if (!severalBlocks) return;
    more_ = platform::createEvent(false);
    if (more_ != nullptr) thread_ = platform::startThread(&BackgroundHash::main, this);
  }
  ~BackgroundHash() {
    stop();
    if (more_ != nullptr) platform::destroyEvent(more_);
  }
  BackgroundHash(const BackgroundHash &) = delete;
  BackgroundHash &operator=(const BackgroundHash &) = delete;

  // The first `count` bytes are complete.
  void advance(int32_t count) {
    if (thread_ == nullptr) return;
    complete_.store(count, std::memory_order_release);
    platform::setEvent(more_);
  }
  // The data hash of the first `count` bytes, all of them complete.
  uint32_t finish(int32_t count) {
    advance(count);
    stop();
    const auto n = static_cast<size_t>(count);
    if (hashed_ > n) return dataHash(bytes_.first(n));  // not what was followed: start afresh
    return hash32(bytes_.subspan(hashed_, n - hashed_), running_) % DATA_HASH_MODULUS;
  }

 private:
  static int main(void *raw) {
    auto *h = static_cast<BackgroundHash *>(raw);
    for (;;) {
      platform::resetEvent(h->more_);  // before the look, so an advance after it is not missed
      const auto complete = static_cast<size_t>(h->complete_.load(std::memory_order_acquire));
      if (complete > h->hashed_) {
        h->running_ = hash32(h->bytes_.subspan(h->hashed_, complete - h->hashed_), h->running_);
        h->hashed_ = complete;
        continue;
      }
      if (h->stopping_.load(std::memory_order_acquire)) return 0;
      platform::waitEvent(h->more_, RECEIVE_ENABLE_POLL_MS);
    }
  }
  void stop() {
    if (thread_ == nullptr) return;
    stopping_.store(true, std::memory_order_release);
    platform::setEvent(more_);
    platform::joinThread(thread_);  // the hasher's fields are the caller's again
    thread_ = nullptr;
  }

  std::span<const uint8_t> bytes_;
  platform::Event *more_ = nullptr;
  platform::Thread *thread_ = nullptr;
  std::atomic<int32_t> complete_{0};
  std::atomic<bool> stopping_{false};
  size_t hashed_ = 0;     // the hasher's while it runs
  uint32_t running_ = 0;  // hash32 of the first hashed_ bytes
};

int32_t readMemory(ProtocolSession *s, int32_t command, int32_t offset, int32_t size, int32_t maxBlockSize,
                   int32_t tries, uint8_t *output, BackgroundHash *hash = nullptr) {
  if (size == 0) return 0;
  if (size < 0 || offset < 0 || maxBlockSize < 1 || output == nullptr || int64_t{offset} + size > INT32_MAX) return -2;
  if (s->readBlockSize <= 0) s->readBlockSize = maxBlockSize;
  int32_t block = maxBlockSize <= s->readBlockSize
                      ? maxBlockSize
                      : static_cast<int32_t>((int64_t{s->readBlockSize} + maxBlockSize) / 2);
  int32_t budget = FAILURE_BUDGET;
  int32_t sum = 0;
  SilentRun silence;
  while (size > 0) {
    const int32_t part = block < size ? block : size;
    const int32_t r = readBlock(s, command, offset, part, tries, output, silence);
    if (r == 0) {
      offset += part;
      output += part;
      sum += part;
      size -= part;
      if (hash != nullptr) hash->advance(sum);
      s->readBlockSize = block;
      budget = FAILURE_BUDGET;
    } else if (r == -2) {
      return -2;
    } else {
      block /= 8;
      if (block < BLOCK_FLOOR) {
        if (budget == 0) return -3;
        --budget;
        block = BLOCK_FLOOR;
      }
    }
  }
  return sum;
}

// The release of the device buffer; the command word ends with its status.
void release(ProtocolSession *s, int16_t *command, uint8_t *area, int32_t timeout) {
  *command = static_cast<int16_t>(OP_BULK_RELEASE);
  exchange(s, command, area, MAX_DATA, 0, timeout, AfterReply::StayPaused, nullptr);
}

int32_t bufferedRead(ProtocolSession *s, int16_t *command, const uint8_t *request, int32_t requestLength,
                     uint8_t *buffer, int32_t capacity, int32_t maxBlockSize, int32_t timeout) {
  // Every exchange here leaves the thread paused; it reads again when the read returns, so events
  // keep flowing between reads.
  const ResumeReadingOnExit resume(s);
  if (requestLength < 0 || requestLength + PREPARE_PREFIX > MAX_DATA || (requestLength > 0 && request == nullptr)) {
    *command = STATUS_LINK_FAILED;
    return -1;
  }
  if (buffer == nullptr || capacity < 0) capacity = 0;
  alignas(8) uint8_t area[PREPARE_AREA] = {};
  area[0] = 1;
  storeU16(area + 1, static_cast<uint16_t>(*command));
  if (requestLength > 0) std::memcpy(area + PREPARE_PREFIX, request, static_cast<size_t>(requestLength));
  *command = static_cast<int16_t>(OP_BUFFER_PREPARE);
  exchange(s, command, area, PREPARE_AREA, requestLength + PREPARE_PREFIX, addTimeout(timeout, PREPARE_EXTRA_MS),
           AfterReply::StayPaused, nullptr);
  const int32_t replyLength = s->replyLength.load(std::memory_order_acquire);

  if (*command == static_cast<int16_t>(OP_BULK_CHUNK)) {  // the device sent the answer itself
    if (replyLength < 0 || replyLength > capacity) {
      *command = STATUS_TRANSFER_FAILED;
      return RESULT_CAPACITY;
    }
    if (replyLength > 0) std::memcpy(buffer, s->rxPacket + HEADER_SIZE, static_cast<size_t>(replyLength));
    *command = asWord(REPLY_OK);
    return replyLength;
  }
  if (!wordIs(*command, REPLY_OK)) return -1;
  if (replyLength < BUFFER_INFO_SIZE) {  // not a BufferInfo: the area still holds request bytes
    *command = STATUS_TRANSFER_FAILED;
    return -1;
  }
  const BufferInfo info = loadBufferInfo(area);
  if (info.resultSize == 0 || info.storedSize <= 0) return 0;

  if (info.resultSize > static_cast<uint32_t>(capacity) ||
      (info.compressed == 0 && info.storedSize > capacity)) {
    release(s, command, area, timeout);
    return RESULT_CAPACITY;
  }
  // An uncompressed buffer holds the answer in its first resultSize bytes: all stored bytes are read
  // and hashed, and one storing fewer would return bytes the device never sent. A compressed one can
  // be no larger than LZO makes it.
  const bool plausible = info.compressed != 0 ? info.storedSize <= lzoWorstCase(info.resultSize)
                                              : static_cast<uint32_t>(info.storedSize) >= info.resultSize;
  std::unique_ptr<uint8_t[]> compressed;
  if (plausible && info.compressed != 0)
    compressed.reset(new (std::nothrow) uint8_t[static_cast<size_t>(info.storedSize)]);
  if (!plausible || (info.compressed != 0 && compressed == nullptr)) {
    release(s, command, area, timeout);
    *command = STATUS_TRANSFER_FAILED;
    return 0;
  }
  uint8_t *target = info.compressed != 0 ? compressed.get() : buffer;
  const std::span<const uint8_t> stored(target, static_cast<size_t>(info.storedSize));

  int32_t n = 0;
  bool intact = false;
  for (int32_t pass = 0; pass < HASH_PASSES && !intact; ++pass) {
    BackgroundHash hash(stored, info.storedSize > maxBlockSize);  // every pass hashes afresh
    n = readMemory(s, OP_BUFFER_READ, 0, info.storedSize, maxBlockSize, BLOCK_TRIES, target, &hash);
    if (n <= 0) break;
    intact = hash.finish(info.storedSize) == info.storedHash;
    if (!intact) n = 0;
  }
  release(s, command, area, timeout);

  if (n > 0 && info.compressed != 0) {
    lzo_uint produced = static_cast<lzo_uint>(capacity);
    const bool ok = lzoReady() && lzo1x_decompress_safe(stored.data(), static_cast<lzo_uint>(stored.size()), buffer,
                                                        &produced, nullptr) == LZO_E_OK;
    if (!ok || produced != info.resultSize) {
      n = 0;
      intact = false;
    }
  }
  // Blocks that could not be read already say so in the result; a read whose bytes never proved
  // right says so in the command word, so it is not taken for an empty answer.
  if (n == 0 && !intact) *command = STATUS_TRANSFER_FAILED;
  return n > 0 ? static_cast<int32_t>(info.resultSize) : n;
}

}  // namespace

int32_t readBlock(ProtocolSession *s, int32_t command, int32_t offset, int32_t size, int32_t tries, uint8_t *output,
                  SilentRun &silence) {
  // The block request goes out from an area of its own, so it never lands past the end of output.
  uint8_t request[BLOCK_REQUEST_SIZE];
  while (tries > 0) {
    storeBlockRequest(request, BlockRequest{offset, size});
    int16_t word = static_cast<int16_t>(command);
    const int32_t got =
        download(s, &word, request, BLOCK_REQUEST_SIZE, output, size, ChunkMap::On, s->blockTimeout, size, &silence);
    --tries;
    if (wordIs(word, REPLY_OK)) {
      if (got == size) return 0;
      continue;  // "completed" with another count: a failed block, never stale bytes taken as data
    }
    if (silence.givenUp()) return -2;  // the device has gone quiet: the read ends here
    if (word != STATUS_TRANSFER_FAILED && word != static_cast<int16_t>(OP_BULK_CHUNK) && word != STATUS_LINK_FAILED)
      return -2;
  }
  return -1;
}

}  // namespace qeltra

using namespace qeltra;

extern "C" {

QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA2(void *session, int16_t *command, void *buffer, int32_t capacity,
                                                int32_t requestLength, int32_t maxBlockSize, int32_t timeout) {
  if (command == nullptr) return -1;
  auto *s = static_cast<ProtocolSession *>(session);
  const SessionCall call(s);
  if (!call.admitted()) {
    *command = STATUS_LINK_FAILED;
    return -1;
  }
  auto *bytes = static_cast<uint8_t *>(buffer);
  return bufferedRead(s, command, bytes, requestLength, bytes, capacity, maxBlockSize, clampTimeout(timeout));
}

QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA(void *session, int16_t *command, void *buffer, int32_t capacity,
                                               int32_t requestLength, int32_t blockSize, int32_t timeout) {
  if (command == nullptr) return 0;
  auto *s = static_cast<ProtocolSession *>(session);
  const SessionCall call(s);
  if (!call.admitted() || (buffer == nullptr && requestLength > 0)) {
    *command = STATUS_LINK_FAILED;
    return 0;
  }
  auto *bytes = static_cast<uint8_t *>(buffer);
  timeout = clampTimeout(timeout);
  const int16_t code = *command;
  if (isBufferedCommand(static_cast<uint16_t>(code))) {
    const int32_t result = QELTRA_READDATA2(session, command, buffer, capacity, requestLength,
                                            blockSize >= MIN_CALLER_BLOCK_SIZE ? blockSize : DEFAULT_BLOCK_SIZE, timeout);
    if (wordIs(*command, REPLY_UNSUPPORTED)) {
      // Nothing was written into buffer before that answer: it still holds the caller's request.
      *command = code;
    } else {
      return wordIs(*command, REPLY_ERROR) ? 0 : result;
    }
  }
  return download(s, command, bytes, requestLength, bytes, capacity, ChunkMap::On, timeout,
                  int64_t{capacity} - MAX_DATA);
}

QELTRA_API int32_t QELTRA_CALL QELTRA_READMEMORY(void *session, int32_t command, int32_t offset, int32_t size,
                                                 int32_t maxBlockSize, int32_t tries, void *output) {
  auto *s = static_cast<ProtocolSession *>(session);
  const SessionCall call(s);
  if (!call.admitted()) return -2;
  return readMemory(s, command, offset, size, maxBlockSize, tries, static_cast<uint8_t *>(output));
}

QELTRA_API int32_t QELTRA_CALL QELTRA_READDB(void *session, int32_t requestByte, int32_t maxBlockSize, void *buffer,
                                             int32_t *capacity) {
  auto *s = static_cast<ProtocolSession *>(session);
  const SessionCall call(s);
  if (!call.admitted() || capacity == nullptr) return -1;
  const int32_t room = buffer != nullptr ? *capacity : 0;
  const uint8_t request = static_cast<uint8_t>(requestByte);
  if (room >= 1) *static_cast<uint8_t *>(buffer) = request;
  int16_t word = static_cast<int16_t>(OP_DB_READ);
  return bufferedRead(s, &word, &request, 1, static_cast<uint8_t *>(buffer), room, maxBlockSize, READ_DB_TIMEOUT_MS);
}

}  // extern "C"
