// Connect and Disconnect: connection strings, the links they open, the clock check.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devicedata/devicedata.h"
#include "fakes.h"

using namespace qeltra::devicedata;
using namespace std::string_literals;

// The cases fix the ranges at both ends: year 2000 to 2100, month 1 to 12, day 1 to 31, hour up to
// 23, minute and second up to 59. Time fields missing at the end count as 0, so "2026-12-22 10"
// gives 20261222100000, but a missing month or day refuses the text.
TEST(ParseDeviceTime, AcceptsPlausibleTimesOnly) {
  struct Case {
    const char *text;
    const char *digits;  // null: refused
  } cases[] = {
      {"2100-12-31 23:59:59", "21001231235959"},
      {"2000-01-01 00:00:00", "20000101000000"},
      {"2026-12-22 10:11:12\r\nDeviceName=door", "20261222101112"},  // whatever follows is ignored
      {"2026-02-31 10:00:00", "20260231100000"},                     // the day is not checked against the month
      {"2026-12-22", "20261222000000"},                              // date only
      {"2026-12-22 10", "20261222100000"},
      {"1999-12-31 23:59:59", nullptr},
      {"2101-01-01 00:00:00", nullptr},
      {"2026-13-01 00:00:00", nullptr},
      {"2026-12-00 00:00:00", nullptr},
      {"2026-12-32 00:00:00", nullptr},
      {"2026-12-22 24:00:00", nullptr},
      {"2026-12-22 10:60:00", nullptr},
      {"2026-12-22 10:11:60", nullptr},
      {"2026/12/22 10:11:12", nullptr},  // the month stays 0
      {"20261222101112", nullptr},       // four digits of year, then no "-"
      {"garbage", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    // A fresh, zeroed buffer for each case, so digits left by an earlier case cannot make the
    // comparison below pass.
    char out[128] = {};
    EXPECT_EQ(parseDeviceTime(c.text, out), c.digits ? 1 : 0);
    // After a refusal only the result 0 is checked, not what the buffer then holds.
    if (c.digits) {
      EXPECT_STREQ(out, c.digits);
    }
  }
  // Without an output buffer even a valid time gives 0.
  EXPECT_EQ(parseDeviceTime("2026-12-22 10:11:12", nullptr), 0);
}

// The fakes keep their state outside the fixture, so it would leak from one test into the next
// without the reset in SetUp. SetUp runs once per test, not once per table row; tests that count
// calls for each row therefore call fake::reset() again inside their loop.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  // Returns a reference, so that tests can both arrange the fakes' answers and read the recorded
  // calls through it.
  fake::State &fakes() { return fake::state(); }
};

