// The packet format: an 8-byte header of four little-endian 16-bit words and up to 1024 data bytes.
// A packet carries no length field; it is exactly what one transport send sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "qeltra.h"

namespace qeltra {

inline constexpr int32_t HEADER_SIZE = 8;
inline constexpr int32_t MAX_DATA = 1024;
inline constexpr int32_t MAX_PACKET = HEADER_SIZE + MAX_DATA;  // 1032

// Command, event and reply codes as they travel in a packet's first word: the public command codes
// (QELTRA_COMMAND_CODES, all but QELTRA_UPDATE_MARKER) and reply codes (QELTRA_REPLY_*) as 16-bit words.
enum : uint16_t {
  OP_DB_READ = QELTRA_OP_DB_READ,
  OP_TEXT_UPDATE = QELTRA_OP_TEXT_UPDATE,
  OP_BULK_CHECKSUM = QELTRA_OP_BULK_CHECKSUM,
  OP_TEXT_QUERY = QELTRA_OP_TEXT_QUERY,
  OP_EVENT = QELTRA_OP_EVENT,
  OP_OPEN_SESSION = QELTRA_OP_OPEN_SESSION,
  OP_CLOSE_SESSION = QELTRA_OP_CLOSE_SESSION,
  OP_AUTH = QELTRA_OP_AUTH,
  OP_BULK_BEGIN = QELTRA_OP_BULK_BEGIN,
  OP_BULK_CHUNK = QELTRA_OP_BULK_CHUNK,
  OP_BULK_RELEASE = QELTRA_OP_BULK_RELEASE,
  OP_BUFFER_PREPARE = QELTRA_OP_BUFFER_PREPARE,
  OP_BUFFER_READ = QELTRA_OP_BUFFER_READ,
  REPLY_OK = QELTRA_REPLY_OK,
  REPLY_ERROR = QELTRA_REPLY_ERROR,
  REPLY_OK_DATA = QELTRA_REPLY_OK_DATA,
  REPLY_RETRY = QELTRA_REPLY_RETRY,
  REPLY_OK_EMPTY = QELTRA_REPLY_OK_EMPTY,
  REPLY_AUTH_REQUIRED = QELTRA_REPLY_AUTH_REQUIRED,
  REPLY_UNSUPPORTED = static_cast<uint16_t>(QELTRA_REPLY_UNSUPPORTED),  // 65535 on the wire
};

// Every public command code but the update marker has its packet constant above.
namespace packet_codes_ {
inline constexpr uint16_t listed[] = {OP_DB_READ,      OP_TEXT_UPDATE,  OP_BULK_CHECKSUM, OP_TEXT_QUERY,
                                      OP_EVENT,        OP_OPEN_SESSION, OP_CLOSE_SESSION, OP_AUTH,
                                      OP_BULK_BEGIN,   OP_BULK_CHUNK,   OP_BULK_RELEASE,  OP_BUFFER_PREPARE,
                                      OP_BUFFER_READ};
constexpr bool isListed(int32_t code) {
  if (code == QELTRA_UPDATE_MARKER) return true;
  for (uint16_t op : listed) {
    if (op == code) return true;
  }
  return false;
}
#define QELTRA_PACKET_LISTED_(name, value, text) isListed(name) &&
static_assert(QELTRA_COMMAND_CODES(QELTRA_PACKET_LISTED_) true, "a command code of qeltra.h lacks its OP_ constant");
#undef QELTRA_PACKET_LISTED_
}  // namespace packet_codes_

// Local statuses written into a command word, never sent (the public names are QELTRA_STATUS_*).
enum : int16_t {
  STATUS_NO_REPLY = QELTRA_STATUS_NO_REPLY,
  STATUS_LINK_FAILED = QELTRA_STATUS_LINK_FAILED,
  STATUS_TRANSFER_FAILED = QELTRA_STATUS_TRANSFER_FAILED,
};
// A 16-bit code as the command word (int16_t) holds it: asWord writes one in, wordIs compares.
constexpr int16_t asWord(uint16_t code) { return static_cast<int16_t>(code); }
constexpr bool wordIs(int16_t word, uint16_t code) { return word == asWord(code); }

// Ids of modem commands; internal, never in a packet.
enum : int32_t {
  MODEM_PROBE = 5000,
  MODEM_DIAL = 5001,
  MODEM_ESCAPE = 5002,
  MODEM_ESCAPE_HANGUP = 5003,
};

struct PacketHeader {
  uint16_t code;
  uint16_t checksum;
  uint16_t session;
  uint16_t sequence;
};
static_assert(sizeof(PacketHeader) == HEADER_SIZE, "the header is four 16-bit words on the wire");
static_assert(offsetof(PacketHeader, checksum) == 2 && offsetof(PacketHeader, session) == 4 &&
              offsetof(PacketHeader, sequence) == 6);

// Little-endian access, independent of the host's byte order and alignment.
inline uint16_t loadU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void storeU16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t loadU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void storeU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline PacketHeader readHeader(const uint8_t *p) {
  return PacketHeader{loadU16(p), loadU16(p + 2), loadU16(p + 4), loadU16(p + 6)};
}
inline void writeHeader(uint8_t *p, const PacketHeader &h) {
  storeU16(p, h.code);
  storeU16(p + 2, h.checksum);
  storeU16(p + 4, h.session);
  storeU16(p + 6, h.sequence);
}

// Internet checksum (RFC 1071) over little-endian words; the checksum word must be 0 while summed.
uint16_t packetChecksum(std::span<const uint8_t> bytes);
// Running value of the block hash, before the final reduction (shared with the parameter-list key table).
// With `running`, the value over earlier bytes, it goes on from there: the value over two pieces in
// turn equals the value over the two together.
uint32_t hash32(std::span<const uint8_t> bytes, uint32_t running = 0);
// Hash that guards whole data blocks; always below DATA_HASH_MODULUS.
inline constexpr uint32_t DATA_HASH_MODULUS = 16711679u;
uint32_t dataHash(std::span<const uint8_t> bytes);

// Fills the checksum word of a complete packet in place.
void sealPacket(std::span<uint8_t> packet);
// True when the packet's checksum word matches; the packet is left as it was.
bool checksumMatches(std::span<const uint8_t> packet);

// Builds code/session/sequence + data into `out` (which must hold 8 + data.size() bytes) and seals it.
// Returns the packet length.
int32_t buildPacket(std::span<uint8_t> out, uint16_t code, uint16_t session, uint16_t sequence,
                    std::span<const uint8_t> data);

// The authentication answer of OP_AUTH for a 32-bit password, the session id and the low byte t of
// the millisecond tick: bytes s2^m2^t, s3^m3^t, t, s1^m1^t of s = bitreverse(password) + sessionId.
// The masks are part of the wire protocol that devices check.
inline constexpr uint8_t AUTH_MASK1 = 0x5E, AUTH_MASK2 = 0xA3, AUTH_MASK3 = 0x3C;
uint32_t authAnswerWithTick(uint32_t password, uint16_t sessionId, uint8_t tick);

}  // namespace qeltra
