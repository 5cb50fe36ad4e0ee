// serwire's port on POSIX: termios for the line settings, poll for waits, and the transports'
// wake-up (wake_posix.h) to cut a pending read short.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "monotonic_clock.h"
#include "port.h"
#include "wake_posix.h"

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace serwire {

struct Port {
  int fd = -1;
  transport_posix::Wake wake;
  termios saved{};     // the settings found at open, given back at close
#ifdef __linux__
  // The driver settings that the open changed, given back at close.
  bool restoreRs485 = false;
  serial_rs485 savedRs485{};
  bool restoreSerial = false;
  serial_struct savedSerial{};
#endif
};

namespace {

struct Rate {
  int32_t baud;
  speed_t code;
};
constexpr Rate kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool rateCode(int32_t baud, speed_t *code) {
  for (const Rate &r : kRates) {
    if (r.baud == baud) {
      *code = r.code;
      return true;
    }
  }
  return false;
}

using transport_clock::nowMs;

void release(Port *port) {
  if (port->fd >= 0) close(port->fd);
  port->wake.close();
  delete port;
}

#ifdef __linux__
// The driver's direction control: RTS at one level while a frame goes out, at the other after it,
// with the delays around; the receiver stays off while sending (no echo of our own frames where the
// transceiver allows). A driver without RS485 support refuses the read, and the port stays as it is.
void askForRs485(Port *port, const LineOptions &options) {
  if (ioctl(port->fd, TIOCGRS485, &port->savedRs485) != 0) return;
  serial_rs485 wanted = port->savedRs485;
  wanted.flags |= SER_RS485_ENABLED;
  wanted.flags &= ~static_cast<decltype(wanted.flags)>(SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                                                        SER_RS485_RX_DURING_TX);
  wanted.flags |= options.rtsHighOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND;
  wanted.delay_rts_before_send = static_cast<decltype(wanted.delay_rts_before_send)>(options.delayBeforeMs);
  wanted.delay_rts_after_send = static_cast<decltype(wanted.delay_rts_after_send)>(options.delayAfterMs);
  port->restoreRs485 = ioctl(port->fd, TIOCSRS485, &wanted) == 0;
}

// Received bytes handed on at once rather than batched (a USB adapter's latency timer, a UART's
// receive threshold), where the driver takes the flag.
void askForLowLatency(Port *port) {
  if (ioctl(port->fd, TIOCGSERIAL, &port->savedSerial) != 0 || (port->savedSerial.flags & ASYNC_LOW_LATENCY) != 0)
    return;
  serial_struct wanted = port->savedSerial;
  wanted.flags |= ASYNC_LOW_LATENCY;
  port->restoreSerial = ioctl(port->fd, TIOCSSERIAL, &wanted) == 0;
}

void restoreDriver(Port *port) {
  if (port->restoreRs485) ioctl(port->fd, TIOCSRS485, &port->savedRs485);
  if (port->restoreSerial) ioctl(port->fd, TIOCSSERIAL, &port->savedSerial);
}
#else
void askForRs485(Port *, const LineOptions &) {}
void askForLowLatency(Port *) {}
void restoreDriver(Port *) {}
#endif

}  // namespace

std::string portKey(const char *name) {
  if (name == nullptr || name[0] == '\0') return {};
  char resolved[PATH_MAX];
  if (realpath(name, resolved) != nullptr) return resolved;
  return name;
}

bool supportedBaudRate(int32_t baudRate) {
  speed_t code;
  return rateCode(baudRate, &code);
}

Port *openPort(const char *name, int32_t baudRate, const LineOptions &options) {
  speed_t speed;
  if (name == nullptr || name[0] == '\0' || !rateCode(baudRate, &speed)) return nullptr;
  Port *port = new (std::nothrow) Port;
  if (port == nullptr) return nullptr;
  // Non-blocking, so neither a modem line without carrier nor a full output queue holds a call.
  port->fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  struct stat info{};
  if (port->fd < 0 || fstat(port->fd, &info) != 0 || !S_ISCHR(info.st_mode) || tcgetattr(port->fd, &port->saved) != 0 ||
      !port->wake.open()) {
    release(port);
    return nullptr;
  }
  termios t = port->saved;
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 || tcsetattr(port->fd, TCSANOW, &t) != 0) {
    release(port);
    return nullptr;
  }
  askForLowLatency(port);
  if (options.rs485) askForRs485(port, options);
  tcflush(port->fd, TCIOFLUSH);
  return port;
}

void closePort(Port *port) {
  if (port == nullptr) return;
  restoreDriver(port);
  tcsetattr(port->fd, TCSANOW, &port->saved);
  release(port);
}

bool writePort(Port *port, std::span<const uint8_t> bytes, int32_t timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(port->fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd out{port->fd, POLLOUT, 0};
    if (poll(&out, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if ((out.revents & (POLLERR | POLLNVAL)) != 0) return false;
  }
  return true;
}

ReadStatus readPort(Port *port, std::span<uint8_t> into, int32_t timeoutMs, size_t *count) {
  *count = 0;
  const int64_t deadline = nowMs() + timeoutMs;
  pollfd fds[2] = {{port->wake.readEnd, POLLIN, 0}, {port->fd, POLLIN, 0}};
  for (;;) {
    const int64_t left = deadline - nowMs();
    const int ready = poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno != EINTR) return ReadStatus::Failed;
    if (ready > 0 && fds[0].revents != 0) {
      port->wake.drain();
      return ReadStatus::Woken;
    }
    if (ready > 0 && fds[1].revents != 0) {
      const ssize_t n = read(port->fd, into.data(), into.size());
      if (n > 0) {
        *count = static_cast<size_t>(n);
        return ReadStatus::Data;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The other end is gone (a hung-up line, a closed pseudo-terminal): wait out the time-out
        // rather than spin, but still on the wake-up.
        if (left > 0) poll(fds, 1, static_cast<int>(left));
        if (fds[0].revents != 0) {
          port->wake.drain();
          return ReadStatus::Woken;
        }
        return ReadStatus::Failed;
      }
    }
    if (left <= 0) return ReadStatus::TimedOut;
  }
}

void wakePort(Port *port) { port->wake.signal(); }

void discardInput(Port *port) { tcflush(port->fd, TCIFLUSH); }

}  // namespace serwire
