// The simulated device's data: tables behind the text requests, parameters, clock, real-time log.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/datamodel.h"

using qeltra::sim::DataModel;
using namespace std::string_literals;

namespace {

// Drives a DataModel through text requests, with the optional data block handed over as bytes, and
// compares either the whole reply or just the number behind Result=. The fixture gives each of its
// tests a fresh model, but inside a test the steps build on the state left by earlier ones, so
// their order matters. Counts and refusals arrive in the same Result= place, which is why the
// tables of cases hold both in one number. Later tests cover the clock, the real-time log, the
// save file and four threads on one model.
std::span<const uint8_t> bytes(const std::string &text) {
  // The span only views the string's memory. A temporary argument lives until the end of the full
  // expression, long enough for one handle() call, but the span must not be kept.
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// "YYYY-MM-DD hh:mm:ss"
bool isClockText(std::string_view text) {
  // A 'd' stands for one digit and any other character for itself. Only the shape is checked, not
  // the ranges, so "2026-99-99 99:99:99" passes as well.
  const std::string_view shape = "dddd-dd-dd dd:dd:dd";
  // Equal sizes are needed before the loop, which indexes text by positions in shape.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
  return true;
}

class DataModelTest : public ::testing::Test {
 protected:
  std::string run(const std::string &request, const std::string &block = {}) {
    return model.handle(request, bytes(block));
  }
  // Takes the number out of the reply, so a test can compare a record count or a DATA_ code in the
  // same way.
  int32_t result(const std::string &request, const std::string &block = {}) {
    return DataModel::resultOf(run(request, block));
  }
  // Stores three users. The block mixes CRLF and bare LF endings, has a blank line that adds no
  // record, and holds a value with its own equals sign: cardno=77=a is split at the first one. A
  // failed ASSERT leaves only this helper, not the calling test.
  void addUsers() {
    ASSERT_EQ(run("Action=Append&Table=user",
                  "pin=1\tname=Ann Lee\tgroup=2\tprivilege=0\r\n"
                  "pin=2\tname=Bo\tgroup=2\tprivilege=14\r\n"
                  "\r\n"
                  "pin=3\tname=Cy\tgroup=1\tcardno=77=a\n"),
              "Result=3\r\n");
  }
  DataModel model;
};

}  // namespace

TEST_F(DataModelTest, AppendedRecordsComeBackWhole) {
  addUsers();
  // Without Fields, every column comes back in the table's order, not the order of the append:
  // cardno stands before name, and columns that were not given are empty.
  EXPECT_EQ(run("Action=Query&Table=user"),
            "Result=3\r\n"
            "pin=1\tcardno=\tname=Ann Lee\tpassword=\tgroup=2\tprivilege=0\tstarttime=\tendtime=\r\n"
            "pin=2\tcardno=\tname=Bo\tpassword=\tgroup=2\tprivilege=14\tstarttime=\tendtime=\r\n"
            "pin=3\tcardno=77=a\tname=Cy\tpassword=\tgroup=1\tprivilege=\tstarttime=\tendtime=\r\n");
  // Fields sets the order of the columns, and the blank after its comma is ignored. Filter=group=2
  // is split at its first equals sign, leaving "group=2" as the filter.
  EXPECT_EQ(run("Action=Query&Table=user&Fields=name, pin&Filter=group=2&Options=x"),
            "Result=2\r\nname=Ann Lee\tpin=1\r\nname=Bo\tpin=2\r\n");
  EXPECT_EQ(run("Action=Count&Table=user"), "Result=3\r\n");
  EXPECT_EQ(run("Action=Query&Table=holiday"), "Result=0\r\n");
  // The marker of an update request and the terminator the library sends are ignored.
  EXPECT_EQ(result("\x99\x99" "Action=Count&Table=user\0"s), 3);
  const auto received = model.receivedRequests();
  ASSERT_EQ(received.size(), 6u);
  EXPECT_EQ(received.front(), "Action=Append&Table=user");
  // Requests are kept as they arrived, marker and NUL included. The literal is in two parts
  // because a hex escape runs on through hex digits and would swallow the "Ac"; the s suffix keeps
  // the trailing NUL.
  EXPECT_EQ(received.back(), "\x99\x99" "Action=Count&Table=user\0"s);
}

TEST_F(DataModelTest, Filters) {
  addUsers();
  struct Case {
    const char *filter;
    // The expected number of matches, or the DATA_ code when the filter is refused.
    int32_t count;
  } cases[] = {
      {"pin=1", 1},
      {"group=2 AND privilege=14", 1},
      {"group=2 AND privilege=0 AND pin=1", 1},
      {"pin=1 AND pin=2", 0},
      {"name=\"Ann Lee\"", 1},
      {" pin = 3 ", 1},
      {"starttime=", 3},
      {"", 3},
      {"pin=99", 0},
      {"group=2 and pin=1", 0},  // "and" is not the joiner: the value reads "2 and pin=1"
      {"pin", qeltra::sim::DATA_BAD_FILTER},
      {"pin=1 AND ", qeltra::sim::DATA_BAD_FILTER},
      {"nosuch=1", qeltra::sim::DATA_UNKNOWN_FIELD},
  };
  // Count and Query must agree on each filter. Conditions joined by AND must all hold for one
  // record, so "pin=1 AND pin=2" matches nothing, while an empty filter matches all three users.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(result("Action=Count&Table=user&Filter="s + c.filter), c.count);
    EXPECT_EQ(result("Action=Query&Table=user&Fields=pin&Filter="s + c.filter), c.count);
  }
}

