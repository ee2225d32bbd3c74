// The call list's three forms, shared by --list and the web page's downloads.
#include "follow/listing.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "follow/callline.h"
#include "text/json.h"

namespace {

// May return a pointer into call.outcome, so the result is valid only while the call lives
// unchanged.
const char* OutcomeWord(const StoredCall& call) {
  if (call.outcome.empty()) return "-";
  if (call.outcome == kMissedOutcome) return "missed";
  return call.outcome.c_str();
}

// A spreadsheet runs a field that starts with = + - @ as a formula; a number from the
// network could do so, so such a field gets a ' in front, except a number such as +4930.
void AppendCsvField(std::string* out, const std::string& field) {
  out->push_back('"');
  // A sign followed by a digit is exempt, so "+4930" stays and "=cmd" becomes "'=cmd"; a lone "+"
  // gets the ' too. strchr also finds the string's terminator, so a field that begins with a NUL
  // byte is marked as well.
  if (!field.empty() && std::strchr("=+-@\t\r", field[0]) != nullptr &&
      !((field[0] == '+' || field[0] == '-') && field.size() > 1 && field[1] >= '0' &&
        field[1] <= '9'))
    out->push_back('\'');
  for (char c : field) {
    // A quote inside a quoted field is written twice; a single one would end the field.
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

// The flag decides, not the text, so a present but empty string is written as "" and stays
// distinct from null.
void AppendJsonOptional(std::string* out, const char* key, bool present, const std::string& text) {
  AppendJsonKey(out, key);
  if (present)
    AppendJsonString(out, text);
  else
    *out += "null";
}

}  // namespace

// The match is exact, including case. On failure *format keeps its old value.
int ReadListFormat(const char* text, ListFormat* format) {
  if (std::strcmp(text, "text") == 0)
    *format = ListFormat::kText;
  else if (std::strcmp(text, "csv") == 0)
    *format = ListFormat::kCsv;
  else if (std::strcmp(text, "json") == 0)
    *format = ListFormat::kJson;
  else
    return 1;
  return 0;
}

int ReadSince(const char* text, long long now, long long* seconds) {
  size_t length = std::strlen(text);
  // At least two characters are needed, so a lone "d" falls through to the date form and fails
  // there.
  if (length >= 2 && (text[length - 1] == 'd' || text[length - 1] == 'h')) {
    long long count = 0;
    for (size_t i = 0; i + 1 < length; i++) {
      // The check before each further digit keeps count below about ten million, so neither it nor
      // its product with 86400 can overflow.
      if (text[i] < '0' || text[i] > '9' || count > 1000000) return 1;
      count = count * 10 + (text[i] - '0');
    }
    *seconds = now - count * (text[length - 1] == 'd' ? 86400 : 3600);
    return 0;
  }
  tm local{};
  int used = 0;
  // %n stores how many characters were read. Demanding 10 refuses short forms such as 2026-1-5,
  // which %2d alone would accept.
  if (std::sscanf(text, "%4d-%2d-%2d%n", &local.tm_year, &local.tm_mon, &local.tm_mday, &used) !=
          3 ||
      used != 10)
    return 1;
  if (text[used] == 'T') {
    int more = 0;
    if (std::sscanf(text + used, "T%2d:%2d%n", &local.tm_hour, &local.tm_min, &more) != 2 ||
        more != 6)
      return 1;
    // used moves on past each part read: 10 after the date, 16 after "T23:06", 19 after ":01".
    // Whatever then stands at text[used] must be the end of the string.
    used += more;
    if (text[used] == ':') {
      if (std::sscanf(text + used, ":%2d%n", &local.tm_sec, &more) != 1 || more != 3) return 1;
      used += more;
    }
  }
  // The ranges are checked here because mktime would not refuse month 13 but carry it into the
  // next year. Second 60 is let through for a leap second.
  if (text[used] != '\0' || local.tm_mon < 1 || local.tm_mon > 12 || local.tm_mday < 1 ||
      local.tm_mday > 31 || local.tm_hour > 23 || local.tm_min > 59 || local.tm_sec > 60)
    return 1;
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  // -1 leaves it to mktime to find out whether summer time holds on that date in the local zone.
  local.tm_isdst = -1;
  time_t when = std::mktime(&local);
  if (when == static_cast<time_t>(-1)) return 1;
  *seconds = when;
  return 0;
}

void AppendCallsText(std::string* out, const std::vector<StoredCall>& calls) {
  for (const StoredCall& call : calls) {
    std::string caller;
    if (call.hasName) {
      caller = call.name;
      if (call.hasExtension) caller += " (ext " + call.extension + ")";
      // The number's own emptiness decides on "withheld", but what is printed is shown, not the
      // raw number.
      caller += call.number.empty() ? " (withheld)" : " " + call.shown;
    } else {
      caller = call.number.empty() ? "withheld" : call.shown;
    }
    // The ring's time as the monitor's clock said it: date and time without the offset.
    std::string when = call.time.substr(0, 10) + " " + call.time.substr(11, 8);
    // Stays empty for a call without a ring time. The tenths are cut, not rounded: 4250 gives 4
    // and 250 / 100 = 2, so "4.2 s".
    char rang[32] = "";
    if (call.rangMs >= 0)
      std::snprintf(rang, sizeof rang, "  %lld.%01lld s", call.rangMs / 1000,
                    call.rangMs % 1000 / 100);
    std::string line =
        when + "  " + caller + "  for " + call.called + "  " + OutcomeWord(call) + rang;
    // The line is made visible as a whole, so control bytes in a name or a called party are
    // covered too. The line end is added afterwards, or it would be escaped as well.
    AppendVisible(out, line);
    out->push_back('\n');
  }
}

void AppendCallsCsv(std::string* out, const std::vector<StoredCall>& calls) {
  *out +=
      "time,number,shown,name,extension,eaz,called,service,outcome,rang_ms,end_time,pipe,"
      "started,id\r\n";
  for (const StoredCall& call : calls) {
    // The order must match the header line above, as nothing else ties a value to its column. An
    // absent eaz or ring time becomes an empty field.
    const std::string fields[] = {
        call.time,      call.number,
        call.shown,     call.name,
        call.extension, call.eaz >= 0 ? std::to_string(call.eaz) : "",
        call.called,    std::to_string(call.service),
        call.outcome,   call.rangMs >= 0 ? std::to_string(call.rangMs) : "",
        call.endTime,   call.pipe,
        call.started,   std::to_string(call.id)};
    bool first = true;
    for (const std::string& field : fields) {
      if (!first) out->push_back(',');
      first = false;
      AppendCsvField(out, field);
    }
    *out += "\r\n";
  }
}

void AppendCallsJson(std::string* out, const std::vector<StoredCall>& calls) {
  out->push_back('[');
  for (const StoredCall& call : calls) {
    // The last character written tells whether this is the first object: '[' right after the
    // opening, '}' after any earlier call. An empty list thus gives "[]".
    if (out->back() != '[') out->push_back(',');
    out->push_back('{');
    AppendJsonKey(out, "time");
    AppendJsonString(out, call.time);
    AppendJsonKey(out, "number");
    AppendJsonString(out, call.number);
    AppendJsonKey(out, "shown");
    AppendJsonString(out, call.shown);
    AppendJsonOptional(out, "name", call.hasName, call.name);
    AppendJsonOptional(out, "extension", call.hasExtension, call.extension);
    AppendJsonKey(out, "eaz");
    *out += call.eaz >= 0 ? std::to_string(call.eaz) : "null";
    AppendJsonKey(out, "called");
    AppendJsonString(out, call.called);
    AppendJsonKey(out, "service");
    *out += call.service >= 0 ? std::to_string(call.service) : "null";
    AppendJsonKey(out, "line");
    AppendJsonString(out, call.line);
    AppendJsonOptional(out, "outcome", !call.outcome.empty(), call.outcome);
    AppendJsonKey(out, "missed");
    *out += call.outcome == kMissedOutcome ? "true" : "false";
    AppendJsonKey(out, "rang_ms");
    *out += call.rangMs >= 0 ? std::to_string(call.rangMs) : "null";
    // end_time hangs on the outcome, as both come with the call's end; until then both are null.
    AppendJsonOptional(out, "end_time", !call.outcome.empty(), call.endTime);
    AppendJsonKey(out, "pipe");
    AppendJsonString(out, call.pipe);
    AppendJsonKey(out, "started");
    AppendJsonString(out, call.started);
    AppendJsonKey(out, "id");
    *out += std::to_string(call.id);
    out->push_back('}');
  }
  *out += "]\n";
}
