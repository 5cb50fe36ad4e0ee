/*
 * Converts text between UTF-8 and the device's encoding, one character per step. When that
 * encoding is itself UTF-8, both conversions copy the text without looking at it. Otherwise
 * deviceToUtf8 steps with decodeOne and writes each code point with appendUtf8, while utf8ToDevice
 * steps with decodeUtf8 and searches for the one byte that stands for the code point. A decoding
 * step has a length of at least 1 even when it fails, so both loops reach the end of the text. The
 * only shared data is a constant table, used in both directions.
 */
#include "encoding.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace qeltra::cli {

namespace {

// cp1252's bytes 0x80 to 0x9F; 0 marks the five it leaves undefined.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A well-formed UTF-8 sequence at `at` (no overlong forms, no surrogates, at most U+10FFFF).
Decoded decodeUtf8(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t value, minimum;
  // 0xC0 and 0xC1 could only begin overlong forms, so the range starts at 0xC2; they, stray
  // continuation bytes and leads above 0xF4 end in the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (at + length > text.size()) return {std::nullopt, 1};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {std::nullopt, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Catches what the lead byte alone lets through: E0 80 80 is overlong, ED A0 80 is the surrogate
  // U+D800 and F4 90 80 80 is 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {std::nullopt, 1};
  return {value, length};
}

}  // namespace

std::optional<Encoding> encodingNamed(std::string_view name) {
  std::string key;
  // "ISO-8859-1" becomes "iso88591". The cast matters because std::tolower is undefined for
  // negative values.
  for (const char c : name)
    if (c != '-' && c != '_') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key == "utf8") return Encoding::Utf8;
  if (key == "latin1" || key == "iso88591" || key == "l1") return Encoding::Latin1;
  if (key == "cp1252" || key == "windows1252") return Encoding::Cp1252;
  return std::nullopt;
}

Decoded decodeOne(std::string_view text, size_t at, Encoding encoding) {
  const unsigned char byte = static_cast<unsigned char>(text[at]);
  switch (encoding) {
    case Encoding::Utf8: return decodeUtf8(text, at);
    case Encoding::Latin1: return {byte, 1};
    case Encoding::Cp1252:
      if (byte < 0x80 || byte > 0x9F) return {byte, 1};
      // A zero entry fails this test, so 0x81, for one, is reported as undecodable.
      if (const char32_t mapped = kCp1252High[byte - 0x80]) return {mapped, 1};
      return {std::nullopt, 1};
  }
  return {std::nullopt, 1};
}

// The value is not checked: a surrogate or a value above U+10FFFF would come out as invalid UTF-8.
void appendUtf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string deviceToUtf8(std::string_view text, Encoding encoding) {
  if (encoding == Encoding::Utf8) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Decoded step = decodeOne(text, at, encoding);
    if (step.codePoint)
      appendUtf8(out, *step.codePoint);
    else
      out += text[at];
    at += step.length;
  }
  return out;
}

bool utf8ToDevice(std::string_view text, Encoding encoding, std::string &out, std::string &error) {
  if (encoding == Encoding::Utf8) {
    out.assign(text);
    return true;
  }
  out.clear();
  for (size_t at = 0; at < text.size();) {
    const Decoded step = decodeUtf8(text, at);
    if (!step.codePoint) {  // not UTF-8: the byte stands for itself
      out += text[at++];
      continue;
    }
    const char32_t c = *step.codePoint;
    int byte = -1;
    // U+0080 to U+009F are bytes in Latin-1 only; under cp1252 they go on to the table, which does
    // not hold them, and so are refused.
    if (c < 0x80 || (c <= 0xFF && (encoding == Encoding::Latin1 || c >= 0xA0))) {
      byte = static_cast<int>(c);
    } else if (encoding == Encoding::Cp1252) {
      // U+2122 is at index 25 and becomes 0x99. The zero markers cannot match, as c is at least
      // 0x80 here.
      const auto found = std::find(kCp1252High.begin(), kCp1252High.end(), c);
      if (found != kCp1252High.end()) byte = 0x80 + static_cast<int>(found - kCp1252High.begin());
    }
    if (byte < 0) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
      error = std::string("the character ") + name + " (\"" + std::string(text.substr(at, step.length)) +
              "\") has no byte in the device's encoding";
      // `out` still holds the characters converted before this one, so a caller must use it only
      // after true.
      return false;
    }
    out += static_cast<char>(byte);
    at += step.length;
  }
  return true;
}

}  // namespace qeltra::cli
