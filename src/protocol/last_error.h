// The value that QELTRA_LASTERROR reports. The opens of the packet layer write it stage by stage;
// the device data layer writes it through recordLastError, and only there, for the failures of a
// Connect that no packet-layer open describes (an HTTP link, the clock check, a connection string
// that opens nothing). This is the one place where the device data layer reaches into the packet
// layer other than through its exports; the setter is not exported.
#pragma once

#include <cstdint>

namespace qeltra {

void recordLastError(int32_t code);

}  // namespace qeltra
