// Calls as the follower hands them on: read from the feed's events, shown safely, sent
// as JSON and handed to programs.
#include "follow/callline.h"

#include <cstdio>
#include <optional>
#include <type_traits>

#include "text/json.h"
#include "text/stamp.h"
#include "text/utf8.h"
#include "text/visible.h"

namespace {

// The value of the count digits at text[at], or -1 when one is no digit.
int Digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; i++) {
    char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The day of the week (0 = Sunday) of a date of the Gregorian calendar.
int Weekday(int year, int month, int day) {
  static const int kMonthOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year--;
  return (year + year / 4 - year / 100 + year / 400 + kMonthOffsets[month - 1] + day) % 7;
}

// True for the bytes a terminal takes as control: C0, DEL, and U+0080 to U+009F.
bool IsControlAt(std::string_view text, size_t at, size_t length) {
  auto c = static_cast<unsigned char>(text[at]);
  if (length == 1) return IsAsciiControl(c);
  return length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

std::string Visible(std::string_view text) {
  std::string shown;
  AppendVisible(&shown, text);
  return shown;
}

void AppendText(std::string* json, const char* key, std::string_view value) {
  AppendJsonKey(json, key);
  AppendJsonString(json, value);
}

void AppendOptionalText(std::string* json, const char* key,
                        const std::optional<std::string>& value) {
  AppendJsonKey(json, key);
  if (value.has_value())
    AppendJsonString(json, *value);
  else
    *json += "null";
}

void AppendOptionalNumber(std::string* json, const char* key, const std::optional<int>& value) {
  AppendJsonKey(json, key);
  *json += value.has_value() ? std::to_string(*value) : std::string("null");
}

}  // namespace

int CallFromRing(const FeedEvent& ring, CallLine* call) {
  std::string_view time = ring.time;
  // 2026-12-18T19:17:10 and an offset (Z, +hh:mm or -hh:mm) after it.
  int year = Digits(time, 0, 4), month = Digits(time, 5, 2), day = Digits(time, 8, 2);
  int hour = Digits(time, 11, 2), minute = Digits(time, 14, 2), second = Digits(time, 17, 2);
  if (time.size() < 20 || time[4] != '-' || time[7] != '-' || time[10] != 'T' || time[13] != ':' ||
      time[16] != ':' || year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
    return 1;
  char stamp[kStampLength + 1];
  FormatStamp(Weekday(year, month, day), month, day, hour, minute, second, year, stamp);

  std::string suffix = " calling " + ring.called;
  std::string_view line = ring.line;
  bool split = line.size() >= suffix.size() && line.substr(line.size() - suffix.size()) == suffix;
  call->stamp = stamp;
  call->time = ring.time;
  call->caller = std::string(split ? line.substr(0, line.size() - suffix.size()) : line);
  call->called = ring.called;
  call->text = ring.line;
  return 0;
}

void AppendVisible(std::string* out, std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t length = Utf8Length(text, at);
    if (length == 0) length = 1;  // not UTF-8: passed on as the byte it is
    if (!IsControlAt(text, at, length)) {
      out->append(text.substr(at, length));
      at += length;
      continue;
    }
    for (size_t i = 0; i < length; i++) {
      char escape[4];
      WriteHexEscape(escape, static_cast<unsigned char>(text[at + i]));
      out->append(escape, sizeof escape);
    }
    at += length;
  }
}

std::vector<std::string> CallEnvironment(const CallLine& call, const FeedEvent& ring,
                                         const FeedEvent* end, const std::string& pipeName) {
  auto optional = [](const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<int>>)
      return value.has_value() ? std::to_string(*value) : std::string();
    else
      return value.has_value() ? Visible(*value) : std::string();
  };
  std::vector<std::string> env = {
      "RINGWATCH_EVENT=" + std::string(end == nullptr ? "ring" : "end"),
      "RINGWATCH_ID=" + std::to_string(ring.id),
      "RINGWATCH_TIME=" + Visible(call.time),
      "RINGWATCH_CALLER=" + Visible(call.caller),
      "RINGWATCH_CALLED=" + Visible(call.called),
      "RINGWATCH_TEXT=" + Visible(call.text),
      "RINGWATCH_NUMBER=" + Visible(ring.number),
      "RINGWATCH_NAME=" + optional(ring.name),
      "RINGWATCH_EXTENSION=" + optional(ring.extension),
      "RINGWATCH_EAZ=" + optional(ring.eaz),
      "RINGWATCH_EAZ_NAME=" + Visible(ring.called),
      "RINGWATCH_SERVICE=" + optional(ring.service),
      "RINGWATCH_OUTCOME=" + (end != nullptr ? Visible(end->outcome) : std::string()),
      "RINGWATCH_ENDED=" + (end != nullptr ? Visible(end->time) : std::string()),
      "RINGWATCH_RANG_MS=" + (end != nullptr ? std::to_string(end->rangMs) : std::string()),
      "RINGWATCH_PIPE=" + Visible(pipeName),
  };
  return env;
}

std::string CallJson(const CallLine& call, const FeedEvent& ring, const FeedEvent* end,
                     const std::string& started, bool forHomeAssistant) {
  std::string json = "{";
  if (forHomeAssistant) {
    const char* type = end == nullptr                         ? "ring"
                       : end->outcome == "caller hung up"     ? "missed"
                       : end->outcome == "answered elsewhere" ? "answered elsewhere"
                                                              : "unknown";
    AppendText(&json, "event_type", type);
  } else {
    AppendText(&json, "event", end == nullptr ? "ring" : "end");
  }
  AppendJsonKey(&json, "id");
  json += std::to_string(ring.id);
  AppendText(&json, "time", ring.time);
  AppendText(&json, "caller", call.caller);
  AppendText(&json, "called", call.called);
  AppendText(&json, "text", call.text);
  AppendText(&json, "number", ring.number);
  AppendText(&json, "shown", ring.shown);
  AppendOptionalText(&json, forHomeAssistant ? "caller_name" : "name", ring.name);
  AppendOptionalText(&json, "extension", ring.extension);
  AppendOptionalNumber(&json, "eaz", ring.eaz);
  AppendOptionalNumber(&json, "service", ring.service);
  if (end != nullptr) {
    AppendText(&json, "ended", end->time);
    AppendText(&json, "outcome", end->outcome);
    AppendJsonKey(&json, "rang_ms");
    json += std::to_string(end->rangMs);
  }
  AppendText(&json, "monitor_started", started);
  json.push_back('}');
  return json;
}
