// The simulated device's data: tables of records, device parameters, the clock and the real-time
// log, behind the text requests of commands 240 (queries) and 110 (updates). Pure: no network, no
// threads of its own; every member is safe to call from any thread (one mutex guards the model).
//
// Requests (the text after the optional 0x99 0x99 marker of an update; trailing NULs are ignored):
//   Action=Query&Table=T[&Fields=F][&Filter=W][&Options=O]   records of T matching W, columns F
//   Action=Count&Table=T[&Filter=W][&Options=O]              number of matching records
//   Action=Delete&Table=T[&Filter=W][&Options=O]             removes the matching records
//   Action=Append&Table=T[&Options=O]                        uploaded block: records to add
//   Action=Update&Table=T[&<data>][&Filter=W][&Options=O]    uploaded block (or, when no block
//                                                            came, the <data> parameters): the
//                                                            field=value assignments to apply
//   Action=InfoQuery&Items=I1,I2,...                          the named parameters
//   Action=InfoUpdate                                         uploaded block: parameter=value pairs
//   Action=GetRTLog                                           the newest real-time log records
// Parameters are split at "&", each at its first "="; Action and Table count where they first
// appear, Fields, Filter, Options and Items where they last appear (an update's data text stands
// between them and cannot override the caller's filter).
//
// Filter W: field=value terms joined by " AND "; every term must hold. Blanks around field and value
// are dropped, a value may be quoted with "...". An empty or absent filter matches every record.
// Fields F: field names separated by ","; absent, empty or "*" selects every field in table order.
// Options O: accepted and ignored.
//
// Reply: "Result=<n>\r\n<body>". n (the number from the eighth character on) is the records returned
// (Query, GetRTLog), counted (Count) or affected (Append, Update, Delete), the parameters returned or
// set (InfoQuery, InfoUpdate), or a negative error code below. The body holds one record per line,
// "field=value" pairs separated by tabs, each line ending in "\r\n"; InfoQuery answers one such line
// of "item=value" pairs ("System.GetTime=2026-12-22 10:11:12\tDeviceName=..."). Records and
// uploaded blocks use the same line format; a value cannot hold a tab, CR or LF. Fields an appended
// record leaves out are empty.
//
// Real-time log: the device appends a record (fields of the transaction table) for each event it
// sends and for each request that changes something, as a controller logs access and changes:
//   an event sent:        eventtype=0, cardno=<the event's value>, doorid=1 (also a transaction row)
//   records appended:     eventtype=200, cardno=<records added>
//   records updated:      eventtype=201, cardno=<records changed>
//   records deleted:      eventtype=202, cardno=<records removed>
//   parameters set:       eventtype=203, cardno=<parameters set>
// with time the device's clock and the other fields 0 or empty. A request that changes nothing is
// not logged. GetRTLog answers the newest REALTIME_LOG_BATCH records.
//
// Saved file (load/save): "# ..." comment lines, then per table a line "[name]" followed by its
// records, "[info]" followed by "parameter=value" lines and "[rtlog]" followed by log records.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qeltra_util.h"

