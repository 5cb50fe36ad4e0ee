/*
 * Records the traffic of packet and HTTP links when QELTRA_TRACE is set, as a pcapng file or, for
 * the value "-", as hex lines on stderr. Opening the first link reads the variable once; while
 * tracing is off, the open functions return null. Packets are wrapped in made-up IP headers or
 * serial frames, collected in one process-wide buffer and written out when enough bytes or time
 * have built up, when the last open link closes, on a flush and at exit. A failure to open or
 * write the file ends the trace with one message.
 */
#include "trace/trace.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "frame.h"
#include "platform/platform.h"
#include "trace/pcapng.h"

namespace qeltra::trace {

enum class Kind { Udp, Serial, Http };

struct Link {
  Kind kind;
  uint32_t interface;
  pcapng::Endpoint host, device;  // UDP and HTTP
  uint8_t deviceId = 0;           // serial
  uint32_t sentBytes = 0, receivedBytes = 0;  // HTTP: the TCP sequence numbers
};

namespace {

// A write falls due at either limit, but both are checked only when a block is appended. On a
// quiet link the blocks wait for the next packet, a close or a flush.
constexpr size_t kFlushBytes = 64 * 1024;
constexpr int64_t kFlushMs = 1000;

enum class Mode { Off, File, StandardError };

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One instance serves all links and threads. `write` takes `fileMutex` first and `mutex` inside
// it, so code that holds `mutex` must not call `write`: it would lock `mutex` twice, or deadlock
// against another writer.
struct Trace {
  std::once_flag started;
  std::atomic<Mode> mode{Mode::Off};
  std::string path;
  std::mutex mutex;  // everything below but the file
  pcapng::Bytes pending;
  int32_t interfaces[3] = {-1, -1, -1};  // by Kind, declared in this section
  uint32_t declared = 0;
  uint16_t ipId = 0;
  uint16_t nextHostPort = 49152;
  int32_t links = 0;
  int64_t lastWriteMs = 0;
  std::mutex fileMutex;  // the file and its writes
  std::FILE *file = nullptr;

  ~Trace() {
    write(true);
    if (file != nullptr) std::fclose(file);
  }

  void stop(const char *what) {
    // The exchange lets only the first caller through, so a failure is reported once even when
    // several threads run into it.
    if (mode.exchange(Mode::Off) == Mode::Off) return;
    std::fprintf(stderr, "qeltra: QELTRA_TRACE: cannot %s '%s': %s; no trace\n", what, path.c_str(), std::strerror(errno));
  }

  // Writes what is pending; with `wait` false, only when no other write is under way.
  void write(bool wait) {
    // This local lock hides the member `file`, which is why the stream is reached as `this->file`
    // below.
    std::unique_lock file(fileMutex, std::defer_lock);
    if (wait) {
      file.lock();
    } else if (!file.try_lock()) {
      // Nothing is lost by leaving: the blocks stay in `pending` for a later write, and the
      // sending or receiving thread is not held up by the disk.
      return;
    }
    pcapng::Bytes out;
    {
      std::lock_guard lock(mutex);
      // The swap keeps `mutex` held only briefly, so other threads can append during the disk
      // write. `fileMutex` stays held from before the swap until after the write, which keeps the
      // blocks in order in the file.
      out.swap(pending);
      lastWriteMs = nowMs();
    }
    if (out.empty() || this->file == nullptr || mode.load() != Mode::File) return;
    if (std::fwrite(out.data(), 1, out.size(), this->file) != out.size() || std::fflush(this->file) != 0)
      stop("write the trace file");
  }

