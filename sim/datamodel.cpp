/*
 * Answers text requests against tables, parameters and a realtime log held in memory. handle
 * records the request, splits it into key=value parts and, under mutex_, passes them to the method
 * for the action, which returns a text starting with "Result=" and a count or an error code.
 * Changing actions go through logged, which reads that count back to decide whether to add a
 * realtime record. They check their whole input before they change anything, and load likewise
 * works on copies until the file has been read to its end. Methods ending in Locked, and the
 * action methods, rely on the caller holding mutex_.
 */
#include "sim/datamodel.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <variant>

namespace qeltra::sim {

namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The pieces are views into text, so text must outlive them. There is always at least one piece:
// "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. The separator must not be
// empty, or the loop would not advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
    pieces.push_back(text.substr(start, at - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

// Strips spaces only; tabs and line ends stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// "key=value" at the first "="; nullopt without one.
std::optional<std::pair<std::string_view, std::string_view>> splitPair(std::string_view text) {
  // Later "=" signs belong to the value: "Filter=pin=7" gives "Filter" and "pin=7".
  const size_t at = text.find('=');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

// The pairs of record lines: lines end in LF (a CR before it is dropped), pairs are separated by
// tabs; empty lines are skipped. One entry per line; nullopt when a pair has no "=".
std::optional<std::vector<Pairs>> parseLines(std::string_view text) {
  // Text without any records gives an empty list, not nullopt, so callers that need data have to
  // test for both.
  std::vector<Pairs> lines;
  for (std::string_view line : split(text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    Pairs pairs;
    for (std::string_view piece : split(line, "\t")) {
      auto pair = splitPair(piece);
      if (!pair) return std::nullopt;
      pairs.push_back(*pair);
    }
    lines.push_back(std::move(pairs));
  }
  return lines;
}

// resultOf relies on this exact seven-character prefix to find the number again.
std::string reply(int32_t result, std::string_view body = {}) {
  std::string text = "Result=" + std::to_string(result) + "\r\n";
  text += body;
  return text;
}

// Names are compared exactly, including case; -1 means that there is no such field.
int fieldIndex(const std::vector<std::string> &fields, std::string_view name) {
  auto it = std::find(fields.begin(), fields.end(), name);
  return it == fields.end() ? -1 : static_cast<int>(it - fields.begin());
}

// Writes the columns in the order given, so with the fields pin, doorid, timezoneid the columns
// {2, 0} give "timezoneid=..", a tab, then "pin=..". The indices must be valid for both fields and
// row.
void appendRecord(std::string &out, const std::vector<std::string> &fields, const std::vector<std::string> &row,
                  const std::vector<int> &columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += '\t';
    out += fields[static_cast<size_t>(columns[i])];
    out += '=';
    out += row[static_cast<size_t>(columns[i])];
  }
  out += "\r\n";
}

std::vector<int> allColumns(const std::vector<std::string> &fields) {
  std::vector<int> columns(fields.size());
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = static_cast<int>(i);
  return columns;
}

// A row built from one line's pairs; the error code when a field is unknown.
std::variant<std::vector<std::string>, int32_t> rowOf(const std::vector<std::string> &fields, const Pairs &pairs) {
  // Fields that the line does not name stay empty, so a row has as many values as the table has
  // fields. When a field is named twice, the last value stays.
  std::vector<std::string> row(fields.size());
  for (const auto &[field, value] : pairs) {
    const int index = fieldIndex(fields, field);
    if (index < 0) return DATA_UNKNOWN_FIELD;
    row[static_cast<size_t>(index)] = std::string(value);
  }
  return row;
}

// One "field=value" condition, with the field already resolved to its position in a row.
struct Term {
  int column;
  std::string value;
};

// The filter's terms, or the error code.
std::variant<std::vector<Term>, int32_t> parseFilter(const std::vector<std::string> &fields,
                                                     std::optional<std::string_view> filter) {
  std::vector<Term> terms;
  // A missing or blank filter gives no terms, and matches then accepts all rows.
  if (!filter || trim(*filter).empty()) return terms;
  for (std::string_view text : split(*filter, " AND ")) {
    auto pair = splitPair(text);
    if (!pair) return DATA_BAD_FILTER;
    const int column = fieldIndex(fields, trim(pair->first));
    if (column < 0) return DATA_UNKNOWN_FIELD;
    std::string_view value = trim(pair->second);
    // One surrounding pair of quotes is removed after trimming, so spaces inside the quotes are
    // kept. The size test stops a lone quote from counting as both ends. On userauthorize, pin="7"
    // AND doorid=1 becomes {0, "7"} and {1, "1"}.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    terms.push_back({column, std::string(value)});
  }
  return terms;
}

// All terms have to hold, and values are compared as text, so "1" does not match "01". With no
// terms the result is true.
bool matches(const std::vector<std::string> &row, const std::vector<Term> &terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [&](const Term &term) { return row[static_cast<size_t>(term.column)] == term.value; });
}

std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// Shared by the transaction table and the realtime log. Code below builds such records by position
// and expects the time at index 0, so a change of order here has to be made there too.
const std::vector<std::string> kTransactionFields = {"time", "pin", "cardno", "doorid", "eventtype", "inoutstate",
                                                     "verifytype"};

}  // namespace

// One request taken apart.
struct DataModel::Parsed {
  std::string_view action;
  std::optional<std::string_view> table, fields, filter, options, items;
  Pairs data;  // parameters that are none of the above (an update's data text)
};

// Sets up the tables and parameters that exist; requests and load reject other names. The second
// value of a parameter tells whether infoUpdate may change it.
DataModel::DataModel() {
  tables_["user"].fields = {"pin", "cardno", "name", "password", "group", "privilege", "starttime", "endtime"};
  tables_["userauthorize"].fields = {"pin", "doorid", "timezoneid"};
  tables_["holiday"].fields = {"date", "type", "recurring"};
  tables_["timezone"].fields = {"timezoneid", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
                                "sunday"};
  tables_["transaction"].fields = kTransactionFields;
  tables_["firstcard"].fields = {"doorid", "pin", "timezoneid"};
  parameters_["DeviceName"] = {"qeltra-sim", true};
  parameters_["SerialNumber"] = {"QSIM-000001", false};
  parameters_["FirmwareVersion"] = {"1.0.0", false};
  parameters_["DoorCount"] = {"1", false};
  parameters_["LockOpenSeconds"] = {"5", true};
  parameters_["IPAddress"] = {"127.0.0.1", true};
  parameters_["AntiPassback"] = {"0", true};
}

// from_chars stops at the first character that is not part of the number, so "Result=12\r\n" gives
// 12. Without a readable number the value stays 0.
int32_t DataModel::resultOf(std::string_view reply) {
  if (reply.size() <= 7) return 0;
  std::string_view number = reply.substr(7);
  int32_t value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);
  return value;
}

std::string DataModel::handle(std::string_view request, std::span<const uint8_t> uploaded) {
  {
    std::lock_guard lock(mutex_);
    // The request is kept as it arrived, before prefix and padding are removed, and so also when
    // it is rejected later. Uploaded blocks are kept only when not empty, so positions in the two
    // lists need not correspond.
    received_.emplace_back(request);
    if (received_.size() > REQUESTS_KEPT) received_.pop_front();
    if (!uploaded.empty()) {
      receivedBlocks_.emplace_back(reinterpret_cast<const char *>(uploaded.data()), uploaded.size());
      if (receivedBlocks_.size() > REQUESTS_KEPT) receivedBlocks_.pop_front();
    }
  }
  // The casts matter because char may be signed, in which case byte 0x99 would compare as a
  // negative number.
  if (request.size() >= 2 && static_cast<uint8_t>(request[0]) == 0x99 && static_cast<uint8_t>(request[1]) == 0x99)
    request.remove_prefix(2);
  while (!request.empty() && request.back() == '\0') request.remove_suffix(1);

  Parsed parsed;
  for (std::string_view part : split(request, "&")) {
    auto pair = splitPair(part);
    if (!pair) continue;  // a bare word carries nothing
    auto [key, value] = *pair;
    if (key == "Action") {
      // The first non-empty Action wins, as does the first Table, while a repeated Fields, Filter,
      // Options or Items replaces the earlier one.
      if (parsed.action.empty()) parsed.action = value;
    } else if (key == "Table") {
      if (!parsed.table) parsed.table = value;
    } else if (key == "Fields") {
      parsed.fields = value;
    } else if (key == "Filter") {
      parsed.filter = value;
    } else if (key == "Options") {
      parsed.options = value;
    } else if (key == "Items") {
      parsed.items = value;
    } else {
      parsed.data.push_back(*pair);
    }
  }
  const std::string_view block = textOf(uploaded);

  // Parsing touched only local views and needed no lock. From here on the lock is held until the
  // reply is built, so each action sees and leaves a consistent state.
  std::lock_guard lock(mutex_);
  const std::string_view action = parsed.action;
  if (action.empty()) return reply(DATA_BAD_REQUEST);
  if (action == "GetRTLog") return realtimeLog();
  if (action == "InfoQuery") return infoQuery(parsed);
  if (action == "InfoUpdate") return logged(RTLOG_PARAMETERS_SET, infoUpdate(block));
  if (action != "Query" && action != "Count" && action != "Delete" && action != "Append" && action != "Update")
    return reply(DATA_UNKNOWN_ACTION);
  if (!parsed.table) return reply(DATA_BAD_REQUEST);
  // The table actions dereference request.table and the result of find without a test of their
  // own, so both checks must come before them.
  if (tables_.find(*parsed.table) == tables_.end()) return reply(DATA_UNKNOWN_TABLE);
  if (action == "Query") return query(parsed);
  if (action == "Count") return count(parsed);
  if (action == "Delete") return logged(RTLOG_RECORDS_DELETED, remove(parsed));
  if (action == "Append") return logged(RTLOG_RECORDS_APPENDED, append(parsed, block));
  return logged(RTLOG_RECORDS_UPDATED, update(parsed, block));
}

// The affected count is stored in the cardno position and the event in eventtype: deleting three
// rows logs cardno=3 and doorid=0. A count of zero or below logs nothing, and the reply is passed
// on unchanged. The transaction table is not touched.
std::string DataModel::logged(RealtimeEvent event, std::string reply) {
  const int32_t affected = resultOf(reply);
  if (loggingChanges_ && affected > 0)
    pushRealtimeLocked({"", "", std::to_string(affected), "0", std::to_string(event), "0", "0"});
  return reply;
}

// The record needs the full set of transaction fields. An empty time is filled in from the clock,
// and the oldest record goes once the log is over its limit.
void DataModel::pushRealtimeLocked(std::vector<std::string> record) {
  if (record[0].empty()) record[0] = clockTextLocked();
  realtime_.push_back(std::move(record));
  if (realtime_.size() > REALTIME_LOG_KEPT) realtime_.pop_front();
}

void DataModel::setChangeLogging(bool on) {
  std::lock_guard lock(mutex_);
  loggingChanges_ = on;
}

// Stores the value in the cardno position with doorid 1, whether or not change logging is on.
void DataModel::logSentEvent(uint16_t value) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> record = {clockTextLocked(), "", std::to_string(value), "1",
                                     std::to_string(RTLOG_EVENT_SENT), "0", "0"};
  // The table gets a copy first, since the next line moves the record away. Both carry the same
  // time.
  tables_["transaction"].rows.push_back(record);
  pushRealtimeLocked(std::move(record));
}

