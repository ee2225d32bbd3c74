// The follower's reading of a ring: its parts and its time, the form shown on a terminal,
// a program's variables, and the JSON sent to a broker.
#include "follow/callline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Builds a complete ring event around the three parts a test varies. The other fields are fixed,
// so a caller of "Office" beside the name "Berlin head office" shows that CallFromRing reads the
// caller from the line, not from the name field.
FeedEvent Ring(const std::string& time, const std::string& line, const std::string& called) {
  FeedEvent ring;
  ring.kind = FeedEventKind::kRing;
  ring.id = 7;
  ring.time = time;
  ring.number = "0301239";
  ring.shown = "0301239";
  ring.name = "Berlin head office";
  ring.extension = "9";
  ring.eaz = 1;
  ring.called = called;
  ring.service = 1;
  ring.line = line;
  return ring;
}

TEST(CallLine, TableOfRings) {
  struct Row {
    const char* time;
    const char* line;
    const char* called;
    // Compared for equality, so a refused time must give exactly 1, although the header promises
    // no more than nonzero.
    int rc;
    const char* stamp;
    const char* caller;
    const char* why;
  };
  // In the third row the line ends in "Front calling desk", the called name, so the split falls
  // before that name and leaves "Anna". The two 25 October rows share one stamp and differ in the
  // offset alone, which the stamp does not carry.
  static const Row kRows[] = {
      {"2026-12-18T18:17:10+01:00", "Office calling EAZ/MSN 1", "EAZ/MSN 1", 0,
       "Fri Dec 18 18:17:10 2026", "Office", "a plain call"},
      {"2026-07-06T09:05:00+02:00", "0301234 calling Fax", "Fax", 0, "Mon Jul  6 09:05:00 2026",
       "0301234", "a day below 10 padded with a blank"},
      {"2026-03-01T00:00:00+01:00", "Anna calling Front calling desk", "Front calling desk", 0,
       "Sun Mar  1 00:00:00 2026", "Anna", "\" calling \" inside the called name"},
      {"2028-02-29T12:00:00+01:00", "Mr calling Smith calling Home", "Home", 0,
       "Tue Feb 29 12:00:00 2028", "Mr calling Smith",
       "\" calling \" inside the caller; a leap day"},
      {"2026-10-25T02:30:00+02:00", "Office calling Fax", "Fax", 0, "Sun Oct 25 02:30:00 2026",
       "Office", "the first pass of the repeated hour keeps its offset"},
      {"2026-10-25T02:30:00+01:00", "Office calling Fax", "Fax", 0, "Sun Oct 25 02:30:00 2026",
       "Office", "the second pass of it"},
      {"2026-02-04T12:00:00+01:00", " calling EAZ/MSN 1", "EAZ/MSN 1", 0,
       "Wed Feb  4 12:00:00 2026", "", "an empty number"},
      {"2026-02-04T12:00:00+01:00", "odd line", "Fax", 0, "Wed Feb  4 12:00:00 2026", "odd line",
       "a line that does not end in its called name is the caller whole"},
      {"2026-02-04 12:00:00+01:00", "a calling b", "b", 1, "", "", "a blank for the T"},
      {"2026-13-04T12:00:00+01:00", "a calling b", "b", 1, "", "", "month 13"},
      {"2026-02-04T24:00:00+01:00", "a calling b", "b", 1, "", "", "hour 24"},
      {"2026-02-04T12:00:00", "a calling b", "b", 1, "", "", "no offset"},
      {"", "a calling b", "b", 1, "", "", "no time"},
  };
  for (const Row& row : kRows) {
    CallLine call;
    // A marker value: it shows whether a refused ring wrote to the call all the same.
    call.time = "untouched";
    EXPECT_EQ(CallFromRing(Ring(row.time, row.line, row.called), &call), row.rc) << row.why;
    // Rows that are refused have no stamp or caller to compare, so they end here.
    if (row.rc != 0) {
      EXPECT_EQ(call.time, "untouched") << row.why;
      continue;
    }
    EXPECT_EQ(call.stamp, row.stamp) << row.why;
    // The time must come through with its offset, as nothing else tells the two 02:30 rows apart.
    EXPECT_EQ(call.time, row.time) << row.why;
    EXPECT_EQ(call.caller, row.caller) << row.why;
    EXPECT_EQ(call.called, row.called) << row.why;
    EXPECT_EQ(call.text, row.line) << row.why;
  }
}

TEST(CallLine, ControlCharactersAreShownVisibly) {
  struct Row {
    // A std::string, not a const char*, because the NUL row gives its length of 3 and would
    // otherwise end after "a".
    std::string in;
    std::string shown;
    const char* why;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x9B2J"
  // in one piece would read 9B2 as a single escape.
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
    // Fresh for each row, since AppendVisible adds to what the string already holds.
    std::string shown;
    AppendVisible(&shown, row.in);
    EXPECT_EQ(shown, row.shown) << row.why;
  }
}