  // Under `mutex`: appends a block; true when it is time to write.
  bool appendLocked(const pcapng::Bytes &block) {
    pending.insert(pending.end(), block.begin(), block.end());
    return pending.size() >= kFlushBytes || nowMs() - lastWriteMs >= kFlushMs;
  }
};

Trace &state() {
  static Trace t;
  return t;
}

// Replaces each "%p" with the process id, so that processes can write separate files:
// "run-%p.pcapng" becomes "run-42.pcapng" in process 42. Other text, a lone "%" included, is
// copied.
std::string expandedPath(const char *value) {
  std::string path;
  for (const char *p = value; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'p') {
      path += std::to_string(platform::processId());
      ++p;
    } else {
      path += *p;
    }
  }
  return path;
}

void start(Trace &t) {
  const char *value = std::getenv("QELTRA_TRACE");
  if (value == nullptr || value[0] == '\0') return;
  if (std::strcmp(value, "-") == 0) {
    t.mode = Mode::StandardError;
    return;
  }
  // Host ports (and so TCP streams) of this process apart from those of others in one file.
  t.nextHostPort = static_cast<uint16_t>(49152 + (platform::processId() * 61) % 16000);
  t.path = expandedPath(value);
  // Set before the file is opened, because `stop` stays silent when the mode is already Off and a
  // failed open would go unreported.
  t.mode = Mode::File;
  // Appending: a file that is there already gets a section of its own.
  t.file = std::fopen(t.path.c_str(), "ab");
  if (t.file == nullptr) {
    t.stop("open the trace file");
    return;
  }
  std::lock_guard lock(t.mutex);
  t.lastWriteMs = nowMs();
  // Queued before `active` hands the trace to a caller, so the section header precedes every
  // interface and packet block.
  t.appendLocked(pcapng::sectionHeader("libqeltra"));
}

Trace *active() {
  Trace &t = state();
  std::call_once(t.started, [&t] { start(t); });
  return t.mode.load() == Mode::Off ? nullptr : &t;
}

// Both tables are indexed by `Kind`, as is `interfaces`; a new kind needs an entry in all three.
constexpr const char *kKindNames[] = {"udp", "serial", "http"};
constexpr uint16_t kLinkTypes[] = {pcapng::kLinkTypeRawIp, pcapng::kLinkTypeUser0, pcapng::kLinkTypeRawIp};

Link *openLink(Trace &t, Link link) {
  Link *made = new (std::nothrow) Link(link);
  if (made == nullptr) return nullptr;
  std::lock_guard lock(t.mutex);
  const auto kind = static_cast<size_t>(link.kind);
  // An interface is declared when the first link of its kind opens, and its number is its place in
  // that order: if HTTP opens first it is 0, and UDP after it is 1. Number and block are made
  // under one lock, so the blocks stand in the order of their numbers.
  if (t.interfaces[kind] < 0) {
    t.interfaces[kind] = static_cast<int32_t>(t.declared++);
    t.appendLocked(pcapng::interfaceDescription(kLinkTypes[kind], kKindNames[kind]));
  }
  made->interface = static_cast<uint32_t>(t.interfaces[kind]);
  made->host.port = t.nextHostPort++;
  // The 16-bit counter wraps from 65535 to 0, and then starts again at the bottom of the range.
  if (t.nextHostPort == 0) t.nextHostPort = 49152;
  ++t.links;
  return made;
}

// A dotted IPv4 address, or 0.0.0.0 for what is not one (a host name, IPv6).
void parseIpv4(const char *text, uint8_t *address) {
  unsigned a[4] = {};
  char tail = 0;
  if (text != nullptr && std::sscanf(text, "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) == 4 && a[0] < 256 &&
      a[1] < 256 && a[2] < 256 && a[3] < 256)
    for (int i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(a[i]);
}

// Packets carry wall-clock time. The flush interval uses the steady clock instead, so setting the
// system time does not disturb it.
uint64_t wallMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void hexLine(const Link *link, bool inbound, std::span<const uint8_t> bytes) {
  std::string line = "qeltra trace ";
  line += kKindNames[static_cast<size_t>(link->kind)];
  line += inbound ? " in " : " out ";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const uint8_t b : bytes) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);  // one call: lines of several threads do not mix
}

// Writes one record to the file: `bytes` as the link carries them (an IP datagram, a serial frame).
void record(Trace &t, Link *link, bool inbound, std::span<const uint8_t> bytes) {
  const pcapng::Bytes block = pcapng::enhancedPacket(link->interface, inbound, wallMicros(), bytes);
  bool due;
  {
    std::lock_guard lock(t.mutex);
    due = t.appendLocked(block);
  }
  // Called after the lock is released, since `write` takes `mutex` itself. It does not wait,
  // because this runs on the thread that carries the traffic.
  if (due) t.write(false);
}

uint16_t nextIpId(Trace &t) {
  std::lock_guard lock(t.mutex);
  return t.ipId++;
}

// Writes the value of every field whose name holds "pass" or is "pwd" (any case) as "***"; fields
// end at "&", a tab or a line end.
std::string masked(std::string_view form) {
  std::string out;
  size_t at = 0;
  // With `<=`, an empty field at the very end is still visited. The loop ends because a field that
  // reaches the end of the form sets `at` to one past its size. For example, "user=a&PassWord=b"
  // becomes "user=a&PassWord=***": the key is compared in lower case but copied as written.
  while (at <= form.size()) {
    size_t end = form.find_first_of("&\t\r\n", at);
    if (end == std::string_view::npos) end = form.size();
    const std::string_view field = form.substr(at, end - at);
    const size_t equals = field.find('=');
    std::string key(field.substr(0, equals == std::string_view::npos ? field.size() : equals));
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (equals != std::string_view::npos && (key.find("pass") != std::string::npos || key == "pwd")) {
      out.append(field.substr(0, equals + 1)).append("***");
    } else {
      out.append(field);
    }
    if (end < form.size()) out += form[end];
    at = end + 1;
  }
  return out;
}

}  // namespace

Link *openPacketLink(const char *libraryFile, const char *address, int32_t linkParam1, int32_t /*linkParam2*/) {
  Trace *t = active();
  if (t == nullptr) return nullptr;
  Link link{};
  // The library's file name alone decides the kind. It also decides what `linkParam1` means: the
  // device id on a serial link, the UDP port otherwise.
  const bool serial = libraryFile != nullptr && std::strstr(libraryFile, "serwire") != nullptr;
  link.kind = serial ? Kind::Serial : Kind::Udp;
  if (serial) {
    link.deviceId = static_cast<uint8_t>(linkParam1);
  } else {
    parseIpv4(address, link.device.address);
    link.device.port = static_cast<uint16_t>(linkParam1);
  }
  return openLink(*t, link);
}

