// Records and internal routines shared by the bulk transfers: the chunked download, the buffered read
// and the chunked upload.
#pragma once

#include <cstdint>
#include <span>

#include "session.h"

namespace qeltra {

// The first 8 data bytes of the OP_BULK_BEGIN answer to a download request.
struct BulkInfo {
  int32_t totalSize;  // data bytes the device will send
  int32_t chunkSize;  // data bytes in every chunk but the last
};
inline constexpr int32_t BULK_INFO_TOTAL = 0, BULK_INFO_CHUNK = 4, BULK_INFO_SIZE = 8;
static_assert(BULK_INFO_CHUNK == BULK_INFO_TOTAL + 4 && BULK_INFO_SIZE == BULK_INFO_CHUNK + 4);
inline BulkInfo loadBulkInfo(const uint8_t *p) {
  return BulkInfo{static_cast<int32_t>(loadU32(p + BULK_INFO_TOTAL)), static_cast<int32_t>(loadU32(p + BULK_INFO_CHUNK))};
}

// The REPLY_OK answer to OP_BUFFER_PREPARE: 13 bytes packed without gaps.
struct BufferInfo {
  uint8_t compressed;   // nonzero: the device buffer holds LZO1X-compressed data
  int32_t storedSize;   // bytes held in the device buffer
  uint32_t resultSize;  // bytes the caller receives (after decompression)
  uint32_t storedHash;  // dataHash of the stored bytes
};
inline constexpr int32_t BUFFER_INFO_COMPRESSED = 0, BUFFER_INFO_STORED = 1, BUFFER_INFO_RESULT = 5,
                         BUFFER_INFO_HASH = 9, BUFFER_INFO_SIZE = 13;
static_assert(BUFFER_INFO_STORED == BUFFER_INFO_COMPRESSED + 1 && BUFFER_INFO_RESULT == BUFFER_INFO_STORED + 4 &&
              BUFFER_INFO_HASH == BUFFER_INFO_RESULT + 4 && BUFFER_INFO_SIZE == BUFFER_INFO_HASH + 4);
inline BufferInfo loadBufferInfo(const uint8_t *p) {
  return BufferInfo{p[BUFFER_INFO_COMPRESSED], static_cast<int32_t>(loadU32(p + BUFFER_INFO_STORED)),
                    loadU32(p + BUFFER_INFO_RESULT), loadU32(p + BUFFER_INFO_HASH)};
}

// The request of one block read: offset and size of a block of the prepared device buffer.
struct BlockRequest {
  int32_t offset;
  int32_t size;
};
inline constexpr int32_t BLOCK_REQUEST_OFFSET = 0, BLOCK_REQUEST_SIZE_FIELD = 4, BLOCK_REQUEST_SIZE = 8;
static_assert(BLOCK_REQUEST_SIZE_FIELD == BLOCK_REQUEST_OFFSET + 4 && BLOCK_REQUEST_SIZE == BLOCK_REQUEST_SIZE_FIELD + 4);
inline void storeBlockRequest(uint8_t *p, const BlockRequest &r) {
  storeU32(p + BLOCK_REQUEST_OFFSET, static_cast<uint32_t>(r.offset));
  storeU32(p + BLOCK_REQUEST_SIZE_FIELD, static_cast<uint32_t>(r.size));
}

// The chunk map serves transfers of at most this many chunks.
inline constexpr int32_t MAX_MAPPED_CHUNKS = 2048;

// Chunks placed in the caller's buffer by earlier, failed attempts of one download call. They count
// only while a later attempt announces the same total and the same chunk size.
struct CarriedChunks {
  int32_t totalSize = 0;
  int32_t chunkSize = 0;
  uint8_t map[MAX_MAPPED_CHUNKS] = {};
};

// With the chunk map on, every chunk's checksum is tested, the chunks are marked per index and a
// call makes up to six attempts, each counting the chunks of the attempts before it.
enum class ChunkMap : bool { Off, On };

// One download call: sends `request` (requestLength bytes, refused by the exchange beyond MAX_DATA)
// with the code in *command and receives the answer into `buffer`, which takes `capacity` bytes and is
// never written beyond them. A direct OP_BULK_CHUNK answer is taken when its data length equals
// `directLength`. Leaves the final status in *command and returns the byte count or a failure value.
// With `silence` (a block of a buffered read) it makes no further attempt once the run is given up.
// `timeout` is 0 or more.
int32_t download(ProtocolSession *session, int16_t *command, const uint8_t *request, int32_t requestLength,
                 uint8_t *buffer, int32_t capacity, ChunkMap chunkMap, int32_t timeout, int64_t directLength,
                 SilentRun *silence = nullptr);

// How one attempt's chunk phase ended, for the attempt after it in the same call.
struct AttemptTrail {
  bool endedEarly = false;  // it ended by the quiet time fitted to the chunk spacing, chunks missing
  int32_t fresh = 0;        // chunks it placed that no earlier attempt had placed
  int32_t stoppedAfter = -1;  // ended early short of the last index: the highest index it received
};

// What every attempt of one download call works with.
struct DownloadCall {
  uint8_t *request;        // what the exchange sends (requestLength bytes); the reply's data overwrite it
  int32_t requestLength;
  uint8_t *buffer;         // receives the data; never written beyond `capacity` bytes
  int32_t capacity;
  ChunkMap chunkMap;
  int32_t timeout;         // of the exchange; every chunk read waits a third of it
  int64_t directLength;    // a direct OP_BULK_CHUNK answer is taken when its data length equals it
  CarriedChunks *carried;  // chunks placed by earlier attempts; null with the chunk map off
  SilentRun *silence;      // the buffered read's silent waits; null outside one
  AttemptTrail *trail;     // in: how the attempt before ended; out: how this one ended (may be null)
};

// One attempt of a download call; leaves its status in *word.
int32_t downloadAttempt(ProtocolSession *session, int16_t *word, const DownloadCall &call);

// Reads one block of a prepared device buffer into `output` (exactly `size` bytes): 0, or -1 for a
// failed block, -2 for a status that is not retried and once `silence` is given up.
int32_t readBlock(ProtocolSession *session, int32_t command, int32_t offset, int32_t size, int32_t tries,
                  uint8_t *output, SilentRun &silence);

}  // namespace qeltra