TEST(CallLine, ProgramsGetEachFieldApart) {
  FeedEvent ring =
      Ring("2026-12-18T23:06:01+01:00", "Berlin head office (ext 9) calling Office", "Office");
  // An escape character inside the number must reach the program as the four characters \x1B,
  // giving 03\x1B9.
  ring.number =
      "03\x1B"
      "9";
  CallLine call;
  ASSERT_EQ(CallFromRing(ring, &call), 0);
  FeedEvent end;
  end.kind = FeedEventKind::kEnd;
  end.id = 7;
  // Four seconds after the ring, so a mix-up of RINGWATCH_TIME (the ring's) and RINGWATCH_ENDED
  // (the end's) would show.
  end.time = "2026-12-18T23:06:05+01:00";
  end.outcome = "caller hung up";
  end.rangMs = 4200;
  // Compares the whole vector, so the order and the number of the variables are fixed here as well
  // as their values.
  EXPECT_EQ(
      CallEnvironment(call, ring, &end, "\\PIPE\\RW"),
      (std::vector<std::string>{
          "RINGWATCH_EVENT=end", "RINGWATCH_ID=7", "RINGWATCH_TIME=2026-12-18T23:06:01+01:00",
          "RINGWATCH_CALLER=Berlin head office (ext 9)", "RINGWATCH_CALLED=Office",
          "RINGWATCH_TEXT=Berlin head office (ext 9) calling Office", "RINGWATCH_NUMBER=03\\x1B9",
          "RINGWATCH_NAME=Berlin head office", "RINGWATCH_EXTENSION=9", "RINGWATCH_EAZ=1",
          "RINGWATCH_EAZ_NAME=Office", "RINGWATCH_SERVICE=1", "RINGWATCH_OUTCOME=caller hung up",
          "RINGWATCH_ENDED=2026-12-18T23:06:05+01:00", "RINGWATCH_RANG_MS=4200",
          "RINGWATCH_PIPE=\\PIPE\\RW"}));

  // Absent fields must still give their variable, with nothing after the "=".
  ring.name.reset();
  ring.extension.reset();
  ring.eaz.reset();
  ring.service.reset();
  std::vector<std::string> atRing = CallEnvironment(call, ring, nullptr, "\\PIPE\\RW");
  // Each entry is matched whole, so "RINGWATCH_NAME=" is not found if any value follows it.
  for (const char* empty :
       {"RINGWATCH_NAME=", "RINGWATCH_EXTENSION=", "RINGWATCH_EAZ=", "RINGWATCH_SERVICE=",
        "RINGWATCH_OUTCOME=", "RINGWATCH_ENDED=", "RINGWATCH_RANG_MS="})
    EXPECT_NE(std::find(atRing.begin(), atRing.end(), empty), atRing.end()) << empty;
  EXPECT_EQ(atRing[0], "RINGWATCH_EVENT=ring");
}

TEST(CallLine, JsonForABrokerAndForHomeAssistant) {
  FeedEvent ring = Ring("2026-12-18T23:06:01+01:00", "Anna \"A\" calling Office", "Office");
  // The quotes must come out escaped in each field that holds them: caller, text and name.
  ring.name = "Anna \"A\"";
  ring.extension.reset();
  ring.service.reset();
  CallLine call;
  ASSERT_EQ(CallFromRing(ring, &call), 0);
  // Compared as one string, which fixes the order of the keys too. The two fields reset above
  // appear as null rather than being left out.
  EXPECT_EQ(CallJson(call, ring, nullptr, "S", false),
            "{\"event\":\"ring\",\"id\":7,\"time\":\"2026-12-18T23:06:01+01:00\","
            "\"caller\":\"Anna \\\"A\\\"\",\"called\":\"Office\","
            "\"text\":\"Anna \\\"A\\\" calling Office\",\"number\":\"0301239\","
            "\"shown\":\"0301239\",\"name\":\"Anna \\\"A\\\"\",\"extension\":null,"
            "\"eaz\":1,\"service\":null,\"monitor_started\":\"S\"}");
  struct Row {
    const char* outcome;
    const char* eventType;
  };
  // An outcome without a mapping of its own, such as "something new", becomes the event type
  // "unknown", while "outcome" below still carries the original words.
  const Row kRows[] = {{"caller hung up", "missed"},
                       {"answered elsewhere", "answered elsewhere"},
                       {"unknown", "unknown"},
                       {"something new", "unknown"}};
  for (const Row& row : kRows) {
    FeedEvent end;
    end.kind = FeedEventKind::kEnd;
    end.time = "E";
    end.outcome = row.outcome;
    end.rangMs = 10;
    std::string json = CallJson(call, ring, &end, "S", true);
    // rfind with position 0 can match at the start alone, so this asks whether the JSON begins
    // with the event type.
    EXPECT_EQ(json.rfind(std::string("{\"event_type\":\"") + row.eventType + "\",", 0), 0u) << json;
    EXPECT_NE(json.find(",\"caller_name\":\"Anna"), std::string::npos) << json;
    // The search includes both quotes, so the key "caller_name" does not match it.
    EXPECT_EQ(json.find("\"name\""), std::string::npos) << "Home Assistant drops it: " << json;
    // The keys of the end follow one another in this order and close the object. "E" is no time,
    // so the end's time is expected to be copied unchecked.
    EXPECT_NE(json.find(std::string(",\"ended\":\"E\",\"outcome\":\"") + row.outcome +
                        "\",\"rang_ms\":10,\"monitor_started\":\"S\"}"),
              std::string::npos)
        << json;
  }
}

}  // namespace