TEST_F(DataModelTest, UpdateAndDeleteChangeWhatLaterQueriesSee) {
  addUsers();
  // The name is given only in the block, so the new values are taken from there. Result is the
  // number of records the filter matched.
  EXPECT_EQ(result("Action=Update&Table=user&group=5&Filter=pin=2", "group=5\tname=Bob"), 1);
  EXPECT_EQ(run("Action=Query&Table=user&Fields=pin,name,group&Filter=group=5"), "Result=1\r\npin=2\tname=Bob\tgroup=5\r\n");
  // Without an uploaded block the request's own data parameters are the assignments.
  EXPECT_EQ(result("Action=Update&Table=user&name=Zed&privilege=1&Filter=pin=3"), 1);
  EXPECT_EQ(run("Action=Query&Table=user&Fields=name,privilege&Filter=pin=3"), "Result=1\r\nname=Zed\tprivilege=1\r\n");
  // A data text that smuggles in a filter cannot override the caller's, which comes last.
  EXPECT_EQ(result("Action=Update&Table=user&name=X&Filter=&Filter=pin=1"), 1);
  // Had the empty filter been used, all three users would now be called X; a count of 1 shows that
  // the last Filter won.
  EXPECT_EQ(result("Action=Count&Table=user&Filter=name=X"), 1);
  // No filter: every record.
  EXPECT_EQ(result("Action=Update&Table=user", "endtime=2030-01-01"), 3);
  EXPECT_EQ(result("Action=Count&Table=user&Filter=endtime=2030-01-01"), 3);

  EXPECT_EQ(result("Action=Delete&Table=user&Filter=pin=1"), 1);
  // Deleting what is already gone gives 0, not an error code.
  EXPECT_EQ(result("Action=Delete&Table=user&Filter=pin=1"), 0);
  EXPECT_EQ(run("Action=Query&Table=user&Fields=pin"), "Result=2\r\npin=2\r\npin=3\r\n");
  EXPECT_EQ(result("Action=Delete&Table=user"), 2);
  EXPECT_EQ(model.recordCount("user"), 0u);
}

TEST_F(DataModelTest, RefusedRequestsChangeNothing) {
  using namespace qeltra::sim;
  addUsers();
  struct Case {
    const char *request;
    const char *block;
    int32_t result;
  } cases[] = {
      {"", "", DATA_BAD_REQUEST},
      {"Table=user", "", DATA_BAD_REQUEST},
      {"Action=Drop&Table=user", "", DATA_UNKNOWN_ACTION},
      {"Action=Query", "", DATA_BAD_REQUEST},
      {"Action=Query&Table=users", "", DATA_UNKNOWN_TABLE},
      {"Action=Query&Table=user&Fields=pin,secret", "", DATA_UNKNOWN_FIELD},
      {"Action=Append&Table=user", "pin=9\r\npin=10\tshoe=43\r\n", DATA_UNKNOWN_FIELD},
      {"Action=Append&Table=user", "pin=9\r\nbroken\r\n", DATA_BAD_DATA},
      {"Action=Update&Table=user&Filter=pin=1", "", DATA_BAD_DATA},
      {"Action=Update&Table=user&Filter=pin=1", "shoe=43", DATA_UNKNOWN_FIELD},
      {"Action=Update&Table=user&Filter=shoe=43", "name=Q", DATA_UNKNOWN_FIELD},
      {"Action=Delete&Table=user&Filter=pin", "", DATA_BAD_FILTER},
      {"Action=InfoQuery", "", DATA_BAD_REQUEST},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    // The whole reply is compared, so nothing may follow the code of a refused request.
    EXPECT_EQ(run(c.request, c.block), "Result=" + std::to_string(c.result) + "\r\n");
  }
  // The append whose second line is refused had a good first line, pin=9. Still three users means
  // that none of a block is stored unless all of it is accepted.
  EXPECT_EQ(model.recordCount("user"), 3u);
  EXPECT_EQ(result("Action=Count&Table=user&Filter=name=Q"), 0);
}

