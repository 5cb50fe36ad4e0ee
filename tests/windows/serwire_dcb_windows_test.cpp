// The DCB that serwire.dll gives a COM port, from the port text's options: RTS raised for RS232,
// RTS_CONTROL_TOGGLE (the driver's direction control) for RS485, an RTS level the driver cannot
// give refused; what serwire does not set stays as the port had it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "line_dcb_win32.h"
#include "port.h"

using namespace serwire;

TEST(SerwireDcb, DirectionControlFromThePortText) {
  struct Case {
    const char *text;
    bool accepted;
    DWORD rtsControl;
  } cases[] = {
      {"COM3", true, RTS_CONTROL_ENABLE},
      {"COM3;rs485", true, RTS_CONTROL_TOGGLE},
      {"\\\\.\\COM12;rts=high;rtsdelay=2/3", true, RTS_CONTROL_TOGGLE},
      {"COM3;rs485;rts=low", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string name;
    LineOptions options;
    ASSERT_TRUE(parsePortText(c.text, &name, &options));
    DCB found{};
    found.DCBlength = sizeof found;
    found.XonLim = 77;
    found.fRtsControl = RTS_CONTROL_HANDSHAKE;
    found.fOutxCtsFlow = TRUE;
    found.Parity = EVENPARITY;
    DCB line = found;
    ASSERT_EQ(lineDcb(&line, 19200, options), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(line.fRtsControl, c.rtsControl);
    EXPECT_EQ(line.BaudRate, 19200u);
    EXPECT_EQ(line.Parity, NOPARITY);
    EXPECT_FALSE(line.fOutxCtsFlow);
    EXPECT_EQ(line.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(line.XonLim, 77) << "what serwire does not set stays";
  }
}
