// The device's text encoding as the tool sees it. The library and the device pass text as bytes;
// the tool reads and writes UTF-8 (arguments, standard output) and converts between the two:
//   - utf-8: bytes pass unchanged both ways;
//   - latin-1 (ISO 8859-1) and cp1252: each device byte is one character.
// A device byte the encoding cannot decode (invalid UTF-8, or one of the five bytes cp1252 leaves
// undefined) is kept as that byte in plain and CSV output and written as "\udcXX" (XX its value) in
// JSON, so JSON output is always valid; an argument byte that is not valid UTF-8 is sent as that
// byte. Both ways, such a byte round-trips (as Python's "surrogateescape" treats it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qeltra::cli {

enum class Encoding { Utf8, Latin1, Cp1252 };

// "utf-8", "latin-1", "cp1252" and their common spellings (case-insensitive); nullopt otherwise.
std::optional<Encoding> encodingNamed(std::string_view name);
inline constexpr const char *ENCODING_NAMES = "utf-8, latin-1 (iso-8859-1), cp1252 (windows-1252)";

// One step of decoding device text: the code point at `text[at]` and the bytes it took, or no code
// point (an undecodable byte, taking 1).
struct Decoded {
  std::optional<char32_t> codePoint;
  size_t length;
};
Decoded decodeOne(std::string_view text, size_t at, Encoding encoding);

void appendUtf8(std::string &out, char32_t codePoint);

// Device text as UTF-8 for plain and CSV output (undecodable bytes kept as they are).
std::string deviceToUtf8(std::string_view text, Encoding encoding);

// An argument (UTF-8) as device text; false, with the character named in `error`, when the
// encoding has no byte for a character.
bool utf8ToDevice(std::string_view text, Encoding encoding, std::string &out, std::string &error);

}  // namespace qeltra::cli
