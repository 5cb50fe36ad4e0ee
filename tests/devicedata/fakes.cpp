/*
 * Takes the place of the packet layer, the platform functions and the HTTP data library, so that
 * the device data interface can be tested without a device or a real library. The functions that
 * stand for exports are defined under the real names and are picked by the linker, while the HTTP
 * functions are reached through loadLibrary and then findSymbol. Calls are written into one shared
 * State, and their answers are read from the same object. A test therefore calls reset first, sets
 * the answers it wants, makes its calls and then inspects the records.
 */
#include "fakes.h"

#include <cstring>

#include "platform/platform.h"

namespace fake {

// Built on first use, so it does not depend on the order in which the static objects of different
// files are set up. The one object serves the whole test program, and what a test leaves in it
// stays until the next reset.
State &state() {
  static State s;
  return s;
}
// Assigns in place, so a State reference obtained earlier remains valid. References to elements of
// its vectors, such as reads[0], do not.
void reset() { state() = State{}; }

namespace {
// Keeps null apart from an empty text: null is recorded as "-", an empty argument as nothing
// between the commas.
std::string shown(const char *text) { return text != nullptr ? text : "-"; }
// Common end of the HTTP functions: one webResult answers them all, so a test that needs different
// results has to change it between calls.
int32_t webCall(std::string call) {
  state().webCalls.push_back(std::move(call));
  return state().webResult;
}
int libraryToken;  // the address that stands for the loaded HTTP data library

void *QELTRA_CALL OpenURL(const char *url, const char *name, const char *password) {
  // Recorded whatever the answer will be, so an open that is made to fail with a null
  // webConnection can still be checked.
  state().webOpens.push_back({shown(url), shown(name), shown(password)});
  return state().webConnection;
}
void QELTRA_CALL CloseURL(void *connection) { state().webCloses.push_back(connection); }
// Records the capacity but leaves the caller's buffer unwritten, as dataQuery does too. A test on
// this path can check the result and the arguments, not a reply text.
int32_t QELTRA_CALL getRTLog(void *, char *, int32_t capacity) {
  return webCall("getRTLog(" + std::to_string(capacity) + ")");
}
int32_t QELTRA_CALL dataQuery(void *, char *, int32_t capacity, const char *table, const char *fields,
                              const char *filter, const char *options) {
  return webCall("dataQuery(" + std::to_string(capacity) + "," + shown(table) + "," + shown(fields) + "," +
                 shown(filter) + "," + shown(options) + ")");
}
int32_t QELTRA_CALL dataCount(void *, const char *table, const char *filter, const char *options) {
  return webCall("dataCount(" + shown(table) + "," + shown(filter) + "," + shown(options) + ")");
}
int32_t QELTRA_CALL dataAppend(void *, const char *table, const char *data, const char *options) {
  return webCall("dataAppend(" + shown(table) + "," + shown(data) + "," + shown(options) + ")");
}
int32_t QELTRA_CALL dataUpdate(void *, const char *table, const char *data, const char *filter, const char *options) {
  return webCall("dataUpdate(" + shown(table) + "," + shown(data) + "," + shown(filter) + "," + shown(options) + ")");
}
int32_t QELTRA_CALL dataDelete(void *, const char *table, const char *filter, const char *options) {
  return webCall("dataDelete(" + shown(table) + "," + shown(filter) + "," + shown(options) + ")");
}
int32_t QELTRA_CALL infoQuery(void *, char *buffer, int32_t capacity, const char *items) {
  // strncpy fills the rest of the capacity with zeros but adds no terminator when the text is as
  // long as the capacity or longer. The default webInfo has 34 characters, so it arrives
  // terminated from a capacity of 35 upwards.
  if (buffer != nullptr && capacity > 0) std::strncpy(buffer, state().webInfo.c_str(), static_cast<size_t>(capacity));
  return webCall("infoQuery(" + std::to_string(capacity) + "," + shown(items) + ")");
}
int32_t QELTRA_CALL infoUpdate(void *, const char *data) { return webCall("infoUpdate(" + shown(data) + ")"); }
int32_t QELTRA_CALL setTimeout(void *, int32_t milliseconds) {
  return webCall("setTimeout(" + std::to_string(milliseconds) + ")");
}
}  // namespace

}  // namespace fake

using fake::shown;
using fake::state;

