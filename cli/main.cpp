// qeltra: the command-line tool over the exported functions of libqeltra.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <CLI/CLI.hpp>

#include "checks.h"
#include "commands.h"
#include "packet_commands.h"
#include "trace_option.h"
#include "qeltra_version.h"

using namespace qeltra::cli;

namespace {

// Levenshtein distance computed in a single row: after round i, row[j] is the distance between the
// first i characters of a and the first j of b. A swap of neighbours counts as two substitutions,
// so "qurey" and "query" are 2 apart. An empty string is as far away as the other one is long.
size_t editDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs the previous round's value as
      // its diagonal.
      const size_t above = row[j];
      // The three candidates are dropping a character of a, inserting one of b, and replacing one,
      // which is free when the two are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The words for a first positional argument that names no command ("unknown command 'qurey'; did
// you mean 'query'?"), or empty. Values of the options before it are skipped.
std::string unknownCommand(CLI::App &app, int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("-", 0) == 0) {
      // With "=" the value is inside the same argument, so nothing after it is skipped:
      // --encoding=latin-1 is one argument, --encoding latin-1 is two. Flags expect no items and
      // skip nothing either.
      const CLI::Option *option = argument.find('=') == std::string::npos ? app.get_option_no_throw(argument) : nullptr;
      if (option != nullptr && option->get_items_expected_min() > 0) ++i;  // its value
      continue;
    }
    std::string best;
    size_t bestDistance = 3;  // suggest only what is at most two edits away
    // The empty filter makes CLI11 return the registered subcommands rather than those already
    // parsed, of which there are none yet.
    for (const CLI::App *command : app.get_subcommands({})) {
      if (command->get_name() == argument) return {};
      const size_t distance = editDistance(argument, command->get_name());
      // The strict comparison keeps the command registered first when two are equally close.
      if (distance < bestDistance) bestDistance = distance, best = command->get_name();
    }
    // Reached for the first positional argument only; those after it belong to the command and are
    // not looked at.
    return "unknown command '" + argument + "'" + (best.empty() ? "" : "; did you mean '" + best + "'?") +
           " (qeltra --help lists the commands)";
  }
  return {};
}

}  // namespace

