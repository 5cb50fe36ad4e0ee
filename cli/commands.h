// The subcommands of the qeltra tool. Each returns the process's exit status (explained on standard
// error when not 0):
//   0  the call worked;
//   1  the device or the link failed (no answer, no session, a transfer that failed);
//   2  a usage error: nothing was sent (a bad connection string, a request too long, a refused text);
//   3  authentication failed (the device refused the password);
//   4  the device refused the request (an unknown table, field or item, malformed data);
//   130 interrupted by Ctrl-C (closing the session ended the running call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "reply.h"

namespace qeltra::cli {

enum ExitStatus : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_AUTH = 3, EXIT_REFUSED = 4 };

struct Common {
  std::string connect;  // from --connect or QELTRA_CONNECT
  Format format = Format::Table;
  Encoding encoding = Encoding::Utf8;  // the device's text (see encoding.h)
};

struct DataArgs {
  std::string table;
  std::optional<std::string> fields, filter, options, data;
  bool all = false;  // update and delete: every record, on purpose (without it they need a filter)
};

// Errors: the words on standard error ("qeltra: ..."), and with setJsonErrors(true) (--json) also
// one JSON object on standard output, {"error": words, "status": exit status[, "result": code]}.
// Returns `status`.
void setJsonErrors(bool on);
int report(const std::string &words, int status, std::optional<int32_t> result = std::nullopt);

int runInfo(const Common &common, const std::string &items);
int runQuery(const Common &common, const DataArgs &args);
int runCount(const Common &common, const DataArgs &args);
int runAppend(const Common &common, const DataArgs &args);
int runUpdate(const Common &common, const DataArgs &args);
int runDelete(const Common &common, const DataArgs &args);
int runSet(const Common &common, const std::string &data);

struct RtlogArgs {
  bool follow = false;
  int64_t count = 0;      // stop after this many new records (0: no bound)
  double seconds = 0;     // stop after this long (0: no bound)
  int intervalMs = 1000;  // between polls
};
int runRtlog(const Common &common, const RtlogArgs &args);

// --connect @FILE: the connection string read from FILE (one line; a final line break is dropped);
// false (explained) when it cannot be read.
bool readConnection(Common &common);

// The whole of a file, or of standard input for "-"; false (explained) when it cannot be read.
bool readInput(const std::string &source, std::string &text);

int runBmp(const std::string &descriptionSource, const std::string &outPath);  // a file, "@FILE" or "-"
int runBase64(bool encode);

struct DemoArgs {
  std::string out = "qeltra-demo.bmp";
  int users = 5;
};
int runDemo(const DemoArgs &args);

// The query functions with a caller's buffer, shared by the subcommands and the demo: the reply
// text in `reply`, the buffer grown while the reply does not fit; the result is the function's.
int32_t queryText(void *handle, const char *table, const char *fields, const char *filter, const char *options,
                  std::string &reply);
int32_t infoText(void *handle, const char *items, std::string &reply);
int32_t rtlogText(void *handle, std::string &reply);

// DataAppend, DataUpdate and InfoUpdate return the packet layer's value when the device confirmed
// the update (the reply's session word: the simulator puts the records affected there), and one of
// the library's codes otherwise.
bool updateWorked(int32_t result);

}  // namespace qeltra::cli
