// base64_encode and base64_decode through the library's exports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qeltra.h"

namespace {

// Both members are C strings, so a vector whose bytes contain 0 cannot be listed here; strlen
// would cut it short.
struct Vector {
  const char *bytes;
  const char *text;
};

// RFC 4648, section 10.
const Vector RFC4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

// Rounds up to whole groups of three bytes and adds the terminator: 4 bytes give 4 * (6 / 3) + 1 =
// 9. Tests subtract 1 to get the expected return value.
size_t encodedSize(size_t count) { return 4 * ((count + 2) / 3) + 1; }  // what the caller must provide
// An upper bound, rounded down: 7 characters allow 5 bytes although their one complete group
// yields only 3.
size_t decodedSize(size_t textLength) { return textLength * 3 / 4; }    // likewise

// Encodes into a heap buffer of exactly the promised size (AddressSanitizer sees any write past it).
std::string encode(const std::vector<uint8_t> &bytes, int32_t *result) {
  // make_unique zeroes the buffer, so a missing terminator would not show here;
  // EncodeWritesTerminatorAndNothingBeyond looks for it in a buffer filled with '#'.
  auto out = std::make_unique<char[]>(encodedSize(bytes.size()));
  *result = base64_encode(bytes.data(), static_cast<uint32_t>(bytes.size()), out.get());
  return *result >= 0 ? std::string(out.get()) : std::string();
}

// Decodes into a heap buffer of exactly the promised size; the bytes written (as many as the
// result says, none for -1).
std::vector<uint8_t> decode(const std::string &text, int32_t *result) {
  const size_t size = decodedSize(text.size());
  // Texts of 0 or 1 characters give size 0; one byte is allocated then, so that the decoder gets a
  // pointer to real storage.
  auto out = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  *result = base64_decode(text.c_str(), out.get());
  // With -1 the range built below would end before it begins.
  if (*result < 0) return {};
  return std::vector<uint8_t>(out.get(), out.get() + *result);
}

// Stops at the first 0 byte, so an expected result that contains zeros has to be spelled out as a
// vector.
std::vector<uint8_t> bytesOf(const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// A linear congruential generator in wrapping 32-bit arithmetic, so a seed gives the same bytes on
// each run and platform. Bits 16 to 23 are taken because the low bits of such a generator repeat
// after short periods. Seed 7 gives the state 3429651764 and the first byte 108.
std::vector<uint8_t> pseudoRandom(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

TEST(imagingBase64, EncodesRfc4648Vectors) {
  for (const auto &v : RFC4648) {
    int32_t result = 0;
    EXPECT_EQ(encode(bytesOf(v.bytes), &result), v.text) << "bytes \"" << v.bytes << "\"";
    // The string from encode ends at the terminator, so a wrong return value would not show in the
    // text comparison.
    EXPECT_EQ(result, static_cast<int32_t>(std::strlen(v.text))) << "bytes \"" << v.bytes << "\"";
  }
}

TEST(imagingBase64, DecodesRfc4648Vectors) {
  for (const auto &v : RFC4648) {
    int32_t result = 0;
    EXPECT_EQ(decode(v.text, &result), bytesOf(v.bytes)) << "text \"" << v.text << "\"";
    EXPECT_EQ(result, static_cast<int32_t>(std::strlen(v.bytes))) << "text \"" << v.text << "\"";
  }
}

TEST(imagingBase64, EmptyInputGivesEmptyTextAndZero) {
  char out[1] = {'x'};
  // A null source is accepted when the count is 0; NullArgumentsAreRefused expects -1 for the same
  // pointer with count 3.
  EXPECT_EQ(base64_encode(nullptr, 0, out), 0);
  EXPECT_EQ(out[0], '\0');
  uint8_t none[1] = {0xAA};
  EXPECT_EQ(base64_decode("", none), 0);
  EXPECT_EQ(none[0], 0xAA);  // no terminator is written
}

TEST(imagingBase64, EncodeWritesTerminatorAndNothingBeyond) {
  for (size_t n = 0; n <= 9; ++n) {
    const auto bytes = pseudoRandom(n, 7);
    // Eight guard characters follow the promised size; '#' is not in the Base64 alphabet, so an
    // overwritten one is noticed.
    std::vector<char> out(encodedSize(n) + 8, '#');
    const int32_t result = base64_encode(bytes.data(), static_cast<uint32_t>(n), out.data());
    // Must be an ASSERT: result is an index and a length below, and -1 would reach outside the
    // buffer.
    ASSERT_EQ(static_cast<size_t>(result), encodedSize(n) - 1);
    EXPECT_EQ(out[result], '\0');
    for (size_t i = encodedSize(n); i < out.size(); ++i) EXPECT_EQ(out[i], '#') << "n " << n << " i " << i;
    EXPECT_EQ(std::memchr(out.data(), '\n', static_cast<size_t>(result)), nullptr);  // no line breaks
  }
}

TEST(imagingBase64, PaddingCountFollowsRemainder) {
  int32_t result = 0;
  // 0xFF splits into 111111 and 11 followed by four zero bits: 63 is '/', 48 is 'w'. One byte left
  // over takes two "=", two bytes take one, and a full group takes none.
  EXPECT_EQ(encode({0xFF}, &result), "/w==");
  EXPECT_EQ(encode({0xFF, 0xEE}, &result), "/+4=");
  EXPECT_EQ(encode({0xFB, 0xEF, 0xBE}, &result), "++++");
  EXPECT_EQ(encode({0, 0, 0}, &result), "AAAA");
}

TEST(imagingBase64, RoundTripsAllLengthsAndByteValues) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  int32_t result = 0;
  EXPECT_EQ(decode(encode(all, &result), &result), all);
  // The length is also the seed, so the contents differ along with the lengths, and each remainder
  // of 3 occurs with and without whole groups before it.
  for (size_t n = 0; n < 200; ++n) {
    const auto bytes = pseudoRandom(n, static_cast<uint32_t>(n));
    const std::string text = encode(bytes, &result);
    ASSERT_EQ(static_cast<size_t>(result), encodedSize(n) - 1);
    EXPECT_EQ(decode(text, &result), bytes) << "n " << n;
  }
}

TEST(imagingBase64, EncodeRefusesCountWhoseTextWouldNotFitResult) {
  // 1610612733 bytes give 2147483644 characters, the most that fit; one byte more gives 2^31.
  uint8_t bytes[3] = {1, 2, 3};
  char out[8] = "canary";
  EXPECT_EQ(base64_encode(bytes, 1610612734u, out), -1);
  // In 32 bits this count + 2 wraps to 1 and the computed length becomes 0, so a limit checked
  // after such a sum would accept it.
  EXPECT_EQ(base64_encode(bytes, 0xFFFFFFFFu, out), -1);
  EXPECT_STREQ(out, "canary");  // nothing written, nothing read
}

TEST(imagingBase64, NullArgumentsAreRefused) {
  char out[8] = {};
  uint8_t bytes[8] = {};
  EXPECT_EQ(base64_encode(bytes, 3, nullptr), -1);
  EXPECT_EQ(base64_encode(nullptr, 3, out), -1);
  EXPECT_EQ(base64_decode(nullptr, bytes), -1);
  EXPECT_EQ(base64_decode("Zm9v", nullptr), -1);
}

TEST(imagingBase64, SkipsCarriageReturnLineFeedAndSpaceAnywhere) {
  const char *insertions[] = {"\r", "\n", " ", "\r\n", "  \n \r "};
  for (const auto &v : RFC4648) {
    const std::string text = v.text;
    for (const char *ins : insertions) {
      // pos runs up to and including text.size(), so the insertion also lands behind the last
      // character and between two "=". The empty vector becomes white space alone, which must
      // decode to 0 bytes.
      for (size_t pos = 0; pos <= text.size(); ++pos) {
        std::string t = text;
        t.insert(pos, ins);
        int32_t result = 0;
        EXPECT_EQ(decode(t, &result), bytesOf(v.bytes)) << "text \"" << t << "\"";
      }
    }
    // Whitespace between every character.
    std::string spread = " ";
    for (char c : text) spread += std::string(1, c) + "\r\n ";
    int32_t result = 0;
    EXPECT_EQ(decode(spread, &result), bytesOf(v.bytes)) << "text \"" << spread << "\"";
  }
}

TEST(imagingBase64, TabAnywhereGivesMinusOne) {
  for (const auto &v : RFC4648) {
    const std::string text = v.text;
    // Covers the position behind the padding too: "Zg==" followed by a tab gives -1, so decoding
    // may not stop at the first "=".
    for (size_t pos = 0; pos <= text.size(); ++pos) {
      std::string t = text;
      t.insert(pos, "\t");
      int32_t result = 0;
      decode(t, &result);
      EXPECT_EQ(result, -1) << "text \"" << t << "\"";
    }
  }
}

TEST(imagingBase64, EveryByteOutsideAlphabetPaddingAndSkippedIsInvalid) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int invalid = 0;
  // Starts at 1 because a 0 byte would end the C string handed to base64_decode.
  for (int c = 1; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (alphabet.find(ch) != std::string::npos || ch == '=' || ch == '\r' || ch == '\n' || ch == ' ') continue;
    ++invalid;
    int32_t result = 0;
    decode(std::string("Zm9v") + ch + "YmFy", &result);
    EXPECT_EQ(result, -1) << "byte " << c;
  }
  // Guards the skip condition above: a letter missing from the alphabet string would raise the
  // count.
  EXPECT_EQ(invalid, 255 - 64 - 1 - 3);  // 188 byte values with the terminator 0 counted, 187 without
}

TEST(imagingBase64, BytesBeforeInvalidCharacterStayWritten) {
  uint8_t out[16];
  std::memset(out, 0xAA, sizeof out);
  // Calls the export directly because decode drops the bytes on -1. "Zm9v" is complete and
  // written; "Ym" is still waiting for two characters when the tab arrives, so out[3] keeps its
  // fill.
  EXPECT_EQ(base64_decode("Zm9vYm\tFy", out), -1);
  EXPECT_EQ(std::memcmp(out, "foo", 3), 0);
  EXPECT_EQ(out[3], 0xAA);
}

// Only complete groups of four produce bytes, so "Zm9" gives nothing although its bits would hold
// two. In "Zm9vY=" the "=" belongs to an unfinished group and does not shorten the "foo" before
// it.
TEST(imagingBase64, TrailingPartialGroupIsIgnored) {
  const struct {
    const char *text;
    const char *bytes;
  } cases[] = {
      {"Z", ""}, {"Zm", ""}, {"Zm9", ""}, {"Zm9vY", "foo"}, {"Zm9vYm", "foo"}, {"Zm9vYmE", "foo"}, {"Zm9vY=", "foo"},
  };
  for (const auto &c : cases) {
    int32_t result = 0;
    EXPECT_EQ(decode(c.text, &result), bytesOf(c.bytes)) << "text \"" << c.text << "\"";
    EXPECT_EQ(result, static_cast<int32_t>(std::strlen(c.bytes))) << "text \"" << c.text << "\"";
  }
}

// In "Zm8=Zm9vYmFy" the groups give "fo", "foo" cut to "fo", and "bar" cut to "ba". In "Zm=v" the
// values 25, 38, 0, 47 form 0x66, 0x60 and a third byte that the one "=" drops; the "Zm9v" after
// it is cut to 0x66, 0x6F.
TEST(imagingBase64, PaddingInTheMiddleLowersLaterGroups) {
  int32_t result = 0;
  // One "=": the padded group gives 2 bytes and every later complete group only 2.
  EXPECT_EQ(decode("Zm8=Zm9vYmFy", &result), bytesOf("fofoba"));
  EXPECT_EQ(result, 6);
  // Two "=": 1 byte per group from then on, never raised again.
  EXPECT_EQ(decode("Zg==Zm9vYmFy", &result), bytesOf("ffb"));
  // More "=" than that: a complete group still gives its first byte.
  EXPECT_EQ(decode("Zg==Zg==Zm9v", &result), bytesOf("fff"));
  EXPECT_EQ(decode("====", &result), std::vector<uint8_t>{0});
  // "=" inside a group counts as the value 0 and lowers that group already.
  EXPECT_EQ(decode("Zm=vZm9v", &result), (std::vector<uint8_t>{0x66, 0x60, 0x66, 0x6F}));
}

TEST(imagingBase64, DecodeStaysWithinThreeQuartersOfTextLength) {
  // Exact-size heap buffers: AddressSanitizer reports a write past three quarters of the length.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto noise = pseudoRandom(400, 99);
  for (size_t len = 1; len < 200; ++len) {
    std::string text;
    for (size_t i = 0; i < len; ++i) text += alphabet[noise[i] & 63];
    int32_t result = 0;
    decode(text, &result);
    // Divides before multiplying, so leftover characters count for nothing: 7 / 4 * 3 is 3.
    EXPECT_EQ(result, static_cast<int32_t>(len / 4 * 3)) << "len " << len;
    EXPECT_LE(static_cast<size_t>(result), decodedSize(len));
  }
}

}  // namespace
