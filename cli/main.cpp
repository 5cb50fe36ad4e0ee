// qeltra: the command-line tool over the exported functions of libqeltra.
#include <iostream>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <CLI/CLI.hpp>

#include "commands.h"
#include "packet_commands.h"
#include "qeltra_version.h"

using namespace qeltra::cli;

int main(int argc, char **argv) {
#ifdef _WIN32  // bytes in and out as they are: no end of input at 0x1A, no CR added before LF
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  CLI::App app{"qeltra: talk to field devices through libqeltra.\n"
               "The connection string comes from --connect or the QELTRA_CONNECT environment variable,\n"
               "for example protocol=UDP,ipaddress=127.0.0.1,port=4370,timeout=2000,passwd=0\n"
               "Exit status: 0 success, 1 the device or the link failed, 2 usage error, 3 authentication failed,\n"
               "4 the device refused the request, 130 interrupted (the session is closed first)."};
  app.require_subcommand(1);
  app.footer("To see the traffic: run the simulator with --pcap FILE, then open FILE in Wireshark with the\n"
             "dissector qeltra.lua (wireshark -X lua_script:qeltra.lua FILE); it is tools/wireshark/qeltra.lua\n"
             "in the source tree and share/qeltra/wireshark/qeltra.lua where qeltra is installed.");
  app.fallthrough();
  app.set_version_flag("--version", std::string("qeltra ") + QELTRA_VERSION_STRING);

  Common common;
  bool json = false, csv = false;
  app.add_option("--connect", common.connect, "connection string (keys protocol, ipaddress, port, timeout, passwd, ...)")
      ->envname("QELTRA_CONNECT");
  auto *jsonFlag = app.add_flag("--json", json, "print JSON");
  app.add_flag("--csv", csv, "print CSV")->excludes(jsonFlag);

  int status = 0;
  // A subcommand's callback: the output format settled from the flags, then the command.
  auto run = [&](auto command) {
    return [&, command] {
      common.format = json ? Format::Json : csv ? Format::Csv : Format::Table;
      status = command();
    };
  };
  // The same for a command that prints no records: --json and --csv are refused.
  auto runPlain = [&](const char *name, auto command) {
    return [&, name, command] {
      if (json || csv) {
        std::cerr << "qeltra: " << (json ? "--json" : "--csv") << " is not available for " << name
                  << ": it prints no records\n";
        status = EXIT_USAGE;
        return;
      }
      status = command();
    };
  };
  // DATA as given, or the contents of @FILE, or standard input for "-".
  auto resolveData = [&](std::optional<std::string> &data) {
    if (!data || (*data != "-" && data->rfind('@', 0) != 0)) return true;
    std::string text;
    if (!readInput(*data == "-" ? *data : data->substr(1), text)) return false;
    data = std::move(text);
    return true;
  };
#if QELTRA_CLI_DEMO  // the demo runs the simulator in-process: not in builds without it (Windows)
  DemoArgs demo;
  auto *demoCommand = app.add_subcommand("demo", "run the simulator in-process and show the library at work");
  demoCommand->add_option("--out", demo.out, "path of the sample BMP file")->capture_default_str();
  demoCommand->add_option("--users", demo.users, "number of users to append")->check(CLI::Range(1, 1000))->capture_default_str();
  demoCommand->callback(runPlain("demo", [&] { return runDemo(demo); }));
#endif

  std::string items;
  auto *info = app.add_subcommand("info", "read device parameters (InfoQuery)");
  info->add_option("ITEMS", items, "item names separated by \",\", e.g. System.GetTime,DeviceName")->required();
  info->callback(run([&] { return runInfo(common, items); }));

  DataArgs data;
  // A table command: TABLE, then DATA when it takes one, then --fields, --filter and --options as asked.
  struct TableCommand {
    const char *name, *description, *dataHelp;
    bool fields, filter;
    int (*run)(const Common &, const DataArgs &);
  };
  const TableCommand tableCommands[] = {
      {"query", "read records of a table (DataQuery)", nullptr, true, true, runQuery},
      {"count", "count records of a table (DataCount)", nullptr, false, true, runCount},
      {"append", "add records to a table (DataAppend)",
       "records, one per line, field=value pairs separated by tabs; @FILE reads them from FILE, - from standard input",
       false, false, runAppend},
      {"update", "change records of a table (DataUpdate)",
       "assignments field=value, separated by tabs; @FILE reads them from FILE, - from standard input", false, true,
       runUpdate},
      {"delete", "remove records of a table (DataDelete)", nullptr, false, true, runDelete},
  };
  for (const TableCommand &entry : tableCommands) {
    CLI::App *command = app.add_subcommand(entry.name, entry.description);
    command->add_option("TABLE", data.table, "table name")->required();
    if (entry.dataHelp) command->add_option("DATA", data.data, entry.dataHelp)->required();
    if (entry.fields) command->add_option("--fields", data.fields, "columns to return, separated by \",\"");
    if (entry.filter)
      command->add_option("--filter", data.filter, "records to select: field=value terms joined by \" AND \"");
    command->add_option("--options", data.options, "options text for the device");
    command->callback(run([&, fn = entry.run] { return resolveData(data.data) ? fn(common, data) : int{EXIT_FAILED}; }));
  }

  std::optional<std::string> setData;
  auto *set = app.add_subcommand("set", "change device parameters (InfoUpdate)");
  set->add_option("DATA", setData,
                  "parameter=value pairs separated by tabs; @FILE reads them from FILE, - from standard input")
      ->required();
  set->callback(run([&] { return resolveData(setData) ? runSet(common, *setData) : int{EXIT_FAILED}; }));

  RtlogArgs rtlog;
  auto *log = app.add_subcommand("rtlog", "read the real-time log (GetRTLog)");
  log->add_flag("--follow,-f", rtlog.follow, "keep polling and print new records until interrupted");
  log->add_option("--count", rtlog.count, "with --follow: stop after N new records")->check(CLI::NonNegativeNumber);
  log->add_option("--seconds", rtlog.seconds, "with --follow: stop after S seconds")->check(CLI::NonNegativeNumber);
  log->add_option("--interval", rtlog.intervalMs, "with --follow: milliseconds between polls")
      ->check(CLI::Range(10, 3600000))
      ->capture_default_str();
  log->callback(run([&] { return runRtlog(common, rtlog); }));

  std::string descriptionFile, bmpOut;
  auto *bmp = app.add_subcommand("bmp", "write a grayscale BMP from a text description (Base64WriteToBMP)");
  bmp->add_option("DESCRIPTION_FILE", descriptionFile,
                  "file holding \"Width:W Height:H Image:<base64 pixels>\" (also @FILE; - reads standard input)")
      ->required();
  bmp->add_option("OUT", bmpOut, "BMP file to write")->required();
  bmp->callback(runPlain("bmp", [&] { return runBmp(descriptionFile, bmpOut); }));

  std::string direction;
  auto *base64 = app.add_subcommand("base64", "Base64 from standard input to standard output");
  base64->add_option("DIRECTION", direction, "encode or decode")->required()->check(CLI::IsMember({"encode", "decode"}));
  base64->callback(runPlain("base64", [&] { return runBase64(direction == "encode"); }));

  addPacketCommands(app, common, status);

  for (CLI::App *command : app.get_subcommands({}))
    command->footer("Options of every command: --connect STRING (or QELTRA_CONNECT), --json, --csv");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // --help and --version end the parse with status 0; every other parse error is a usage error.
    return app.exit(error) == 0 ? EXIT_OK : EXIT_USAGE;
  }
  return status;
}
