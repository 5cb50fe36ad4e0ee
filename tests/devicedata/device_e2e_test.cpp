// The device data interface end to end: libqeltra over netwire to the in-process simulator on
// loopback, whose commands 240 and 110 answer from a data model. Skipped while the library's
// buffered read or verified upload are still stubs that send nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "qeltra.h"
#include "sim/datamodel.h"
#include "sim/simulator.h"

namespace {

// A multiple of 5, because userLine puts each pin into group pin % 5: every group then holds
// exactly 200 users and the kUsers / 5 checks below are exact.
constexpr int kUsers = 1000;

// One record without its line end, which the callers add. Pin 17 with the name "User 17" gives
// pin=17, cardno=900017, name=User 17 and group=2, separated by tabs.
std::string userLine(int pin, const std::string &name) {
  return "pin=" + std::to_string(pin) + "\tcardno=" + std::to_string(900000 + pin) + "\tname=" + name +
         "\tgroup=" + std::to_string(pin % 5);
}

// The reply lines a query of pin, cardno, name and group gives for the users in `pins`.
std::string expectedReply(const std::vector<std::pair<int, std::string>> &users) {
  // The count line comes first even for an empty list, which gives just "Result=0" and a line end.
  std::string text = "Result=" + std::to_string(users.size()) + "\r\n";
  for (const auto &[pin, name] : users) text += userLine(pin, name) + "\r\n";
  return text;
}


// The simulator, whose commands 240 and 110 answer from its data model.
class DeviceEndToEnd : public ::testing::Test {
 protected:
  // A new simulator for each test, so command counts and records start afresh. The clock gets a
  // fixed text because Connect checks the device's clock, and because the replies below quote it
  // literally. If the start fails, the ASSERT keeps the test body from running.
  void SetUp() override {
    simulator = std::make_unique<qeltra::sim::Simulator>();
    ASSERT_TRUE(simulator->start());
    data().setClockText("2026-12-22 10:11:12");
  }

  // The simulator's own data model, behind its text queries (240) and updates (110).
  qeltra::sim::DataModel &data() { return simulator->data(); }

  // The port is known only once the simulator has started, so this must not be called before SetUp
  // is through.
  std::string connectionString() const {
    return "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(simulator->udpPort()) + ",timeout=2000";
  }

  // Why a path cannot run yet, or empty. The stubs of the bulk transfers fail without sending
  // anything, so the device never sees their first request.
  enum class Path { Queries, Updates };
  // Opens a session of its own, sends one small request and then looks at the simulator's command
  // counter. The result of the transfer is ignored: a zero count is what marks a stub, so a
  // transfer that runs but fails still lets the test go on and report it.
  std::string stubbed(Path path) {
    void *session = QELTRA_INIT("netwire.dll", "127.0.0.1", simulator->udpPort(), 0, nullptr, 0, 0);
    if (session == nullptr) return {};  // the open is part of what the test checks
    int16_t word = 0;
    if (path == Path::Queries) {
      char buffer[256] = "Action=InfoQuery&Items=DeviceName";
      word = static_cast<int16_t>(qeltra::OP_TEXT_QUERY);
      // The buffer carries the request out and the reply back. 34 bytes go out, the 33 characters
      // and their terminator, and the capacity of 255 leaves the last byte of the array free.
      QELTRA_READDATA(session, &word, buffer, 255, static_cast<int32_t>(std::strlen(buffer)) + 1, 8192, 1000);
    } else {
      const char block[] = "DeviceName=qeltra-sim";
      // The literal is split after the marker because a hex escape takes as many hex digits as
      // follow: joined, the "A" of "Action" would become part of the second escape.
      const uint8_t request[] = "\x99\x99" "Action=InfoUpdate";
      word = static_cast<int16_t>(qeltra::OP_TEXT_UPDATE);
      // The block goes without its terminator, hence the - 1, while the request is sent with it.
      QELTRA_SENDCMDDATA(session, &word, block, sizeof block - 1, request, sizeof request, 1000);
    }
    // Closed before the counts are looked at, so the returns below leave no session open on the
    // simulator.
    QELTRA_CLOSE(session);
    if (path == Path::Queries && simulator->commandCount(qeltra::OP_BUFFER_PREPARE) == 0)
      return "QELTRA_READDATA is still the stub: the buffered read sends nothing";
    if (path == Path::Updates && simulator->commandCount(qeltra::OP_BULK_BEGIN) == 0)
      return "QELTRA_SENDCMDDATA is still the stub: the upload sends nothing";
    return {};
  }

