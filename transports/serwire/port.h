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

// How a line is driven besides its rate: settings of the line, not of a session (every session of
// a shared line has the same). The port text of ZEZAVE_INIT carries them after the port's name as
// ";key" or ";key=value" entries (line_options.cpp):
//   rs485              direction control: the transmitter is enabled while a frame goes out
//   rts=high|low       RS485: the RTS level while sending (the other level after); high by default
//   rtsdelay=B/A       RS485: milliseconds (0..100) from raising RTS to the first bit, and from the
//                      last bit to dropping it; 0/0 by default
// Giving rts or rtsdelay implies rs485.
struct LineOptions {
  bool rs485 = false;
  bool rtsHighOnSend = true;
  int32_t delayBeforeMs = 0;
  int32_t delayAfterMs = 0;
  bool operator==(const LineOptions &) const = default;
};
inline constexpr int32_t kMaxRtsDelayMs = 100;

// Splits a port text into the port's name and its options; false for an unknown key, a value out
// of range, or an empty name.
bool parsePortText(const char *text, std::string *name, LineOptions *options);

// Opens the named port raw, 8 data bits, no parity, 1 stop bit, no flow control, at `baudRate`, and
// throws away whatever was received before. Null when the rate is not supported, the name is not a
// serial port (on POSIX: not a character device that is a terminal) or it cannot be opened. The
// port is not inherited by child processes and does not become a controlling terminal.
//
// Where the driver allows, the port also gets low latency (Linux: ASYNC_LOW_LATENCY, so a USB
// adapter hands received bytes on at once) and, with `options.rs485`, the driver's direction
// control (Linux: TIOCSRS485; Windows: RTS_CONTROL_TOGGLE). A driver that refuses either (a
// pseudo-terminal, an adapter that switches direction itself) leaves the port as it is; the open
// goes on. What the open changed is put back by closePort. Windows cannot drive RTS low while
// sending: there `rts=low` fails the open rather than jam the bus; its delays are the driver's.
Port *openPort(const char *name, int32_t baudRate, const LineOptions &options);
void closePort(Port *port);

// The time-outs below are 0 or more: they are the line's own waits, never a caller's.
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
