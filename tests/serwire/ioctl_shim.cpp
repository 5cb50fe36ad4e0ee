/*
 * Defines ioctl for the whole process, intercepting the four requests that get or set RS-485 and
 * serial_struct settings and passing the rest on to the next definition. A test calls reset first,
 * choosing whether intercepted requests are answered from stored structs or forwarded, then reads
 * back the log and the settings. Both sides share one state behind a mutex.
 */
#include "ioctl_shim.h"

#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

namespace ioctlshim {

namespace {

struct State {
  std::mutex mutex;
  bool accept = false;
  serial_rs485 rs485{};
  serial_struct serial{};
  std::vector<Call> calls;
};
State &state() {
  // Built on first use, so an ioctl made during another file's static initialisation still finds
  // it constructed.
  static State s;
  return s;
}

using IoctlFn = int (*)(int, unsigned long, ...);
IoctlFn realIoctl() {
  // RTLD_NEXT skips this library's own definition; calling ioctl by name here would recurse.
  static const IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  return real;
}

bool watched(unsigned long request) {
  return request == TIOCGRS485 || request == TIOCSRS485 || request == TIOCGSERIAL || request == TIOCSSERIAL;
}

}  // namespace

void reset(bool accept, const serial_rs485 &rs485, const serial_struct &serial) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.accept = accept;
  s.rs485 = rs485;
  s.serial = serial;
  s.calls.clear();
}

std::vector<Call> calls() {
  State &s = state();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

serial_rs485 currentRs485() {
  State &s = state();
  std::lock_guard lock(s.mutex);
  return s.rs485;
}

serial_struct currentSerial() {
  State &s = state();
  std::lock_guard lock(s.mutex);
  return s.serial;
}

}  // namespace ioctlshim

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *argument = va_arg(args, void *);
  va_end(args);
  using namespace ioctlshim;
  if (!watched(request)) return realIoctl()(fd, request, argument);
  State &s = state();
  std::unique_lock lock(s.mutex);
  Call call{request, 0, {}, {}};
  if (!s.accept) {
    // Unlocked so that a slow driver call does not block other threads; forwarded calls are
    // therefore logged in order of completion, without their settings.
    lock.unlock();
    call.result = realIoctl()(fd, request, argument);
    // Locking and growing the log may change errno, which the caller needs from the real call.
    const int saved = errno;
    lock.lock();
    s.calls.push_back(call);
    errno = saved;
    return call.result;
  }
  if (request == TIOCGRS485) *static_cast<serial_rs485 *>(argument) = s.rs485;
  if (request == TIOCSRS485) s.rs485 = *static_cast<const serial_rs485 *>(argument);
  if (request == TIOCGSERIAL) *static_cast<serial_struct *>(argument) = s.serial;
  if (request == TIOCSSERIAL) s.serial = *static_cast<const serial_struct *>(argument);
  // Copied after the transfer above, so a get logs the values it handed back.
  if (request == TIOCGRS485 || request == TIOCSRS485) call.rs485 = *static_cast<const serial_rs485 *>(argument);
  if (request == TIOCGSERIAL || request == TIOCSSERIAL) call.serial = *static_cast<const serial_struct *>(argument);
  s.calls.push_back(call);
  return 0;
}