// Result holds the number of matching rows, followed by one line per row. A bad filter or field
// name is answered with its error code before any row is looked at.
std::string DataModel::query(const Parsed &request) const {
  const Table &table = tables_.find(*request.table)->second;
  auto terms = parseFilter(table.fields, request.filter);
  if (auto *error = std::get_if<int32_t>(&terms)) return reply(*error);
  std::vector<int> columns;
  const std::string_view fields = request.fields ? trim(*request.fields) : std::string_view{};
  // No Fields, a blank one and "*" all select the whole row. Otherwise the columns come back in
  // the order asked for, and a name given twice appears twice.
  if (fields.empty() || fields == "*") {
    columns = allColumns(table.fields);
  } else {
    for (std::string_view name : split(fields, ",")) {
      const int column = fieldIndex(table.fields, trim(name));
      if (column < 0) return reply(DATA_UNKNOWN_FIELD);
      columns.push_back(column);
    }
  }
  std::string body;
  int32_t found = 0;
  for (const auto &row : table.rows) {
    if (!matches(row, std::get<std::vector<Term>>(terms))) continue;
    appendRecord(body, table.fields, row, columns);
    ++found;
  }
  return reply(found, body);
}

std::string DataModel::count(const Parsed &request) const {
  const Table &table = tables_.find(*request.table)->second;
  auto terms = parseFilter(table.fields, request.filter);
  if (auto *error = std::get_if<int32_t>(&terms)) return reply(*error);
  const auto &filter = std::get<std::vector<Term>>(terms);
  return reply(static_cast<int32_t>(
      std::count_if(table.rows.begin(), table.rows.end(), [&](const auto &row) { return matches(row, filter); })));
}

