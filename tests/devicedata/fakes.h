// Stand-ins for what the device data interface calls: the packet-layer exports, the platform's
// library loading and message box, and an HTTP data library. They record every call and answer as
// the current test sets them up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qeltra.h"

namespace fake {

struct InitCall {
  std::string libraryFile;
  std::optional<std::string> address;
  int32_t linkParam1 = 0, linkParam2 = 0;
  bool hasCallback = false;
  intptr_t eventContext = 0;
  int32_t password = 0;
  std::optional<std::string> dial;  // QELTRA_INITEX's dial string; QELTRA_INIT's calls have none
  bool extended = false;            // made through QELTRA_INITEX
};

struct ReadCall {
  void *session = nullptr;
  int16_t command = 0;
  std::string request;  // the requestLength bytes at the start of the buffer, terminator included
  int32_t capacity = 0, requestLength = 0, blockSize = 0, timeout = 0;
};

struct UploadCall {
  void *session = nullptr;
  int16_t command = 0;
  std::string block;
  std::string request;  // requestLength bytes, marker and terminator included
  int32_t timeout = 0;
};

struct WebOpen {
  std::string url, name, password;
};

struct State {
  // packet layer
  void *session = reinterpret_cast<void *>(0x5e55);  // what QELTRA_INIT hands out; null makes it fail
  std::vector<InitCall> inits;
  std::optional<int32_t> lastError;  // what the device data layer recorded for QELTRA_LASTERROR
  std::vector<void *> closes;
  std::vector<ReadCall> reads;
  std::string reply = "Result=1\r\nSystem.GetTime=2026-12-22 10:11:12\r\n";
  int16_t replyCommand = QELTRA_REPLY_OK;
  std::optional<int32_t> readResult;  // returned instead of the reply length when set
  std::vector<UploadCall> uploads;
  int16_t uploadCommand = QELTRA_REPLY_OK;
  int32_t uploadResult = 1;
  // platform
  std::vector<std::pair<std::string, std::string>> boxes;  // text, caption
  bool webLibraryPresent = true;
  std::string missingSymbol;
  int loads = 0, unloads = 0;
  // HTTP data library
  void *webConnection = reinterpret_cast<void *>(0x3eb);  // what OpenURL hands out
  std::vector<WebOpen> webOpens;
  std::vector<void *> webCloses;
  std::string webInfo = "System.GetTime=2026-12-22 10:11:12";
  int32_t webResult = 7;
  std::vector<std::string> webCalls;  // "name(arg,arg,...)" with null shown as "-"
};

State &state();
void reset();

}  // namespace fake
