// The text requests: their exact composition, their routing over a packet-protocol handle and an
// HTTP handle, and the results -6, -901, -902.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devicedata/devicedata.h"
#include "fakes.h"

using namespace qeltra::devicedata;
using namespace std::string_literals;

namespace {

// Composes with a lambda and checks that the returned length matches the text.
std::string compose(const std::function<int32_t(RequestText &)> &fn) {
  RequestText out;
  const int32_t n = fn(out);
  if (n < 0) {
    // The same result stands for each kind of refusal, a null or forbidden argument as well as a
    // text that is too long. The buffer must be emptied too, so no half-written request is left to
    // be sent.
    EXPECT_EQ(n, RESULT_REQUEST_TOO_LONG);
    EXPECT_EQ(out.text[0], '\0');
    return "<refused>";
  }
  // The returned length leaves out the terminator. The senders add one byte for it.
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(out.text));
  return std::string(out.text, static_cast<size_t>(n));
}

}  // namespace

TEST(Compose, RequestTexts) {
  const char *none = nullptr;
  // Null and empty differ for the optional arguments: null leaves the parameter out, while an
  // empty text is written as "&Fields=" with no value. An "=" inside a value is left as it is, as
  // in "Filter=pin=1".
  struct Case {
    std::function<int32_t(RequestText &)> fn;
    std::string text;
  } cases[] = {
      {composeGetRTLog, "Action=GetRTLog"},
      {[&](RequestText &r) { return composeDataQuery(r, "u", none, none, none); }, "Action=Query&Table=u"},
      {[](RequestText &r) { return composeDataQuery(r, "user", "pin,name", "pin=1 AND group=2", "limit=5"); },
       "Action=Query&Table=user&Fields=pin,name&Filter=pin=1 AND group=2&Options=limit=5"},
      {[&](RequestText &r) { return composeDataQuery(r, "user", none, "pin=1", none); },
       "Action=Query&Table=user&Filter=pin=1"},
      {[&](RequestText &r) { return composeDataQuery(r, "user", "", none, ""); },
       "Action=Query&Table=user&Fields=&Options="},
      {[&](RequestText &r) { return composeDataCount(r, "user", none, none); }, "Action=Count&Table=user"},
      {[](RequestText &r) { return composeDataCount(r, "user", "pin=1", "o"); },
       "Action=Count&Table=user&Filter=pin=1&Options=o"},
      {[&](RequestText &r) { return composeDataAppend(r, "user", none); }, "Action=Append&Table=user"},
      {[](RequestText &r) { return composeDataAppend(r, "user", "o"); }, "Action=Append&Table=user&Options=o"},
      {[&](RequestText &r) { return composeDataUpdate(r, "u", "a=1", "id=7", none); },
       "Action=Update&Table=u&a=1&Filter=id=7"},
      {[&](RequestText &r) { return composeDataUpdate(r, "u", none, none, "o"); }, "Action=Update&Table=u&Options=o"},
      // The data text is a parameter list of its own and goes in unchanged.
      {[&](RequestText &r) { return composeDataUpdate(r, "u", "a=1&b=2", none, none); },
       "Action=Update&Table=u&a=1&b=2"},
      {[&](RequestText &r) { return composeDataDelete(r, "user", none, none); }, "Action=Delete&Table=user"},
      {[](RequestText &r) { return composeDataDelete(r, "user", "pin=3", "o"); },
       "Action=Delete&Table=user&Filter=pin=3&Options=o"},
      {[](RequestText &r) { return composeInfoQuery(r, "System.GetTime"); }, "Action=InfoQuery&Items=System.GetTime"},
      {composeInfoUpdate, "Action=InfoUpdate"},
  };
  for (const Case &c : cases) EXPECT_EQ(compose(c.fn), c.text);
}

