// Reading and printing the device's text replies, and the words for result codes.
//
// A reply is "Result=<n>\r\n" followed by one record per line, each record "field=value" pairs
// separated by tabs. The number is read from the eighth character on, as the library reads it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding.h"

namespace qeltra::cli {

using Record = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int32_t result = 0;
  std::vector<Record> records;
};

Reply parseReply(std::string_view text);
// One record line: "a=1\tb=2" (a pair without "=" becomes a field with an empty value).
Record parseRecord(std::string_view line);

enum class Format { Table, Json, Csv };

// Records as aligned columns (a header line, then one line per record), a JSON object
// {"result": n, "records": [{...}, ...]} or CSV with a header row. Columns are the union of the
// records' fields in order of first appearance; a field a record lacks is empty (absent in JSON).
// The reply's text is in `encoding`; the output is UTF-8 (see encoding.h for bytes it cannot decode).
void printRecords(std::ostream &out, const Reply &reply, Format format, Encoding encoding = Encoding::Utf8);
// A single number, e.g. a count: "n", {"result": n} or "result\nn".
void printResult(std::ostream &out, int32_t result, Format format);

// A JSON string of device text: always valid JSON, a byte the encoding cannot decode as "\udcXX".
std::string jsonString(std::string_view text, Encoding encoding = Encoding::Utf8);
std::string jsonRecord(const Record &record, Encoding encoding = Encoding::Utf8);  // {"field": "value", ...}
std::string pairsLine(const Record &record);  // field=value pairs separated by two blanks
// The record's fields and values converted from `encoding` to UTF-8.
Record recordToUtf8(const Record &record, Encoding encoding);
std::string csvField(std::string_view text);

// The connection string with the value of every password key replaced by "***".
std::string maskSecrets(std::string_view connection);

// Words for the result of a device data function (negative values).
std::string explainResult(int32_t result);
// Whether a query's negative `result` is the device's own number: the reply text in the buffer is
// the device's answer ("Result=<n>", n the result) rather than what the library left there.
bool deviceNumber(std::string_view text, int32_t result);
// Words for a negative result whose text is at hand: the device's number, or the library's code.
std::string explainQueryResult(std::string_view text, int32_t result);
// Words for a negative result without a text (counts, deletes, updates), which may be either:
// "device or library code N: <the library's meaning>, or the device's own number".
std::string explainEitherCode(int32_t result);
// Words for QELTRA_LASTERROR after an open that failed.
std::string explainOpenStage(int32_t stage);
// Words for Base64WriteToBMP's result.
std::string explainBmpResult(int32_t result);

// New records of a real-time log poll: `current` without the leading records that repeat the
// tail of `previous` (a device that answers with its newest records repeats those still newest).
std::vector<Record> newRecords(const std::vector<Record> &previous, const std::vector<Record> &current);

}  // namespace qeltra::cli
