// The device data interface over a dial-up line: Connect with "dial" opens the serial line through
// the simulator's modem, the requests run over it, and Disconnect hangs up.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "qeltra.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class DialEndToEnd : public ::testing::Test {
 protected:
  void start(qeltra::sim::ModemOptions modem = {}) {
    qeltra::sim::Options options;
    options.serial.enabled = true;
    options.serial.modem = std::move(modem);
    options.serial.modem.enabled = true;
    simulator = std::make_unique<qeltra::sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(simulator->start(&error)) << error;
    simulator->data().setClockText("2026-12-22 10:11:12");
  }
  std::string connection(const std::string &dial, const char *protocol = "RS232") const {
    return std::string("protocol=") + protocol + ",port=" + simulator->serialPath() + ",timeout=2000,dial=" + dial;
  }
  std::unique_ptr<qeltra::sim::Simulator> simulator;
};

// Dialled, a table written, counted, read back and cut down over the modem line; Disconnect then
// logs off and hangs up, which the modem (in data mode, answering nothing) lets take its two
// attempts of 3000 ms.
TEST_F(DialEndToEnd, TableRoundTripOverTheModemAndHangUp) {
  start();
  void *handle = Connect(connection("5551234", "RS485").c_str());
  ASSERT_NE(handle, nullptr) << "last error " << QELTRA_LASTERROR();
  EXPECT_EQ(QELTRA_LASTERROR(), 0);
  EXPECT_TRUE(simulator->modemOnline());
  EXPECT_EQ(simulator->modemCounters().dials, 1u);

  EXPECT_EQ(DataAppend(handle, "user", "pin=1\tname=Ada\r\npin=2\tname=Bo\r\npin=3\tname=Cy\r\n", nullptr), 3);
  EXPECT_EQ(DataCount(handle, "user", nullptr, nullptr), 3);
  char buffer[4096] = {};
  EXPECT_EQ(DataQuery(handle, buffer, sizeof buffer - 1, "user", "pin,name", "pin=2", nullptr), 1);
  EXPECT_STREQ(buffer, "Result=1\r\npin=2\tname=Bo\r\n");
  EXPECT_EQ(DataDelete(handle, "user", "pin=1", nullptr), 1);
  EXPECT_EQ(DataCount(handle, "user", nullptr, nullptr), 2);

  const auto t0 = Clock::now();
  Disconnect(handle);
  const int64_t closeMs = msSince(t0);
  EXPECT_GE(closeMs, 5900);
  EXPECT_LT(closeMs, 9000);
  EXPECT_FALSE(simulator->modemOnline());
  EXPECT_GE(simulator->modemCounters().hangups, 1u);
}

// A number the modem refuses and a dial string the library refuses: null, each with its own reason,
// and a refused dial string reaches neither the line nor the modem.
TEST_F(DialEndToEnd, RefusedNumberAndBadDialString) {
  qeltra::sim::ModemOptions modem;
  modem.refused = {"5550000"};
  modem.connectDelayMs = 0;
  start(modem);
  struct Case {
    const char *dial;
    int32_t lastError;
    uint32_t modemCommands;  // what the modem has taken in all after the case
  } cases[] = {
      {"5550000", QELTRA_STAGE_MODEM_FAILED, 2},              // probe, dial: "NO CARRIER"
      {"555\r+++ATH", QELTRA_STAGE_BAD_DIAL_STRING, 2},      // a CR would start a command of its own
      {"12345678901234567890", QELTRA_STAGE_BAD_DIAL_STRING, 2},  // 20 characters
      {"555;ATZ", QELTRA_STAGE_BAD_DIAL_STRING, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dial);
    const auto t0 = Clock::now();
    EXPECT_EQ(Connect(connection(c.dial).c_str()), nullptr);
    EXPECT_EQ(QELTRA_LASTERROR(), c.lastError);
    // Refused at once (tens of ms on a loaded 2-core machine); a "NO CARRIER" missed would wait out
    // the 30 s dial, a repeated probe shows in the counts.
    EXPECT_LT(msSince(t0), 5000);
    EXPECT_EQ(simulator->modemCounters().commands, c.modemCommands);
    EXPECT_EQ(simulator->modemCounters().connects, 0u);
  }
  EXPECT_FALSE(simulator->modemOnline());
}

}  // namespace