TEST(Compose, RefusesArgumentsThatWouldChangeTheRequest) {
  const char *none = nullptr;
  // The first six lack an argument the request cannot do without. The others hold a separator in a
  // table, filter, field list, options or items text. The data text of an update is absent here
  // because "&" is allowed in it.
  const std::vector<std::function<int32_t(RequestText &)>> refused = {
      [&](RequestText &r) { return composeDataQuery(r, none, none, none, none); },
      [&](RequestText &r) { return composeDataCount(r, none, none, none); },
      [&](RequestText &r) { return composeDataAppend(r, none, none); },
      [&](RequestText &r) { return composeDataUpdate(r, none, "a=1", none, none); },
      [&](RequestText &r) { return composeDataDelete(r, none, none, none); },
      [&](RequestText &r) { return composeInfoQuery(r, none); },
      // "&", CR or LF in a value would start a parameter the caller never meant.
      [&](RequestText &r) { return composeDataDelete(r, "user&Filter=", none, none); },
      [&](RequestText &r) { return composeDataDelete(r, "user", "pin=1&Options=x", none); },
      [&](RequestText &r) { return composeDataDelete(r, "user", none, "a\rb"); },
      [&](RequestText &r) { return composeDataQuery(r, "user", "pin\n", none, none); },
      [&](RequestText &r) { return composeDataQuery(r, "user", none, none, "&"); },
      [&](RequestText &r) { return composeDataCount(r, "us\ner", none, none); },
      [&](RequestText &r) { return composeDataAppend(r, "user", "x&y"); },
      [&](RequestText &r) { return composeDataUpdate(r, "user", "a=1", "pin=1\r\n", none); },
      [&](RequestText &r) { return composeInfoQuery(r, "System.GetTime&Action=Delete"); },
  };
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(compose(refused[i]), "<refused>") << "case " << i;
}

TEST(Compose, FitsTheRequestBufferExactly) {
  // "Action=Query&Table=" is 19 characters; 2047 characters and a terminator fill the buffer.
  const std::string fits(2047 - 19, 't');
  // 2047 - 19 gives 2028 characters of table name, so the text has 2047 and its terminator takes
  // the last of 2048 bytes.
  EXPECT_EQ(compose([&](RequestText &r) { return composeDataQuery(r, fits.c_str(), nullptr, nullptr, nullptr); }).size(),
            2047u);
  // One character more leaves no room for the terminator, so the text must be refused and not cut
  // short.
  const std::string over = fits + "t";
  EXPECT_EQ(compose([&](RequestText &r) { return composeDataQuery(r, over.c_str(), nullptr, nullptr, nullptr); }),
            "<refused>");
  const std::string huge(100000, 'd');
  EXPECT_EQ(compose([&](RequestText &r) { return composeDataUpdate(r, "u", huge.c_str(), nullptr, nullptr); }),
            "<refused>");
  // The limit is passed only in the last argument here, yet compose still requires an empty
  // buffer, without the beginning of the request.
  EXPECT_EQ(compose([&](RequestText &r) { return composeDataQuery(r, "u", nullptr, nullptr, over.c_str()); }),
            "<refused>");
}

// ---- the exported functions on a packet-protocol handle ----

class PacketHandle : public ::testing::Test {
 protected:
  // Fills in the handle by hand instead of calling Connect, so no clock request precedes the calls
  // that a test counts. The reset must come first, as the session is copied from the fresh State.
  // A test that changes the fake's session later does not change the handle's.
  void SetUp() override {
    fake::reset();
    handle.connection = fake::state().session;
    handle.blockSize = 131072;
    handle.requestTimeout = 2000;
    handle.kind = KIND_PROTOCOL;
  }
  // gtest makes a new fixture object for each test, so a changed kind or a closed gate does not
  // carry over to the next.
  DeviceHandle handle{};
  void *h() { return &handle; }
  fake::State &fakes() { return fake::state(); }
};

TEST_F(PacketHandle, DataQueryOfAOneCharacterTableSends21Bytes) {
  // The reply holds one record but says 42. The function must return the stated number and not
  // count lines.
  fakes().reply = "Result=42\r\npin=1\tname=A\r\n";
  std::vector<char> buffer(4097);
  // 19 characters up to "Table=", one for the table name and one for the terminator make the 21
  // bytes.
  EXPECT_EQ(DataQuery(h(), buffer.data(), 4096, "u", nullptr, nullptr, nullptr), 42);
  ASSERT_EQ(fakes().reads.size(), 1u);
  const fake::ReadCall &read = fakes().reads[0];
  EXPECT_EQ(read.request, "Action=Query&Table=u\0"s);
  EXPECT_EQ(read.requestLength, 21);
  EXPECT_EQ(read.command, 240);
  EXPECT_EQ(read.session, fakes().session);
  EXPECT_EQ(read.capacity, 4096);
  EXPECT_EQ(read.blockSize, 131072);
  EXPECT_EQ(read.timeout, 2000);
  EXPECT_STREQ(buffer.data(), fakes().reply.c_str());  // the caller sees the whole reply, terminated
}