// Without a filter this empties the table, as no terms match all rows.
std::string DataModel::remove(const Parsed &request) {
  Table &table = tables_.find(*request.table)->second;
  auto terms = parseFilter(table.fields, request.filter);
  if (auto *error = std::get_if<int32_t>(&terms)) return reply(*error);
  const auto &filter = std::get<std::vector<Term>>(terms);
  const size_t before = table.rows.size();
  std::erase_if(table.rows, [&](const auto &row) { return matches(row, filter); });
  // The count is the difference in size: 10 rows before and 7 after give Result=3.
  return reply(static_cast<int32_t>(before - table.rows.size()));
}

// Rows are added without comparing them to existing ones, so duplicates are kept. An empty block
// is valid and gives Result=0.
std::string DataModel::append(const Parsed &request, std::string_view block) {
  Table &table = tables_.find(*request.table)->second;
  auto lines = parseLines(block);
  if (!lines) return reply(DATA_BAD_DATA);
  std::vector<std::vector<std::string>> rows;
  for (const Pairs &pairs : *lines) {
    auto row = rowOf(table.fields, pairs);
    if (auto *error = std::get_if<int32_t>(&row)) return reply(*error);  // nothing of the block is kept
    rows.push_back(std::move(std::get<std::vector<std::string>>(row)));
  }
  // Moving the rows out leaves the length of the vector as it was, so the count below is still
  // right.
  for (auto &row : rows) table.rows.push_back(std::move(row));
  return reply(static_cast<int32_t>(rows.size()));
}

