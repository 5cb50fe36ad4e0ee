// The CLI's reading of device replies and its output formats.
#include <gtest/gtest.h>

#include <sstream>

#include "reply.h"

using namespace qeltra::cli;

TEST(CliReply, ParsesResultAndRecords) {
  struct Case {
    const char *text;
    int32_t result;
    std::vector<Record> records;
  };
  const Case cases[] = {
      {"Result=2\r\npin=1\tname=Ada\r\npin=2\tname=Bo\r\n", 2, {{{"pin", "1"}, {"name", "Ada"}}, {{"pin", "2"}, {"name", "Bo"}}}},
      {"Result=0\r\n", 0, {}},
      {"Result=-103\r\n", -103, {}},
      {"Result=1\nnote=a=b\tempty=\tbare\n", 1, {{{"note", "a=b"}, {"empty", ""}, {"bare", ""}}}},  // LF only
      {"Result=1\r\n\r\nx=1", 1, {{{"x", "1"}}}},  // blank lines skipped, last line unterminated
      {"Result=99999999999\r\n", INT32_MAX, {}},
      {"Result", 0, {}},
  };
  for (const Case &c : cases) {
    const Reply reply = parseReply(c.text);
    EXPECT_EQ(reply.result, c.result) << c.text;
    EXPECT_EQ(reply.records, c.records) << c.text;
  }
}

TEST(CliReply, FormatsAlignCsvAndJson) {
  const Reply reply{2, {{{"pin", "1"}, {"name", "Ada \"A\", Jr"}}, {{"pin", "22"}, {"extra", "tab\there"}}}};
  std::ostringstream table, csv, json;
  printRecords(table, reply, Format::Table);
  printRecords(csv, reply, Format::Csv);
  printRecords(json, reply, Format::Json);
  EXPECT_EQ(table.str(),
            "pin  name         extra\n"
            "1    Ada \"A\", Jr\n"
            "22                tab\there\n");
  EXPECT_EQ(csv.str(), "pin,name,extra\r\n1,\"Ada \"\"A\"\", Jr\",\r\n22,,tab\there\r\n");
  EXPECT_EQ(json.str(),
            "{\"result\": 2, \"records\": [{\"pin\": \"1\", \"name\": \"Ada \\\"A\\\", Jr\"}, "
            "{\"pin\": \"22\", \"extra\": \"tab\\there\"}]}\n");
  EXPECT_EQ(jsonString(std::string("\x01\\", 2)), "\"\\u0001\\\\\"");
  std::ostringstream empty;
  printRecords(empty, Reply{}, Format::Table);
  EXPECT_EQ(empty.str(), "(no records)\n");
}

TEST(CliReply, MasksEveryPasswordValue) {
  const std::pair<const char *, const char *> cases[] = {
      {"protocol=UDP,ipaddress=127.0.0.1,passwd=1234", "protocol=UDP,ipaddress=127.0.0.1,passwd=***"},
      {"passwd=,port=1", "passwd=***,port=1"},
      {"PASSWD=9,Password=x=y", "PASSWD=***,Password=***"},
      {"passwd", "passwd"},  // no value to hide
      {"port=4370", "port=4370"},
  };
  for (const auto &[text, masked] : cases) EXPECT_EQ(maskSecrets(text), masked) << text;
}

TEST(CliReply, NewRecordsSkipTheRepeatedTail) {
  const Record a{{"n", "a"}}, b{{"n", "b"}}, c{{"n", "c"}}, d{{"n", "d"}};
  using V = std::vector<Record>;
  EXPECT_EQ(newRecords({}, V{a, b}), (V{a, b}));
  EXPECT_EQ(newRecords(V{a, b, c}, V{a, b, c}), V{});      // nothing new
  EXPECT_EQ(newRecords(V{a, b, c}, V{b, c, d}), (V{d}));   // the window moved by one
  EXPECT_EQ(newRecords(V{a, b}, V{c, d}), (V{c, d}));      // more new than the window holds
  EXPECT_EQ(newRecords(V{a, b}, V{}), V{});
}