// Declares the options and subcommands, checks the command word, then parses. The parse itself
// runs the chosen command through its callback, and the callback leaves the exit status in
// `status`, which is returned at the end. The callbacks hold references to the locals of this
// function, so those must stay in scope until the parse is over.
int main(int argc, char **argv) {
#ifdef _WIN32  // bytes in and out as they are: no end of input at 0x1A, no CR added before LF
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  CLI::App app{"qeltra: talk to field devices through libqeltra.\n"
               "The connection string comes from --connect or the QELTRA_CONNECT environment variable,\n"
               "for example protocol=UDP,ipaddress=127.0.0.1,port=4370,timeout=2000,passwd=0\n"
               "Exit status: 0 success, 1 the device or the link failed, 2 usage error, 3 authentication failed,\n"
               "4 the device refused the request, 130 interrupted (Ctrl-C closes the session, ending the running request)."};
  // Exactly one subcommand has to be given, so one command's callback decides the exit status.
  app.require_subcommand(1);
  app.footer("To see the traffic: run the simulator with --pcap FILE, then open FILE in Wireshark with the\n"
             "dissector qeltra.lua (wireshark -X lua_script:qeltra.lua FILE); it is tools/wireshark/qeltra.lua\n"
             "in the source tree and share/qeltra/wireshark/qeltra.lua where qeltra is installed.");
  // Lets the options of the program follow the command, as in "query TABLE --json". Subcommands
  // inherit the setting when they are created, so it has to stand before the first add_subcommand.
  app.fallthrough();
  app.set_version_flag("--version", std::string("qeltra ") + QELTRA_VERSION_STRING);

  Common common;
  bool json = false, csv = false;
  app.add_option("--connect", common.connect,
                 "connection string (keys protocol, ipaddress, port, timeout, passwd, ...), or @FILE to read it from "
                 "FILE, so that no password shows in the process list")
      ->envname("QELTRA_CONNECT");
  std::string encodingName = "utf-8";
  app.add_option("--encoding", encodingName,
                 std::string("the device's text encoding: ") + ENCODING_NAMES +
                     "; what is printed and given as arguments is UTF-8")
      ->check([](const std::string &name) {
        // For CLI11 an empty string means the value is accepted and any other text is the error.
        // This check is what allows `run` to dereference encodingNamed's result.
        return encodingNamed(name) ? std::string() : "unknown encoding \"" + name + "\" (one of " + ENCODING_NAMES + ")";
      })
      ->capture_default_str();
  app.add_option("--trace", "append every packet to FILE as pcapng (\"-\": hex lines on standard error); sets QELTRA_TRACE")
      ->type_name("FILE")
      ->each([](const std::string &file) { setTraceFile(file); });
  auto *jsonFlag = app.add_flag("--json", json, "print JSON");
  // Giving both flags is a parse error, so no command has to choose between the two formats.
  app.add_flag("--csv", csv, "print CSV")->excludes(jsonFlag);

  int status = 0;
  // A subcommand's callback: the output format settled from the flags, then the command.
  auto run = [&](auto command) {
    // `command` is captured by value because it is a parameter that is gone when `run` returns,
    // long before the parse calls the callback.
    return [&, command] {
      common.format = json ? Format::Json : csv ? Format::Csv : Format::Table;
      common.encoding = *encodingNamed(encodingName);
      // Read only when a command is about to run, so --help and the commands wrapped by runPlain
      // do not open the file. The format and encoding are already settled by then.
      if (!common.connect.empty() && common.connect[0] == '@' && !readConnection(common)) {
        status = EXIT_USAGE;
        return;
      }
      status = command();
    };
  };
  // The same for a command that prints no records: --json and --csv are refused.
  auto runPlain = [&](const char *name, auto command) {
    // `name` is copied as a pointer, so it must point to text that outlives the parse; the callers
    // pass string literals.
    return [&, name, command] {
      if (json || csv) {
        status = report(std::string(json ? "--json" : "--csv") + " is not available for " + name + ": it prints no records",
                        EXIT_USAGE);
        return;
      }
      status = command();
    };
  };
  // DATA as given (several arguments: one field each, joined by tabs), or the contents of @FILE, or
  // standard input for "-". False when it is unusable (explained, exit 2) or cannot be read.
  auto resolveData = [&](const std::vector<std::string> &parts, std::optional<std::string> &data) {
    // Commands that take no DATA pass through here with `data` left unset, which is not an error.
    if (parts.empty()) return true;
    const std::string why = joinFields(parts, data);
    if (!why.empty()) {
      report(why, EXIT_USAGE);
      status = EXIT_USAGE;
      return false;
    }
    // Looks at the joined text, so only a lone "-" means standard input, while a leading "@" makes
    // the whole of the rest a file name.
    if (*data != "-" && data->rfind('@', 0) != 0) return true;
    std::string text;
    // "-" is handed on as it is; for a file the "@" is cut off first, so "@rows.txt" opens
    // rows.txt. A failed read is EXIT_FAILED, not a usage error.
    if (!readInput(*data == "-" ? *data : data->substr(1), text)) {
      status = EXIT_FAILED;
      return false;
    }
    data = std::move(text);
    return true;
  };
#if QELTRA_CLI_DEMO  // the demo runs the simulator in-process: not in builds without it (Windows)
  DemoArgs demo;
  auto *demoCommand = app.add_subcommand("demo", "run the simulator in-process and show the library at work");
  demoCommand->add_option("--out", demo.out, "path of the sample BMP file")->capture_default_str();
  demoCommand->add_option("--users", demo.users, "number of users to append")->check(CLI::Range(1, 1000))->capture_default_str();
  // Wrapped by runPlain, so no connection string is looked at.
  demoCommand->callback(runPlain("demo", [&] { return runDemo(demo); }));
#endif

  std::string items;
  auto *info = app.add_subcommand("info", "read device parameters (InfoQuery)");
  info->add_option("ITEMS", items, "item names separated by \",\", e.g. System.GetTime,DeviceName")->required();
  info->callback(run([&] { return runInfo(common, items); }));

  // The table commands all bind their options to this one pair of variables, which works because a
  // single command runs per process.
  DataArgs data;
  std::vector<std::string> dataParts;
  // A table command: TABLE, then DATA when it takes one, then --fields, --filter and --options as asked.
  struct TableCommand {
    // A null dataHelp means that the command takes no DATA argument.
    const char *name, *description, *dataHelp;
    bool fields, filter;
    bool whole;  // changes records: without --filter it needs --all
    int (*run)(const Common &, const DataArgs &);
  };
  const TableCommand tableCommands[] = {
      {"query", "read records of a table (DataQuery)", nullptr, true, true, false, runQuery},
      {"count", "count records of a table (DataCount)", nullptr, false, true, false, runCount},
      {"append", "add records to a table (DataAppend)",
       "records, one per line, field=value pairs separated by tabs, or one record as field=value arguments; @FILE "
       "reads them from FILE, - from standard input",
       false, false, false, runAppend},
      {"update", "change records of a table (DataUpdate); every record only with --all",
       "assignments field=value, separated by tabs or one per argument; @FILE reads them from FILE, - from standard "
       "input",
       false, true,
       true, runUpdate},
      {"delete", "remove records of a table (DataDelete); every record only with --all", nullptr, false, true, true,
       runDelete},
  };
  // A new table command needs only a new entry above, provided that its run function has the same
  // signature.
  for (const TableCommand &entry : tableCommands) {
    CLI::App *command = app.add_subcommand(entry.name, entry.description);
    command->add_option("TABLE", data.table, "table name")->required();
    if (entry.dataHelp) command->add_option("DATA", dataParts, entry.dataHelp)->required();
    if (entry.fields) command->add_option("--fields", data.fields, "columns to return, separated by \",\"");
    // Stays null for an entry without --filter. An entry with `whole` set must therefore also set
    // `filter`, as --all is declared to exclude that option.
    CLI::Option *filter = nullptr;
    if (entry.filter)
      filter = command->add_option("--filter", data.filter, "records to select: field=value terms joined by \" AND \"");
    if (entry.whole)
      command->add_flag("--all", data.all, "change every record of the table (refused without --filter otherwise)")
          ->excludes(filter);
    command->add_option("--options", data.options, "options text for the device");
    // The function pointer is copied out of the loop's entry. When resolveData fails it has
    // already stored the exit status, so returning `status` makes `run` assign the same value
    // again.
    command->callback(run([&, fn = entry.run] { return resolveData(dataParts, data.data) ? fn(common, data) : status; }));
  }

  std::optional<std::string> setData;
  std::vector<std::string> setParts;
  auto *set = app.add_subcommand("set", "change device parameters (InfoUpdate)");
  set->add_option("DATA", setParts,
                  "parameter=value pairs separated by tabs or one per argument; @FILE reads them from FILE, - from "
                  "standard input")
      ->required();
  set->callback(run([&] { return resolveData(setParts, setData) ? runSet(common, *setData) : status; }));

  RtlogArgs rtlog;
  auto *log = app.add_subcommand("rtlog", "read the real-time log (GetRTLog)");
  // The options that limit or pace the polling are tied to this flag with needs(), so giving one
  // of them without --follow is a parse error.
  auto *follow = log->add_flag("--follow,-f", rtlog.follow, "keep polling and print new records until interrupted");
  log->add_option("--count", rtlog.count, "with --follow: stop after N new records")
      ->check(CLI::NonNegativeNumber)
      ->needs(follow);
  log->add_option("--seconds", rtlog.seconds, "with --follow: stop after S seconds")
      ->check(CLI::NonNegativeNumber)
      ->needs(follow);
  log->add_option("--interval", rtlog.intervalMs, "with --follow: milliseconds between polls")
      ->check(CLI::Range(10, 3600000))
      ->capture_default_str()
      ->needs(follow);
  log->callback(run([&] { return runRtlog(common, rtlog); }));

  std::string descriptionFile, bmpOut;
  auto *bmp = app.add_subcommand("bmp", "write a grayscale BMP from a text description (Base64WriteToBMP)");
  bmp->add_option("DESCRIPTION_FILE", descriptionFile,
                  "file holding \"Width:W Height:H Image:<base64 pixels>\" (also @FILE; - reads standard input)")
      ->required();
  bmp->add_option("OUT", bmpOut, "BMP file to write")->required();
  // The description file's name reaches runBmp unresolved, with any "@" still in front;
  // resolveData plays no part here.
  bmp->callback(runPlain("bmp", [&] { return runBmp(descriptionFile, bmpOut); }));

  std::string direction;
  auto *base64 = app.add_subcommand("base64", "Base64 from standard input to standard output");
  base64->add_option("DIRECTION", direction, "encode or decode")->required()->check(CLI::IsMember({"encode", "decode"}));
  // IsMember has admitted just the two words, so whatever is not "encode" is "decode".
  base64->callback(runPlain("base64", [&] { return runBase64(direction == "encode"); }));

  // Passes `run` on in a form without templates, so that the packet commands get the same handling
  // of format, encoding and @FILE connection strings as the commands above.
  addPacketCommands(app, common, [&](std::function<int()> command) { return std::function<void()>(run(command)); });

  // Has to follow the last registration, because a command added later would have no footer.
  for (CLI::App *command : app.get_subcommands({}))
    command->footer("Options of every command: --connect STRING (or QELTRA_CONNECT), --json, --csv");

  // Errors come as JSON on standard output too when --json is among the arguments (decided before the
  // parse, so that a parse error is reported the same way).
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--json") setJsonErrors(true);
  // Comes before the parse so that a mistyped command gets a suggestion instead of CLI11's own
  // message.
  if (const std::string unknown = unknownCommand(app, argc, argv); !unknown.empty()) return report(unknown, EXIT_USAGE);
  try {
    // The command runs inside this call, after its options have been validated.
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // --help and --version end the parse with status 0; every other parse error is a usage error.
    if (error.get_exit_code() == 0) return app.exit(error) == 0 ? EXIT_OK : EXIT_USAGE;
    return report(error.what(), EXIT_USAGE);
  }
  // Holds what the callback stored: the command's own result, or the status of a check that
  // stopped it.
  return status;
}