// The rows also fix the rules for odd values: an empty entry ("timeout=") takes the default 5000,
// while text that is no number ("timeout=abc", "port=x") becomes 0. Where a key is repeated the
// first entry counts: port=4000,port=5000 opens 4000, and a later protocol=TCP changes nothing.
TEST_F(ConnectTest, PacketProtocolStrings) {
  struct Case {
    const char *text;
    const char *library;
    // Empty when the string names no address or port, which is not the same as an empty text. For
    // RS485 the port text gains ";rs485" and then the line options in a fixed order:
    // "rtsdelay=1/2,rts=low" still arrives as ";rts=low;rtsdelay=1/2".
    std::optional<std::string> address;
    // The link parameters depend on the link: for UDP they are the port and 0, for serial links
    // the device id (default 1) and the baud rate (default 115200). The block size follows from
    // the protocol alone: 131072 for UDP, 16384 for RS232, 8192 for RS485.
    int32_t linkParam1, linkParam2, password, timeout, blockSize;
  } cases[] = {
      {"protocol=UDP,ipaddress=127.0.0.1,port=4370,timeout=2000,passwd=0", "netwire.dll", "127.0.0.1", 4370, 0, 0,
       2000, 131072},
      {"protocol=UDP,ipaddress=10.0.0.2", "netwire.dll", "10.0.0.2", 4370, 0, 0, 5000, 131072},
      {"passwd=77,timeout=,protocol=UDP", "netwire.dll", std::nullopt, 4370, 0, 77, 5000, 131072},
      {"protocol=UDP,timeout=abc,port=x", "netwire.dll", std::nullopt, 0, 0, 0, 0, 131072},
      {"protocol=UDP,port=4000,port=5000,protocol=TCP", "netwire.dll", std::nullopt, 4000, 0, 0, 5000, 131072},
      {"protocol=RS232,port=COM3", "serwire.dll", "COM3", 1, 115200, 0, 5000, 16384},
      {"protocol=RS485,port=COM1,deviceid=7,baudrate=9600,passwd=12", "serwire.dll", "COM1;rs485", 7, 9600, 12, 5000,
       8192},
      // The line options of RS485 travel in the port text; RS232 ignores them.
      {"protocol=RS485,port=/dev/ttyS1,rtsdelay=1/2,rts=low", "serwire.dll", "/dev/ttyS1;rs485;rts=low;rtsdelay=1/2", 1,
       115200, 0, 5000, 8192},
      {"protocol=RS485,port=COM2,rts=", "serwire.dll", "COM2;rs485", 1, 115200, 0, 5000, 8192},
      {"protocol=RS232,port=COM3,rts=low,rtsdelay=1/1", "serwire.dll", "COM3", 1, 115200, 0, 5000, 16384},
      {"protocol=RS485", "serwire.dll", std::nullopt, 1, 115200, 0, 5000, 8192},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    fake::reset();
    void *handle = Connect(c.text);
    ASSERT_NE(handle, nullptr);
    // Must be an ASSERT, because the next line takes a reference to the first element.
    ASSERT_EQ(fakes().inits.size(), 1u);
    const fake::InitCall &init = fakes().inits[0];
    EXPECT_EQ(init.libraryFile, c.library);
    EXPECT_EQ(init.address, c.address);
    EXPECT_EQ(init.linkParam1, c.linkParam1);
    EXPECT_EQ(init.linkParam2, c.linkParam2);
    EXPECT_EQ(init.password, c.password);
    EXPECT_FALSE(init.hasCallback);
    EXPECT_EQ(init.eventContext, 0);
    // The opaque handle is a DeviceHandle, so its fields can be read directly; the pointer must
    // not be used after Disconnect below.
    const auto *device = static_cast<const DeviceHandle *>(handle);
    EXPECT_EQ(device->connection, fakes().session);
    EXPECT_EQ(device->kind, KIND_PROTOCOL);
    EXPECT_EQ(device->requestTimeout, c.timeout);
    EXPECT_EQ(device->blockSize, c.blockSize);
    EXPECT_STREQ(device->deviceTime, "20261222101112");
    // The clock was asked for with the handle's own block size and time-out.
    ASSERT_EQ(fakes().reads.size(), 1u);
    // The s suffix keeps the explicit \0, so the request is expected to carry its terminating null
    // as part of its length. A plain C string here would be cut before that byte and the
    // comparison would fail.
    EXPECT_EQ(fakes().reads[0].request, "Action=InfoQuery&Items=System.GetTime\0"s);
    // The room for the clock answer is the same for every link, independent of the block size
    // checked next.
    EXPECT_EQ(fakes().reads[0].capacity, 2048);
    EXPECT_EQ(fakes().reads[0].blockSize, c.blockSize);
    EXPECT_EQ(fakes().reads[0].timeout, c.timeout);
    Disconnect(handle);
    // Comparing the whole vector proves both that the right session was closed and that it was
    // closed exactly once.
    EXPECT_EQ(fakes().closes, std::vector<void *>{fakes().session});
  }
}

