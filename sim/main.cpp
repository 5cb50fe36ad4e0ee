// qeltra-sim: the device simulator as a program.
//   qeltra-sim --udp 127.0.0.1:4370 [--password N] [--event-every MS] [--verbose]
//              [--loss P --dup P --reorder P --corrupt P --delay-ms N --seed S] [--pcap FILE] [--allow-remote]
//              [--stall-ms MS (--stall-chance P | --stall-every N)] [--line-noise P]
//              [--http ADDRESS:PORT] [--https ADDRESS:PORT --cert FILE --key FILE]
//              [--http-user NAME] [--http-password TEXT] [--no-rtlog]
//              [--serial [--device-id N|N,M,...|N-M] [--modem [--modem-silent] [--refuse NUMBER]... [--connect-delay-ms N]
//                [--modem-byte-gap-ms N] [--modem-late-lf-ms N]]]
// Prints one line per link once it listens ("qeltra-sim listening on udp ADDRESS:PORT", then the
// same for http and https, and "qeltra-sim listening on serial /dev/pts/N") and runs until SIGINT
// or SIGTERM. With the serial side it prints, as it ends, how many frames overlapped on the line.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <tuple>

#include <CLI/CLI.hpp>

#include "qeltra_version.h"
#include "sim/simulator.h"

namespace {

// "127.0.0.1:4370", "[::1]:4370" or "::1:4370" (the last colon separates the port).
bool splitEndpoint(const std::string &text, std::string &address, uint16_t &port) {
  // Splitting at the last colon keeps the colons of an IPv6 address: "::1:4370" gives "::1" and
  // "4370".
  const size_t colon = text.rfind(':');
  // Refuses text without a colon and text that ends in one, so the port below has at least one
  // character.
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  const std::string digits = text.substr(colon + 1);
  // At most five characters, all digits, so std::stoul can neither throw nor overflow. Values such
  // as 70000 get through here and are refused by the range check that follows.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  // An empty address, as in ":4370" or "[]:4370", is refused only here, when both outputs have
  // already been written. A caller must not use them after false.
  return !address.empty();
}

// "5", "1,2,3", "1-16" or a mix ("1-4,9"): the device ids of the serial line, each once, 0 to 255.
bool parseDeviceIds(const std::string &text, std::vector<uint8_t> &ids) {
  // The list is filled as the text is read, so after a failure it may hold the ids that came
  // before the error.
  ids.clear();
  bool seen[256] = {};
  size_t at = 0;
  // Reads a number at the shared position `at` and moves past it. It takes at most four digits,
  // which keeps the value far from overflow: "256" is read whole and refused by range, while
  // "00005" leaves a "5" behind that fails as a separator.
  const auto number = [&](unsigned &value) {
    const size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) value = value * 10 + (text[at++] - '0');
    // At least one digit is required, which refuses an empty text, a doubled comma and a range
    // with an end left out.
    return at > start && value <= 255;
  };
  // Each round takes one number or range and then the end of the text or a comma. "1-4,9" adds 1
  // to 4 in the first round, steps over the comma and adds 9 in the second.
  for (;;) {
    unsigned first = 0, last = 0;
    if (!number(first)) return false;
    // A single id is treated as a range of one, so the loop below serves both forms.
    last = first;
    if (at < text.size() && text[at] == '-') {
      ++at;
      // A range must not run backwards: "4-1" is refused, "4-4" is just 4.
      if (!number(last) || last < first) return false;
    }
    // The counter is wider than a byte so that a range ending at 255 terminates. An id repeated
    // anywhere, as in "1-4,3", fails the whole list.
    for (unsigned id = first; id <= last; ++id) {
      if (seen[id]) return false;
      seen[id] = true;
      ids.push_back(static_cast<uint8_t>(id));
    }
    // The end is accepted only after a number or range, so "1," goes round again and fails for
    // want of a digit. Success therefore means at least one id.
    if (at == text.size()) return true;
    if (text[at++] != ',') return false;
  }
}

}  // namespace

