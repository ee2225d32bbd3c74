// Reading a feed line: each kind with its fields, nulls, what is refused, and every byte
// of a number back as the monitor had it.
#include "follow/event.h"

#include <gtest/gtest.h>

#include <string>

#include "text/json.h"

namespace {

// A complete ring line that TableOfLines also edits by text search, so a fragment it looks for,
// such as "eaz":1, has to stay spelled exactly like this.
constexpr char kRing[] =
    "{\"event\":\"ring\",\"id\":7,\"time\":\"2026-12-18T23:06:01+01:00\",\"number\":\"0301239\","
    "\"shown\":\"0301239\",\"name\":\"Berlin head office\",\"extension\":\"9\",\"eaz\":1,"
    "\"called\":\"Office\",\"service\":1,\"line\":\"Berlin head office (ext 9) calling Office\","
    "\"replayed\":false}";

TEST(FeedEvent, EachKindWithItsFields) {
  // One object takes every parse below, so the null checks at the end also show that the name,
  // extension, EAZ and service of the earlier ring do not survive.
  FeedEvent event;
  ASSERT_EQ(ParseFeedEvent("{\"event\":\"hello\",\"program\":\"ISDN Ringwatch for VIO\","
                           "\"version\":\"1.7\",\"pipe\":\"\\\\PIPE\\\\NAME\","
                           "\"started\":\"2026-12-18T23:00:00.123+01:00\"}",
                           &event),
            0);
  EXPECT_EQ(event.kind, FeedEventKind::kHello);
  EXPECT_EQ(event.program, "ISDN Ringwatch for VIO");
  EXPECT_EQ(event.version, "1.7");
  // A backslash is four characters in the C++ source, two in the JSON and one here.
  EXPECT_EQ(event.pipe, "\\PIPE\\NAME");
  EXPECT_EQ(event.started, "2026-12-18T23:00:00.123+01:00");

  ASSERT_EQ(ParseFeedEvent("{\"event\":\"live\"}", &event), 0);
  EXPECT_EQ(event.kind, FeedEventKind::kLive);

  ASSERT_EQ(ParseFeedEvent(kRing, &event), 0);
  EXPECT_EQ(event.kind, FeedEventKind::kRing);
  EXPECT_EQ(event.id, 7);
  EXPECT_EQ(event.time, "2026-12-18T23:06:01+01:00");
  EXPECT_EQ(event.number, "0301239");
  EXPECT_EQ(event.shown, "0301239");
  // Comparing the optional itself fails on null too, without reading an absent value.
  EXPECT_EQ(event.name, "Berlin head office");
  EXPECT_EQ(event.extension, "9");
  EXPECT_EQ(event.eaz, 1);
  EXPECT_EQ(event.called, "Office");
  EXPECT_EQ(event.service, 1);
  EXPECT_EQ(event.line, "Berlin head office (ext 9) calling Office");
  EXPECT_FALSE(event.replayed);

  // An end carries no caller; HandleEvent finds the ring by the same id. True for replayed differs
  // from the field's default, so the key must really have been read.
  ASSERT_EQ(ParseFeedEvent("{\"event\":\"end\",\"id\":7,\"time\":\"2026-12-18T23:06:05+01:00\","
                           "\"outcome\":\"caller hung up\",\"rang_ms\":4200,\"replayed\":true}",
                           &event),
            0);
  EXPECT_EQ(event.kind, FeedEventKind::kEnd);
  EXPECT_EQ(event.id, 7);
  EXPECT_EQ(event.outcome, "caller hung up");
  EXPECT_EQ(event.rangMs, 4200);
  EXPECT_TRUE(event.replayed);

  // A call without a number has empty strings, not nulls, in number and shown. The time "t" passes
  // because its format is not checked.
  ASSERT_EQ(
      ParseFeedEvent("{\"event\":\"ring\",\"id\":1,\"time\":\"t\",\"number\":\"\","
                     "\"shown\":\"\",\"name\":null,\"extension\":null,\"eaz\":null,"
                     "\"called\":\"EAZ/MSN ?\",\"service\":null,\"line\":\" calling EAZ/MSN ?\","
                     "\"replayed\":false}",
                     &event),
      0);
  EXPECT_FALSE(event.name.has_value());
  EXPECT_FALSE(event.extension.has_value());
  EXPECT_FALSE(event.eaz.has_value());
  EXPECT_FALSE(event.service.has_value());
}

TEST(FeedEvent, TableOfLines) {
  const std::string ring = kRing;
  // Changes the first match in a fresh copy. A fragment that is not found makes
  // std::string::replace throw, so a row cannot quietly test the unchanged ring.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string line = ring;
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  struct Row {
    std::string line;
    int rc;
    const char* why;
  };
  // The cut at 40 leaves 30 characters up to the time's value, then its opening quote and
  // 2026-12-1, so the string never closes. The 100 brackets are balanced, which leaves depth as
  // the only reason to refuse them.
  const Row kRows[] = {
      {" { \"event\" : \"live\" } ", 0, "blanks around every token"},
      {replace("\"replayed\":false}",
               "\"replayed\":false,\"new\":{\"a\":[1,2.5e3,null]},\"n\":-1}"),
       0, "keys of a newer monitor are passed over, nested ones too"},
      {replace("\"Office\",\"service\"", "\"Caf\\u00e9\",\"service\""), 0,
       "a byte escape inside a name"},
      {replace("\"eaz\":1", "\"eaz\":15"), 0, "EAZ 15"},
      {"{\"event\":\"call\"}", 1, "an unknown kind"},
      {"{\"id\":1}", 1, "no kind at all"},
      {"{\"event\":\"end\",\"id\":7,\"time\":\"t\",\"outcome\":\"unknown\",\"replayed\":false}", 1,
       "an end without rang_ms"},
      {replace("\"extension\":\"9\",", ""), 1, "a ring without its extension key"},
      {replace("\"eaz\":1", "\"eaz\":16"), 1, "EAZ beyond 15"},
      {replace("\"eaz\":1", "\"eaz\":1.0"), 1, "EAZ not an integer"},
      {replace("\"id\":7", "\"id\":-7"), 1, "a negative id"},
      {replace("\"id\":7", "\"id\":99999999999999999999"), 1, "an id too large"},
      {replace("\"id\":7", "\"id\":07"), 1, "a leading zero"},
      {replace("\"id\":7", "\"id\":\"7\""), 1, "an id as a string"},
      {replace("\"replayed\":false", "\"replayed\":0"), 1, "replayed not a truth value"},
      {replace("\"number\":\"0301239\"", "\"number\":null"), 1, "the number never null"},
      {replace("\"0301239\",\"shown\"", "\"03\x01\",\"shown\""), 1, "a raw control byte"},
      {replace("\"0301239\",\"shown\"", "\"03\\x41\",\"shown\""), 1, "an unknown escape"},
      {replace("\"0301239\",\"shown\"", "\"\\ud800\",\"shown\""), 1, "half a surrogate pair"},
      {replace("\"0301239\",\"shown\"", "\"\\u00g0\",\"shown\""), 1, "a bad hex digit"},
      {ring.substr(0, ring.size() - 1), 1, "cut before its brace"},
      {ring.substr(0, 40), 1, "cut inside a string"},
      {ring + "x", 1, "something after the object"},
      {"[1]", 1, "no object"},
      {"", 1, "an empty line"},
      {"{\"event\":\"live\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}", 1,
       "nesting too deep to follow"},
  };
  // Each row gets a new event because a refusal leaves it undefined; only the return code is
  // compared.
  for (const Row& row : kRows) {
    FeedEvent event;
    EXPECT_EQ(ParseFeedEvent(row.line, &event), row.rc) << row.why;
  }
}

TEST(FeedEvent, EveryByteOfANumberComesBack) {
  std::string number;
  // The counter is an int because an unsigned char would wrap before 256 and never end the loop.
  // In ascending order no byte from 0x80 up forms valid UTF-8 with its neighbours.
  for (int byte = 0; byte < 256; byte++) number.push_back(static_cast<char>(byte));
  number += "M\xC3\xBCller \xF0\x9F\x93\x9E \xC2\x85";
  std::string line = "{\"event\":\"ring\",\"id\":1,\"time\":\"t\",\"number\":";
  // Adds the quotes as well as the escaped text.
  AppendJsonString(&line, number);
  line +=
      ",\"shown\":\"\",\"name\":null,\"extension\":null,\"eaz\":0,\"called\":\"\","
      "\"service\":1,\"line\":\"\",\"replayed\":false}";
  FeedEvent event;
  ASSERT_EQ(ParseFeedEvent(line, &event), 0);
  EXPECT_EQ(event.number, number);

  ASSERT_EQ(ParseFeedEvent("{\"event\":\"hello\",\"program\":\"\\ud83d\\udcde \\u20ac\\n\","
                           "\"version\":\"\",\"pipe\":\"\",\"started\":\"\"}",
                           &event),
            0);
  EXPECT_EQ(event.program, "\xF0\x9F\x93\x9E \xE2\x82\xAC\n") << "other escapes as characters";
}

}  // namespace
