// An application that defines its own base64_decode, InfoQuery and QELTRA_SENDCMD (generic names
// an application may well use) keeps them to itself: the library's own calls of these exports
// still reach the library's functions. The program exports its definitions dynamically, so the
// dynamic linker would hand them to the library if the library bound these calls through it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qeltra.h"
#include "sim/simulator.h"

namespace {
std::atomic<int> applicationCalls{0};
}

// The application's functions: wrong on purpose, and counted.
extern "C" int32_t QELTRA_CALL base64_decode(const char *, uint8_t *out) {
  ++applicationCalls;
  if (out != nullptr) out[0] = out[1] = 0;
  return 2;
}
extern "C" int32_t QELTRA_CALL InfoQuery(void *, char *, int32_t, const char *) {
  ++applicationCalls;
  return -1;
}
extern "C" int32_t QELTRA_CALL QELTRA_SENDCMD(void *, int16_t *command, void *, int32_t, int32_t, int32_t) {
  ++applicationCalls;
  if (command != nullptr) *command = QELTRA_STATUS_NO_REPLY;
  return -2;
}

TEST(Interposition, BmpWriterDecodesWithTheLibrarysBase64) {
  applicationCalls = 0;
  const std::string path = ::testing::TempDir() + "interposition_" + std::to_string(getpid()) + ".bmp";
  ASSERT_EQ(Base64WriteToBMP("Width:2 Height:1 Image:/wA=", path.c_str()), QELTRA_BMP_OK);
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  ASSERT_GE(bytes.size(), 1080u);
  EXPECT_EQ(bytes[1078], 0xff);
  EXPECT_EQ(bytes[1079], 0x00);
  EXPECT_EQ(applicationCalls.load(), 0);
}

TEST(Interposition, ConnectOpensAndReadsTheClockWithTheLibrarysCalls) {
  applicationCalls = 0;
  qeltra::sim::Simulator simulator{qeltra::sim::Options{}};
  std::string error;
  ASSERT_TRUE(simulator.start(&error)) << error;
  const std::string connection =
      "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(simulator.udpPort()) + ",timeout=2000";
  void *handle = Connect(connection.c_str());  // QELTRA_INIT sends with QELTRA_SENDCMD; the clock is InfoQuery
  EXPECT_NE(handle, nullptr);
  Disconnect(handle);
  simulator.stop();
  EXPECT_EQ(applicationCalls.load(), 0);
}
