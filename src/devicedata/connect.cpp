// Connect and Disconnect: from a connection string to an open device handle whose device answered
// with a plausible clock, and back.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "devicedata/devicedata.h"
#include "protocol/last_error.h"

namespace qeltra::devicedata {

namespace {

inline constexpr int32_t URL_MAX = 511;  // characters, without the terminator
inline constexpr int32_t DEFAULT_TIMEOUT = 5000;
inline constexpr int32_t DEFAULT_PORT = 4370;
inline constexpr int32_t DEFAULT_BAUD_RATE = 115200;
inline constexpr int32_t DEFAULT_DEVICE_ID = 1;
inline constexpr int32_t BLOCK_RS232 = 16384;
inline constexpr int32_t BLOCK_RS485 = 8192;
inline constexpr int32_t BLOCK_UDP = 131072;
inline constexpr int32_t BLOCK_OTHER = 8192;
inline constexpr const char *CLOCK_ITEM = "System.GetTime";
inline constexpr const char *CLOCK_KEY = "System.GetTime=";

struct ParamListFree {
  void operator()(ParamList *list) const { paramListFree(list); }
};
using ParamListPtr = std::unique_ptr<ParamList, ParamListFree>;

// Closes whatever link the handle holds and frees it.
void closeHandle(DeviceHandle *handle) {
  if (handle == nullptr) return;
  handle->calls.close();
  bool closed = false;
  // A request in flight on another thread: once it is in its packet-layer call, closing the session
  // ends that call at once (the session is released after the call has left it) and the request
  // returns -902. Before that point it is only composing and is waited for.
  while (!closed && handle->kind != KIND_HTTP && handle->connection != nullptr &&
         handle->calls.occupied()) {
    if (handle->inPacketCall.load(std::memory_order_acquire)) {
      QELTRA_CLOSE(handle->connection);
      closed = true;
    } else {
      std::this_thread::yield();
    }
  }
  // On an HTTP handle the library cancels the connection: the request in progress ends at once,
  // and one that has not yet gone out ends before sending; the connection stays valid until it is
  // closed below. A library without cancelURL is waited out.
  if (handle->kind == KIND_HTTP && handle->connection != nullptr && handle->web != nullptr &&
      handle->web->cancelUrl != nullptr && handle->calls.occupied()) {
    handle->webCancelled.store(true, std::memory_order_release);
    handle->web->cancelUrl(handle->connection);
  }
  // Requests still inside or waiting to enter see the close and leave; the handle is released after
  // the last of them.
  handle->calls.waitEmpty();
  if (handle->connection != nullptr && !closed) {
    if (handle->kind == KIND_HTTP) {
      if (handle->web != nullptr) handle->web->closeUrl(handle->connection);
    } else {
      QELTRA_CLOSE(handle->connection);
    }
  }
  webTableRelease(handle->web);
  trace::closeLink(handle->trace);
  delete handle;
}

struct HandleClose {
  void operator()(DeviceHandle *handle) const { closeHandle(handle); }
};
using HandlePtr = std::unique_ptr<DeviceHandle, HandleClose>;

bool nonEmpty(const char *text) { return text != nullptr && *text != '\0'; }

// "http://A/data/" or "http://A:P/data/" (https for secure); false when it would pass 511 characters.
bool buildUrl(char (&url)[URL_MAX + 1], bool secure, const char *address, const char *port) {
  const int written = nonEmpty(port) ? std::snprintf(url, sizeof url, "%s://%s:%s/data/", secure ? "https" : "http",
                                                     address, port)
                                     : std::snprintf(url, sizeof url, "%s://%s/data/", secure ? "https" : "http", address);
  return written >= 0 && written <= URL_MAX;
}

// Opens an HTTP data library connection into `handle`; false when nothing was opened, with the reason
// recorded for QELTRA_LASTERROR.
bool openWeb(DeviceHandle *handle, const ParamList *params, bool secure) {
  const auto refuse = [] {
    recordLastError(QELTRA_STAGE_BAD_CONNECTION_STRING);
    return false;
  };
  const char *address = paramListText(params, "ipaddress");
  if (!nonEmpty(address) || !usableUrlHost(address)) return refuse();
  const char *port = paramListText(params, "port");
  if (nonEmpty(port) && !usableUrlPort(port)) return refuse();
  char url[URL_MAX + 1] = {};
  if (!buildUrl(url, secure, address, port)) return refuse();
  const char *name = paramListText(params, "name");
  if (!nonEmpty(name)) {
    platform::messageBox("Name Null!", "Error");
    return refuse();
  }
  const char *password = paramListText(params, "passwd");
  if (!nonEmpty(password)) {
    platform::messageBox("Password Null!", "Error");
    return refuse();
  }
  handle->web = webTableOpen();
  if (handle->web == nullptr) {
    recordLastError(QELTRA_STAGE_LIBRARY_NOT_LOADED);
    return false;
  }
  handle->kind = KIND_HTTP;
  handle->connection = handle->web->openUrl(url, name, password);
  if (handle->connection == nullptr) return refuse();  // the library refused the URL, name or password
  handle->trace = trace::openHttpLink(address, port, secure);
  // A library without setTimeout keeps its own limits; so does one that refuses the value.
  if (nonEmpty(paramListText(params, "timeout")) && handle->web->setTimeout != nullptr)
    handle->web->setTimeout(handle->connection, handle->requestTimeout);
  return true;
}

// The port text of an RS485 line: the port's name with serwire's direction control, its RTS level
// while sending ("rts", high or low) and its delays before and after sending ("rtsdelay", B/A in ms).
std::string rs485PortText(const char *port, const ParamList *params) {
  std::string text = std::string(port) + ";rs485";
  for (const char *key : {"rts", "rtsdelay"}) {
    const char *value = paramListText(params, key);
    if (nonEmpty(value)) text += std::string(";") + key + "=" + value;
  }
  return text;
}

// Opens the link that the "protocol" value names; false when nothing was opened. A packet-layer
// open records its own stage; every other failure records its reason here.
bool openLink(DeviceHandle *handle, const ParamList *params) {
  const char *protocol = paramListText(params, "protocol");
  if (protocol == nullptr) {
    recordLastError(QELTRA_STAGE_BAD_CONNECTION_STRING);
    return false;
  }
  const bool rs232 = std::strcmp(protocol, "RS232") == 0;
  if (rs232 || std::strcmp(protocol, "RS485") == 0) {
    const int32_t password = paramListInt(params, "passwd", 0);
    const int32_t baudRate = paramListInt(params, "baudrate", DEFAULT_BAUD_RATE);
    const int32_t deviceId = paramListInt(params, "deviceid", DEFAULT_DEVICE_ID);
    const char *port = paramListText(params, "port");
    std::string portText;  // RS485: the port with its line options
    if (!rs232 && port != nullptr) portText = rs485PortText(port, params);
    // "dial" puts a modem between the serial line and the device; without it (or empty) this is
    // the direct open. The dial string is checked by the open (QELTRA_STAGE_BAD_DIAL_STRING).
    handle->connection = QELTRA_INITEX("serwire.dll", rs232 || port == nullptr ? port : portText.c_str(), deviceId,
                                       baudRate, nullptr, 0, password, paramListText(params, "dial"));
    handle->blockSize = rs232 ? BLOCK_RS232 : BLOCK_RS485;
    return handle->connection != nullptr;
  }
  if (std::strcmp(protocol, "UDP") == 0) {
    const int32_t password = paramListInt(params, "passwd", 0);
    const int32_t port = paramListInt(params, "port", DEFAULT_PORT);
    handle->connection = QELTRA_INIT("netwire.dll", paramListText(params, "ipaddress"), port, 0, nullptr, 0, password);
    handle->blockSize = BLOCK_UDP;
    return handle->connection != nullptr;
  }
  if (std::strcmp(protocol, "HTTP") == 0 || std::strcmp(protocol, "HTTPS") == 0)
    return openWeb(handle, params, protocol[4] == 'S');
  // "TCP" and every other value open nothing.
  recordLastError(QELTRA_STAGE_BAD_CONNECTION_STRING);
  return false;
}

// The reasons of a failed clock query that QELTRA_LASTERROR passes on as they are: the link's (an
// HTTP handle's QELTRA_RESULT_HTTP_ codes; -902, the device did not confirm the request) and the
// refused request. Anything else (the device's own number, a reply larger than the buffer, 0) is a
// clock answer that was no clock, and reads as QELTRA_STAGE_BAD_CLOCK; a device's number could
// otherwise pass for a stage.
bool linkFailure(int32_t result) {
  return (result >= QELTRA_RESULT_HTTP_FAILED && result <= QELTRA_RESULT_HTTP_NETWORK) ||
         result == QELTRA_RESULT_NOT_OK || result == QELTRA_RESULT_BAD_REQUEST;
}

// Asks the device for its clock and keeps it; false when the answer is missing or implausible, with
// the reason recorded for QELTRA_LASTERROR.
bool checkClock(DeviceHandle *handle) {
  char reply[CLOCK_REPLY_CAPACITY + 1] = {};
  const int32_t result = InfoQuery(handle, reply, CLOCK_REPLY_CAPACITY, CLOCK_ITEM);
  if (result <= 0) {
    recordLastError(linkFailure(result) ? result : QELTRA_STAGE_BAD_CLOCK);
    return false;
  }
  reply[CLOCK_REPLY_CAPACITY] = '\0';
  const char *clock = std::strstr(reply, CLOCK_KEY);
  char time[128] = {};
  if (clock == nullptr || parseDeviceTime(clock + std::strlen(CLOCK_KEY), time) == 0) {
    recordLastError(QELTRA_STAGE_BAD_CLOCK);
    return false;
  }
  std::snprintf(handle->deviceTime, sizeof handle->deviceTime, "%s", time);
  return true;
}

void *connect(const char *connectionString) {
  if (connectionString == nullptr) {
    recordLastError(QELTRA_STAGE_BAD_CONNECTION_STRING);
    return nullptr;
  }
  HandlePtr handle(new (std::nothrow) DeviceHandle{});
  if (!handle) {
    recordLastError(QELTRA_STAGE_THREAD_FAILED);
    return nullptr;
  }
  {
    ParamListPtr params(paramListCreate("="));
    if (!params || paramListParse(params.get(), connectionString, ",") < 0) {
      recordLastError(QELTRA_STAGE_THREAD_FAILED);
      return nullptr;
    }
    handle->requestTimeout = paramListInt(params.get(), "timeout", DEFAULT_TIMEOUT);
    handle->blockSize = BLOCK_OTHER;
    if (!openLink(handle.get(), params.get())) return nullptr;
  }  // the list, and the password it held, is wiped and released here
  if (!checkClock(handle.get())) return nullptr;
  recordLastError(QELTRA_STAGE_OPEN);
  return handle.release();
}

}  // namespace

WebTable *webTableOpen() {
  platform::Library *library = platform::loadLibrary(WEBTABLE_LIBRARY);
  if (library == nullptr) return nullptr;
  auto *web = new (std::nothrow) WebTable{};
  if (web == nullptr) {
    platform::unloadLibrary(library);
    return nullptr;
  }
  web->library = library;
  bool complete = true;
  auto bind = [&](auto &slot, const char *name) {
    void *symbol = platform::findSymbol(library, name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    complete = complete && symbol != nullptr;
  };
  bind(web->openUrl, "OpenURL");
  bind(web->closeUrl, "CloseURL");
  bind(web->getRTLog, "getRTLog");
  bind(web->dataQuery, "dataQuery");
  bind(web->dataCount, "dataCount");
  bind(web->dataAppend, "dataAppend");
  bind(web->dataUpdate, "dataUpdate");
  bind(web->dataDelete, "dataDelete");
  bind(web->infoQuery, "infoQuery");
  bind(web->infoUpdate, "infoUpdate");
  web->setTimeout = reinterpret_cast<WebSetTimeoutFn>(platform::findSymbol(library, "setTimeout"));
  web->cancelUrl = reinterpret_cast<WebCancelUrlFn>(platform::findSymbol(library, "cancelURL"));
  if (!complete) {
    webTableRelease(web);
    return nullptr;
  }
  return web;
}

void webTableRelease(WebTable *web) {
  if (web == nullptr) return;
  platform::unloadLibrary(web->library);
  delete web;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Dotted quad of decimal numbers 0..255 without leading zeros.
bool isIpv4(std::string_view text) {
  int parts = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && isDigit(text[digits]) && digits < 4) value = value * 10 + (text[digits++] - '0');
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return false;
    text.remove_prefix(digits);
    if (++parts == 4) return text.empty();
    if (text.empty() || text[0] != '.') return false;
    text.remove_prefix(1);
  }
}

// Groups of 1..4 hex digits separated by ":", at most one "::", optionally ending in an IPv4
// address; eight groups in all (an IPv4 tail counts two).
bool isIpv6(std::string_view text) {
  int groups = 0;
  bool compressed = false;
  if (text.substr(0, 2) == "::") {
    compressed = true;
    text.remove_prefix(2);
    if (text.empty()) return true;
  }
  while (true) {
    size_t digits = 0;
    while (digits < text.size() && isHexDigit(text[digits])) ++digits;
    if (digits < text.size() && text[digits] == '.') {  // the IPv4 tail
      if (!isIpv4(text)) return false;
      groups += 2;
      break;
    }
    if (digits == 0 || digits > 4) return false;
    ++groups;
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.substr(0, 2) == "::") {
      if (compressed) return false;
      compressed = true;
      text.remove_prefix(2);
      if (text.empty()) break;
    } else if (text[0] == ':') {
      text.remove_prefix(1);
    } else {
      return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

// Labels of letters, digits and "-" (not first or last), 1..63 characters each, 253 in all; a
// name of numeric labels only must be an IPv4 address.
bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  bool numeric = true;
  for (std::string_view rest = text;;) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!isLetter(c) && !isDigit(c) && c != '-') return false;
      numeric = numeric && isDigit(c);
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !numeric || isIpv4(text);
}

}  // namespace

bool usableUrlHost(const char *address) {
  if (address == nullptr) return false;
  const std::string_view text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return isIpv6(text.substr(1, text.size() - 2));
  return isHostName(text);
}

bool usableUrlPort(const char *port) {
  if (port == nullptr) return false;
  const std::string_view text(port);
  if (text.empty() || text.size() > 5) return false;
  int32_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

int32_t parseDeviceTime(const char *text, char *out) {
  if (out == nullptr || text == nullptr || *text == '\0') return 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second);
  if (year < 2000 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59)
    return 0;
  std::snprintf(out, 15, "%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute, second);
  return 1;
}

}  // namespace qeltra::devicedata

extern "C" {

QELTRA_API void *QELTRA_CALL Connect(const char *connectionString) {
  try {
    return qeltra::devicedata::connect(connectionString);
  } catch (...) {  // nothing may cross the C interface; the handle and the list are released on the way out
    return nullptr;
  }
}

QELTRA_API void QELTRA_CALL Disconnect(void *handle) {
  qeltra::devicedata::closeHandle(static_cast<qeltra::devicedata::DeviceHandle *>(handle));
}

}  // extern "C"
