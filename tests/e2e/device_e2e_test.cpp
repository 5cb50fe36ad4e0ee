// The device data interface end to end: libqeltra over netwire, over serwire (RS232, and RS485 with
// a device id of its own) through a pseudo-terminal, and over webtable with HTTP and HTTPS, to the
// in-process simulator, whose commands 240 and 110 and whose web sides answer from one data model.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "qeltra.h"
#include "sim/datamodel.h"
#include "sim/simulator.h"
#include "harness/certificates.h"

namespace {

// A multiple of 5, because userLine puts pin % 5 in the group: pins 1 to 1000 give five groups of
// exactly 200, which the kUsers / 5 checks count on. With 1003 users, group 3 would hold 201 while
// kUsers / 5 is still 200.
constexpr int kUsers = 1000;

// Pin 17 named "User 17" gives pin=17, cardno=900017, name=User 17 and group=2, separated by tabs.
// There is no line end; callers add the CR LF. The same text is uploaded and expected back, so the
// field order here must match the "pin,cardno,name,group" the queries ask for.
std::string userLine(int pin, const std::string &name) {
  return "pin=" + std::to_string(pin) + "\tcardno=" + std::to_string(900000 + pin) + "\tname=" + name +
         "\tgroup=" + std::to_string(pin % 5);
}

// The reply lines a query of pin, cardno, name and group gives for the users in `pins`.
std::string expectedReply(const std::vector<std::pair<int, std::string>> &users) {
  // The count heads the reply even for no users, giving "Result=0" and a line end alone. The
  // records follow in the order of the vector, and the tests compare whole strings, so callers
  // must list users in the order the device returns them.
  std::string text = "Result=" + std::to_string(users.size()) + "\r\n";
  for (const auto &[pin, name] : users) text += userLine(pin, name) + "\r\n";
  return text;
}


// Http and Https go through webtable, the other three carry protocol commands; packetLink draws
// that line. Udp is what the switches fall back to, so a new link without a case of its own would
// be run and named as UDP.
enum class Link { Udp, Http, Https, Rs232, Rs485 };
// Given to the simulator in SetUp and to the client in connectionString; the two must agree.
constexpr uint8_t kRs485DeviceId = 7;

// The simulator, whose commands 240 and 110 answer from its data model, and whose web sides (HTTP,
// and HTTPS with a throw-away certificate the client trusts through CURL_CA_BUNDLE) serve the
// same model.
class DeviceEndToEnd : public ::testing::TestWithParam<Link> {
 protected:
  // Runs before each test with a new simulator, so records and logged requests of one test don't
  // reach the next. The options must be complete before the simulator is built from them. A failed
  // ASSERT leaves SetUp at once, and googletest then skips the test body.
  void SetUp() override {
    qeltra::sim::Options options;
    if (GetParam() == Link::Http) options.http.emplace();
    options.serial.enabled = GetParam() == Link::Rs232 || GetParam() == Link::Rs485;
    if (GetParam() == Link::Rs485) options.serial.deviceId = kRs485DeviceId;
    if (GetParam() == Link::Https) {
      const testcert::Files &files = testcert::loopback();
      ASSERT_FALSE(files.cert.empty()) << "openssl could not make a certificate";
      options.https.emplace();
      options.https->certFile = files.cert;
      options.https->keyFile = files.key;
      // The variable belongs to the whole process, and the last argument makes it replace a value
      // already there. It has to be set before Connect opens the HTTPS link.
      setenv("CURL_CA_BUNDLE", files.cert.c_str(), 1);
    }
    simulator = std::make_unique<qeltra::sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(simulator->start(&error)) << error;
    // A fixed, valid time: Connect reads the device clock and fails when it is out of range, and
    // the log and GetTime replies are compared with this very text.
    data().setClockText("2026-12-22 10:11:12");
  }

  // The simulator's own data model, behind its text queries (240) and updates (110).
  qeltra::sim::DataModel &data() { return simulator->data(); }
  // The links that carry the requests as protocol commands (the others go through webtable).
  bool packetLink() const { return GetParam() != Link::Http && GetParam() != Link::Https; }

  // Asks the running simulator for its port or serial path, so it can be called only after start
  // has succeeded.
  std::string connectionString() const {
    switch (GetParam()) {
      case Link::Http:
        return "protocol=HTTP,ipaddress=127.0.0.1,port=" + std::to_string(simulator->httpPort()) +
               ",name=admin,passwd=admin";
      case Link::Https:
        return "protocol=HTTPS,ipaddress=127.0.0.1,port=" + std::to_string(simulator->httpsPort()) +
               ",timeout=10000,name=admin,passwd=admin";
      case Link::Rs232: return "protocol=RS232,port=" + simulator->serialPath() + ",baudrate=115200,timeout=2000";
      case Link::Rs485:
        return "protocol=RS485,port=" + simulator->serialPath() + ",baudrate=921600,deviceid=" +
               std::to_string(kRs485DeviceId) + ",timeout=2000";
      // Leaves the switch for the UDP string below. Naming the value rather than using a default
      // lets the compiler warn about a link that has no case.
      case Link::Udp: break;
    }
    return "protocol=UDP,ipaddress=127.0.0.1,port=" + std::to_string(simulator->udpPort()) + ",timeout=2000";
  }