// One set of assignments is applied to each row that the filter selects, or to all rows without a
// filter. Result counts the matching rows, even those that already held the new values.
std::string DataModel::update(const Parsed &request, std::string_view block) {
  Table &table = tables_.find(*request.table)->second;
  Pairs assignments = request.data;
  if (!block.empty()) {
    auto lines = parseLines(block);
    if (!lines) return reply(DATA_BAD_DATA);
    // An uploaded block replaces the pairs from the request text rather than adding to them. Its
    // lines are joined into one set, in which the last value for a field wins.
    assignments.clear();
    for (const Pairs &line : *lines) assignments.insert(assignments.end(), line.begin(), line.end());
  }
  if (assignments.empty()) return reply(DATA_BAD_DATA);
  // Field names are resolved and the filter is parsed before the first row changes, so an error
  // leaves the table as it was.
  std::vector<std::pair<int, std::string>> changes;
  for (const auto &[field, value] : assignments) {
    const int column = fieldIndex(table.fields, field);
    if (column < 0) return reply(DATA_UNKNOWN_FIELD);
    changes.emplace_back(column, std::string(value));
  }
  auto terms = parseFilter(table.fields, request.filter);
  if (auto *error = std::get_if<int32_t>(&terms)) return reply(*error);
  int32_t changed = 0;
  for (auto &row : table.rows) {
    // The row is tested before its values change, so an update may overwrite the very field it
    // filters on.
    if (!matches(row, std::get<std::vector<Term>>(terms))) continue;
    for (const auto &[column, value] : changes) row[static_cast<size_t>(column)] = value;
    ++changed;
  }
  return reply(changed);
}

