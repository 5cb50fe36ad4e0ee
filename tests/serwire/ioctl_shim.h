// A serial driver in front of the C library's ioctl, for tests of serwire's line settings: linked
// into a test program ahead of the C library, it answers the RS485 and serial-flags requests
// (TIOCGRS485, TIOCSRS485, TIOCGSERIAL, TIOCSSERIAL) as a driver that has them would, or hands them
// on to the real ioctl (a pseudo-terminal refuses them), and records every one it sees.
#pragma once

#include <linux/serial.h>

#include <cstdint>
#include <vector>

namespace ioctlshim {

struct Call {
  unsigned long request;
  int result;
  serial_rs485 rs485;    // TIOC[GS]RS485: the settings read or asked for
  serial_struct serial;  // TIOC[GS]SERIAL
};

// accept: the driver takes the requests, starting from `rs485` and `serial`; otherwise they go to
// the real ioctl. Clears the record.
void reset(bool accept, const serial_rs485 &rs485 = {}, const serial_struct &serial = {});
std::vector<Call> calls();
serial_rs485 currentRs485();  // the driver's settings now
serial_struct currentSerial();

}  // namespace ioctlshim