// Two marker bytes, 37 characters and a terminator make the 40 bytes. The data travels twice, as a
// parameter of the request and as the uploaded block.
TEST_F(PacketHandle, DataUpdateSends40BytesBehindTheMarkerAndUploadsTheData) {
  fakes().uploadResult = 3;
  EXPECT_EQ(DataUpdate(h(), "u", "a=1", "id=7", nullptr), 3);
  ASSERT_EQ(fakes().uploads.size(), 1u);
  const fake::UploadCall &upload = fakes().uploads[0];
  EXPECT_EQ(upload.request, "\x99\x99"s + "Action=Update&Table=u&a=1&Filter=id=7" + '\0');
  EXPECT_EQ(upload.request.size(), 40u);
  EXPECT_EQ(upload.block, "a=1");
  EXPECT_EQ(upload.command, 110);
  EXPECT_EQ(upload.timeout, 2000);
  EXPECT_TRUE(fakes().reads.empty());
}

// Functions that read, and the delete, go out as command 240 and take their result from the reply
// text. Those that carry data go out as 110 and return the packet layer's result, which is why the
// two answers are set to different numbers.
TEST_F(PacketHandle, RoutesEachFunction) {
  fakes().reply = "Result=5";
  char buffer[256];
  EXPECT_EQ(GetRTLog(h(), buffer, 255), 5);
  EXPECT_EQ(InfoQuery(h(), buffer, 255, "DeviceName"), 5);
  EXPECT_EQ(DataCount(h(), "user", "pin=1", nullptr), 5);
  EXPECT_EQ(DataDelete(h(), "user", "pin=1", nullptr), 5);  // a delete travels as a query
  fakes().uploadResult = 9;
  EXPECT_EQ(DataAppend(h(), "user", "pin=1\tname=A\r\n", nullptr), 9);
  EXPECT_EQ(InfoUpdate(h(), "DeviceName=door"), 9);

  const auto &reads = fakes().reads;
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].request, "Action=GetRTLog\0"s);
  EXPECT_EQ(reads[1].request, "Action=InfoQuery&Items=DeviceName\0"s);
  EXPECT_EQ(reads[2].request, "Action=Count&Table=user&Filter=pin=1\0"s);
  // DataCount and DataDelete are given no buffer by the caller. The 1024 here and the 2048 below
  // are the sizes they use for themselves.
  EXPECT_EQ(reads[2].capacity, 1024);
  EXPECT_EQ(reads[3].request, "Action=Delete&Table=user&Filter=pin=1\0"s);
  EXPECT_EQ(reads[3].capacity, 2048);
  for (const auto &read : reads) EXPECT_EQ(read.command, 240);

  const auto &uploads = fakes().uploads;
  ASSERT_EQ(uploads.size(), 2u);  // the data text goes only into the block
  EXPECT_EQ(uploads[0].request, "\x99\x99"s + "Action=Append&Table=user" + '\0');
  EXPECT_EQ(uploads[0].block, "pin=1\tname=A\r\n");
  EXPECT_EQ(uploads[1].request, "\x99\x99"s + "Action=InfoUpdate" + '\0');
  EXPECT_EQ(uploads[1].block, "DeviceName=door");
  for (const auto &upload : uploads) EXPECT_EQ(upload.command, 110);
}

// The seven characters are skipped, not compared, so "abcdefg12" gives 12. "Result" has only six,
// and the answer must be 0 without reading past its end. A negative number from the device is
// handed on as it is.
TEST_F(PacketHandle, ReadsTheNumberBehindTheFirstSevenCharacters) {
  struct Case {
    std::string reply;
    int32_t result;
  } cases[] = {{"Result=42 and more", 42}, {"Result=", 0},   {"Result", 0},  {"Result=x5", 0},
               {"Result=-3\r\n", -3},      {"Result= 7", 7}, {"abcdefg12", 12}};
  for (const Case &c : cases) {
    fakes().reply = c.reply;
    EXPECT_EQ(DataCount(h(), "user", nullptr, nullptr), c.result) << c.reply;
  }
}

TEST_F(PacketHandle, TerminatesTheReplyInsideTheCallersBuffer) {
  fakes().reply = "Result=1\r\n" + std::string(100, 'r');
  const int32_t capacity = static_cast<int32_t>(fakes().reply.size());  // the reply fills the capacity exactly
  // 110 bytes of reply in a buffer of 111. It is filled with "x", so a zero in the last place can
  // only have been written during the call, as the fake adds no terminator.
  std::vector<char> buffer(static_cast<size_t>(capacity) + 1, 'x');   // capacity + 1 bytes, as documented
  EXPECT_EQ(GetRTLog(h(), buffer.data(), capacity), 1);
  EXPECT_EQ(buffer[static_cast<size_t>(capacity)], '\0');
  // A packet layer that claims more than the capacity is not believed.
  fakes().readResult = capacity + 5;
  // With 115 claimed, a terminator placed by that number would land behind the 111 bytes of the
  // buffer. The call has to fail instead.
  EXPECT_EQ(GetRTLog(h(), buffer.data(), capacity), RESULT_REQUEST_FAILED);
}

