/*
 * Fills a session's transport record with entry points looked up by symbol name, opens the link
 * through them and tears everything down again. Binding comes first, because it stores the library
 * that the modem binding searches and the release unloads. Opening calls `init` without testing
 * it, so the caller must have seen `packet` come back true.
 */
#include "transport.h"

namespace qeltra {

namespace {
template <typename Fn>
Fn entry(platform::Library *library, const char *name) {
  return reinterpret_cast<Fn>(platform::findSymbol(library, name));
}
}  // namespace

TransportEntries bindTransport(Transport &t, platform::Library *library) {
  t.library = library;
  t.init = entry<ZezaveInitFn>(library, "ZEZAVE_INIT");
  t.close = entry<ZezaveCloseFn>(library, "ZEZAVE_CLOSE");
  t.send = entry<ZezaveSendFn>(library, "ZEZAVE_SEND");
  t.read = entry<ZezaveReadFn>(library, "ZEZAVE_READ");
  t.terminalRead = entry<ZezaveTerminalReadFn>(library, "ZEZAVE_TERMINALREAD");
  return TransportEntries{t.init && t.close && t.send && t.read, t.terminalRead != nullptr};
}

bool bindModem(Transport &t) {
  t.sendToModem = entry<ZezaveSendToModemFn>(t.library, "ZEZAVE_SENDTOMODEM");
  t.readFromModem = entry<ZezaveReadFromModemFn>(t.library, "ZEZAVE_READFROMMODEM");
  return t.sendToModem != nullptr && t.readFromModem != nullptr;
}

bool openTransport(Transport &t, const char *address, int32_t linkParam1, int32_t linkParam2,
                   const char *libraryFile) {
  t.handle = t.init(address, linkParam1, linkParam2);
  if (t.handle != 0) t.trace = trace::openPacketLink(libraryFile, address, linkParam1, linkParam2);
  return t.handle != 0;
}

void releaseTransport(Transport &t) {
  if (t.handle != 0) t.close(t.handle);
  // The library goes last: `close` points into its code, so it could not be called once the
  // library is unloaded.
  trace::closeLink(t.trace);
  platform::unloadLibrary(t.library);
  t = Transport{};
}

}  // namespace qeltra