// Reads the options, checks what the parser cannot, fills the simulator's settings, then runs it
// until a stop signal arrives. The exit status is 2 for a setting refused by the checks here, 1
// when the simulator does not start and 0 after a normal stop; the parser supplies its own status
// for what it handles.
int main(int argc, char **argv) {
  // One line at a time, so a reader of a pipe or a log file sees each line as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{"Device simulator: the device side of the packet protocol"};
  app.set_version_flag("--version", std::string("qeltra-sim ") + QELTRA_VERSION_STRING);
  std::string udp = "127.0.0.1:4370";
  // Wider than 32 bits because the option accepts both the signed and the unsigned writing of a
  // 32-bit value.
  int64_t password = 0;
  int eventEvery = 0;
  bool verbose = false, allowRemote = false;
  qeltra::sim::FaultOptions faults;
  uint32_t seed = 1;
  app.add_option("--udp", udp, "address:port to listen on (port 0: any free port)")->capture_default_str();
  // The option's handle is kept so that a password given as 0 can be told from no password given.
  auto *passwordOption = app.add_option("--password", password, "32-bit communication password; asks for authentication")
                             ->check(CLI::Range(int64_t{-2147483648LL}, int64_t{4294967295LL}));
  app.add_option("--event-every", eventEvery, "send an event every MS milliseconds while a session is open")
      ->check(CLI::Range(0, 86400000));
  app.add_option("--loss", faults.loss, "probability of dropping a packet")->check(CLI::Range(0.0, 1.0));
  app.add_option("--chunk-loss", faults.chunkLoss, "probability of dropping a chunk of a stream (only chunks)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--dup", faults.duplicate, "probability of duplicating a packet")->check(CLI::Range(0.0, 1.0));
  app.add_option("--reorder", faults.reorder, "probability of holding a packet back")->check(CLI::Range(0.0, 1.0));
  app.add_option("--corrupt", faults.corrupt, "probability of flipping a bit")->check(CLI::Range(0.0, 1.0));
  app.add_option("--delay-ms", faults.delayMs, "delay of every packet, in ms")->check(CLI::Range(0, 60000));
  app.add_option("--stall-ms", faults.stallMs, "the device stops sending for MS ms mid-stream (with --stall-chance or --stall-every)")
      ->check(CLI::Range(0, 600000));
  app.add_option("--stall-chance", faults.stallChance, "probability that a chunk after a stream's first starts a stall")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--stall-every", faults.stallEvery, "every Nth chunk after a stream's first starts a stall");
  // Chooses which directions receive the one set of fault settings; there are no separate settings
  // per direction on the command line.
  std::string faultDirection = "both";
  app.add_option("--fault-direction", faultDirection, "which packets the faults act on: in (to the device), out, both")
      ->check(CLI::IsMember({"in", "out", "both"}))
      ->capture_default_str();
  app.add_option("--seed", seed, "seed of session ids and faults");
  std::string dataFile;
  app.add_option("--data", dataFile, "load the device's tables from FILE at start, save them there at stop");
  std::string pcapFile;
  app.add_option("--pcap", pcapFile, "write every packet sent and received to FILE (pcapng, for Wireshark)");
  app.add_option("--corrupt-packet", faults.corruptPacket, "break the checksum of the Nth packet (per direction)");
  std::string http, https;
  qeltra::sim::WebOptions web;
  app.add_option("--http", http, "also serve the data model over HTTP on address:port (port 0: any free port)");
  auto *httpsOption = app.add_option("--https", https, "also serve it over HTTPS on address:port");
  auto *certOption = app.add_option("--cert", web.certFile, "HTTPS certificate (PEM)")->check(CLI::ExistingFile);
  auto *keyOption = app.add_option("--key", web.keyFile, "HTTPS private key (PEM)")->check(CLI::ExistingFile);
  // The three options need one another: HTTPS wants both a certificate and a key, and neither file
  // is accepted without HTTPS. Plain HTTP stands outside this.
  httpsOption->needs(certOption)->needs(keyOption);
  certOption->needs(httpsOption);
  keyOption->needs(httpsOption);
  app.add_option("--http-user", web.user, "user name the web side accepts")->capture_default_str();
  app.add_option("--http-password", web.password, "password the web side accepts (default: admin)");
  app.add_flag("--allow-remote", allowRemote, "allow listening on a non-loopback address");
  app.add_flag("--verbose", verbose, "print one line per packet");
  bool noRtlog = false;
  app.add_flag("--no-rtlog", noRtlog,
               "keep the real-time log to what --data gives: no record for each event sent and each change");
  qeltra::sim::SerialOptions serial;
  std::string deviceIds = "1";
  // The handle lets the options that only matter on a serial line demand this flag. The modem's
  // own options demand the modem flag, which in turn demands this one.
  auto *serialOption = app.add_flag("--serial", serial.enabled, "also serve the device on a pseudo-terminal's serial line");
  app.add_option("--device-id", deviceIds,
                 "the serial side's device id (RS485 address), 0 to 255; a list (1,2,3) or a range (1-16) puts "
                 "a device of its own for each id on the line (UDP and HTTP serve the first)")
      ->capture_default_str()
      ->needs(serialOption);
  auto *modemOption =
      app.add_flag("--modem", serial.modem.enabled, "put a dial-up modem in front of the serial side")->needs(serialOption);
  app.add_flag("--modem-silent", serial.modem.silent, "the modem answers nothing, not even the echo")->needs(modemOption);
  app.add_option("--refuse", serial.modem.refused, "answer a dial of NUMBER with NO CARRIER (repeatable)")
      ->needs(modemOption);
  app.add_option("--connect-delay-ms", serial.modem.connectDelayMs, "from the dial command to CONNECT")
      ->check(CLI::Range(0, 60000))
      ->capture_default_str()
      ->needs(modemOption);
  app.add_option("--modem-byte-gap-ms", serial.modem.byteGapMs,
                 "slow line: the modem's text, echo included, one byte every N ms")
      ->check(CLI::Range(0, 1000))
      ->needs(modemOption);
  app.add_option("--modem-late-lf-ms", serial.modem.lateLineFeedMs,
                 "slow line: the LF of every CR LF the modem sends comes N ms after its CR")
      ->check(CLI::Range(0, 1000))
      ->needs(modemOption);
  double lineNoise = 0;
  app.add_option("--line-noise", lineNoise, "probability that a frame the serial side sends is spoiled on the line")
      ->check(CLI::Range(0.0, 1.0))
      ->needs(serialOption);
  // The bound variables hold the user's values only from here on. The macro returns from main
  // itself on a parse error and also for help and version requests.
  CLI11_PARSE(app, argc, argv);
  // A stall length without a chance or an interval would never start a stall, so it is refused
  // rather than silently ignored.
  if (faults.stallMs > 0 && faults.stallChance <= 0 && faults.stallEvery == 0) {
    std::cerr << "qeltra-sim: --stall-ms wants --stall-chance or --stall-every\n";
    return 2;
  }
  // Also run on the default "1", which is how the list gets its id when the option is absent.
  if (!parseDeviceIds(deviceIds, serial.deviceIds)) {
    std::cerr << "qeltra-sim: --device-id wants ids from 0 to 255, each once, as N, N,M,... or N-M; got '" << deviceIds
              << "'\n";
    return 2;
  }
  // front() is valid because a successful parse leaves at least one id, the first one as written:
  // "5,1" gives 5.
  serial.deviceId = serial.deviceIds.front();

  qeltra::sim::Options options;
  if (!splitEndpoint(udp, options.udpAddress, options.udpPort)) {
    std::cerr << "qeltra-sim: --udp wants ADDRESS:PORT, got '" << udp << "'\n";
    return 2;
  }
  // HTTP and HTTPS take the same path. Each starts from a copy of the shared web settings and adds
  // its own address and port; a link whose option is empty leaves its slot unset, which is also
  // what keeps its line from being printed later.
  for (auto [text, name, slot] : {std::tuple{&http, "--http", &options.http}, std::tuple{&https, "--https", &options.https}}) {
    if (text->empty()) continue;
    qeltra::sim::WebOptions link = web;
    if (!splitEndpoint(*text, link.address, link.port)) {
      std::cerr << "qeltra-sim: " << name << " wants ADDRESS:PORT, got '" << *text << "'\n";
      return 2;
    }
    *slot = link;
  }
  options.allowRemote = allowRemote;
  // The conversion wraps modulo 2^32, so -1 and 4294967295 give the same password. Without the
  // option the device's own default stays.
  if (passwordOption->count() > 0) options.device.password = static_cast<uint32_t>(password);
  options.device.eventEveryMs = eventEvery;
  options.device.seed = seed;
  if (verbose) options.device.log = [](const std::string &line) { std::fprintf(stdout, "%s\n", line.c_str()); };
  // "both" passes both tests, while "in" or "out" leaves the other direction at its defaults,
  // which cause no faults. Stalls act only on outbound packets, so with "in" the stall settings
  // have no effect.
  if (faultDirection != "out") options.inbound = faults;
  if (faultDirection != "in") options.outbound = faults;
  // The same seed also feeds the device, so one number sets both.
  options.faultSeed = seed;
  options.dataFile = dataFile;
  options.realtimeLog = !noRtlog;
  options.pcapFile = pcapFile;
  options.serial = serial;
  options.serialNoise = lineNoise;

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This has to come before the simulator is created: a thread that did not block these signals
  // could receive one, and the default action would end the process without the orderly stop
  // below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  qeltra::sim::Simulator sim(options);
  std::string error;
  if (!sim.start(&error)) {
    std::cerr << "qeltra-sim: " << error << "\n";
    return 1;
  }
  // The endpoints are asked of the simulator after its start instead of being repeated from the
  // options, since port 0 leaves the choice of port open until then.
  std::printf("qeltra-sim listening on udp %s\n", sim.udpEndpoint().c_str());
  if (options.http) std::printf("qeltra-sim listening on http %s\n", sim.httpEndpoint().c_str());
  if (options.https) std::printf("qeltra-sim listening on https %s\n", sim.httpsEndpoint().c_str());
  if (serial.enabled) std::printf("qeltra-sim listening on serial %s\n", sim.serialPath().c_str());
  std::fflush(stdout);
  int signal = 0;
  // The main thread sleeps here until either signal arrives. Which of the two it was makes no
  // difference to the shutdown.
  sigwait(&stopSignals, &signal);
  sim.stop();
  if (serial.enabled)
    std::printf("qeltra-sim: %llu overlapping frames on the serial line\n",
                static_cast<unsigned long long>(sim.serialOverlaps()));
  return 0;
}
