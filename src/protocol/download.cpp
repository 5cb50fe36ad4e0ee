// Chunked download: one request, answered by OP_BULK_BEGIN (total size and chunk size) and a stream of
// chunk packets that the device sends without acknowledgement, or by one OP_BULK_CHUNK reply that
// carries the data itself. The chunks are read straight from the transport on the caller's thread
// while the receive thread stays paused.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "bulk.h"

namespace qeltra {

namespace {

constexpr int32_t ATTEMPTS_WITH_MAP = 6;
// Every drain ends after this many packets or DRAIN_MAX_MS, whichever comes first, so a device or a
// stranger that keeps sending can never hold the caller.
constexpr int32_t DRAIN_MAX_PACKETS = 4 * MAX_MAPPED_CHUNKS;

// Reads and discards until a read of `readMs` stays silent (bounded as above).
void drain(ProtocolSession *s, uint8_t *area, int32_t readMs, int32_t pauseMs) {
  const uint32_t start = platform::tickMs();
  for (int32_t i = 0; i < DRAIN_MAX_PACKETS && !cancelled(s); ++i) {
    if (transportRead(s->transport, area, MAX_PACKET, readMs) <= 0) return;
    if (platform::tickMs() - start >= DRAIN_MAX_MS) return;
    if (pauseMs > 0) platform::sleepMs(pauseMs);
  }
}

// Result values of a failed chunk phase.
constexpr int32_t CHUNK_BAD_CHECKSUM = QELTRA_CHUNK_BAD_CHECKSUM, CHUNK_OUT_OF_BOUNDS = QELTRA_CHUNK_OUT_OF_BOUNDS,
                  CHUNKS_MISSING = QELTRA_CHUNKS_MISSING, ATTEMPT_FAILED = QELTRA_CHUNK_ATTEMPT_FAILED;

using PaceClock = std::chrono::steady_clock;

int64_t microsBetween(PaceClock::time_point from, PaceClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// A wait fitted to a pace: `factor` times `micros`, rounded up to milliseconds, at least `floorMs`
// and never more than `fullMs`.
int32_t fittedWait(int64_t micros, int32_t factor, int32_t floorMs, int32_t fullMs) {
  const int64_t fitted = (std::max<int64_t>(micros, 0) * factor + 999) / 1000;
  return static_cast<int32_t>(std::min<int64_t>(fullMs, std::max<int64_t>(fitted, floorMs)));
}

// Outcome of the chunk phase: the result and whether the attempt succeeded.
struct ChunkPhase {
  int32_t result;
  bool ok;
  bool silent;  // it ended in silence without a single chunk
  AttemptTrail trail{};
};

// One chunk phase: what it reads, where the chunks go and what it marks.
struct ChunkStream {
  BulkInfo info;
  int32_t count;                  // chunks announced
  uint16_t expected;              // the sequence number the request carried
  int32_t readMs;                 // every read's time-out
  uint8_t *buffer;                // chunk i lands at i * chunkSize
  bool mapped;                    // the chunk map is on: checksums are tested
  std::span<uint8_t> attemptMap;  // this attempt's marks, one per chunk, in both modes
  const uint8_t *carriedMap;      // marks of earlier attempts; null when none are kept
  LinkPace &pace;                 // the session's chunk spacing, learnt from this stream too
  AttemptTrail before;            // how the attempt before this one ended
};

ChunkPhase readChunks(ProtocolSession *s, uint8_t *area, const ChunkStream &stream) {
  const auto &[info, count, expected, readMs, buffer, mapped, attemptMap, carriedMap, pace, before] = stream;
  int32_t accepted = 0;
  bool sawChunk0 = false;
  bool malformed = false;
  int32_t result = 0;
  bool endedInSilence = false;  // the loop ended with a read that stayed silent
  bool endedEarly = false;      // ... and that read waited less than the full chunk wait
  // Packets that are not chunks of this transfer may come in, but never without end.
  int32_t skipBudget = 2 * count + 64;
  int32_t missing = count;  // chunk indexes marked neither here nor by an earlier attempt
  if (carriedMap != nullptr)
    for (int32_t i = 0; i < count; ++i) missing -= carriedMap[i] != 0 ? 1 : 0;
  const int32_t missingBefore = missing;
  int32_t highest = -1;
  // With the chunk map, a stream that has brought a packet has stopped once none came for a quiet
  // time fitted to the spacing seen on the session: the request goes out again at the speed of the
  // link instead of after a full chunk wait. The first packet after the announcement is waited for
  // with the full wait (a device may be slow to start), and so is every packet up to the index at
  // which the attempt before stopped short, should that attempt have ended early (a device that
  // pauses at the same place in every stream gets through its pause the second time). Until the
  // session has measured a gap between two packets of a stream, every read waits the full wait.
  const int32_t holdThrough = before.stoppedAfter;  // -1 unless that attempt ended early
  bool started = false;
  PaceClock::time_point last{};
  int64_t streamGapUs = 0;  // the largest gap between two packets of this stream
  while (count > 0 && missing > 0) {
    const bool fitted = mapped && started && highest > holdThrough && pace.spaced;
    const int64_t gapUs = std::max(pace.largestGapUs, streamGapUs);
    const int32_t waitMs = !fitted                ? readMs
                           : highest + 1 == count ? fittedWait(gapUs, REORDER_GAP_FACTOR, REORDER_FLOOR_MS, readMs)
                                                  : fittedWait(gapUs, QUIET_GAP_FACTOR, QUIET_FLOOR_MS, readMs);
    const int32_t n = transportRead(s->transport, area, MAX_PACKET, waitMs);
    if (cancelled(s)) {  // the session is being closed under this call
      malformed = true;
      result = ATTEMPT_FAILED;
      break;
    }
    if (n == 0) {
      endedInSilence = true;
      endedEarly = waitMs < readMs;
      result = missing == 0 ? info.totalSize : CHUNKS_MISSING;
      break;
    }
    if (n < HEADER_SIZE || n > MAX_PACKET) {  // a fragment: not a packet of this protocol
      malformed = true;
      result = ATTEMPT_FAILED;
      break;
    }
    const PacketHeader h = readHeader(area);
    // An event or a fresh announcement is never a chunk, whatever its sequence word says; an
    // unacknowledged event is repeated by the device and delivered later.
    const bool foreign = h.sequence != expected || h.code == OP_EVENT || h.code == OP_BULK_BEGIN;
    const int32_t index = h.session;
    const int32_t length = n - HEADER_SIZE;
    const int64_t offset = static_cast<int64_t>(index) * info.chunkSize;
    if (!foreign) {  // a packet of this stream: the spacing is learnt from it
      const PaceClock::time_point now = PaceClock::now();
      if (started) {
        streamGapUs = std::max(streamGapUs, microsBetween(last, now));
        pace.spaced = true;
      }
      started = true;
      last = now;
    }
    if (!foreign && (index >= count || offset + length > info.totalSize)) {
      result = CHUNK_OUT_OF_BOUNDS;
      break;
    }
    if (!foreign) highest = std::max(highest, index);
    // A repeat of a chunk already in (a duplicating link) brings the transfer no closer to complete:
    // it is passed over like a foreign packet, so repeats never end the phase before the chunks
    // still missing have come.
    if (foreign || attemptMap[static_cast<size_t>(index)] != 0) {
      if (--skipBudget < 0) {
        malformed = true;
        result = ATTEMPT_FAILED;
        break;
      }
      continue;
    }
    // Tested before the copy, so a damaged repeat never overwrites good bytes of an earlier attempt.
    if (mapped && !checksumMatches(std::span<const uint8_t>(area, static_cast<size_t>(n)))) {
      result = CHUNK_BAD_CHECKSUM;
      break;
    }
    if (length > 0) std::memcpy(buffer + offset, area + HEADER_SIZE, static_cast<size_t>(length));
    if (index == 0) sawChunk0 = true;
    attemptMap[static_cast<size_t>(index)] = 1;
    ++accepted;
    // Complete as soon as the last missing chunk is in: the rest of a repeated stream is not waited
    // for (its packets reach the receive thread, which drops them).
    if (carriedMap == nullptr || carriedMap[index] == 0) --missing;
  }
  const bool silent = endedInSilence && accepted == 0;
  pace.stalled = endedInSilence && !endedEarly;
  // The spacing the next streams are fitted to: this stream's, or half of what was known before,
  // whichever is larger. A device that is slow in every stream keeps its waits; one hiccup of a
  // busy machine is forgotten within a few streams.
  pace.largestGapUs = std::max(streamGapUs, pace.largestGapUs / 2);
  const AttemptTrail trail{endedEarly, missingBefore - missing, endedEarly && highest + 1 < count ? highest : -1};
  if (malformed) return {result, false, false, trail};
  // Complete means every chunk index arrived, in either mode; without the chunk map an empty
  // announcement is no answer at all. A complete transfer ends at once: a late repeat of one of its
  // chunks reaches the receive thread, which drops it, since no exchange waits for that sequence
  // number any more.
  const bool answered = mapped || (accepted > 0 && sawChunk0);
  if (answered && missing == 0) return {info.totalSize, true, false, trail};
  return {result < 0 ? result : ATTEMPT_FAILED, false, silent, trail};
}

}  // namespace

int32_t downloadAttempt(ProtocolSession *s, int16_t *word, const DownloadCall &call) {
  const auto &[request, requestLength, buffer, capacity, chunkMap, timeout, directLength, carried, silence, trail] = call;
  const AttemptTrail before = trail != nullptr ? *trail : AttemptTrail{};
  if (trail != nullptr) *trail = AttemptTrail{};
  const bool useChunkMap = chunkMap == ChunkMap::On;
  alignas(8) uint8_t area[MAX_PACKET];  // the chunk reads' own packet area (rxPacket is not touched)
  int32_t result = 0;
  // The thread stays paused from the reply on, so the chunks are read here alone; it reads again
  // when the attempt ends, on every path.
  const ResumeReadingOnExit resume(s);
  // A block of a buffered read is answered at once by a device that has it prepared: once the
  // session has seen a block request answered, a request that got no answer in a wait fitted to
  // the answers seen goes out again (a lost request costs a round trip, not a block time-out).
  // Not after a wait that the device let pass in silence: a device that may be stalled or gone
  // gets the full waits and no more requests than they allow.
  LinkPace &pace = s->pace;
  const int32_t firstWait =
      silence != nullptr && pace.answered && !pace.stalled && silence->waits == 0
          ? fittedWait(pace.longestAnswerUs, ANSWER_FACTOR, ANSWER_FLOOR_MS, timeout)
          : -1;
  const PaceClock::time_point sent = PaceClock::now();
  exchange(s, word, request, MAX_DATA, requestLength, timeout, AfterReply::StayPaused, nullptr, silence, firstWait);
  const bool answeredBlock = silence != nullptr && *word != STATUS_NO_REPLY && *word != STATUS_LINK_FAILED;
  if (answeredBlock) {
    // How long the answer took; after a repeat, counted from the repeat (the answer to a lost first
    // send), unless it came so late that the device itself was slow.
    int64_t took = microsBetween(sent, PaceClock::now());
    if (firstWait >= 0 && took > int64_t{firstWait} * 1000) took -= int64_t{firstWait} * 1000;
    pace.longestAnswerUs = std::max(pace.longestAnswerUs, took);
    pace.answered = true;
  }
  // Any answer but an announcement is heard; an announcement counts by the chunks that follow it.
  if (answeredBlock && *word != static_cast<int16_t>(OP_BULK_BEGIN)) silence->heard();
  const int32_t replyLength = s->replyLength.load(std::memory_order_acquire);

  if (*word == static_cast<int16_t>(OP_BULK_CHUNK)) {
    if (replyLength >= 0 && replyLength == directLength && replyLength <= capacity) {
      if (replyLength > 0) std::memcpy(buffer, s->rxPacket + HEADER_SIZE, static_cast<size_t>(replyLength));
      *word = asWord(REPLY_OK);
      result = replyLength;
    } else if (silence != nullptr) {
      // To a block request, a chunk in place of the answer is a stream whose announcement was lost:
      // what has come in is taken off the link and the request goes out again at once; the rest of
      // the stream reaches the receive thread, which drops it (its sequence number is not awaited).
      drain(s, area, 0, 0);
    } else {
      drain(s, area, DRAIN_READ_MS, DIRECT_DRAIN_PAUSE_MS);
    }
  } else if (wordIs(*word, REPLY_ERROR)) {
    // stays; result 0
  } else if (*word != static_cast<int16_t>(OP_BULK_BEGIN)) {
    *word = STATUS_NO_REPLY;
  } else {
    const BulkInfo info = replyLength >= BULK_INFO_SIZE ? loadBulkInfo(request) : BulkInfo{-1, 0};
    const int64_t count64 =
        info.chunkSize >= 1 && info.totalSize >= 0 ? (int64_t{info.totalSize} + info.chunkSize - 1) / info.chunkSize : -1;
    // Chunks carried from earlier attempts count only under the announcement they came with; another
    // one forgets them before anything else is judged, a failed capacity test included.
    if (carried != nullptr && (carried->totalSize != info.totalSize || carried->chunkSize != info.chunkSize)) {
      std::memset(carried->map, 0, sizeof carried->map);
      carried->totalSize = 0;
      carried->chunkSize = 0;
    }
    if (count64 < 0 || (useChunkMap && count64 > MAX_MAPPED_CHUNKS)) {
      // An announcement that no chunk stream can match: fail the attempt before reading any chunk.
      *word = STATUS_TRANSFER_FAILED;
      result = ATTEMPT_FAILED;
      drain(s, area, DRAIN_READ_MS, 0);
    } else if (capacity < info.totalSize) {
      *word = STATUS_TRANSFER_FAILED;
      drain(s, area, CAPACITY_DRAIN_READ_MS, 0);
    } else {
      const int32_t count = static_cast<int32_t>(count64);
      // This attempt's marks: on the stack with the chunk map (at most MAX_MAPPED_CHUNKS), else one
      // byte per announced chunk, no more than the capacity that the total already fits into.
      uint8_t mappedMarks[MAX_MAPPED_CHUNKS];
      const size_t mapSize = static_cast<size_t>(count);
      std::unique_ptr<uint8_t[]> plainMarks;
      if (!useChunkMap && mapSize > 0) plainMarks.reset(new (std::nothrow) uint8_t[mapSize]());
      uint8_t *attemptMap = useChunkMap ? mappedMarks : plainMarks.get();
      if (useChunkMap && mapSize > 0) std::memset(attemptMap, 0, mapSize);
      const bool marked = attemptMap != nullptr || mapSize == 0;
      // The sequence number that the request carried, in 16-bit arithmetic (right across the wrap).
      const uint16_t expected = static_cast<uint16_t>(s->nextSequence.load(std::memory_order_relaxed) - 1);
      const ChunkPhase phase =
          !marked ? ChunkPhase{ATTEMPT_FAILED, false, false}
                  : readChunks(s, area,
                     ChunkStream{info, count, expected, timeout / CHUNK_READ_SHARE, buffer, useChunkMap,
                                 std::span<uint8_t>(attemptMap, mapSize), carried != nullptr ? carried->map : nullptr,
                                 pace, before});
      result = phase.result;
      if (trail != nullptr) *trail = phase.trail;
      if (silence != nullptr) {
        if (phase.silent) silence->quiet();
        else silence->heard();
      }
      if (phase.ok) {
        *word = asWord(REPLY_OK);
      } else {
        *word = STATUS_TRANSFER_FAILED;
        if (carried != nullptr) {
          for (size_t i = 0; i < mapSize; ++i)
            if (attemptMap[i] != 0) carried->map[i] = 1;
          carried->totalSize = info.totalSize;
          carried->chunkSize = info.chunkSize;
        }
        // A stream that was seen to stop is not waited for again: only what has already come in
        // is taken off the link (later stragglers reach the receive thread, which drops them).
        drain(s, area, phase.trail.endedEarly ? 0 : DRAIN_READ_MS, 0);
      }
    }
  }
  return result;
}

int32_t download(ProtocolSession *s, int16_t *command, const uint8_t *request, int32_t requestLength, uint8_t *buffer,
                 int32_t capacity, ChunkMap chunkMap, int32_t timeout, int64_t directLength, SilentRun *silence) {
  uint8_t original[MAX_DATA];  // the request as the caller gave it
  uint8_t sent[MAX_DATA];      // what the exchange sends; the reply's data overwrite it
  const bool copy = requestLength > 0 && requestLength <= MAX_DATA && request != nullptr;
  if (copy) std::memcpy(original, request, static_cast<size_t>(requestLength));
  if (buffer == nullptr || capacity < 0) capacity = 0;

  CarriedChunks carried;  // zero-filled: nothing carried yet
  const bool useChunkMap = chunkMap == ChunkMap::On;
  int32_t attemptsLeft = useChunkMap ? ATTEMPTS_WITH_MAP : 1;
  int16_t word = 0;
  int32_t result = 0;
  AttemptTrail trail;
  int32_t uncounted = 0;  // attempts that did not use up the budget
  while (attemptsLeft > 0) {
    word = *command;
    if (copy) std::memcpy(sent, original, static_cast<size_t>(requestLength));
    result = downloadAttempt(s, &word,
                             DownloadCall{sent, requestLength, buffer, capacity, chunkMap, timeout, directLength,
                                          useChunkMap ? &carried : nullptr, silence, &trail});
    if (wordIs(word, REPLY_ERROR) || (wordIs(word, REPLY_OK) && result >= 0)) break;
    if (silence != nullptr && silence->givenUp()) break;
    if (cancelled(s)) {
      word = STATUS_LINK_FAILED;
      break;
    }
    // An attempt that ended early but placed chunks no attempt before it had placed does not use up
    // the budget: at most one more request for each, and never more of them than the chunk map
    // holds (a device that keeps changing its announcement cannot hold the call).
    if (useChunkMap && trail.endedEarly && trail.fresh > 0 && uncounted < MAX_MAPPED_CHUNKS) {
      ++uncounted;
      continue;
    }
    --attemptsLeft;
  }
  *command = word;
  return result;
}

}  // namespace qeltra

using namespace qeltra;

extern "C" QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA1(void *session, int16_t *command, void *buffer,
                                                           int32_t capacity, int32_t requestLength,
                                                           int32_t useChunkMap, int32_t timeout) {
  if (command == nullptr) return 0;
  const SessionCall call(static_cast<ProtocolSession *>(session));
  if (!call.admitted() || (buffer == nullptr && requestLength > 0)) {
    *command = STATUS_LINK_FAILED;
    return 0;
  }
  // A direct answer is taken when the caller's capacity exceeds its data length by exactly 1024.
  return download(static_cast<ProtocolSession *>(session), command, static_cast<const uint8_t *>(buffer),
                  requestLength, static_cast<uint8_t *>(buffer), capacity,
                  useChunkMap != 0 ? ChunkMap::On : ChunkMap::Off, clampTimeout(timeout), int64_t{capacity} - MAX_DATA);
}