TEST_F(DataModelTest, ParametersAndClock) {
  using namespace qeltra::sim;
  const std::string reply = run("Action=InfoQuery&Items=System.GetTime,DeviceName");
  const std::string head = "Result=2\r\nSystem.GetTime=", tail = "\tDeviceName=qeltra-sim\r\n";
  // The time varies, so the reply is cut into a fixed head, 19 characters of clock text and a
  // fixed tail. The size is asserted first because substr throws when its start lies past the end.
  ASSERT_EQ(reply.size(), head.size() + 19 + tail.size()) << reply;
  EXPECT_EQ(reply.substr(0, head.size()), head);
  EXPECT_TRUE(isClockText(reply.substr(head.size(), 19))) << reply;
  EXPECT_EQ(reply.substr(head.size() + 19), tail);

  model.setClockText("2026-12-22 10:11:12");
  EXPECT_EQ(run("Action=InfoQuery&Items=System.GetTime"), "Result=1\r\nSystem.GetTime=2026-12-22 10:11:12\r\n");
  // The fixed text has to be given up first, or the offset set next would not show in clockText().
  model.setClockText(std::nullopt);
  model.setClockOffset(std::chrono::hours(-24 * 366 * 40));  // forty years back: before 2000
  EXPECT_EQ(model.clockText().substr(0, 2), "19");

  EXPECT_EQ(result("Action=InfoUpdate", "DeviceName=door 1\tLockOpenSeconds=9"), 2);
  EXPECT_EQ(run("Action=InfoQuery&Items=DeviceName,LockOpenSeconds"),
            "Result=2\r\nDeviceName=door 1\tLockOpenSeconds=9\r\n");
  // One refused item keeps the whole update from happening.
  EXPECT_EQ(result("Action=InfoUpdate", "DeviceName=x\nSerialNumber=y"), DATA_READ_ONLY_ITEM);
  EXPECT_EQ(result("Action=InfoUpdate", "DeviceName=x\tColour=red"), DATA_UNKNOWN_ITEM);
  EXPECT_EQ(result("Action=InfoUpdate", "System.GetTime=2000-01-01 00:00:00"), DATA_READ_ONLY_ITEM);
  EXPECT_EQ(result("Action=InfoUpdate", ""), DATA_BAD_DATA);
  EXPECT_EQ(result("Action=InfoQuery&Items=DeviceName,Colour"), DATA_UNKNOWN_ITEM);
  // Two of the refused updates began with a valid DeviceName=x; the old name shows that it was not
  // stored.
  EXPECT_EQ(run("Action=InfoQuery&Items=DeviceName"), "Result=1\r\nDeviceName=door 1\r\n");
}

TEST_F(DataModelTest, RealtimeLogGivesTheNewestRecords) {
  EXPECT_EQ(run("Action=GetRTLog"), "Result=0\r\n");
  model.setClockText("2026-12-22 10:11:12");
  EXPECT_FALSE(model.addRealtimeLog("pin=1\tshoe=43"));
  // The records carry no time, so the model fills in the clock text set above.
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(model.addRealtimeLog("pin=" + std::to_string(i) + "\teventtype=0"));
  const std::string reply = run("Action=GetRTLog");
  EXPECT_EQ(DataModel::resultOf(reply), 10);
  std::string expected = "Result=10\r\n";
  // The reply holds at most ten records, oldest first: of pins 1 to 12 the first two fall out and
  // 3 to 12 remain. The table itself still has all twelve.
  for (int i = 3; i <= 12; ++i)
    expected += "time=2026-12-22 10:11:12\tpin=" + std::to_string(i) +
                "\tcardno=\tdoorid=\teventtype=0\tinoutstate=\tverifytype=\r\n";
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(result("Action=Count&Table=transaction&Filter=eventtype=0"), 12);
}

