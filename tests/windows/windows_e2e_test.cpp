// qeltra.dll end to end, as a Windows application uses it: loaded by the loader beside the program's
// DLLs, netwire.dll loaded by name from qeltra.dll's directory, against the simulator on loopback
// UDP (a Linux program started by tests/windows/with_simulator.py, its port the first argument).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qeltra.h"

namespace {

int udpPort = 0;

using Clock = std::chrono::steady_clock;

struct Events {
  std::atomic<int> count{0};
  char data[64] = {};
  std::atomic<int32_t> length{-1};
};

void QELTRA_CALL onEvent(intptr_t context, uint32_t /*value*/, int32_t length, const void *data) {
  auto *events = reinterpret_cast<Events *>(context);
  if (length >= 0 && length <= static_cast<int32_t>(sizeof events->data)) {
    std::memcpy(events->data, data, static_cast<size_t>(length));
    events->length = length;
  }
  events->count.fetch_add(1);
}

std::string connection() {
  return "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(udpPort) + ",timeout=5000,passwd=0";
}

TEST(WindowsE2E, PacketSessionEchoesAndDeliversEvents) {
  Events events;
  void *session = QELTRA_INIT("netwire.dll", "127.0.0.1", udpPort, 0, onEvent, reinterpret_cast<intptr_t>(&events), 0);
  ASSERT_NE(session, nullptr) << "stage " << QELTRA_LASTERROR();

  char buffer[1025] = "from windows";
  int16_t command = 201;  // echo
  QELTRA_SENDCMD(session, &command, buffer, 1024, static_cast<int32_t>(std::strlen(buffer)), 2000);
  EXPECT_EQ(command, QELTRA_REPLY_OK);
  EXPECT_STREQ(buffer, "from windows");

  // The device raises an event with the request's data; the receive thread delivers and acknowledges it.
  char raise[] = "raised";
  command = 202;
  QELTRA_SENDCMD(session, &command, raise, 0, static_cast<int32_t>(sizeof raise - 1), 2000);
  EXPECT_EQ(command, QELTRA_REPLY_OK);
  const auto start = Clock::now();
  while (events.count.load() == 0 && Clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(events.count.load(), 1);
  EXPECT_EQ(std::string(events.data, static_cast<size_t>(events.length.load())), "raised");

  // An exchange right after the event still gets its own reply.
  std::strcpy(buffer, "again");
  command = 201;
  QELTRA_SENDCMD(session, &command, buffer, 1024, 5, 2000);
  EXPECT_EQ(command, QELTRA_REPLY_OK);
  EXPECT_STREQ(buffer, "again");
  QELTRA_CLOSE(session);
  // No repeat arrives once the event was acknowledged.
  EXPECT_EQ(events.count.load(), 1);
}

TEST(WindowsE2E, DeviceDataWithAnUploadAndAOneMebibyteBufferedRead) {
  void *device = Connect(connection().c_str());
  ASSERT_NE(device, nullptr) << "stage " << QELTRA_LASTERROR();
  const int32_t before = DataCount(device, "user", nullptr, nullptr);
  ASSERT_GE(before, 0);

  // One append of 20,000 records: a data block of about 1.2 MiB, uploaded in chunks.
  constexpr int kRecords = 20000;
  std::string data;
  for (int i = 0; i < kRecords; ++i)
    data += "pin=" + std::to_string(100000 + i) + "\tname=Windows user " + std::to_string(i) +
            " with a name long enough\r\n";
  ASSERT_GT(data.size(), 1u << 20);
  EXPECT_EQ(DataAppend(device, "user", data.c_str(), nullptr), kRecords);
  EXPECT_EQ(DataCount(device, "user", nullptr, nullptr), before + kRecords);

  // The answer to the query is over 1 MiB: a buffered read in several blocks, LZO1X on the wire.
  std::vector<char> answer(8u << 20);
  const int32_t result = DataQuery(device, answer.data(), static_cast<int32_t>(answer.size()), "user", "", "", "");
  EXPECT_EQ(result, before + kRecords);
  const std::string text(answer.data());
  EXPECT_GT(text.size(), 1u << 20);
  for (int i : {0, kRecords / 2, kRecords - 1})
    EXPECT_NE(text.find("Windows user " + std::to_string(i) + " with"), std::string::npos) << i;

  // A filtered count finds one of them.
  EXPECT_EQ(DataCount(device, "user", "pin=100007", nullptr), 1);
  Disconnect(device);
}

TEST(WindowsE2E, ABareTransportNameIsNeverLoadedFromTheCurrentDirectory) {
  namespace fs = std::filesystem;
  const fs::path copy = fs::current_path() / "cwd_transport.dll";
  fs::copy_file(fs::path(QELTRA_LIB_DIR) / "netwire.dll", copy, fs::copy_options::overwrite_existing);
  EXPECT_EQ(QELTRA_INIT("cwd_transport.dll", "127.0.0.1", udpPort, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -8);
  // Named with a path, the same file is the caller's choice and loads.
  void *session = QELTRA_INIT(".\\cwd_transport.dll", "127.0.0.1", udpPort, 0, nullptr, 0, 0);
  EXPECT_NE(session, nullptr) << "stage " << QELTRA_LASTERROR();
  QELTRA_CLOSE(session);
  fs::remove(copy);
}

TEST(WindowsE2E, ABareTransportNameIsFoundInThePluginDirectoryBesideQeltraDll) {
  namespace fs = std::filesystem;
  const fs::path plugins = fs::path(QELTRA_LIB_DIR) / "qeltra";
  fs::create_directories(plugins);
  const fs::path copy = plugins / "plugin_transport.dll";
  fs::copy_file(fs::path(QELTRA_LIB_DIR) / "netwire.dll", copy, fs::copy_options::overwrite_existing);
  void *session = QELTRA_INIT("plugin_transport.dll", "127.0.0.1", udpPort, 0, nullptr, 0, 0);
  EXPECT_NE(session, nullptr) << "stage " << QELTRA_LASTERROR();
  QELTRA_CLOSE(session);
  fs::remove(copy);
  EXPECT_EQ(QELTRA_INIT("plugin_transport.dll", "127.0.0.1", udpPort, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(QELTRA_LASTERROR(), -8);
  std::error_code ignored;
  fs::remove(plugins, ignored);  // only when empty
}

TEST(WindowsE2E, ImageUtilitiesWriteABinaryFile) {
  char encoded[16] = {};
  EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("\n\r\x1a\n"), 4, encoded), 8);
  const char description[] = "Width:2\r\nHeight:1\r\nImage:Cg0=";  // bytes 0x0A 0x0D: text mode would mangle them
  const char *file = "windows_e2e.bmp";
  ASSERT_EQ(Base64WriteToBMP(description, file), QELTRA_BMP_OK);
  FILE *in = std::fopen(file, "rb");
  ASSERT_NE(in, nullptr);
  std::vector<unsigned char> bytes(4096);
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), in);
  std::fclose(in);
  std::remove(file);
  ASSERT_EQ(n, 1078u + 4u);  // headers, palette, one row padded to 4 bytes
  EXPECT_EQ(bytes[1078], 0x0A);
  EXPECT_EQ(bytes[1079], 0x0D);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2 || (udpPort = std::atoi(argv[1])) <= 0) {
    std::fprintf(stderr, "usage: %s UDP_PORT\n", argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
