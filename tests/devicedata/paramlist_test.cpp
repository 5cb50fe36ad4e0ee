// The parameter list: key hash, lookups, parsing and growth.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "devicedata/devicedata.h"

using namespace qeltra::devicedata;

namespace {

// Lets unique_ptr release the list through paramListFree, also when an ASSERT leaves a test early.
struct ListFree {
  void operator()(ParamList *list) const { paramListFree(list); }
};
using ListPtr = std::unique_ptr<ParamList, ListFree>;

ListPtr parsed(const char *text, const char *delimiter = ",", const char *separator = "=") {
  ListPtr list(paramListCreate(separator));
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_NE(list, nullptr);
  if (list) paramListParse(list.get(), text, delimiter);
  return list;
}

// Gives a missing key a text of its own, so it can be told from a present but empty value. A
// std::string must not be built from a null pointer anyway.
std::string textOf(const ParamList *list, const char *name) {
  const char *value = paramListText(list, name);
  return value != nullptr ? value : "<null>";
}

}  // namespace

// Pins the numbers themselves, so a change of the arithmetic is noticed even where lookups would
// still work.
TEST(KeyHash, KnownValues) {
  EXPECT_EQ(keyHash("abc"), 1983u);
  EXPECT_EQ(keyHash("baudrate"), 1212u);  // a set top bit is carried down by the signed shift
  EXPECT_EQ(keyHash("port"), 831u);
  EXPECT_EQ(keyHash(""), 0u);
}

// Compares each ordered pair of the eight names. A new connection key belongs in this list as
// well, to show that it does not collide.
TEST(KeyHash, ConnectionKeysFallIntoDifferentBuckets) {
  const char *keys[] = {"protocol", "timeout", "passwd", "ipaddress", "port", "baudrate", "deviceid", "name"};
  for (const char *a : keys)
    for (const char *b : keys)
      if (a != b) {
        EXPECT_NE(keyHash(a), keyHash(b)) << a << " " << b;
      }
}

TEST(ParamList, ParsesAConnectionString) {
  ListPtr list = parsed("protocol=UDP,ipaddress=127.0.0.1,port=4370");
  EXPECT_EQ(list->entryCount, 3);
  EXPECT_EQ(textOf(list.get(), "port"), "4370");
  EXPECT_EQ(paramListInt(list.get(), "port", 1), 4370);
  EXPECT_EQ(textOf(list.get(), "protocol"), "UDP");
  EXPECT_EQ(textOf(list.get(), "ipaddress"), "127.0.0.1");
}

TEST(ParamList, Lookups) {
  // "portgmm" hashes into the bucket of "port": only a whole key may match.
  ASSERT_EQ(keyHash("portgmm"), keyHash("port"));
  ListPtr list = parsed("portgmm=1,port=4370,port=1,empty=,word=abc,bare,a=b=c,num= -12x");
  EXPECT_EQ(list->entryCount, 8);
  struct Case {
    const char *name;
    const char *text;
    int32_t number;  // with fallback 99
  } cases[] = {
      {"port", "4370", 4370},  // the first of two wins, the longer key in the same bucket never matches
      {"portgmm", "1", 1},
      {"empty", "", 99},       // present but empty: text is empty, the number falls back
      {"word", "abc", 0},      // non-numeric: 0, not the fallback
      {"bare", "<null>", 99},  // no separator: counted, never found
      {"a", "b=c", 0},         // the value keeps later separators
      {"num", " -12x", -12},
      {"missing", "<null>", 99},
      {"por", "<null>", 99},
      {"a=b", "<null>", 99},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textOf(list.get(), c.name), c.text);
    EXPECT_EQ(paramListInt(list.get(), c.name, 99), c.number);
  }
  // Indexes count from 0 in the order of adding: "portgmm" is 0, the first "port" is 1, and the
  // second "port" at 2 is not reached by name.
  EXPECT_EQ(paramListFind(list.get(), "port"), 1);
}

// The count is the number of delimiters plus one, so ",," gives three empty pieces and an empty
// text gives one. A null text adds none. A longer delimiter matches only as a whole, which leaves
// the single ";" in "2;c=3" inside the value.
TEST(ParamList, EmptyPiecesAreCounted) {
  EXPECT_EQ(parsed("")->entryCount, 1);
  EXPECT_EQ(parsed("a=1,")->entryCount, 2);
  EXPECT_EQ(parsed(",,")->entryCount, 3);
  EXPECT_EQ(parsed(nullptr)->entryCount, 0);
  EXPECT_EQ(parsed("a=1;;b=2;c=3", ";;")->entryCount, 2);
  EXPECT_EQ(textOf(parsed("a=1;;b=2;c=3", ";;").get(), "b"), "2;c=3");
}

