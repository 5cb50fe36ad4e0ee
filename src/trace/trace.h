// The trace of every link: with QELTRA_TRACE=FILE in the environment (read once, at the first
// open of a session or an HTTP handle), every packet that a session sends and receives and every
// HTTP request and answer of a device handle is appended to FILE as pcapng, with the interfaces
// and link types of the simulator's capture (trace/pcapng.h): UDP packets with synthesised IPv4
// and UDP headers, serial packets in the frames they travel in (link type USER0, 147), HTTP
// requests and answers as TCP segments. The Authorization value and password fields of HTTP
// requests are written as "***". A FILE that exists already gets a new section; "%p" in FILE is
// replaced by the process id. QELTRA_TRACE=- writes one line per packet, in hex, to standard
// error instead. Unset or empty: no trace, and a link costs one null test per packet.
//
// The records are buffered and written when a second passed since the last write, when 64 KiB
// piled up, and when the last traced link closes; a writer never waits for another's write. A
// FILE that cannot be written gets one line on standard error and the trace stops; no call fails
// because of it.
//
// Threads: every function may be called from any thread; records of all links are serialised.
#pragma once

#include <cstdint>
#include <string_view>

namespace qeltra::trace {

struct Link;

// A session's link, opened through `libraryFile` ("serwire.dll": serial; anything else: UDP) with
// ZEZAVE_INIT's arguments; null when tracing is off.
Link *openPacketLink(const char *libraryFile, const char *address, int32_t linkParam1, int32_t linkParam2);
// An HTTP handle's link to the device at `address` and `port` (empty or null: 80, or 443 when
// `secure`); null when tracing is off.
Link *openHttpLink(const char *address, const char *port, bool secure);
void closeLink(Link *link);  // null allowed

// One packet sent (`inbound` false) or received on a session's link.
void packet(Link *link, bool inbound, const void *bytes, int32_t length);
// One HTTP request with its form text (`data`, when not null, follows it as a field), and the
// answer: the text the library returned (`answer`, when `answered`), else the call's result.
void httpExchange(Link *link, std::string_view request, const char *data, std::string_view answer, bool answered,
                  int32_t result);

// For tests: writes what is buffered now.
void flush();

}  // namespace qeltra::trace