namespace qeltra::sim {

// Negative results of the data model; their texts are QELTRA_DEVICE_CODES in qeltra_util.h.
enum : int32_t {
  DATA_BAD_REQUEST = QELTRA_DEVICE_BAD_REQUEST,  // no Action, or a required parameter missing
  DATA_UNKNOWN_ACTION = QELTRA_DEVICE_UNKNOWN_ACTION,
  DATA_UNKNOWN_TABLE = QELTRA_DEVICE_UNKNOWN_TABLE,
  DATA_UNKNOWN_FIELD = QELTRA_DEVICE_UNKNOWN_FIELD,  // in Fields, Filter or the data
  DATA_BAD_FILTER = QELTRA_DEVICE_BAD_FILTER,        // a term without "="
  DATA_BAD_DATA = QELTRA_DEVICE_BAD_DATA,            // a pair without "=", or an update without assignments
  DATA_UNKNOWN_ITEM = QELTRA_DEVICE_UNKNOWN_ITEM,
  DATA_READ_ONLY_ITEM = QELTRA_DEVICE_READ_ONLY_ITEM,
};

inline constexpr size_t REALTIME_LOG_KEPT = 1000;  // older log records are dropped
inline constexpr size_t REALTIME_LOG_BATCH = 10;   // records one GetRTLog returns at most
inline constexpr size_t REQUESTS_KEPT = 64;        // received requests kept for inspection
inline constexpr const char *CLOCK_ITEM = "System.GetTime";

// The eventtype of the real-time log's records (see above).
enum RealtimeEvent : int {
  RTLOG_EVENT_SENT = 0,
  RTLOG_RECORDS_APPENDED = 200,
  RTLOG_RECORDS_UPDATED = 201,
  RTLOG_RECORDS_DELETED = 202,
  RTLOG_PARAMETERS_SET = 203,
};

class DataModel {
 public:
  // The standard tables (user, userauthorize, holiday, timezone, transaction, firstcard), empty,
  // and the default parameters; the clock runs with the host's UTC time.
  DataModel();

  // Answers one request; `uploaded` is the block an update carried (empty for queries).
  std::string handle(std::string_view request, std::span<const uint8_t> uploaded = {});

  // The number behind "Result=" of a reply (what the library reads from the eighth character on).
  static int32_t resultOf(std::string_view reply);

  // The clock: the host's UTC time shifted by an offset, or a fixed text answered as it is.
  void setClockOffset(std::chrono::seconds offset);
  void setClockText(std::optional<std::string> text);
  std::string clockText() const;

  // Appends a record (the line format above, fields of the transaction table) to the real-time log
  // and to the transaction table; a missing "time" is filled with the clock. False for an unknown
  // field or a malformed pair.
  bool addRealtimeLog(std::string_view line);
  // The record of an event the device sent (value: the event packet's session word).
  void logSentEvent(uint16_t value);
  // Whether changes are logged (on unless turned off).
  void setChangeLogging(bool on);

  // The newest requests as handle() received them, byte for byte (marker and terminators
  // included), oldest first.
  std::vector<std::string> receivedRequests() const;
  // The newest non-empty uploaded blocks, byte for byte, oldest first.
  std::vector<std::string> receivedBlocks() const;

  std::vector<std::string> tableNames() const;
  std::vector<std::string> fieldsOf(std::string_view table) const;  // empty for an unknown table
  size_t recordCount(std::string_view table) const;

  // False (with the reason in `error`, and the model unchanged on load) when the file cannot be
  // read or written or holds a section, field or pair that the model does not know.
  bool load(const std::string &path, std::string *error = nullptr);
  bool save(const std::string &path, std::string *error = nullptr) const;

 private:
  struct Table {
    std::vector<std::string> fields;
    std::vector<std::vector<std::string>> rows;
  };
  struct Parameter {
    std::string value;
    bool writable;
  };
  struct Parsed;

  std::string query(const Parsed &request) const;
  std::string count(const Parsed &request) const;
  std::string remove(const Parsed &request);
  std::string append(const Parsed &request, std::string_view block);
  std::string update(const Parsed &request, std::string_view block);
  std::string infoQuery(const Parsed &request) const;
  std::string infoUpdate(std::string_view block);
  std::string realtimeLog() const;
  std::string logged(RealtimeEvent event, std::string reply);
  void pushRealtimeLocked(std::vector<std::string> record);
  std::string clockTextLocked() const;

  mutable std::mutex mutex_;
  std::map<std::string, Table, std::less<>> tables_;
  std::map<std::string, Parameter, std::less<>> parameters_;
  std::deque<std::vector<std::string>> realtime_;  // rows with the transaction table's fields
  bool loggingChanges_ = true;
  std::chrono::seconds clockOffset_{0};
  std::optional<std::string> clockFixed_;
  std::deque<std::string> received_;
  std::deque<std::string> receivedBlocks_;
};

}  // namespace qeltra::sim