TEST_F(PacketHandle, Failures) {
  char buffer[64];
  // The request and its terminator must fit the caller's capacity: 16 bytes for "Action=GetRTLog".
  EXPECT_EQ(GetRTLog(h(), buffer, 15), RESULT_REQUEST_TOO_LONG);
  EXPECT_EQ(GetRTLog(h(), buffer, -1), RESULT_REQUEST_TOO_LONG);
  // A missing buffer is reported like one that is too small. After these three calls nothing may
  // have been sent, since the request is composed in the caller's own buffer.
  EXPECT_EQ(GetRTLog(h(), nullptr, 64), RESULT_REQUEST_TOO_LONG);
  EXPECT_TRUE(fakes().reads.empty());
  fakes().reply = "Result=1";
  // 15 characters and a terminator fill the 16 bytes exactly, so this is the smallest capacity
  // that works.
  EXPECT_EQ(GetRTLog(h(), buffer, 16), 1);  // a reply may reuse the request's room

  // A null data text uploads nothing.
  EXPECT_EQ(DataAppend(h(), "user", nullptr, nullptr), RESULT_REQUEST_TOO_LONG);
  // The data is required even though the filter is given. Without it there would be nothing to
  // upload as the block.
  EXPECT_EQ(DataUpdate(h(), "user", nullptr, "pin=1", nullptr), RESULT_REQUEST_TOO_LONG);
  EXPECT_EQ(InfoUpdate(h(), nullptr), RESULT_REQUEST_TOO_LONG);
  EXPECT_TRUE(fakes().uploads.empty());

  // The command word decides, not the packet layer's value.
  fakes().replyCommand = QELTRA_STATUS_LINK_FAILED;
  fakes().reply = "Result=5";
  // The reply text is a good one and its length is positive, so nothing but the command word can
  // cause this failure.
  EXPECT_EQ(InfoQuery(h(), buffer, 63, "x"), RESULT_REQUEST_FAILED);
  fakes().replyCommand = QELTRA_REPLY_OK;
  fakes().readResult = -100;  // REPLY_OK with a non-positive value: passed through
  // The buffer holds "Result=5" at this point. A length of zero or less has to be returned before
  // the text is looked at.
  EXPECT_EQ(InfoQuery(h(), buffer, 63, "x"), -100);
  fakes().uploadCommand = QELTRA_STATUS_NO_REPLY;
  // For uploads too the word overrules the result: uploadResult is still 1 in this call and the
  // next.
  EXPECT_EQ(DataAppend(h(), "user", "pin=1", nullptr), RESULT_REQUEST_FAILED);
  fakes().uploadCommand = QELTRA_REPLY_ERROR;
  EXPECT_EQ(InfoUpdate(h(), "a=1"), RESULT_REQUEST_FAILED);

  // An update request of 2046 characters would need 2049 bytes with marker and terminator.
  fakes().uploadCommand = QELTRA_REPLY_OK;
  const size_t before = fakes().uploads.size();
  // The fixed part has 22 characters, which leaves 2024 for the data. The composer alone would
  // accept 2046 characters, but the two marker bytes and the terminator bring them to 2049, one
  // more than the limit of 2048.
  const std::string data(2046 - std::strlen("Action=Update&Table=u&"), 'd');
  EXPECT_EQ(DataUpdate(h(), "u", data.c_str(), nullptr, nullptr), RESULT_REQUEST_TOO_LONG);
  // Compared with the earlier count because the two failed uploads above have been recorded as
  // well.
  EXPECT_EQ(fakes().uploads.size(), before);
  const std::string shorter = data.substr(1);
  // One character less gives 2045 + 3 = 2048 bytes, the longest update request that is sent.
  EXPECT_EQ(DataUpdate(h(), "u", shorter.c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(fakes().uploads.back().request.size(), 2048u);
}

// Several of these calls have a second fault, such as a null table or an "&" in the filter, which
// would give RESULT_REQUEST_TOO_LONG. Getting RESULT_NO_HANDLE shows that the handle is checked
// first.
TEST_F(PacketHandle, NullHandleIsRefusedBeforeAnythingElse) {
  char buffer[64];
  EXPECT_EQ(GetRTLog(nullptr, buffer, 64), RESULT_NO_HANDLE);
  EXPECT_EQ(DataQuery(nullptr, buffer, 64, "user", nullptr, nullptr, nullptr), RESULT_NO_HANDLE);
  EXPECT_EQ(DataCount(nullptr, nullptr, nullptr, nullptr), RESULT_NO_HANDLE);
  EXPECT_EQ(DataAppend(nullptr, "user", nullptr, nullptr), RESULT_NO_HANDLE);
  EXPECT_EQ(DataUpdate(nullptr, "user", "a=1", nullptr, nullptr), RESULT_NO_HANDLE);
  EXPECT_EQ(DataDelete(nullptr, "user", "a&b", nullptr), RESULT_NO_HANDLE);
  EXPECT_EQ(InfoQuery(nullptr, nullptr, 0, nullptr), RESULT_NO_HANDLE);
  EXPECT_EQ(InfoUpdate(nullptr, "a=1"), RESULT_NO_HANDLE);
  EXPECT_TRUE(fakes().reads.empty());
  EXPECT_TRUE(fakes().uploads.empty());
}

// ---- the exported functions on an HTTP handle ----

class HttpHandle : public PacketHandle {
 protected:
  void SetUp() override {
    // Must run before webTableOpen: it resets the fakes, which would wipe the load recorded for
    // the library, and it sets the kind that is replaced below.
    PacketHandle::SetUp();
    web = webTableOpen();
    ASSERT_NE(web, nullptr);
    handle.kind = KIND_HTTP;
    handle.connection = fakes().webConnection;
    handle.web = web;
  }
  // The fixture owns the table and the handle merely points to it, so it is released here and not
  // through Disconnect.
  void TearDown() override { webTableRelease(web); }
  WebTable *web = nullptr;
};

TEST_F(HttpHandle, HandsTheArgumentsToTheLibraryAndReturnsItsResult) {
  char buffer[64];
  fakes().webResult = -17;
  // A negative result of the library comes back unchanged and is not turned into one of the
  // interface's own codes.
  EXPECT_EQ(DataCount(h(), "user", nullptr, "o"), -17);
  fakes().webResult = 3;
  // No capacity check of its own on this path; the library is given the terminator's byte too, as the
  // caller's buffer holds capacity + 1 bytes.
  EXPECT_EQ(GetRTLog(h(), buffer, 10), 3);
  EXPECT_EQ(DataQuery(h(), buffer, 63, "user", nullptr, "pin=1", nullptr), 3);
  EXPECT_EQ(DataAppend(h(), "user", "pin=1", nullptr), 3);
  EXPECT_EQ(DataUpdate(h(), "user", "a=1", nullptr, nullptr), 3);
  EXPECT_EQ(DataDelete(h(), "user", nullptr, nullptr), 3);
  EXPECT_EQ(InfoQuery(h(), buffer, 63, "System.GetTime"), 3);
  EXPECT_EQ(InfoUpdate(h(), "a=1"), 3);
  // In the order of the calls. The capacities are one higher than those passed in, 10 becoming 11
  // and 63 becoming 64, and "-" stands for a null argument.
  const std::vector<std::string> expected = {
      "dataCount(user,-,o)",         "getRTLog(11)",       "dataQuery(64,user,-,pin=1,-)", "dataAppend(user,pin=1,-)",
      "dataUpdate(user,a=1,-,-)", "dataDelete(user,-,-)", "infoQuery(64,System.GetTime)", "infoUpdate(a=1)"};
  EXPECT_EQ(fakes().webCalls, expected);
  EXPECT_TRUE(fakes().reads.empty());
  EXPECT_TRUE(fakes().uploads.empty());
  // Arguments that would change a request are refused on this path too.
  EXPECT_EQ(DataDelete(h(), "user&x", nullptr, nullptr), RESULT_REQUEST_TOO_LONG);
  EXPECT_EQ(DataAppend(h(), "user", nullptr, nullptr), RESULT_REQUEST_TOO_LONG);
  // An unchanged count shows that the two refused calls did not reach the library.
  EXPECT_EQ(fakes().webCalls.size(), expected.size());
}

namespace {

// Each text argument null in turn, on both paths: a required one (table, data, items) is refused
// with -901 before anything is sent, on either path alike; an optional one is left out.
TEST_F(HttpHandle, NullTextsAreRefusedAlikeOnBothPaths) {
  char buffer[256];
  using Texts = const char *const *;
  // texts is the number of text arguments the function takes, and required says for each position
  // whether null is refused. Both must follow the parameter order of the function, because the
  // loop below puts the null in by position.
  struct Call {
    const char *what;
    int texts;
    std::function<int32_t(void *, Texts)> call;
    std::vector<bool> required;
  } calls[] = {
      {"DataQuery", 4, [&](void *h, Texts t) { return DataQuery(h, buffer, 255, t[0], t[1], t[2], t[3]); },
       {true, false, false, false}},
      {"DataCount", 3, [](void *h, Texts t) { return DataCount(h, t[0], t[1], t[2]); }, {true, false, false}},
      {"DataAppend", 3, [](void *h, Texts t) { return DataAppend(h, t[0], t[1], t[2]); }, {true, true, false}},
      {"DataUpdate", 4, [](void *h, Texts t) { return DataUpdate(h, t[0], t[1], t[2], t[3]); },
       {true, true, false, false}},
      {"DataDelete", 3, [](void *h, Texts t) { return DataDelete(h, t[0], t[1], t[2]); }, {true, false, false}},
      {"InfoQuery", 1, [&](void *h, Texts t) { return InfoQuery(h, buffer, 255, t[0]); }, {true}},
      {"InfoUpdate", 1, [](void *h, Texts t) { return InfoUpdate(h, t[0]); }, {true}},
  };
  for (const Call &c : calls) {
    for (int absent = 0; absent < c.texts; ++absent) {
      SCOPED_TRACE(std::string(c.what) + ", text " + std::to_string(absent) + " null");
      // Plain values without a separator, so the null is the one possible reason for a refusal.
      // Functions with fewer texts leave the rest of the array unused.
      const char *texts[4] = {"user", "pin=1", "pin=2", "o"};
      texts[absent] = nullptr;
      int32_t results[2];
      size_t sent[2];
      for (int path = 0; path < 2; ++path) {
        // Kind and connection are switched together, as each path needs its own connection. One
        // handle serves both paths, so nothing else differs between the two results.
        handle.kind = path == 0 ? KIND_PROTOCOL : KIND_HTTP;
        handle.connection = path == 0 ? fakes().session : fakes().webConnection;
        // The sum covers both packet transfers and the HTTP library, so a request that took the
        // wrong route is counted as well.
        const size_t before = fakes().reads.size() + fakes().uploads.size() + fakes().webCalls.size();
        results[path] = c.call(h(), texts);
        sent[path] = fakes().reads.size() + fakes().uploads.size() + fakes().webCalls.size() - before;
      }
      if (c.required[static_cast<size_t>(absent)]) {
        EXPECT_EQ(results[0], RESULT_REQUEST_TOO_LONG);
        EXPECT_EQ(results[1], RESULT_REQUEST_TOO_LONG);
        // Comparing the code alone would not do: a call that sent something and then reported the
        // refusal has to fail here.
        EXPECT_EQ(sent[0] + sent[1], 0u);
      } else {
        // Exactly one per path: leaving out an optional text must neither stop the request nor
        // lead to a second one.
        EXPECT_EQ(sent[0], 1u);
        EXPECT_EQ(sent[1], 1u);
      }
    }
  }
}

}  // namespace

namespace {

// A call that comes once Disconnect has begun is refused like one Disconnect ends, on either path.
TEST_F(HttpHandle, CallsAfterDisconnectBeganAreRefusedWith902) {
  // Both rounds use the same handle, so its gate is already closed when the second begins. The
  // connection is not switched with the kind, since a refused call gets as far as neither.
  for (const int32_t kind : {KIND_PROTOCOL, KIND_HTTP}) {
    SCOPED_TRACE(kind);
    handle.kind = kind;
    handle.calls.close();
    char buffer[64];
    EXPECT_EQ(DataCount(h(), "user", nullptr, nullptr), RESULT_REQUEST_FAILED);
    EXPECT_EQ(InfoQuery(h(), buffer, 63, "x"), RESULT_REQUEST_FAILED);
    // A refused call must not stay registered as one still running, or the handle would look busy
    // for good.
    EXPECT_FALSE(handle.calls.occupied());
  }
  EXPECT_TRUE(fakes().reads.empty());
  EXPECT_TRUE(fakes().webCalls.empty());
}

}  // namespace
