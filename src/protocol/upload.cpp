// Chunked upload: an OP_BULK_BEGIN announcement, then the block in OP_BULK_CHUNK requests of up to
// 1024 bytes, one at a time, each with its own attempts, under a per-session time-out that follows the
// link's pace; and the upload that is verified by the device's data hash, applied by a command and
// released.
#include <cstring>

#include "bulk.h"

namespace qeltra {

namespace {

constexpr int32_t CHUNK_ATTEMPTS = 5;
constexpr int32_t COMMAND_AREA = 2048;

bool chunkAccepted(int16_t word) {
  return wordIs(word, REPLY_OK) || wordIs(word, REPLY_OK_DATA) ||
         wordIs(word, REPLY_OK_EMPTY);
}

// Sends the chunks of `block`; the number of bytes left unsent (0 when all were accepted).
int32_t sendChunks(ProtocolSession *s, const uint8_t *block, int32_t remaining, uint32_t start) {
  uint32_t accepted = 0;
  while (remaining > 0) {
    const int32_t size = remaining < MAX_DATA ? remaining : MAX_DATA;
    // Every attempt of this chunk goes out under the number it first carried, also after a send that
    // failed (and so did not advance nextSequence).
    const uint16_t sequence = s->nextSequence.load(std::memory_order_relaxed);
    bool ok = false;
    for (int32_t attempts = CHUNK_ATTEMPTS; attempts > 0 && !ok; --attempts) {
      s->nextSequence.store(sequence, std::memory_order_relaxed);
      int16_t word = static_cast<int16_t>(OP_BULK_CHUNK);
      int32_t timeouts = 0;
      // The exchange only reads the request; the reply's data are not asked for.
      exchange(s, &word, const_cast<uint8_t *>(block), 0, size, s->uploadTimeout, AfterReply::StayPaused, &timeouts);
      if (timeouts > 0) {
        s->uploadTimeout = addTimeout(s->uploadTimeout, UPLOAD_TIMEOUT_RAISE_MS);
        if (s->uploadTimeout >= UPLOAD_TIMEOUT_GIVE_UP_MS && word == STATUS_NO_REPLY) return remaining;
      }
      ok = chunkAccepted(word);
    }
    if (!ok) return remaining;
    if (accepted % 10 == 0) {
      const uint32_t perChunk = (platform::tickMs() - start) / (accepted + 1);
      const uint32_t next = (perChunk + static_cast<uint32_t>(s->uploadTimeout) + UPLOAD_PACE_EXTRA_MS) / 2;
      s->uploadTimeout = next < UPLOAD_TIMEOUT_FLOOR_MS ? UPLOAD_TIMEOUT_FLOOR_MS : next > INT32_MAX ? INT32_MAX : static_cast<int32_t>(next);
    }
    ++accepted;
    remaining -= size;
    block += size;
  }
  return 0;
}

int32_t upload(ProtocolSession *s, const uint8_t *block, int32_t blockLength, int32_t timeout) {
  const ResumeReadingOnExit resume(s);  // the chunks' exchanges leave the thread paused
  const uint32_t start = platform::tickMs();
  if (s->uploadTimeout == 0) s->uploadTimeout = timeout;
  uint8_t announce[16] = {};
  storeU32(announce, static_cast<uint32_t>(blockLength));
  int16_t word = static_cast<int16_t>(OP_BULK_BEGIN);
  exchange(s, &word, announce, sizeof announce, 4, timeout, AfterReply::Resume, nullptr);
  int32_t remaining = blockLength;
  if (wordIs(word, REPLY_OK) && blockLength > 0)
    remaining = block != nullptr ? sendChunks(s, block, blockLength, start) : blockLength;
  return remaining == 0 ? 1 : 0;
}

}  // namespace

}  // namespace qeltra

using namespace qeltra;

extern "C" {

QELTRA_API int32_t QELTRA_CALL QELTRA_SENDDATA(void *session, const void *block, int32_t blockLength, int32_t timeout) {
  auto *s = static_cast<ProtocolSession *>(session);
  const SessionCall call(s);
  if (!call.admitted()) return 0;
  return upload(s, static_cast<const uint8_t *>(block), blockLength, clampTimeout(timeout));
}

QELTRA_API int32_t QELTRA_CALL QELTRA_SENDCMDDATA(void *session, int16_t *command, const void *block,
                                                  int32_t blockLength, const void *request, int32_t requestLength,
                                                  int32_t timeout) {
  if (command == nullptr) return 0;
  timeout = clampTimeout(timeout);
  const auto *bytes = static_cast<const uint8_t *>(block);
  if (session == nullptr || (bytes == nullptr && blockLength > 0)) {
    *command = STATUS_NO_REPLY;
    return 0;
  }
  const SessionCall call(static_cast<ProtocolSession *>(session));
  if (!call.admitted()) {
    *command = STATUS_LINK_FAILED;
    return 0;
  }
  const uint32_t hash = blockLength > 0 ? dataHash(std::span<const uint8_t>(bytes, static_cast<size_t>(blockLength))) : 0;
  if (QELTRA_SENDDATA(session, block, blockLength, timeout) == 0) {
    *command = STATUS_NO_REPLY;
    return 0;
  }

  int16_t verify = static_cast<int16_t>(OP_BULK_CHECKSUM);
  uint8_t reported[4] = {};
  QELTRA_SENDCMD(session, &verify, reported, sizeof reported, 0, timeout);
  const bool unsupported = wordIs(verify, REPLY_UNSUPPORTED);
  if (!unsupported && !(wordIs(verify, REPLY_OK) && loadU32(reported) == hash)) return 0;

  // The command goes from a copy that also takes its reply; a request that does not fit a packet is
  // refused by the exchange without being copied.
  uint8_t area[COMMAND_AREA] = {};
  const bool fits = requestLength >= 0 && requestLength <= MAX_DATA && (requestLength == 0 || request != nullptr);
  if (fits && requestLength > 0) std::memcpy(area, request, static_cast<size_t>(requestLength));
  const int32_t result = QELTRA_SENDCMD(session, command, area, COMMAND_AREA, fits ? requestLength : MAX_DATA + 1,
                                        scaleTimeout(timeout, UPLOAD_COMMAND_FACTOR));
  if (!wordIs(*command, REPLY_OK) && !wordIs(*command, REPLY_OK_EMPTY)) return result;

  for (int i = 0; i < 2; ++i) {
    *command = static_cast<int16_t>(OP_BULK_RELEASE);
    QELTRA_SENDCMD(session, command, nullptr, 0, 0, UPLOAD_RELEASE_TIMEOUT_MS);
    if (wordIs(*command, REPLY_OK)) break;
  }
  *command = asWord(REPLY_OK);
  return result;
}

}  // extern "C"
