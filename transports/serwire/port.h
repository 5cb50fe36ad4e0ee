// The operating-system side of serwire: one open serial port with a wake-up that cuts a pending read
// short. port_posix.cpp implements it with termios and poll, port_win32.cpp with the COM port
// calls (overlapped I/O); nothing else of serwire differs between the platforms.
//
// Threads: readPort from one thread (the line's reader), writePort from one thread at a time
// (serwire serialises the writes), discardInput from a writer while the reader reads, wakePort from
// any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace serwire {

struct Port;

// The name under which a port is shared: two names that open the same port give the same key
// (POSIX: the path with its links resolved; Windows: the device name, "COM5" as "\\.\COM5", in
// upper case). Empty when the name cannot be one.
std::string portKey(const char *name);

// True for the baud rates the platform can set.
bool supportedBaudRate(int32_t baudRate);

// Opens the named port raw, 8 data bits, no parity, 1 stop bit, no flow control, at `baudRate`, and
// throws away whatever was received before. Null when the rate is not supported, the name is not a
// serial port (on POSIX: not a character device that is a terminal) or it cannot be opened. The
// port is not inherited by child processes and does not become a controlling terminal.
Port *openPort(const char *name, int32_t baudRate);
void closePort(Port *port);

// Writes every byte, waiting up to `timeoutMs` for room; false when not all of them went out.
bool writePort(Port *port, std::span<const uint8_t> bytes, int32_t timeoutMs);

enum class ReadStatus { Data, TimedOut, Woken, Failed };
// Waits up to `timeoutMs` for received bytes and puts those that have come into `into` (`*count` of
// them, with Data). A wake-up given while it waits, or before it started, ends it with Woken; each
// wake-up ends one read.
ReadStatus readPort(Port *port, std::span<uint8_t> into, int32_t timeoutMs, size_t *count);
void wakePort(Port *port);

// Throws away bytes received and not read yet.
void discardInput(Port *port);

}  // namespace serwire