// All items go on one line, separated by tabs: with the initial values,
// "DoorCount,LockOpenSeconds" gives Result=2 and "DoorCount=1", a tab, "LockOpenSeconds=5". One
// unknown name fails the whole request.
std::string DataModel::infoQuery(const Parsed &request) const {
  if (!request.items || trim(*request.items).empty()) return reply(DATA_BAD_REQUEST);
  std::string line;
  int32_t returned = 0;
  for (std::string_view item : split(*request.items, ",")) {
    item = trim(item);
    std::string value;
    // The clock is computed when asked for and is not among parameters_, which is why infoUpdate
    // tests for its name separately.
    if (item == CLOCK_ITEM) {
      value = clockTextLocked();
    } else if (auto it = parameters_.find(item); it != parameters_.end()) {
      value = it->second.value;
    } else {
      return reply(DATA_UNKNOWN_ITEM);
    }
    if (returned++) line += '\t';
    line.append(item).append("=").append(value);
  }
  return reply(returned, line + "\r\n");
}

std::string DataModel::infoUpdate(std::string_view block) {
  auto lines = parseLines(block);
  if (!lines || lines->empty()) return reply(DATA_BAD_DATA);
  // The pointers stay valid because nothing is added to or removed from parameters_ before they
  // are used. Collecting first means that a block naming DeviceName and then the read-only
  // DoorCount changes neither.
  std::vector<std::pair<Parameter *, std::string>> changes;
  for (const Pairs &line : *lines) {
    for (const auto &[name, value] : line) {
      auto it = parameters_.find(name);
      if (it == parameters_.end()) return reply(name == CLOCK_ITEM ? DATA_READ_ONLY_ITEM : DATA_UNKNOWN_ITEM);
      if (!it->second.writable) return reply(DATA_READ_ONLY_ITEM);
      changes.emplace_back(&it->second, std::string(value));
    }
  }
  for (auto &[parameter, value] : changes) parameter->value = std::move(value);
  // Counts assignments, so a parameter named twice counts as two.
  return reply(static_cast<int32_t>(changes.size()));
}

std::string DataModel::realtimeLog() const {
  // Picks the newest records: with 25 in the log and a batch of 10, it starts at index 15. The
  // comparison keeps the unsigned subtraction from wrapping when the log is short. Reading removes
  // nothing, so the next request can return the same records.
  const size_t first = realtime_.size() > REALTIME_LOG_BATCH ? realtime_.size() - REALTIME_LOG_BATCH : 0;
  std::string body;
  const std::vector<int> columns = allColumns(kTransactionFields);
  for (size_t i = first; i < realtime_.size(); ++i) appendRecord(body, kTransactionFields, realtime_[i], columns);
  return reply(static_cast<int32_t>(realtime_.size() - first), body);
}

void DataModel::setClockOffset(std::chrono::seconds offset) {
  std::lock_guard lock(mutex_);
  clockOffset_ = offset;
}

// A fixed text takes precedence over the offset and is returned as given, with no check of its
// format; nullopt lets the clock run again.
void DataModel::setClockText(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clockFixed_ = std::move(text);
}

std::string DataModel::clockText() const {
  std::lock_guard lock(mutex_);
  return clockTextLocked();
}

std::string DataModel::clockTextLocked() const {
  if (clockFixed_) return *clockFixed_;
  using namespace std::chrono;
  // system_clock counts in UTC, so the text is UTC moved by the offset. Adding the offset before
  // splitting off the day carries it into the date: 23:30:00 with 3600 seconds becomes 00:30:00 on
  // the next day.
  const auto now = floor<seconds>(system_clock::now()) + clockOffset_;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Takes exactly one record line; several lines, none, or an unknown field give false and change
// nothing.
bool DataModel::addRealtimeLog(std::string_view line) {
  auto lines = parseLines(line);
  if (!lines || lines->size() != 1) return false;
  auto row = rowOf(kTransactionFields, (*lines)[0]);
  if (std::holds_alternative<int32_t>(row)) return false;
  auto &record = std::get<std::vector<std::string>>(row);
  std::lock_guard lock(mutex_);
  // The time is filled in before the copy is made, otherwise the table row would keep an empty
  // time.
  if (record[0].empty()) record[0] = clockTextLocked();
  tables_["transaction"].rows.push_back(record);
  pushRealtimeLocked(std::move(record));
  return true;
}

// Returns copies, oldest first, so the caller can use them without the lock.
std::vector<std::string> DataModel::receivedBlocks() const {
  std::lock_guard lock(mutex_);
  return {receivedBlocks_.begin(), receivedBlocks_.end()};
}

std::vector<std::string> DataModel::receivedRequests() const {
  std::lock_guard lock(mutex_);
  return {received_.begin(), received_.end()};
}

std::vector<std::string> DataModel::tableNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto &[name, table] : tables_) names.push_back(name);
  return names;
}