  // Null until SetUp has built it, and destroyed with the fixture after each test, so tests
  // disconnect their handles before they end.
  std::unique_ptr<qeltra::sim::Simulator> simulator;
};

// Runs every TEST_P below once for each link. The names from the lambda end the test names, as in
// Links/DeviceEndToEnd.ParametersAndRealtimeLog/Rs485, and must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Links, DeviceEndToEnd,
                         ::testing::Values(Link::Udp, Link::Http, Link::Https, Link::Rs232, Link::Rs485),
                         [](const ::testing::TestParamInfo<Link> &info) {
                           switch (info.param) {
                             case Link::Http: return std::string("Http");
                             case Link::Https: return std::string("Https");
                             case Link::Rs232: return std::string("Rs232");
                             case Link::Rs485: return std::string("Rs485");
                             case Link::Udp: break;
                           }
                           return std::string("Udp");
                         });

TEST_P(DeviceEndToEnd, ThousandUsersAppendedQueriedUpdatedAndDeleted) {
  void *handle = Connect(connectionString().c_str());
  ASSERT_NE(handle, nullptr) << "last error " << QELTRA_LASTERROR();

  // The test's own copy of the table, in ascending pin order, from which all later expected
  // replies are worked out.
  std::vector<std::pair<int, std::string>> users;
  std::string block;
  for (int pin = 1; pin <= kUsers; ++pin) {
    users.emplace_back(pin, "User " + std::to_string(pin));
    block += userLine(pin, users.back().second) + "\r\n";
  }
  EXPECT_EQ(DataAppend(handle, "user", block.c_str(), nullptr), kUsers);  // records affected
  EXPECT_EQ(DataCount(handle, "user", nullptr, nullptr), kUsers);
  EXPECT_EQ(DataCount(handle, "user", "group=3", nullptr), kUsers / 5);

  // Ample room: the full reply is 44799 bytes, a 13-byte head and 1000 lines of 41 to 47 bytes.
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
  // Both conditions hold for one user, since 17 % 5 is 2, and the reply carries only the one field
  // asked for.
  EXPECT_EQ(DataQuery(handle, buffer.data(), capacity, "user", "name", "pin=17 AND group=2", nullptr), 1);
  EXPECT_STREQ(buffer.data(), "Result=1\r\nname=User 17\r\n");

  // The update and the delete touch separate groups, so each reports 200 records and 800 remain.
  EXPECT_EQ(DataUpdate(handle, "user", "name=Renamed", "group=3", nullptr), kUsers / 5);
  EXPECT_EQ(DataDelete(handle, "user", "group=4", nullptr), kUsers / 5);

  std::vector<std::pair<int, std::string>> remaining;
  // Taken by value, so that renaming group 3 leaves the users vector as it was.
  for (auto user : users) {
    if (user.first % 5 == 4) continue;
    if (user.first % 5 == 3) user.second = "Renamed";
    remaining.push_back(user);
  }
  EXPECT_EQ(DataQuery(handle, buffer.data(), capacity, "user", fields, nullptr, nullptr),
            static_cast<int32_t>(remaining.size()));
  EXPECT_EQ(std::string(buffer.data()), expectedReply(remaining));
  // Looks into the simulator directly, so the result doesn't rest on the library's replies alone.
  EXPECT_EQ(data().recordCount("user"), remaining.size());
  Disconnect(handle);
}

TEST_P(DeviceEndToEnd, ParametersAndRealtimeLog) {
  void *handle = Connect(connectionString().c_str());
  ASSERT_NE(handle, nullptr);
  char buffer[4097] = {};
  EXPECT_EQ(InfoUpdate(handle, "DeviceName=front door"), 1);
  EXPECT_EQ(InfoQuery(handle, buffer, 4096, "DeviceName,System.GetTime"), 2);
  EXPECT_STREQ(buffer, "Result=2\r\nDeviceName=front door\tSystem.GetTime=2026-12-22 10:11:12\r\n");
  ASSERT_TRUE(data().addRealtimeLog("pin=5\tdoorid=1\teventtype=0"));
  // The device logged the parameter it set (eventtype 203), then the record added.
  EXPECT_EQ(GetRTLog(handle, buffer, 4096), 2);
  // The added record named only pin, doorid and eventtype; its time comes from the clock set in
  // SetUp, and the fields it left out come back empty.
  EXPECT_STREQ(buffer,
               "Result=2\r\ntime=2026-12-22 10:11:12\tpin=\tcardno=1\tdoorid=0\teventtype=203\tinoutstate=0\tverifytype=0\r\n"
               "time=2026-12-22 10:11:12\tpin=5\tcardno=\tdoorid=1\teventtype=0\tinoutstate=\tverifytype=\r\n");
  Disconnect(handle);
}

