// Call lines as the follower hands them on: the parts of a line, a form safe for a
// terminal, and one JSON object.
#pragma once

#include <string>
#include <string_view>

// The parts of one call line; every field is an owned copy.
struct CallLine {
  std::string time;    // ISO 8601 local time with its UTC offset: 2026-12-18T19:17:10+01:00
  std::string caller;  // the text before the last " calling "
  std::string called;  // the text after it
  std::string text;    // the whole text after the stamp and its two blanks
};

// 0 and the parts in *call when line (without its line end) is a time-stamped call
// line; nonzero for any other line, leaving *call untouched.
int ParseCallLine(std::string_view line, CallLine* call);

// Appends text to *out with every control character (below 0x20, 0x7F, and the
// UTF-8 form of U+0080 to U+009F) written as \xHH per byte; all else as it is.
void AppendVisible(std::string* out, std::string_view text);

// {"time":...,"caller":...,"called":...,"text":...}, its strings as AppendJsonString
// writes them.
std::string CallJson(const CallLine& call);
