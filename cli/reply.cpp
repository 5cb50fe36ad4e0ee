/*
 * Turns reply text into a number plus field/value records, and prints them as a table, JSON or
 * CSV. parseReply hands each line to parseRecord; printRecords then writes JSON straight from the
 * device's bytes, or converts the records to UTF-8 first and lays them out under the columns that
 * columnsOf collects. The explain functions put result codes into words; where the reply text is
 * at hand, it is parsed again to tell a device number from a library code. No state is kept
 * between calls.
 */
#include "reply.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "qeltra_util.h"

namespace qeltra::cli {

namespace {

// Skips blanks, takes one optional sign and stops at the first character that is no digit: " -12x"
// gives -12, and text without digits gives 0.
int32_t leadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // The cap is 2147483648, so one more digit makes at most 21474836489 and int64_t cannot
    // overflow however long the number is. Negated, the cap is exactly INT32_MIN; positive, it is
    // clamped to INT32_MAX.
    if (value > INT32_MAX) value = int64_t{INT32_MAX} + 1;  // saturate; clamped below
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The linear search keeps first-appearance order: records with fields b,a and then a,c give b,a,c.
std::vector<std::string> columnsOf(const std::vector<Record> &records) {
  std::vector<std::string> columns;
  for (const Record &record : records)
    for (const auto &[field, value] : record)
      if (std::find(columns.begin(), columns.end(), field) == columns.end()) columns.push_back(field);
  return columns;
}

// The pointer refers into `record` and is valid only while that lives unchanged. Of a repeated
// field the first value wins, so tables and CSV show that one, while jsonRecord writes them all.
const std::string *valueOf(const Record &record, const std::string &field) {
  for (const auto &[name, value] : record)
    if (name == field) return &value;
  return nullptr;
}

}  // namespace

Record parseRecord(std::string_view line) {
  Record record;
  while (!line.empty()) {
    const size_t tab = line.find('\t');
    const std::string_view pair = line.substr(0, tab);
    if (!pair.empty()) {
      // Only the first '=' splits, so "a=b=c" is field "a" with value "b=c".
      const size_t equals = pair.find('=');
      if (equals == std::string_view::npos)
        record.emplace_back(std::string(pair), std::string());
      else
        record.emplace_back(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
    }
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return record;
}

Reply parseReply(std::string_view text) {
  Reply reply;
  // The seven characters before the number are skipped unchecked; a caller that needs them to be
  // "Result=" tests that itself, as deviceNumber does.
  reply.result = text.size() > 7 ? leadingInt(text.substr(7)) : 0;
  const size_t firstEnd = text.find('\n');
  if (firstEnd == std::string_view::npos) return reply;
  text.remove_prefix(firstEnd + 1);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Lines may end in CRLF or LF alone; without this the last value of a record would keep the
    // '\r'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) reply.records.push_back(parseRecord(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return reply;
}

std::string jsonString(std::string_view text, Encoding encoding) {
  std::string out = "\"";
  char escaped[8];
  for (size_t at = 0; at < text.size();) {
    const Decoded step = decodeOne(text, at, encoding);
    at += step.length;
    if (!step.codePoint) {  // the byte, as the low surrogate U+DC00 + byte that stands for it
      std::snprintf(escaped, sizeof escaped, "\\udc%02x", static_cast<unsigned char>(text[at - 1]));
      out += escaped;
      continue;
    }
    const char32_t c = *step.codePoint;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          appendUtf8(out, c);
        }
    }
  }
  return out + "\"";
}

std::string jsonRecord(const Record &record, Encoding encoding) {
  std::string out = "{";
  for (size_t f = 0; f < record.size(); ++f)
    out += (f ? ", " : "") + jsonString(record[f].first, encoding) + ": " + jsonString(record[f].second, encoding);
  return out + "}";
}

Record recordToUtf8(const Record &record, Encoding encoding) {
  if (encoding == Encoding::Utf8) return record;
  Record out;
  for (const auto &[field, value] : record) out.emplace_back(deviceToUtf8(field, encoding), deviceToUtf8(value, encoding));
  return out;
}

std::string pairsLine(const Record &record) {
  std::string out;
  for (const auto &[field, value] : record) out += (out.empty() ? "" : "  ") + field + "=" + value;
  return out;
}

// Quotes only when a separator, quote or line break is inside, and doubles inner quotes: a"b
// becomes "a""b".
std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void printRecords(std::ostream &out, const Reply &given, Format format, Encoding encoding) {
  // JSON is written before the conversion because jsonString decodes the device's bytes itself;
  // converted text would be decoded a second time with the wrong encoding.
  if (format == Format::Json) {
    out << "{\"result\": " << given.result << ", \"records\": [";
    for (size_t r = 0; r < given.records.size(); ++r) out << (r ? ", " : "") << jsonRecord(given.records[r], encoding);
    out << "]}\n";
    return;
  }
  Reply converted;
  if (encoding != Encoding::Utf8) {
    converted.result = given.result;
    for (const Record &record : given.records) converted.records.push_back(recordToUtf8(record, encoding));
  }
  // `converted` is declared outside the if above because this reference needs it to the end of the
  // function.
  const Reply &reply = encoding != Encoding::Utf8 ? converted : given;
  const std::vector<std::string> columns = columnsOf(reply.records);
  switch (format) {
    case Format::Json: return;  // written above
    case Format::Csv: {
      for (size_t c = 0; c < columns.size(); ++c) out << (c ? "," : "") << csvField(columns[c]);
      // Without records there are no columns, and the CSV output is empty.
      if (!columns.empty()) out << "\r\n";
      for (const Record &record : reply.records) {
        for (size_t c = 0; c < columns.size(); ++c) {
          const std::string *value = valueOf(record, columns[c]);
          out << (c ? "," : "") << (value ? csvField(*value) : "");
        }
        out << "\r\n";
      }
      return;
    }
    case Format::Table: {
      if (reply.records.empty()) {
        out << "(no records)\n";
        return;
      }
      // Widths are byte counts of the UTF-8 text, the same measure as value.size() in the padding
      // below, so that subtraction cannot go below zero.
      std::vector<size_t> widths;
      for (const std::string &column : columns) widths.push_back(column.size());
      for (const Record &record : reply.records)
        for (size_t c = 0; c < columns.size(); ++c)
          if (const std::string *value = valueOf(record, columns[c])) widths[c] = std::max(widths[c], value->size());
      auto line = [&](auto cell) {
        std::string text;
        for (size_t c = 0; c < columns.size(); ++c) {
          const std::string value = cell(c);
          text += value;
          // Pads to the column width plus two blanks: width 6 and a 3-byte value give 5 blanks.
          if (c + 1 < columns.size()) text += std::string(widths[c] - value.size() + 2, ' ');
        }
        // Empty last cells leave trailing blanks. For an all-blank line the search gives npos, and
        // npos + 1 is 0, so the whole text is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        out << text << "\n";
      };
      line([&](size_t c) { return columns[c]; });
      for (const Record &record : reply.records)
        line([&](size_t c) {
          const std::string *value = valueOf(record, columns[c]);
          return value ? *value : std::string();
        });
      return;
    }
  }
}

void printResult(std::ostream &out, int32_t result, Format format) {
  switch (format) {
    case Format::Json: out << "{\"result\": " << result << "}\n"; return;
    case Format::Csv: out << "result\r\n" << result << "\r\n"; return;
    case Format::Table: out << result << "\n"; return;
  }
}

std::string maskSecrets(std::string_view connection) {
  std::string out;
  while (true) {
    const size_t comma = connection.find(',');
    const std::string_view entry = connection.substr(0, comma);
    const size_t equals = entry.find('=');
    std::string key(entry.substr(0, equals));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // Matching a lower-case substring also masks "PASSWD=1", although Connect knows only the exact
    // key passwd.
    const bool secret = key.find("passwd") != std::string::npos || key.find("password") != std::string::npos;
    if (secret && equals != std::string_view::npos)
      out.append(entry.substr(0, equals + 1)).append("***");
    else
      out.append(entry);
    if (comma == std::string_view::npos) break;
    out += ',';
    connection.remove_prefix(comma + 1);
  }
  return out;
}

// The library's table is asked first, so a number known to both gets the library's words.
std::string explainResult(int32_t result) {
  if (const char *text = qeltra_result_text(result)) return text;
  if (const char *text = qeltra_device_code_text(result)) return std::string("the device refused the request: ") + text;
  return "the device answered with an error";
}

// The prefix is tested first because a buffer still holding the request text ("Action=...") would
// otherwise be parsed as a number. "Result=-2" with result -2 is the device's; "Result=5" with
// result -100 is not.
bool deviceNumber(std::string_view text, int32_t result) {
  constexpr std::string_view PREFIX = "Result=";
  if (text.substr(0, PREFIX.size()) != PREFIX) return false;
  return parseReply(text).result == result;
}

std::string explainQueryResult(std::string_view text, int32_t result) {
  if (!deviceNumber(text, result)) return "library code " + std::to_string(result) + ": " + explainResult(result);
  const char *words = qeltra_device_code_text(result);
  return "the device answered Result=" + std::to_string(result) + " (its own number" +
         (words != nullptr ? std::string(": ") + words : std::string()) + ")";
}

std::string explainEitherCode(int32_t result) {
  std::string text = "device or library code " + std::to_string(result) + ": ";
  const char *library = qeltra_result_text(result);
  const char *device = qeltra_device_code_text(result);
  if (library != nullptr) text += std::string("the library's ") + library + ", or the device's own number";
  else text += "the device's own number";
  if (device != nullptr) text += std::string(" (the simulator's: ") + device + ")";
  return text;
}

std::string explainOpenStage(int32_t stage) {
  // Stage 0 reads "the session opened" in the table, which would mislead after a failed Connect.
  if (stage == QELTRA_STAGE_OPEN) return "the session opened, but the device's clock answer was missing or not valid";
  if (const char *text = qeltra_stage_text(stage)) return text;
  return "the open failed";
}

std::string explainBmpResult(int32_t result) {
  if (const char *text = qeltra_image_text(result)) return text;
  return "unexpected result";
}

// Tries the longest overlap first: previous A,B,C and current B,C,D fail at 3, match at 2 and give
// D. Without an overlap, or with `previous` empty, all of `current` is new. Records are compared
// whole, so new ones identical to the old tail count as repeats: A,A after A,A gives nothing.
std::vector<Record> newRecords(const std::vector<Record> &previous, const std::vector<Record> &current) {
  // The longest tail of `previous` that `current` starts with.
  for (size_t overlap = std::min(previous.size(), current.size()); overlap > 0; --overlap)
    if (std::equal(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(overlap),
                   previous.end() - static_cast<std::ptrdiff_t>(overlap)))
      return {current.begin() + static_cast<std::ptrdiff_t>(overlap), current.end()};
  return current;
}

}  // namespace qeltra::cli