// One buffer rule on every link: a reply of `capacity` bytes fits (the terminator goes behind it),
// one byte more gives -100; an HTTP handle keeps the terminated prefix.
TEST_P(DeviceEndToEnd, ReplyLargerThanTheCapacityGivesReplyTooLarge) {
  void *handle = Connect(connectionString().c_str());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(DataAppend(handle, "user", (userLine(1, "Ada") + "\r\n" + userLine(2, "Bo") + "\r\n").c_str(), nullptr), 2);
  // This reply is 85 bytes: 10 for the head, 38 for Ada and 37 for Bo. The capacities tried are
  // therefore 86, 85, 84 and 60.
  const std::string reply = expectedReply({{1, "Ada"}, {2, "Bo"}});
  const auto size = static_cast<int32_t>(reply.size());
  const char *fields = "pin,cardno,name,group";
  for (int32_t capacity : {size + 1, size, size - 1, 60}) {
    SCOPED_TRACE(capacity);
    // Filled with '#' rather than zeros, so a terminator found in the buffer was written by the
    // library.
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1, '#');
    const int32_t result = DataQuery(handle, buffer.data(), capacity, "user", fields, nullptr, nullptr);
    if (capacity >= size) {
      EXPECT_EQ(result, 2);
      EXPECT_EQ(std::string(buffer.data()), reply);
    } else {
      EXPECT_EQ(result, QELTRA_RESULT_REPLY_TOO_LARGE);
      if (!packetLink()) {
        // At 84 only the final line feed is missing; at 60 the text stops in the second record,
        // right after "cardno".
        EXPECT_EQ(std::string(buffer.data()), reply.substr(0, static_cast<size_t>(capacity)));
      }
    }
  }
  EXPECT_EQ(InfoUpdate(handle, "DeviceName=a door with a long name"), 1);
  // The reply would take 46 bytes, 10 for the head and 36 for the item with its line end, against
  // a capacity of 40.
  char info[41] = {};
  EXPECT_EQ(InfoQuery(handle, info, 40, "DeviceName"), QELTRA_RESULT_REPLY_TOO_LARGE);
  Disconnect(handle);
}

// The order of the calls is the order of the expected list. Return values are ignored, as only the
// request texts count here. The s suffix keeps the written \0 as part of each string, and the
// marker bytes are a literal of their own because the A of "Action" would otherwise be read as
// another hex digit.
TEST_P(DeviceEndToEnd, RequestTextsAsTheDeviceSeesThem) {
  void *handle = Connect(connectionString().c_str());
  ASSERT_NE(handle, nullptr);
  char buffer[4097] = {};
  GetRTLog(handle, buffer, 4096);
  // Null arguments leave their part out of the request: no Fields, Filter or Options appear.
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
  // The packet path sends the request texts with their terminators, updates behind two marker
  // bytes; the web side puts the same parameters together from the form, and takes the data text
  // only as the uploaded block.
  const std::vector<std::string> expected =
      packetLink()
          ? std::vector<std::string>{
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
            }
          : std::vector<std::string>{
                "Action=InfoQuery&Items=System.GetTime",
                "Action=GetRTLog",
                "Action=Query&Table=u",
                "Action=Query&Table=user&Fields=pin&Filter=pin=1&Options=o",
                "Action=Count&Table=user&Filter=pin=1",
                "Action=Delete&Table=user&Filter=pin=1&Options=o",
                "Action=InfoQuery&Items=DeviceName",
                "Action=Append&Table=user",
                "Action=Update&Table=u&Filter=id=7",
                "Action=InfoUpdate",
            };
  std::vector<std::string> received = data().receivedRequests();  // the probe of SetUp came first
  // Guards the iterator arithmetic below, which would step before the start of a shorter list.
  // Only the last ten requests are kept and compared.
  ASSERT_GE(received.size(), expected.size());
  received.erase(received.begin(), received.end() - static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_EQ(received, expected);
  // The append, the update and the parameter update each deliver their data as a block, in that
  // order, on every link.
  const std::vector<std::string> blocks = data().receivedBlocks();
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(blocks.end() - 3, blocks.end()),
            (std::vector<std::string>{"pin=1", "a=1", "DeviceName=x"}));
}

TEST_P(DeviceEndToEnd, ClockOutOfRangeFailsAndLeavesNothingOpen) {
  // The last second before 2000, the first second after 2100, and a text that is no time at all.
  for (const char *clock : {"1999-12-31 23:59:59", "2101-01-01 00:00:00", "not a time"}) {
    SCOPED_TRACE(clock);
    data().setClockText(clock);
    // The count keeps growing over the passes of the loop, so each pass compares with its own
    // starting value.
    const uint32_t closesBefore = simulator->commandCount(qeltra::OP_CLOSE_SESSION);
    EXPECT_EQ(Connect(connectionString().c_str()), nullptr);
    // The web links have no protocol session to check, so for them the null handle is the whole
    // test.
    if (!packetLink()) continue;
    EXPECT_EQ(simulator->commandCount(qeltra::OP_CLOSE_SESSION), closesBefore + 1);
    EXPECT_EQ(simulator->device().currentSessionId(), 0);
  }
}

}  // namespace
