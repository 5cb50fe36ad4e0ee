// Base64 codec: RFC 4648 standard alphabet with "=" padding, no line breaks on output;
// on input carriage return, line feed and space are skipped and everything else outside the
// alphabet and "=" (tab and all bytes from 128 up included) is invalid.
#include <array>
#include <cstddef>
#include <cstdint>

#include "imaging.h"
#include "qeltra.h"

namespace qeltra {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes: 0..63 a value, or one of these.
constexpr int8_t CLASS_INVALID = -1;
constexpr int8_t CLASS_SKIPPED = -2;
constexpr int8_t CLASS_PADDING = -3;

constexpr std::array<int8_t, 256> makeDecodingClasses() {
  std::array<int8_t, 256> classes{};
  for (auto &c : classes) c = CLASS_INVALID;
  for (int v = 0; v < 64; ++v) classes[static_cast<uint8_t>(ALPHABET[v])] = static_cast<int8_t>(v);
  classes['\r'] = CLASS_SKIPPED;
  classes['\n'] = CLASS_SKIPPED;
  classes[' '] = CLASS_SKIPPED;
  classes['='] = CLASS_PADDING;
  return classes;
}

constexpr std::array<int8_t, 256> DECODING_CLASSES = makeDecodingClasses();

static_assert(DECODING_CLASSES['A'] == 0 && DECODING_CLASSES['/'] == 63 && DECODING_CLASSES['\t'] == CLASS_INVALID &&
              DECODING_CLASSES[0x80] == CLASS_INVALID && DECODING_CLASSES[0xFF] == CLASS_INVALID);

// The largest byte count whose text, 4 × ceil(count / 3) characters, still fits the signed 32-bit
// result: 4 × 536870911 = 2147483644.
constexpr uint32_t MAX_ENCODE_COUNT = 536870911u * 3u;

}  // namespace
}  // namespace qeltra

using namespace qeltra;

extern "C" {

// Writes 4 × ceil(count / 3) characters and a terminator into `out`; returns the number of
// characters. A count whose text would not fit the result (above 1610612733), a null `out`, or
// null `bytes` with a nonzero count give -1 and write nothing.
QELTRA_API int32_t QELTRA_CALL base64_encode(const uint8_t *bytes, uint32_t count, char *out) {
  if (out == nullptr || count > MAX_ENCODE_COUNT || (bytes == nullptr && count != 0)) return -1;
  char *p = out;
  const uint32_t groups = count / 3;
  for (uint32_t g = 0; g < groups; ++g, bytes += 3) {
    const uint32_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2];
    *p++ = ALPHABET[b0 >> 2];
    *p++ = ALPHABET[((b0 & 3) << 4) + (b1 >> 4)];
    *p++ = ALPHABET[((b1 & 15) << 2) + (b2 >> 6)];
    *p++ = ALPHABET[b2 & 63];
  }
  switch (count - groups * 3) {
    case 1: {
      const uint32_t b0 = bytes[0];
      *p++ = ALPHABET[b0 >> 2];
      *p++ = ALPHABET[(b0 & 3) << 4];
      *p++ = '=';
      *p++ = '=';
      break;
    }
    case 2: {
      const uint32_t b0 = bytes[0], b1 = bytes[1];
      *p++ = ALPHABET[b0 >> 2];
      *p++ = ALPHABET[((b0 & 3) << 4) + (b1 >> 4)];
      *p++ = ALPHABET[(b1 & 15) << 2];
      *p++ = '=';
      break;
    }
    default:
      break;
  }
  *p = '\0';
  return static_cast<int32_t>(p - out);
}

// Decodes the NUL-terminated `text` into `out` and returns the number of bytes written, or -1 at
// the first invalid character (bytes written by then stay). Every complete group of four values
// writes at most 3 bytes, so at most three quarters of the text length are written. Each "="
// lowers the bytes per group for the rest of the text; a final incomplete group writes nothing; no
// terminator is written. Null arguments give -1, as does a text so long that the byte count would
// pass 2147483647 (more than 2.8 GB of text; the bytes before that point stay written).
QELTRA_API int32_t QELTRA_CALL base64_decode(const char *text, uint8_t *out) {
  if (text == nullptr || out == nullptr) return -1;
  uint32_t accumulator = 0;
  int values = 0;
  int groupYield = 3;  // only compared with 1 and 2; kept from going below 0
  size_t written = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    int8_t cls = DECODING_CLASSES[*p];
    uint32_t value;
    if (cls == CLASS_INVALID) return -1;
    if (cls == CLASS_SKIPPED) continue;
    if (cls == CLASS_PADDING) {
      value = 0;
      if (groupYield > 0) --groupYield;
    } else {
      value = static_cast<uint32_t>(cls);
    }
    accumulator = (accumulator << 6) + value;
    if (++values < 4) continue;
    const size_t bytes = groupYield > 2 ? 3 : groupYield > 1 ? 2 : 1;
    if (written + bytes > static_cast<size_t>(INT32_MAX)) return -1;
    out[written++] = static_cast<uint8_t>(accumulator >> 16);
    if (groupYield > 1) out[written++] = static_cast<uint8_t>(accumulator >> 8);
    if (groupYield > 2) out[written++] = static_cast<uint8_t>(accumulator);
    accumulator = 0;
    values = 0;
  }
  return static_cast<int32_t>(written);
}

}  // extern "C"
