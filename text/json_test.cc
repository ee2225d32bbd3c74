// The JSON string writer: what must be escaped, what stays, and every byte kept.
#include "text/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row's whole output is compared, outer quotes included. Bytes that Utf8Length rejects are
// escaped one at a time: after ED the second byte may be at most 9F, so ED A0 80 fails at ED, then
// A0 and 80 fail as lead bytes, giving three escapes.
TEST(JsonString, TableOfTexts) {
  struct Row {
    // A std::string, since a C string would end at the NUL inside one of the rows.
    std::string in;
    std::string json;
    const char* why;
  };
  const Row kRows[] = {
      {"0301239", "\"0301239\"", "digits stay"},
      {"", "\"\"", "an empty string"},
      {"\"Q\" \\", "\"\\\"Q\\\" \\\\\"", "quote and backslash"},
      {"a/b", "\"a/b\"", "a slash needs no escape"},
      {std::string("a\0b", 3), "\"a\\u0000b\"", "NUL is kept, escaped"},
      {"\n\r\t\x1B[2J\x7F", "\"\\u000a\\u000d\\u0009\\u001b[2J\\u007f\"",
       "every control byte below 0x20 and DEL as \\u00XX"},
      {"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x93\x9E",
       "\"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x93\x9E\"", "UTF-8 of 2, 3 and 4 bytes copied"},
      {"\xC2\x85", "\"\xC2\x85\"", "U+0085 is a character, copied: \\u0085 would mean the byte"},
      {"M\xFCller", "\"M\\u00fcller\"", "a Latin-1 byte as \\u00XX of that byte"},
      {"\xFF\xC3", "\"\\u00ff\\u00c3\"", "a lead byte cut off by the end"},
      {"\xC0\xAF", "\"\\u00c0\\u00af\"", "an overlong slash"},
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\"", "a surrogate in UTF-8 form"},
      {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"", "beyond U+10FFFF"},
      {"\xE2\x82"
       "x",
       "\"\\u00e2\\u0082x\"", "a sequence broken by an ASCII byte"},
  };
  for (const Row& row : kRows) {
    // Fresh for each row, because AppendJsonString appends and never clears.
    std::string out;
    AppendJsonString(&out, row.in);
    EXPECT_EQ(out, row.json) << row.why;
  }
}

TEST(JsonString, KeysSeparateThemselves) {
  std::string out = "{";
  AppendJsonKey(&out, "a");
  out += "1";
  // The text now ends in 1, not "{", so the comma comes first; the key's quote is escaped like any
  // string's.
  AppendJsonKey(&out, "b\"");
  out += "null}";
  EXPECT_EQ(out, "{\"a\":1,\"b\\\"\":null}");
}

}  // namespace