// Refused strings must be turned down before any library is loaded or any message shown. The key
// is case-sensitive as well as the value, so "Protocol=UDP" counts as a string without a protocol,
// and a null string is treated like an empty one.
TEST_F(ConnectTest, StringsThatOpenNothing) {
  const char *cases[] = {
      "protocol=udp,ipaddress=127.0.0.1",  // case-sensitive
      "protocol=UDP ,ipaddress=127.0.0.1",  // the whole value, blanks included
      "protocol=TCP,ipaddress=127.0.0.1",
      "protocol=,ipaddress=127.0.0.1",
      "protocol=SERIAL",
      "ipaddress=127.0.0.1,port=4370",
      "Protocol=UDP",
      "",
      ",,,",
      nullptr,
  };
  for (const char *text : cases) {
    // Cleared for each string, since every case expects the same value and one left by the
    // previous round would hide a Connect that sets nothing.
    fakes().lastError.reset();
    EXPECT_EQ(Connect(text), nullptr) << (text ? text : "null");
    EXPECT_EQ(fakes().lastError, QELTRA_STAGE_BAD_CONNECTION_STRING) << (text ? text : "null");
  }
  // The loop does not reset the fakes, so these three checks cover all the strings together.
  EXPECT_TRUE(fakes().inits.empty());
  EXPECT_TRUE(fakes().boxes.empty());
  EXPECT_EQ(fakes().loads, 0);
}

// With no session there is nothing to ask for the clock and nothing to close; a close here would
// be handed a null session.
TEST_F(ConnectTest, FailedOpenGivesNull) {
  fakes().session = nullptr;
  EXPECT_EQ(Connect("protocol=UDP,ipaddress=127.0.0.1"), nullptr);
  EXPECT_EQ(fakes().inits.size(), 1u);
  EXPECT_TRUE(fakes().reads.empty());
  EXPECT_TRUE(fakes().closes.empty());
}

