// Call lines as the follower hands them on: parsed once, shown safely, sent as JSON.
#include "follow/callline.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "text/stamp.h"
#include "text/visible.h"

namespace {

// The stamp and the two blanks before the text.
constexpr size_t kTextStart = kStampLength + 2;

// Index of the three letters at name in table (of 3-letter entries), or -1.
int FindName(const char* table, std::string_view name) {
  for (size_t i = 0; table[i] != '\0'; i += 3)
    if (name == std::string_view(table + i, 3)) return static_cast<int>(i / 3);
  return -1;
}

// The value of the digits of text, or -1 when one is no digit. With blankPad a leading
// blank stands for a zero (the stamp pads the day with a blank).
int Digits(std::string_view text, bool blankPad) {
  int value = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (i == 0 && blankPad && c == ' ') continue;
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Length of the UTF-8 sequence that starts at text[at] (1 to 4), or 0 when the bytes
// there are no well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut).
size_t Utf8Length(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; i++)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

// True for the bytes a terminal takes as control: C0, DEL, and U+0080 to U+009F.
bool IsControlAt(std::string_view text, size_t at, size_t length) {
  auto c = static_cast<unsigned char>(text[at]);
  if (length == 1) return IsAsciiControl(c);
  return length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

void AppendJsonString(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t at = 0; at < text.size();) {
    size_t length = Utf8Length(text, at);
    if (length == 0) {
      *out += "\\ufffd";
      at++;
      continue;
    }
    char c = text[at];
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (c == '\n') {
      *out += "\\n";
    } else if (c == '\t') {
      *out += "\\t";
    } else if (IsControlAt(text, at, length)) {
      unsigned code =
          length == 1 ? static_cast<unsigned char>(c) : static_cast<unsigned char>(text[at + 1]);
      *out += "\\u00";
      out->push_back(kHex[code >> 4]);
      out->push_back(kHex[code & 15]);
    } else {
      out->append(text.substr(at, length));
    }
    at += length;
  }
  out->push_back('"');
}

}  // namespace

int ParseCallLine(std::string_view line, CallLine* call) {
  if (line.size() < kTextStart) return 1;
  std::string_view stamp = line.substr(0, kStampLength);
  if (stamp[3] != ' ' || stamp[7] != ' ' || stamp[10] != ' ' || stamp[13] != ':' ||
      stamp[16] != ':' || stamp[19] != ' ' || line.substr(kStampLength, 2) != "  ")
    return 1;
  int month = FindName(kStampMonths, stamp.substr(4, 3));
  int day = Digits(stamp.substr(8, 2), true);
  int hour = Digits(stamp.substr(11, 2), false);
  int minute = Digits(stamp.substr(14, 2), false);
  int second = Digits(stamp.substr(17, 2), false);
  int year = Digits(stamp.substr(20, 4), false);
  if (FindName(kStampDays, stamp.substr(0, 3)) < 0 || month < 0 || day < 1 || day > 31 ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 || year < 0)
    return 1;

  std::string_view text = line.substr(kTextStart);
  constexpr std::string_view kCalling = " calling ";
  size_t split = text.rfind(kCalling);
  if (split == std::string_view::npos) return 1;

  // The offset is the one in force at that local time, daylight saving included.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
  long offset = 0;
  std::tm resolved{};
  if (when != static_cast<std::time_t>(-1) && localtime_r(&when, &resolved) != nullptr)
    offset = resolved.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // Offsets stay within a day; seconds of an offset (old local mean times) are dropped.
  int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
  char iso[40];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month + 1, day,
                hour, minute, second, sign, minutes / 60, minutes % 60);

  call->time = iso;
  call->caller = std::string(text.substr(0, split));
  call->called = std::string(text.substr(split + kCalling.size()));
  call->text = std::string(text);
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

std::string CallJson(const CallLine& call) {
  std::string json = "{\"time\":";
  AppendJsonString(&json, call.time);
  json += ",\"caller\":";
  AppendJsonString(&json, call.caller);
  json += ",\"called\":";
  AppendJsonString(&json, call.called);
  json += ",\"text\":";
  AppendJsonString(&json, call.text);
  json.push_back('}');
  return json;
}