extern "C" {
QELTRA_API void *QELTRA_CALL QELTRA_INIT(const char *libraryFile, const char *address, int32_t linkParam1,
                                         int32_t linkParam2, QeltraEventCallback eventCallback, intptr_t eventContext,
                                         int32_t password) {
  // The values follow the order of InitCall's fields, so a field inserted there must be inserted
  // here too. The address stays unset for null, which keeps it distinct from an empty address.
  fake::InitCall call{shown(libraryFile), std::nullopt, linkParam1, linkParam2, eventCallback != nullptr, eventContext,
                password, std::nullopt, false};
  if (address != nullptr) call.address = address;
  state().inits.push_back(call);
  return state().session;
}

QELTRA_API void *QELTRA_CALL QELTRA_INITEX(const char *libraryFile, const char *address, int32_t linkParam1,
                                           int32_t linkParam2, QeltraEventCallback eventCallback,
                                           intptr_t eventContext, int32_t password, const char *dialString) {
  void *session = QELTRA_INIT(libraryFile, address, linkParam1, linkParam2, eventCallback, eventContext, password);
  // QELTRA_INIT has just added its record, even when the session it returns is null, so back() is
  // the record of this very call.
  state().inits.back().extended = true;
  if (dialString != nullptr) state().inits.back().dial = dialString;
  return session;
}

QELTRA_API void QELTRA_CALL QELTRA_CLOSE(void *session) { state().closes.push_back(session); }

QELTRA_API int32_t QELTRA_CALL QELTRA_READDATA(void *session, int16_t *command, void *buffer, int32_t capacity,
                                               int32_t requestLength, int32_t blockSize, int32_t timeout) {
  auto *bytes = static_cast<char *>(buffer);
  // Request and command word are copied first because both are overwritten below: the reply goes
  // into the same buffer, and the word becomes the reply's.
  state().reads.push_back(fake::ReadCall{session, *command, std::string(bytes, static_cast<size_t>(requestLength)), capacity,
                           requestLength, blockSize, timeout});
  *command = state().replyCommand;
  const std::string &reply = state().reply;
  // A reply longer than the capacity is cut, so the default reply of 46 bytes gives 20 with a
  // capacity of 20. No terminator is written, which leaves that to the caller.
  const size_t copied = std::min(reply.size(), static_cast<size_t>(capacity));
  std::memcpy(bytes, reply.data(), copied);
  // A set readResult replaces only the returned number. The bytes have been copied all the same,
  // so a test can let the two disagree.
  return state().readResult.value_or(static_cast<int32_t>(copied));
}

QELTRA_API int32_t QELTRA_CALL QELTRA_SENDCMDDATA(void *session, int16_t *command, const void *block,
                                                  int32_t blockLength, const void *request, int32_t requestLength,
                                                  int32_t timeout) {
  // Both texts are copied by their lengths, so zero bytes inside them and the request's terminator
  // show up in the record.
  state().uploads.push_back(fake::UploadCall{session, *command,
                             std::string(static_cast<const char *>(block), static_cast<size_t>(blockLength)),
                             std::string(static_cast<const char *>(request), static_cast<size_t>(requestLength)),
                             timeout});
  *command = state().uploadCommand;
  return state().uploadResult;
}
}  // extern "C"

namespace qeltra {
// The optional tells "nothing recorded" from a recorded code 0.
void recordLastError(int32_t code) { state().lastError = code; }
}  // namespace qeltra

namespace qeltra::platform {

Library *loadLibrary(const char *libraryFile) {
  // The name must match exactly, including its case. Refused loads are not counted, so loads can
  // be compared with unloads.
  if (!fake::state().webLibraryPresent || libraryFile == nullptr || std::strcmp(libraryFile, "webtable.dll") != 0)
    return nullptr;
  ++fake::state().loads;
  return reinterpret_cast<Library *>(&fake::libraryToken);
}

void *findSymbol(Library *, const char *name) {
  // missingSymbol is a std::string, so this compares characters and not addresses. A test names
  // one function here to see how a library without it is treated.
  if (name == fake::state().missingSymbol) return nullptr;
  struct Entry {
    const char *name;
    void *address;
  };
  // A name that is not listed gives null, just like a missing symbol. A function newly looked up
  // by the device data code therefore needs its entry here.
  static const Entry table[] = {
      {"OpenURL", reinterpret_cast<void *>(&fake::OpenURL)},
      {"CloseURL", reinterpret_cast<void *>(&fake::CloseURL)},
      {"getRTLog", reinterpret_cast<void *>(&fake::getRTLog)},
      {"dataQuery", reinterpret_cast<void *>(&fake::dataQuery)},
      {"dataCount", reinterpret_cast<void *>(&fake::dataCount)},
      {"dataAppend", reinterpret_cast<void *>(&fake::dataAppend)},
      {"dataUpdate", reinterpret_cast<void *>(&fake::dataUpdate)},
      {"dataDelete", reinterpret_cast<void *>(&fake::dataDelete)},
      {"infoQuery", reinterpret_cast<void *>(&fake::infoQuery)},
      {"infoUpdate", reinterpret_cast<void *>(&fake::infoUpdate)},
      {"setTimeout", reinterpret_cast<void *>(&fake::setTimeout)},
  };
  for (const Entry &entry : table)
    if (std::strcmp(entry.name, name) == 0) return entry.address;
  return nullptr;
}

void unloadLibrary(Library *library) {
  if (library != nullptr) ++fake::state().unloads;
}

// Recorded instead of shown, since a real message box would hold up the test run until somebody
// closed it.
void messageBox(const char *text, const char *caption) { fake::state().boxes.emplace_back(text, caption); }

int64_t processId() { return 1; }  // the trace's "%p"

}  // namespace qeltra::platform