  std::unique_ptr<qeltra::sim::Simulator> simulator;
};

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, and
// that has to be the test body itself.
#define REQUIRE_PATHS(...)                                                      \
  for (Path path : {__VA_ARGS__})                                               \
    if (const std::string reason = stubbed(path); !reason.empty()) GTEST_SKIP() << reason

// Follows one table through its life: 1000 users appended, 200 of group 3 renamed, 200 of group 4
// deleted, 800 left. The replies are compared as whole texts, so the order of the records counts
// too.
TEST_F(DeviceEndToEnd, ThousandUsersAppendedQueriedUpdatedAndDeleted) {
  REQUIRE_PATHS(Path::Queries, Path::Updates);
  void *handle = Connect(connectionString().c_str());
  ASSERT_NE(handle, nullptr) << "last error " << QELTRA_LASTERROR();

  std::vector<std::pair<int, std::string>> users;
  std::string block;
  for (int pin = 1; pin <= kUsers; ++pin) {
    users.emplace_back(pin, "User " + std::to_string(pin));
    block += userLine(pin, users.back().second) + "\r\n";
  }
  EXPECT_EQ(DataAppend(handle, "user", block.c_str(), nullptr), kUsers);  // records affected
  EXPECT_EQ(DataCount(handle, "user", nullptr, nullptr), kUsers);
  EXPECT_EQ(DataCount(handle, "user", "group=3", nullptr), kUsers / 5);

  // A line takes at most 47 bytes (pin 1000 with its line end), so the full reply stays below
  // 48000 bytes and well inside the capacity. The buffer has one byte more for the terminator.
  const int32_t capacity = 1 << 20;
  std::vector<char> buffer(static_cast<size_t>(capacity) + 1);
  const char *fields = "pin,cardno,name,group";
  EXPECT_EQ(DataQuery(handle, buffer.data(), capacity, "user", fields, nullptr, nullptr), kUsers);
  EXPECT_EQ(std::string(buffer.data()), expectedReply(users));

  std::vector<std::pair<int, std::string>> group3;
  for (const auto &user : users)
    if (user.first % 5 == 3) group3.push_back(user);
  EXPECT_EQ(DataQuery(handle, buffer.data(), capacity, "user", fields, "group=3", nullptr), kUsers / 5);
  EXPECT_EQ(std::string(buffer.data()), expectedReply(group3));
  // 17 % 5 is 2, so pin 17 meets both halves of the filter and exactly one record may come back.
  EXPECT_EQ(DataQuery(handle, buffer.data(), capacity, "user", "name", "pin=17 AND group=2", nullptr), 1);
  EXPECT_STREQ(buffer.data(), "Result=1\r\nname=User 17\r\n");

  EXPECT_EQ(DataUpdate(handle, "user", "name=Renamed", "group=3", nullptr), kUsers / 5);
  EXPECT_EQ(DataDelete(handle, "user", "group=4", nullptr), kUsers / 5);

  // The expected table is worked out from the original list, by the same two rules that the update
  // and the delete above gave the device.
  std::vector<std::pair<int, std::string>> remaining;
  for (auto user : users) {
    if (user.first % 5 == 4) continue;
    if (user.first % 5 == 3) user.second = "Renamed";
    remaining.push_back(user);
  }
  EXPECT_EQ(DataQuery(handle, buffer.data(), capacity, "user", fields, nullptr, nullptr),
            static_cast<int32_t>(remaining.size()));
  EXPECT_EQ(std::string(buffer.data()), expectedReply(remaining));
  // Looks into the data model directly, so a delete that merely hid records from queries would be
  // noticed.
  EXPECT_EQ(data().recordCount("user"), remaining.size());
  Disconnect(handle);
}

TEST_F(DeviceEndToEnd, ParametersAndRealtimeLog) {
  REQUIRE_PATHS(Path::Queries, Path::Updates);
  void *handle = Connect(connectionString().c_str());
  ASSERT_NE(handle, nullptr);
  char buffer[4097] = {};
  EXPECT_EQ(InfoUpdate(handle, "DeviceName=front door"), 1);
  // The result counts the items, not the lines: two items come back on one line, separated by a
  // tab.
  EXPECT_EQ(InfoQuery(handle, buffer, 4096, "DeviceName,System.GetTime"), 2);
  EXPECT_STREQ(buffer, "Result=2\r\nDeviceName=front door\tSystem.GetTime=2026-12-22 10:11:12\r\n");
  // The entry carries no time, so the reply shows the clock text from SetUp. Fields that were not
  // given still appear, with nothing behind their "=".
  ASSERT_TRUE(data().addRealtimeLog("pin=5\tdoorid=1\teventtype=0"));
  EXPECT_EQ(GetRTLog(handle, buffer, 4096), 1);
  EXPECT_STREQ(buffer,
               "Result=1\r\ntime=2026-12-22 10:11:12\tpin=5\tcardno=\tdoorid=1\teventtype=0\tinoutstate=\tverifytype=\r\n");
  Disconnect(handle);
}

// Return values are ignored here, as the test is about the bytes that arrive and their order. The
// last three calls are uploads, whose requests carry the two marker bytes in front.
TEST_F(DeviceEndToEnd, RequestTextsAsTheDeviceSeesThem) {
  REQUIRE_PATHS(Path::Queries, Path::Updates);
  void *handle = Connect(connectionString().c_str());
  ASSERT_NE(handle, nullptr);
  char buffer[4097] = {};
  GetRTLog(handle, buffer, 4096);
  DataQuery(handle, buffer, 4096, "u", nullptr, nullptr, nullptr);
  DataQuery(handle, buffer, 4096, "user", "pin", "pin=1", "o");
  DataCount(handle, "user", "pin=1", nullptr);
  DataDelete(handle, "user", "pin=1", "o");
  InfoQuery(handle, buffer, 4096, "DeviceName");
  DataAppend(handle, "user", "pin=1", nullptr);
  DataUpdate(handle, "u", "a=1", "id=7", nullptr);
  InfoUpdate(handle, "DeviceName=x");
  Disconnect(handle);
  using namespace std::string_literals;
  // The s suffix takes the length from the literal, so the written \0 stays part of each string.
  // Built from a plain char pointer, the strings would end before it and the terminator would go
  // unchecked.
  const std::vector<std::string> expected = {
      "Action=InfoQuery&Items=System.GetTime\0"s,  // Connect's clock check
      "Action=GetRTLog\0"s,
      "Action=Query&Table=u\0"s,  // 21 bytes
      "Action=Query&Table=user&Fields=pin&Filter=pin=1&Options=o\0"s,
      "Action=Count&Table=user&Filter=pin=1\0"s,
      "Action=Delete&Table=user&Filter=pin=1&Options=o\0"s,
      "Action=InfoQuery&Items=DeviceName\0"s,
      "\x99\x99" "Action=Append&Table=user\0"s,
      "\x99\x99" "Action=Update&Table=u&a=1&Filter=id=7\0"s,  // 40 bytes
      "\x99\x99" "Action=InfoUpdate\0"s,
  };
  std::vector<std::string> received = data().receivedRequests();  // the probe of SetUp came first
  ASSERT_GE(received.size(), expected.size());
  // REQUIRE_PATHS has sent requests of its own before Connect, so only the last ten are compared.
  // The size check above must come first, or this range could begin before the start of the
  // vector.
  received.erase(received.begin(), received.end() - static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_EQ(received, expected);
}

// Connect reads the clock with a query, so only that path is needed. The first two clocks lie just
// outside the years 2000 to 2100, by a second at either end, and the third is no time at all.
TEST_F(DeviceEndToEnd, ClockOutOfRangeFailsAndLeavesNothingOpen) {
  REQUIRE_PATHS(Path::Queries);
  for (const char *clock : {"1999-12-31 23:59:59", "2101-01-01 00:00:00", "not a time"}) {
    SCOPED_TRACE(clock);
    data().setClockText(clock);
    // Taken anew in each round, since the probe and the earlier rounds have closed sessions too.
    // The refused Connect must add exactly one close.
    const uint32_t closesBefore = simulator->commandCount(qeltra::OP_CLOSE_SESSION);
    EXPECT_EQ(Connect(connectionString().c_str()), nullptr);
    EXPECT_EQ(simulator->commandCount(qeltra::OP_CLOSE_SESSION), closesBefore + 1);
    EXPECT_EQ(simulator->device().currentSessionId(), 0);
  }
}

}  // namespace