TEST(ParamList, Separators) {
  // Of the 19 characters given, the first 15 are kept. An empty or null separator falls back to
  // "=".
  ListPtr longSeparator(paramListCreate("0123456789abcdefXYZ"));
  EXPECT_STREQ(longSeparator->separator, "0123456789abcde");
  EXPECT_STREQ(ListPtr(paramListCreate(""))->separator, "=");
  EXPECT_STREQ(ListPtr(paramListCreate(nullptr))->separator, "=");

  // The split is at the first whole ": ", so the lone colon in "a:b" belongs to the value.
  ListPtr colon = parsed("host: a:b,port: 80", ",", ": ");
  EXPECT_EQ(textOf(colon.get(), "host"), "a:b");
  EXPECT_EQ(paramListInt(colon.get(), "port", 0), 80);
}

TEST(ParamList, GrowsPoolAndSlotsAndRebasesEntries) {
  ListPtr list(paramListCreate("="));
  const std::string filler(90, 'v');
  const char *poolAtStart = list->pool;
  int32_t firstIndex = -1;
  for (int i = 0; i < 600; ++i) {  // 600 entries of about 100 bytes: pool and slots grow several times
    const std::string entry = "key" + std::to_string(i) + "=" + std::to_string(i) + filler;
    // The result is the new number of entries, not the index of the one added, hence i + 1.
    ASSERT_EQ(paramListAdd(list.get(), entry.c_str()), i + 1);
    if (i == 0) firstIndex = paramListFind(list.get(), "key0");
  }
  // The pool has moved, so a text pointer taken from the list before an add may no longer be valid
  // after it. The index of "key0" is still good, as the check below shows.
  EXPECT_NE(list->pool, poolAtStart);
  EXPECT_GE(list->entryCapacity, 600);
  // The shortest entry, "key0=0" and the filler, has 96 characters, so 95 bytes each is a sure
  // lower bound for the 600 together.
  EXPECT_GT(list->poolSize, 600 * 95);
  EXPECT_EQ(paramListFind(list.get(), "key0"), firstIndex);
  for (int i = 0; i < 600; ++i) {
    const std::string key = "key" + std::to_string(i);
    ASSERT_EQ(textOf(list.get(), key.c_str()), std::to_string(i) + filler) << key;
  }
  // One entry longer than a whole pool step.
  const std::string big = "big=" + std::string(40000, 'b');
  EXPECT_EQ(paramListAdd(list.get(), big.c_str()), 601);
  EXPECT_EQ(textOf(list.get(), "big").size(), 40000u);
  EXPECT_EQ(textOf(list.get(), "key599"), "599" + filler);
  // Adding null to a valid list changes nothing and returns the unchanged count, whereas a null
  // list gives -1.
  EXPECT_EQ(paramListAdd(list.get(), nullptr), 601);
}

TEST(ParamList, ResetEmptiesAndWipes) {
  ListPtr list = parsed("protocol=UDP,passwd=123456");
  // Read before the reset, so that the loop below covers the bytes that held the password and not
  // merely what the list counts as used afterwards.
  const int32_t used = list->poolUsed;
  paramListReset(list.get());
  EXPECT_EQ(list->entryCount, 0);
  EXPECT_EQ(paramListFind(list.get(), "passwd"), -1);
  for (int32_t i = 0; i < used; ++i) ASSERT_EQ(list->pool[i], '\0') << i;
  // Reusable after the reset; null lists are ignored.
  EXPECT_EQ(paramListParse(list.get(), "passwd=9", ","), 1);
  EXPECT_EQ(paramListInt(list.get(), "passwd", 0), 9);
  paramListReset(nullptr);
  paramListFree(nullptr);
  EXPECT_EQ(paramListAdd(nullptr, "a=1"), -1);
  EXPECT_EQ(paramListFind(nullptr, "a"), -1);
}

// Leading white space and one sign are accepted, reading stops at the first other character, and
// no digits at all give 0. Numbers outside 32 bits are clamped to the nearest limit: 99999999999
// becomes INT32_MAX.
TEST(LeadingInt, ReadsADecimalPrefix) {
  struct Case {
    const char *text;
    int32_t value;
  } cases[] = {{"42 and more", 42}, {"  +7", 7},   {"-13x", -13},       {"x5", 0},           {"", 0},
               {nullptr, 0},        {"\t\n 9", 9}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
               {"-2147483648", INT32_MIN}};
  for (const Case &c : cases) EXPECT_EQ(leadingInt(c.text), c.value) << (c.text ? c.text : "null");
}