// The session is already open when the clock is read, and the caller gets only null, so Connect
// has to close the session itself or it would stay open for good.
TEST_F(ConnectTest, ImplausibleClockClosesTheSession) {
  // The reason left for QELTRA_LASTERROR: a device's own number (-2 here) is no stage.
  struct Case {
    std::string reply;
    // The kind of reply is looked at as well as its text: in the last row the text is good, but an
    // error reply still refuses the connection and leaves QELTRA_RESULT_NOT_OK instead of the
    // clock stage.
    int16_t command;
    int32_t lastError;
  } cases[] = {
      {"Result=0\r\nSystem.GetTime=2026-12-22 10:11:12", QELTRA_REPLY_OK, QELTRA_STAGE_BAD_CLOCK},  // the number decides first
      {"Result=-2\r\nSystem.GetTime=2026-12-22 10:11:12", QELTRA_REPLY_OK, QELTRA_STAGE_BAD_CLOCK},
      {"Result=1\r\nSystem.GetTime=1999-12-22 10:11:12", QELTRA_REPLY_OK, QELTRA_STAGE_BAD_CLOCK},
      {"Result=1\r\nSystem.GetTime=2026-12-22 25:11:12", QELTRA_REPLY_OK, QELTRA_STAGE_BAD_CLOCK},
      {"Result=1\r\nSystem.Time=2026-12-22 10:11:12", QELTRA_REPLY_OK, QELTRA_STAGE_BAD_CLOCK},
      {"Result=1\r\nSystem.GetTime=", QELTRA_REPLY_OK, QELTRA_STAGE_BAD_CLOCK},
      {"Result=1\r\nSystem.GetTime=2026-12-22 10:11:12", QELTRA_REPLY_ERROR, QELTRA_RESULT_NOT_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    fake::reset();
    fakes().reply = c.reply;
    fakes().replyCommand = c.command;
    EXPECT_EQ(Connect("protocol=UDP,ipaddress=127.0.0.1"), nullptr);
    EXPECT_EQ(fakes().closes, std::vector<void *>{fakes().session});
    EXPECT_EQ(fakes().lastError, c.lastError);
  }
  // The counterpart to the failures: the reset brings back the fakes' good clock answer, and a
  // successful open leaves QELTRA_STAGE_OPEN, which Disconnect does not change.
  fake::reset();
  Disconnect(Connect("protocol=UDP,ipaddress=127.0.0.1"));
  EXPECT_EQ(fakes().lastError, QELTRA_STAGE_OPEN);
}

// "dial" makes a serial open go through QELTRA_INITEX with the dial string as written; the other
// links do not look at it.
TEST_F(ConnectTest, DialKeyOpensSerialLinksThroughTheModem) {
  struct Case {
    const char *text;
    bool extended;
    // Tells a missing entry from an empty one: "dial=" arrives as an empty text, no "dial" as no
    // value. Serial rows expect the extended open in both cases, so this field alone shows whether
    // a dial string was given.
    std::optional<std::string> dial;
  } cases[] = {
      {"protocol=RS232,port=COM3,dial=5551234", true, "5551234"},
      {"protocol=RS485,port=COM3,deviceid=4,dial=0W555 1234", true, "0W555 1234"},
      {"protocol=RS232,port=COM3,dial=", true, ""},
      {"protocol=RS232,port=COM3", true, std::nullopt},
      {"protocol=RS232,port=COM3,dial=55\r+++ATH", true, "55\r+++ATH"},  // the open refuses it
      {"protocol=UDP,ipaddress=127.0.0.1,dial=5551234", false, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    fake::reset();
    // The row with the carriage return shows that Connect passes the dial text on unfiltered;
    // checking it is left to the open.
    Disconnect(Connect(c.text));
    ASSERT_EQ(fakes().inits.size(), 1u);
    EXPECT_EQ(fakes().inits[0].extended, c.extended);
    EXPECT_EQ(fakes().inits[0].dial, c.dial);
  }
}

// A missing or empty name or password brings up a message box, whereas a missing address or an
// unknown protocol gives null silently. An empty "port=" is treated as absent, so the URL has no
// ":port" part.
TEST_F(ConnectTest, HttpStrings) {
  struct Case {
    const char *text;
    const char *box;  // expected message box text, or null
    const char *url;  // expected URL handed to OpenURL, or null when nothing is opened
  } cases[] = {
      {"protocol=HTTP,ipaddress=dev.local,port=8080,name=admin,passwd=secret", nullptr, "http://dev.local:8080/data/"},
      {"protocol=HTTPS,ipaddress=dev.local,name=admin,passwd=secret", nullptr, "https://dev.local/data/"},
      {"protocol=HTTP,ipaddress=dev.local,port=,name=admin,passwd=secret", nullptr, "http://dev.local/data/"},
      {"protocol=HTTP,ipaddress=dev.local,name=,passwd=secret", "Name Null!", nullptr},
      {"protocol=HTTP,ipaddress=dev.local,passwd=secret", "Name Null!", nullptr},
      {"protocol=HTTP,ipaddress=dev.local,name=admin", "Password Null!", nullptr},
      {"protocol=HTTPS,ipaddress=dev.local,name=admin,passwd=", "Password Null!", nullptr},
      {"protocol=HTTP,name=admin,passwd=secret", nullptr, nullptr},
      {"protocol=HTTP,ipaddress=,name=admin,passwd=secret", nullptr, nullptr},
      {"protocol=http,ipaddress=dev.local,name=admin,passwd=secret", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    fake::reset();
    void *handle = Connect(c.text);
    if (c.box) {
      ASSERT_EQ(fakes().boxes.size(), 1u);
      EXPECT_EQ(fakes().boxes[0].first, c.box);
      EXPECT_EQ(fakes().boxes[0].second, "Error");
    } else {
      EXPECT_TRUE(fakes().boxes.empty());
    }
    if (!c.url) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_TRUE(fakes().webOpens.empty());
      // Leaves open whether the library is loaded before the refusal, but if it was, it must be
      // unloaded again.
      EXPECT_EQ(fakes().loads, fakes().unloads);
      continue;
    }
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(fakes().webOpens.size(), 1u);
    EXPECT_EQ(fakes().webOpens[0].url, c.url);
    EXPECT_EQ(fakes().webOpens[0].name, "admin");
    EXPECT_EQ(fakes().webOpens[0].password, "secret");
    const auto *device = static_cast<const DeviceHandle *>(handle);
    EXPECT_EQ(device->kind, KIND_HTTP);
    EXPECT_EQ(device->blockSize, 8192);
    EXPECT_STREQ(device->deviceTime, "20261222101112");
    // The clock query is the only call expected; without a "timeout" entry setTimeout is not
    // called.
    EXPECT_EQ(fakes().webCalls, std::vector<std::string>{"infoQuery(2049,System.GetTime)"});
    EXPECT_TRUE(fakes().inits.empty());
    Disconnect(handle);
    EXPECT_EQ(fakes().webCloses, std::vector<void *>{fakes().webConnection});
    // Counted after Disconnect: the handle holds one load of the library for its lifetime, and
    // Disconnect gives it back.
    EXPECT_EQ(fakes().loads, 1);
    EXPECT_EQ(fakes().unloads, 1);
  }
}

// Only a host name, an IPv4 address or a bracketed IPv6 address, and a port of 1..65535, go into
// the URL; anything else gives null without a message and opens nothing.
TEST_F(ConnectTest, HttpUrlTakesOnlyAHostAndAPort) {
  const std::string label63(63, 'a');
  // Three labels of 63 characters, three dots and one label of 61 make 253, the longest name
  // accepted. The row that appends "b" has 254 characters while its last label is only 62, so it
  // is the total length that refuses it.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string address;
    const char *port;  // null: no "port" entry
    bool accepted;
  } cases[] = {
      {"dev.local", nullptr, true},
      {"localhost", "1", true},
      {"a-b.example", "65535", true},
      {"127.0.0.1", "8080", true},
      {"[::1]", "8443", true},
      {"[2001:db8::7]", nullptr, true},
      {"[::ffff:127.0.0.1]", nullptr, true},
      {"[1:2:3:4:5:6:7:8]", nullptr, true},
      {label63 + ".example", nullptr, true},
      {host253, "80", true},
      {"evil.example/x?", nullptr, false},
      {"evil.example#", nullptr, false},
      {"dev.local:81", nullptr, false},
      {"user@dev.local", nullptr, false},
      {"dev local", nullptr, false},
      {"dev%2elocal", nullptr, false},
      {"-dev.local", nullptr, false},
      {"dev-.local", nullptr, false},
      {"dev..local", nullptr, false},
      {"dev.local.", nullptr, false},
      {std::string(64, 'a') + ".example", nullptr, false},
      {host253 + "b", nullptr, false},
      {"256.1.1.1", nullptr, false},
      {"1.2.3", nullptr, false},
      {"01.2.3.4", nullptr, false},
      {"::1", nullptr, false},
      {"[::1", nullptr, false},
      {"[dev.local]", nullptr, false},
      {"[::1%25eth0]", nullptr, false},
      {"[1::2::3]", nullptr, false},
      {"[12345::]", nullptr, false},
      {"[1:2:3:4:5:6:7]", nullptr, false},
      {"[1:2:3:4:5:6:7:8:9]", nullptr, false},
      {"[1::2:3:4:5:6:7:8]", nullptr, false},
      {"dev.local", "0", false},
      {"dev.local", "65536", false},
      {"dev.local", "123456", false},
      {"dev.local", "80a", false},
      {"dev.local", "+80", false},
      {"dev.local", "-1", false},
      {"dev.local", " 80", false},
      {"dev.local", "80/x?", false},
  };
  for (const Case &c : cases) {
    // Name and password are always valid here, so a refusal can come only from the address or the
    // port. Commas separate the entries, which is why no case contains one.
    const std::string text = "protocol=HTTPS,ipaddress=" + c.address + (c.port ? std::string(",port=") + c.port : "") +
                             ",name=admin,passwd=secret";
    SCOPED_TRACE(text);
    fake::reset();
    void *handle = Connect(text.c_str());
    EXPECT_TRUE(fakes().boxes.empty());
    if (!c.accepted) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_TRUE(fakes().webOpens.empty());
      continue;
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(fakes().webOpens.at(0).url,
              "https://" + c.address + (c.port ? std::string(":") + c.port : "") + "/data/");
    Disconnect(handle);
  }
}

// A "timeout" entry reaches the library's optional setTimeout right after the open; a library
// without it still gives a handle.
TEST_F(ConnectTest, HttpTimeoutGoesToSetTimeoutWhereTheLibraryHasIt) {
  struct Case {
    const char *timeout;  // the entry, or null
    // An empty text means that nothing is missing. Only setTimeout may be absent; a missing
    // infoUpdate makes Connect fail, as HttpFailuresLeaveNothingOpen shows.
    const char *missing;  // a symbol the library lacks
    std::vector<std::string> calls;
  } cases[] = {
      {"timeout=1500", "", {"setTimeout(1500)", "infoQuery(2049,System.GetTime)"}},
      {nullptr, "", {"infoQuery(2049,System.GetTime)"}},
      {"timeout=", "", {"infoQuery(2049,System.GetTime)"}},
      {"timeout=1500", "setTimeout", {"infoQuery(2049,System.GetTime)"}},
  };
  for (const Case &c : cases) {
    const std::string text =
        std::string("protocol=HTTP,ipaddress=dev.local,name=admin,passwd=secret") + (c.timeout ? "," : "") +
        (c.timeout ? c.timeout : "");
    SCOPED_TRACE(text + " without " + c.missing);
    fake::reset();
    fakes().missingSymbol = c.missing;
    void *handle = Connect(text.c_str());
    ASSERT_NE(handle, nullptr);
    // The order matters: setTimeout has to come before the clock query for the time-out to apply
    // to that query too. An empty entry makes no call, so the library keeps its own setting.
    EXPECT_EQ(fakes().webCalls, c.calls);
    Disconnect(handle);
  }
}

// Each row stops Connect at a later step, and whatever was acquired up to there must be released.
// A 401, a time-out or a client failure is kept as the last error, while an answer that arrives
// without a usable clock, or is too large, becomes QELTRA_STAGE_BAD_CLOCK.
TEST_F(ConnectTest, HttpFailuresLeaveNothingOpen) {
  const char *text = "protocol=HTTP,ipaddress=dev.local,name=admin,passwd=secret";
  struct Case {
    const char *what;
    void (*arrange)(fake::State &);
    bool opened;  // OpenURL gave a connection that must be closed again
    int32_t lastError;
  } cases[] = {
      {"library missing", [](fake::State &s) { s.webLibraryPresent = false; }, false, QELTRA_STAGE_LIBRARY_NOT_LOADED},
      {"function missing", [](fake::State &s) { s.missingSymbol = "infoUpdate"; }, false,
       QELTRA_STAGE_LIBRARY_NOT_LOADED},
      {"open fails", [](fake::State &s) { s.webConnection = nullptr; }, false, QELTRA_STAGE_BAD_CONNECTION_STRING},
      {"clock result 0", [](fake::State &s) { s.webResult = 0; }, true, QELTRA_STAGE_BAD_CLOCK},
      {"clock missing", [](fake::State &s) { s.webInfo = "DeviceName=door"; }, true, QELTRA_STAGE_BAD_CLOCK},
      {"clock out of range", [](fake::State &s) { s.webInfo = "System.GetTime=2101-01-01 00:00:00"; }, true,
       QELTRA_STAGE_BAD_CLOCK},
      {"clock answer too large", [](fake::State &s) { s.webResult = QELTRA_RESULT_REPLY_TOO_LARGE; }, true,
       QELTRA_STAGE_BAD_CLOCK},
      {"401", [](fake::State &s) { s.webResult = QELTRA_RESULT_HTTP_UNAUTHORIZED; }, true,
       QELTRA_RESULT_HTTP_UNAUTHORIZED},
      {"time-out", [](fake::State &s) { s.webResult = QELTRA_RESULT_HTTP_TIMEOUT; }, true, QELTRA_RESULT_HTTP_TIMEOUT},
      {"client failure", [](fake::State &s) { s.webResult = QELTRA_RESULT_HTTP_FAILED; }, true,
       QELTRA_RESULT_HTTP_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    // Must follow the reset, which would otherwise undo the arranged failure.
    c.arrange(fakes());
    EXPECT_EQ(Connect(text), nullptr);
    EXPECT_EQ(fakes().lastError, c.lastError);
    EXPECT_TRUE(fakes().boxes.empty());
    EXPECT_EQ(fakes().loads, fakes().unloads);
    EXPECT_EQ(fakes().webCloses.size(), c.opened ? 1u : 0u);
  }
}

// Because null is accepted, Disconnect(Connect(text)) can be written without checking the handle,
// as other tests here do.
TEST_F(ConnectTest, DisconnectNullDoesNothing) {
  Disconnect(nullptr);
  EXPECT_TRUE(fakes().closes.empty());
  EXPECT_TRUE(fakes().webCloses.empty());
}
