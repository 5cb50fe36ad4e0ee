// Several devices on one RS485 line under Wine: serwire.dll shares one open COM port (whose
// dosdevices entry names the Linux simulator's pseudo-terminal, serving devices 1, 2 and 3; port
// name in QELTRA_SIM_SERIAL, see with_simulator.py) among the sessions of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qeltra.h"
#include "qeltra_transport.h"
#include "bus_rounds.h"

namespace {

class SerwireBusOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *name = std::getenv("QELTRA_SIM_SERIAL");
    ASSERT_NE(name, nullptr) << "QELTRA_SIM_SERIAL is not set: run through with_simulator.py --serial";
    port = name;
  }
  std::string rs485(int id, int baud = 115200) const {
    return "protocol=RS485,port=" + port + ",baudrate=" + std::to_string(baud) + ",deviceid=" + std::to_string(id) +
           ",timeout=5000";
  }
  std::string port;
};

// Three threads, one device each, append, count and query at once; each answer is exactly its own
// device's. Then the refused opens, and one handle closing while the others go on.
TEST_F(SerwireBusOnWindows, ThreeDevicesAtOnceOnOneComPort) {
  constexpr int kRounds = 3, kUsers = 40;
  void *handles[4] = {};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  busrounds::startThreeDevices(threads, handles, [this](int id) { return rs485(id); }, kRounds, kUsers, failed);
  for (auto &t : threads) t.join();
  ASSERT_FALSE(failed);

  EXPECT_EQ(Connect(rs485(1).c_str()), nullptr) << "device 1 is open already";
  EXPECT_EQ(QELTRA_LASTERROR(), QELTRA_STAGE_TRANSPORT_FAILED);
  EXPECT_EQ(Connect(rs485(4, 9600).c_str()), nullptr) << "the line runs at 115200";
  EXPECT_EQ(QELTRA_LASTERROR(), QELTRA_STAGE_TRANSPORT_FAILED);
  // Either name of the port reaches the same line, with the options Connect gave it for RS485.
  EXPECT_EQ(ZEZAVE_INIT(("\\\\.\\" + port).c_str(), 5, 115200), 0) << "RS232 on an RS485 line";
  const intptr_t byDevice = ZEZAVE_INIT(("\\\\.\\" + port + ";rs485").c_str(), 5, 115200);
  EXPECT_NE(byDevice, 0);
  EXPECT_EQ(ZEZAVE_INIT(("\\\\.\\" + port + ";rs485").c_str(), 2, 115200), 0);
  ZEZAVE_CLOSE(byDevice);

  Disconnect(handles[2]);
  for (int id : {1, 3}) EXPECT_EQ(DataCount(handles[id], "user", nullptr, nullptr), kRounds * kUsers) << id;
  Disconnect(handles[1]);
  Disconnect(handles[3]);
}

}  // namespace
