// The follower's reading of a line: which lines are calls, their parts and their time
// with its offset, the form shown on a terminal, and the JSON sent to a broker.
#include "follow/callline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Central European time, with summer time from the last Sunday of March to the last of
// October, written out so that the test needs no time zone files.
class CallLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(CallLineTest, TableOfLines) {
  struct Row {
    const char* line;
    int rc;
    const char* time;
    const char* caller;
    const char* called;
    const char* why;
  };
  static const Row kRows[] = {
      {"Fri Dec 18 18:17:10 2026  Office calling EAZ/MSN 1", 0, "2026-12-18T18:17:10+01:00",
       "Office", "EAZ/MSN 1", "a plain call in winter time"},
      {"Mon Jul  6 09:05:00 2026  0301234 calling Fax", 0, "2026-07-06T09:05:00+02:00", "0301234",
       "Fax", "a day below 10 padded with a blank; summer time"},
      {"Thu Jan  1 00:00:00 2026  Berlin head office (ext 9) calling Office", 0,
       "2026-01-01T00:00:00+01:00", "Berlin head office (ext 9)", "Office",
       "midnight, and the extension tail stays with the caller"},
      {"Sat Mar 28 23:59:59 2026  Mr calling Smith calling Home calling EAZ/MSN 3", 0,
       "2026-03-28T23:59:59+01:00", "Mr calling Smith calling Home", "EAZ/MSN 3",
       "the last \" calling \" splits; the day before summer time"},
      {"Sun Oct 25 03:30:00 2026  100% calling 50%", 0, "2026-10-25T03:30:00+01:00", "100%", "50%",
       "per-cent signs; after the clocks went back"},
      {"Wed Feb  4 12:00:00 2026   calling EAZ/MSN 1", 0, "2026-02-04T12:00:00+01:00", "",
       "EAZ/MSN 1", "an empty number is still a call"},
      {"Wed Feb  4 12:00:00 2026  0555 calling ", 0, "2026-02-04T12:00:00+01:00", "0555", "",
       "an empty called name"},
      {"Wed Feb  4 12:00:00 2026  Pipe client connected!", 1, "", "", "", "no \" calling \""},
      {"Wed Feb  4 12:00:00 2026 Office calling Fax", 1, "", "", "", "one blank after the stamp"},
      {"Wed Feb  4 12:00:00 2026  Office callingFax", 1, "", "", "", "\" calling\" without blank"},
      {"Wed Fev  4 12:00:00 2026  Office calling Fax", 1, "", "", "", "no such month"},
      {"Wen Feb  4 12:00:00 2026  Office calling Fax", 1, "", "", "", "no such weekday"},
      {"Wed Feb 32 12:00:00 2026  Office calling Fax", 1, "", "", "", "day 32"},
      {"Wed Feb  0 12:00:00 2026  Office calling Fax", 1, "", "", "", "day 0"},
      {"Wed Feb  4 24:00:00 2026  Office calling Fax", 1, "", "", "", "hour 24"},
      {"Wed Feb  4 12:60:00 2026  Office calling Fax", 1, "", "", "", "minute 60"},
      {"Wed Feb  4 1x:00:00 2026  Office calling Fax", 1, "", "", "", "a letter in the time"},
      {"Wed Feb  4 12:00:00 20x6  Office calling Fax", 1, "", "", "", "a letter in the year"},
      {"Wed Feb  4 12:00:00 2026", 1, "", "", "", "a stamp alone"},
      {"", 1, "", "", "", "an empty line"},
      {"Office calling Fax", 1, "", "", "", "no stamp"},
  };
  for (const Row& row : kRows) {
    CallLine call;
    call.time = "untouched";
    EXPECT_EQ(ParseCallLine(row.line, &call), row.rc) << row.why;
    if (row.rc != 0) {
      EXPECT_EQ(call.time, "untouched") << row.why;
      continue;
    }
    EXPECT_EQ(call.time, row.time) << row.why;
    EXPECT_EQ(call.caller, row.caller) << row.why;
    EXPECT_EQ(call.called, row.called) << row.why;
    EXPECT_EQ(call.text, std::string(row.line).substr(26)) << row.why;
  }
}

TEST(CallLine, ControlCharactersAreShownVisibly) {
  struct Row {
    std::string in;
    std::string shown;
    const char* why;
  };
  const Row kRows[] = {
      {"Office Berlin", "Office Berlin", "plain text stays"},
      {"M\xC3\xBCller \xE2\x82\xAC", "M\xC3\xBCller \xE2\x82\xAC", "UTF-8 letters stay"},
      {"M\xFCller", "M\xFCller", "a Latin-1 letter stays as its byte"},
      {"\x1B]0;owned\x07", "\\x1B]0;owned\\x07", "a title sequence"},
      {"a\rb\tc\nd", "a\\x0Db\\x09c\\x0Ad", "CR, tab, line feed inside a field"},
      {std::string("a\0b", 3), "a\\x00b", "NUL"},
      {"x\x7Fy", "x\\x7Fy", "DEL"},
      {"\xC2\x9B"
       "2J",
       "\\xC2\\x9B2J", "the C1 CSI in UTF-8"},
      {"\xC2\xA0", "\xC2\xA0", "U+00A0 is no control"},
      {"\x9B"
       "2J",
       "\x9B"
       "2J",
       "a lone byte 0x9B is no UTF-8 and stays"},
  };
  for (const Row& row : kRows) {
    std::string shown;
    AppendVisible(&shown, row.in);
    EXPECT_EQ(shown, row.shown) << row.why;
  }
}

TEST(CallLine, JsonHoldsTheFieldsInOrder) {
  CallLine call{"2026-12-18T18:17:10+01:00", "Anna \"A\"", "Office", "Anna \"A\" calling Office"};
  EXPECT_EQ(CallJson(call),
            "{\"time\":\"2026-12-18T18:17:10+01:00\",\"caller\":\"Anna \\\"A\\\"\","
            "\"called\":\"Office\",\"text\":\"Anna \\\"A\\\" calling Office\"}");
}

}  // namespace
