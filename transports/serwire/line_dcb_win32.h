// The DCB of a serwire line on Windows, from the settings found at open: raw 8N1 without flow
// control at the line's rate; DTR raised, as a modem on the line expects; RTS raised (RS232) or
// raised by the driver only while it sends (RS485 direction control, RTS_CONTROL_TOGGLE).
#pragma once

#include <windows.h>

#include <cstdint>

#include "port.h"

namespace serwire {

// False when the options ask for what the driver cannot do: it raises RTS to send, never lowers it.
inline bool lineDcb(DCB *line, int32_t baudRate, const LineOptions &options) {
  if (options.rs485 && !options.rtsHighOnSend) return false;
  line->BaudRate = static_cast<DWORD>(baudRate);
  line->ByteSize = 8;
  line->Parity = NOPARITY;
  line->StopBits = ONESTOPBIT;
  line->fBinary = TRUE;
  line->fParity = FALSE;
  line->fOutxCtsFlow = FALSE;
  line->fOutxDsrFlow = FALSE;
  line->fDtrControl = DTR_CONTROL_ENABLE;
  line->fDsrSensitivity = FALSE;
  line->fTXContinueOnXoff = TRUE;
  line->fOutX = FALSE;
  line->fInX = FALSE;
  line->fErrorChar = FALSE;
  line->fNull = FALSE;
  line->fRtsControl = options.rs485 ? RTS_CONTROL_TOGGLE : RTS_CONTROL_ENABLE;
  line->fAbortOnError = FALSE;  // a line error must not stop every later read and write
  return true;
}

}  // namespace serwire