// Each request that changes something adds a record of what it did; one that changes nothing (or is
// refused) adds none, and with change logging off nothing is added.
TEST_F(DataModelTest, ChangesAreLoggedInTheRealtimeLog) {
  model.setClockText("2026-12-22 10:11:12");
  // Builds the record expected for a change: eventtype tells the kind of change, and cardno
  // carries how many records or items it touched.
  const auto record = [](const char *eventtype, int count) {
    return "time=2026-12-22 10:11:12\tpin=\tcardno=" + std::to_string(count) + "\tdoorid=0\teventtype=" + eventtype +
           "\tinoutstate=0\tverifytype=0\r\n";
  };
  struct Step {
    std::string request, block, logged;  // logged: the record it adds, or empty
  };
  // The steps share one model, so the second delete of pin=1 finds nothing and logs nothing.
  const Step steps[] = {
      {"Action=Append&Table=user", "pin=1\r\npin=2\r\npin=3", record("200", 3)},
      {"Action=Update&Table=user&Filter=pin=2", "name=Bo", record("201", 1)},
      {"Action=Update&Table=user&Filter=pin=9", "name=Bo", ""},
      {"Action=Delete&Table=user&Filter=pin=1", "", record("202", 1)},
      {"Action=Delete&Table=user&Filter=pin=1", "", ""},
      {"Action=Append&Table=user", "pin=4\tshoe=43", ""},  // refused
      {"Action=InfoUpdate", "DeviceName=gate", record("203", 1)},
      {"Action=Query&Table=user", "", ""},
  };
  std::string expected;
  int records = 0;
  // The full log is compared after each step, so a surplus record shows at the step that added it.
  // Four records stay below the limit of ten per reply.
  for (const Step &step : steps) {
    SCOPED_TRACE(step.request);
    run(step.request, step.block);
    if (!step.logged.empty()) expected += step.logged, ++records;
    EXPECT_EQ(run("Action=GetRTLog"), "Result=" + std::to_string(records) + "\r\n" + expected);
  }
  EXPECT_EQ(result("Action=Count&Table=transaction"), 0);  // changes are in the log only
  model.logSentEvent(0x4242);
  // The event value lands in cardno as decimal: 0x4242 is 16962. Unlike a change, a sent event
  // goes into the transaction table as well as the log.
  EXPECT_EQ(result("Action=Count&Table=transaction&Filter=eventtype=0 AND cardno=16962 AND doorid=1"), 1);
  EXPECT_EQ(result("Action=GetRTLog"), records + 1);
  model.setChangeLogging(false);
  run("Action=Append&Table=user", "pin=5");
  EXPECT_EQ(result("Action=GetRTLog"), records + 1);
}

TEST_F(DataModelTest, SavesAndLoads) {
  addUsers();
  model.addRealtimeLog("time=2026-01-02 03:04:05\tpin=2");
  ASSERT_EQ(result("Action=InfoUpdate", "DeviceName=saved"), 1);
  const std::string path = ::testing::TempDir() + "datamodel_test.txt";
  std::string error;
  ASSERT_TRUE(model.save(path, &error)) << error;

  DataModel loaded;
  ASSERT_TRUE(loaded.load(path, &error)) << error;
  // Compares the replies of both models, so tables, log and parameters must all survive the file,
  // including LockOpenSeconds, which was never set here.
  for (const char *request : {"Action=Query&Table=user", "Action=Query&Table=transaction", "Action=GetRTLog",
                              "Action=InfoQuery&Items=DeviceName,LockOpenSeconds"})
    EXPECT_EQ(loaded.handle(request), model.handle(request)) << request;

  // A file the model does not understand leaves it as it was.
  for (const char *content : {"[user]\npin=1\tshoe=43\n", "[cars]\n", "pin=1\n", "[info]\nColour=red\n"}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load() reads it.
    std::ofstream(path, std::ios::trunc) << content;
    EXPECT_FALSE(loaded.load(path, &error)) << content;
    EXPECT_EQ(loaded.recordCount("user"), 3u);
  }
  std::remove(path.c_str());
  EXPECT_FALSE(loaded.load(path, &error));
  EXPECT_FALSE(loaded.save(::testing::TempDir() + "no-such-dir/x.txt", &error));
}

TEST_F(DataModelTest, ConcurrentRequests) {
  std::vector<std::thread> threads;
  // Each thread has its own range of pins, 0 to 249, 1000 to 1249 and so on. t is captured by
  // value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 250; ++i) {
        model.handle("Action=Append&Table=user", bytes("pin=" + std::to_string(t * 1000 + i)));
        model.handle("Action=Count&Table=user");
      }
    });
  for (auto &thread : threads) thread.join();
  // 4 threads times 250 appends; a lost append would make the count smaller.
  EXPECT_EQ(result("Action=Count&Table=user"), 1000);
}

TEST(DataModelResult, ReadsTheNumberBehindResult) {
  EXPECT_EQ(DataModel::resultOf("Result=42\r\nx"), 42);
  EXPECT_EQ(DataModel::resultOf("Result=-104\r\n"), -104);
  // Without digits the result is 0, so an empty reply cannot be told from Result=0 by this number
  // alone.
  EXPECT_EQ(DataModel::resultOf("Result="), 0);
  EXPECT_EQ(DataModel::resultOf(""), 0);
}