Link *openHttpLink(const char *address, const char *port, bool secure) {
  Trace *t = active();
  if (t == nullptr || address == nullptr) return nullptr;
  Link link{};
  link.kind = Kind::Http;
  parseIpv4(address, link.device.address);
  link.device.port = port != nullptr && *port != '\0' ? static_cast<uint16_t>(std::atoi(port)) : secure ? 443 : 80;
  return openLink(*t, link);
}

void closeLink(Link *link) {
  if (link == nullptr) return;
  Trace &t = state();
  bool last;
  {
    std::lock_guard lock(t.mutex);
    // Only the last close forces a write. The file stays open, so a link opened later continues
    // the same section with its interfaces already declared.
    last = --t.links == 0;
  }
  delete link;
  if (last) t.write(true);
}

// `link` must not be null when tracing is on, as it is used here without a test; `transportSend`
// and `transportRead` check it before calling.
void packet(Link *link, bool inbound, const void *bytes, int32_t length) {
  Trace &t = state();
  if (t.mode.load() == Mode::Off || bytes == nullptr || length <= 0) return;
  const std::span<const uint8_t> data(static_cast<const uint8_t *>(bytes), static_cast<size_t>(length));
  if (t.mode.load() == Mode::StandardError) {
    hexLine(link, inbound, data);
    return;
  }
  if (link->kind == Kind::Serial) {
    uint8_t frame[serwire::kMaxFrame];
    if (data.size() > static_cast<size_t>(serwire::kMaxPacket)) return;
    // The serial capture shows a frame rebuilt from the packet and the link's device id, with the
    // direction as an input to the encoding. A packet that cannot be encoded is left out of the
    // trace.
    const int32_t size = serwire::encodeFrame(inbound ? serwire::Direction::FromDevice : serwire::Direction::ToDevice,
                                              link->deviceId, data, frame);
    if (size > 0) record(t, link, inbound, std::span<const uint8_t>(frame, static_cast<size_t>(size)));
    return;
  }
  const pcapng::Endpoint &from = inbound ? link->device : link->host;
  const pcapng::Endpoint &to = inbound ? link->host : link->device;
  record(t, link, inbound, pcapng::udpDatagram(from, to, data, nextIpId(t)));
}

void httpExchange(Link *link, std::string_view request, const char *data, std::string_view answer, bool answered,
                  int32_t result) {
  Trace &t = state();
  if (link == nullptr || t.mode.load() == Mode::Off) return;
  std::string form(request);
  if (data != nullptr) form.append("&").append(data);
  // Request and data are joined first, so that a password in either is masked. Content-Length
  // below is taken from the masked text, which keeps the recorded message consistent.
  const std::string body = masked(form);
  std::string host = std::to_string(link->device.address[0]);
  for (int i = 1; i < 4; ++i) host += "." + std::to_string(link->device.address[i]);
  const std::string sent = "POST /data/ HTTP/1.1\r\nHost: " + host + ":" + std::to_string(link->device.port) +
                           "\r\nAuthorization: Basic ***\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Without an answer, the result code stands in as the body text.
  const std::string text = answered ? std::string(answer) : std::to_string(result);
  const std::string received = std::string(result >= 0 ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Request failed") +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                               "\r\n\r\n" + text;
  const auto bytesOf = [](const std::string &s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.data()), s.size());
  };
  if (t.mode.load() == Mode::StandardError) {
    hexLine(link, false, bytesOf(sent));
    hexLine(link, true, bytesOf(received));
    return;
  }
  // Both segments of one exchange go together, with the sequence numbers of this link.
  uint32_t sentAt, receivedAt;
  {
    std::lock_guard lock(t.mutex);
    // Sequence numbers start at 1, as if a handshake had used up 0. If the first exchange sends
    // 200 bytes and receives 80, its answer acknowledges 201, and the next exchange starts at 201
    // and 81.
    sentAt = link->sentBytes + 1;
    receivedAt = link->receivedBytes + 1;
    link->sentBytes += static_cast<uint32_t>(sent.size());
    link->receivedBytes += static_cast<uint32_t>(received.size());
  }
  // Outside the locked block, because `nextIpId` and `record` each lock `mutex` themselves.
  record(t, link, false,
         pcapng::tcpSegment(link->host, link->device, sentAt, receivedAt, bytesOf(sent), nextIpId(t)));
  record(t, link, true,
         pcapng::tcpSegment(link->device, link->host, receivedAt, sentAt + static_cast<uint32_t>(sent.size()),
                            bytesOf(received), nextIpId(t)));
}

// Waits for a write already under way and then writes the rest, so blocks appended before the call
// have been handed to the file when it returns, as long as the trace is still on.
void flush() { state().write(true); }

}  // namespace qeltra::trace