std::vector<std::string> DataModel::fieldsOf(std::string_view table) const {
  std::lock_guard lock(mutex_);
  auto it = tables_.find(table);
  return it == tables_.end() ? std::vector<std::string>{} : it->second.fields;
}

// An unknown table and an empty one both give 0.
size_t DataModel::recordCount(std::string_view table) const {
  std::lock_guard lock(mutex_);
  auto it = tables_.find(table);
  return it == tables_.end() ? 0 : it->second.rows.size();
}

// Writes a section for each table, then [info] and [rtlog], in the form that load reads. The clock
// settings and the received requests and blocks are not saved.
bool DataModel::save(const std::string &path, std::string *error) const {
  std::string text = "# qeltra simulator data\n";
  {
    std::lock_guard lock(mutex_);
    for (const auto &[name, table] : tables_) {
      text += "[" + name + "]\n";
      const std::vector<int> columns = allColumns(table.fields);
      for (const auto &row : table.rows) appendRecord(text, table.fields, row, columns);
    }
    text += "[info]\n";
    for (const auto &[name, parameter] : parameters_) text += name + "=" + parameter.value + "\r\n";
    text += "[rtlog]\n";
    const std::vector<int> columns = allColumns(kTransactionFields);
    for (const auto &row : realtime_) appendRecord(text, kTransactionFields, row, columns);
  }
  // The text is complete by now and the lock released, so a slow disk does not hold up requests.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Flushing first lets the test below also see errors that would otherwise appear only when the
  // buffer is written out.
  file.flush();
  if (!file) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool DataModel::load(const std::string &path, std::string *error) {
  auto fail = [&](const std::string &why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot be read");
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();

  std::lock_guard lock(mutex_);
  // Everything is read into copies, so a failure at any line leaves the current data untouched.
  // Rows start empty, so a table missing from the file ends up empty, while a parameter missing
  // from it keeps its current value.
  auto tables = tables_;
  for (auto &[name, table] : tables) table.rows.clear();
  auto parameters = parameters_;
  std::deque<std::vector<std::string>> realtime;
  std::string section;
  int number = 0;
  for (std::string_view line : split(text, "\n")) {
    // Counts blank and comment lines too, so the number in an error matches the line in the file.
    ++number;
    const std::string where = "line " + std::to_string(number);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(line.substr(1, line.size() - 2));
      if (section != "info" && section != "rtlog" && tables.find(section) == tables.end())
        return fail(where + ": unknown section " + section);
      continue;
    }
    auto lines = parseLines(line);
    if (!lines || lines->size() != 1) return fail(where + ": a pair without \"=\"");
    if (section == "info") {
      for (const auto &[name, value] : (*lines)[0]) {
        auto it = parameters.find(name);
        if (it == parameters.end()) return fail(where + ": unknown parameter");
        // The writable flag is not consulted here, so a file can also set parameters that
        // infoUpdate refuses, such as SerialNumber.
        it->second.value = std::string(value);
      }
      continue;
    }
    if (section.empty()) return fail(where + ": a record before the first section");
    // The section name was checked when its heading was read, so the lookup with [] finds an
    // existing table and does not create one.
    const std::vector<std::string> &fields = section == "rtlog" ? kTransactionFields : tables[section].fields;
    auto row = rowOf(fields, (*lines)[0]);
    if (std::holds_alternative<int32_t>(row)) return fail(where + ": unknown field");
    auto &record = std::get<std::vector<std::string>>(row);
    if (section == "rtlog") {
      realtime.push_back(std::move(record));
      // The same limit as in pushRealtimeLocked applies, so a longer section keeps its newest
      // records.
      if (realtime.size() > REALTIME_LOG_KEPT) realtime.pop_front();
    } else {
      tables[section].rows.push_back(std::move(record));
    }
  }
  // The three parts are replaced under one lock, so other threads see either the old data or the
  // new, not a mixture.
  tables_ = std::move(tables);
  parameters_ = std::move(parameters);
  realtime_ = std::move(realtime);
  return true;
}

}  // namespace qeltra::sim
