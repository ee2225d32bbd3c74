// The call monitor's line format: "dd.mm.yy hh:mm:ss;EVENT;id;..." one event a line.
#include <cstring>

#include "callmonitor/callmonitor.h"

namespace {

// The most fields a form uses: time, event, id, and up to three more.
constexpr int kMaxFields = 8;
// The most digits of a connection id (the box's are small and reused).
constexpr size_t kMaxIdDigits = 9;
// The most bytes of a calling number a CONNECT_IND holds: 255 of content, one of them the
// type octet.
constexpr size_t kMaxCaller = 254;

struct Field {
  const char* at;
  size_t length;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "dd.mm.yy hh:mm:ss": the box's local time, only checked for its shape.
bool IsBoxTime(const Field& field) {
  static const char kShape[] = "dd.mm.yy hh:mm:ss";
  if (field.length != sizeof kShape - 1) return false;
  for (size_t i = 0; i < field.length; i++) {
    bool digit = kShape[i] >= 'a' && kShape[i] <= 'z';
    if (digit ? !IsDigit(field.at[i]) : field.at[i] != kShape[i]) return false;
  }
  return true;
}

bool ReadId(const Field& field, uint32_t* id) {
  if (field.length == 0 || field.length > kMaxIdDigits) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < field.length; i++) {
    if (!IsDigit(field.at[i])) return false;
    value = value * 10 + static_cast<uint32_t>(field.at[i] - '0');
  }
  *id = value;
  return true;
}

bool Is(const Field& field, const char* word) {
  return field.length == strlen(word) && memcmp(field.at, word, field.length) == 0;
}

// Client libraries take a trailing '#' off a number (the box marks some with it).
Field WithoutHash(Field field) {
  if (field.length > 0 && field.at[field.length - 1] == '#') field.length--;
  return field;
}

}  // namespace

CallMonitorEvent ReadCallMonitorLine(const char* line, size_t length, CallMonitorLine* read) {
  *read = {CallMonitorPassedOver, 0, nullptr, 0, nullptr, 0};
  Field fields[kMaxFields];
  int count = 0;
  for (size_t at = 0; count < kMaxFields;) {
    const char* end = static_cast<const char*>(memchr(line + at, ';', length - at));
    size_t size = end != nullptr ? static_cast<size_t>(end - (line + at)) : length - at;
    fields[count++] = {line + at, size};
    if (end == nullptr) break;
    at += size + 1;
  }
  // The final ";" of newer firmware leaves an empty last field; older firmware has none.
  if (count > 0 && fields[count - 1].length == 0) count--;
  if (count < 3 || !IsBoxTime(fields[0])) return CallMonitorPassedOver;
  uint32_t id = 0;
  if (!ReadId(fields[2], &id)) return CallMonitorPassedOver;

  CallMonitorEvent event = CallMonitorPassedOver;
  if (Is(fields[1], "RING") && count >= 5)
    event = CallMonitorRing;
  else if (Is(fields[1], "CALL") && count >= 5)
    event = CallMonitorCall;
  else if (Is(fields[1], "CONNECT") && count >= 4)
    event = CallMonitorConnect;
  else if (Is(fields[1], "DISCONNECT") && count >= 4)
    event = CallMonitorDisconnect;
  if (event == CallMonitorPassedOver) return event;
  if (event == CallMonitorRing) {
    Field caller = WithoutHash(fields[3]);
    Field called = WithoutHash(fields[4]);
    if (caller.length > kMaxCaller) return CallMonitorPassedOver;
    *read = {event, id, caller.at, caller.length, called.at, called.length};
    return event;
  }
  *read = {event, id, nullptr, 0, nullptr, 0};
  return event;
}

int SplitCallMonitorLines(CallMonitorSplitter* splitter, const uint8_t* bytes, size_t length,
                          int (*take)(const char* line, size_t length, void* context),
                          void* context) {
  const char* at = reinterpret_cast<const char*>(bytes);
  const char* end = at + length;
  while (at < end) {
    const char* feed = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    size_t size = static_cast<size_t>((feed != nullptr ? feed : end) - at);
    if (!splitter->overlong) {
      if (splitter->length + size > sizeof splitter->line) {
        splitter->overlong = true;
        splitter->length = 0;
      } else {
        memcpy(splitter->line + splitter->length, at, size);
        splitter->length += size;
      }
    }
    if (feed == nullptr) return 0;
    at = feed + 1;
    int stopped;
    if (splitter->overlong) {
      stopped = take(nullptr, 0, context);
    } else {
      size_t lineLength = splitter->length;
      if (lineLength > 0 && splitter->line[lineLength - 1] == '\r') lineLength--;
      stopped = take(splitter->line, lineLength, context);
    }
    splitter->length = 0;
    splitter->overlong = false;
    if (stopped != 0) return stopped;
  }
  return 0;
}