// Device text in each encoding: JSON is valid UTF-8 with every undecodable byte as \udcXX, plain
// output keeps such bytes, and an argument converts back to the bytes the device holds.
TEST(CliEncoding, JsonPlainAndArgumentsForEachEncoding) {
  struct Case {
    Encoding encoding;
    std::string device, json, plain;
  };
  const Case cases[] = {
      {Encoding::Utf8, "Jos\xc3\xa9", "\"Jos\xc3\xa9\"", "Jos\xc3\xa9"},
      {Encoding::Utf8, "Jos\xe9", "\"Jos\\udce9\"", "Jos\xe9"},
      {Encoding::Utf8, "\xff\xfe", "\"\\udcff\\udcfe\"", "\xff\xfe"},
      {Encoding::Utf8, "\xc3", "\"\\udcc3\"", "\xc3"},                      // a sequence cut short
      {Encoding::Utf8, "\xc0\xaf", "\"\\udcc0\\udcaf\"", "\xc0\xaf"},       // overlong "/"
      {Encoding::Utf8, "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\"", "\xed\xa0\x80"},  // a surrogate
      {Encoding::Utf8, "\xf0\x9f\x99\x82", "\"\xf0\x9f\x99\x82\"", "\xf0\x9f\x99\x82"},
      {Encoding::Latin1, "Jos\xe9\xff", "\"Jos\xc3\xa9\xc3\xbf\"", "Jos\xc3\xa9\xc3\xbf"},
      {Encoding::Cp1252, "5 \x80", "\"5 \xe2\x82\xac\"", "5 \xe2\x82\xac"},
      {Encoding::Cp1252, "\x81\xe9", "\"\\udc81\xc3\xa9\"", "\x81\xc3\xa9"},  // 0x81 is undefined
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(jsonString(c.device, c.encoding), c.json);
    EXPECT_EQ(deviceToUtf8(c.device, c.encoding), c.plain);
    std::string back, error;
    ASSERT_TRUE(utf8ToDevice(c.plain, c.encoding, back, error)) << error;
    EXPECT_EQ(back, c.device);
  }
  std::string out, error;
  EXPECT_FALSE(utf8ToDevice("\xe2\x82\xac", Encoding::Latin1, out, error));
  EXPECT_NE(error.find("U+20AC"), std::string::npos) << error;
  EXPECT_FALSE(utf8ToDevice("\xc5\x81", Encoding::Cp1252, out, error));  // U+0141 is not in cp1252
  EXPECT_EQ(jsonString(std::string("\x7f\x01", 2)), "\"\\u007f\\u0001\"");
  EXPECT_EQ(encodingNamed("Latin-1"), Encoding::Latin1);
  EXPECT_EQ(encodingNamed("windows-1252"), Encoding::Cp1252);
  EXPECT_EQ(encodingNamed("UTF8"), Encoding::Utf8);
  EXPECT_FALSE(encodingNamed("ebcdic"));
}

// A negative query result is the device's number only where the reply text says so.
TEST(CliReply, DeviceNumbersAreToldFromLibraryCodes) {
  struct Case {
    const char *text;
    int32_t result;
    bool device;
  } cases[] = {
      {"Result=-2\r\n", -2, true},          // not "no reply"
      {"Result=-100\r\n", -100, true},      // not a buffer to grow
      {"Result=-901\r\n", -901, true},      // it was sent
      {"Action=Query&Table=user", -902, false},  // the request text the library left in the buffer
      {"Result=2\r\npin=1", -100, false},   // the prefix of an answer too large for the buffer
      {"", -2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qeltra::cli::deviceNumber(c.text, c.result), c.device);
    const std::string words = qeltra::cli::explainQueryResult(c.text, c.result);
    EXPECT_EQ(words.find("the device answered Result=") == 0, c.device) << words;
  }
  EXPECT_EQ(qeltra::cli::explainEitherCode(-2).rfind("device or library code -2: the library's ", 0), 0u);
  EXPECT_NE(qeltra::cli::explainEitherCode(-103).find("unknown table"), std::string::npos);
}
