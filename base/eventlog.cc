// Event log: every line the monitor reports, time-stamped, to the console and its mirror.
#include "base/eventlog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/visible.h"

namespace {

// Written by SetLogMirror (the pipe notifier's start); read by LogEvent on any thread.
constinit std::atomic<const LogMirror*> Mirror{nullptr};

// Formats "%s %s" plus lineEnd with stamp and text into buffer; a line too long for
// it goes into a heap buffer of its own (returned in *heap), so no line is ever cut.
// Returns the line and its length in *length, or null without memory.
char* FormatLine(char* buffer, size_t size, const char* stamp, const char* text,
                 const char* lineEnd, char** heap, int* length) {
  int n = std::snprintf(buffer, size, "%s %s%s", stamp, text, lineEnd);
  if (n < 0) return nullptr;
  *length = n;
  if (static_cast<size_t>(n) < size) return buffer;
  char* big = static_cast<char*>(std::realloc(*heap, static_cast<size_t>(n) + 1));
  if (big == nullptr) return nullptr;
  *heap = big;
  std::snprintf(big, static_cast<size_t>(n) + 1, "%s %s%s", stamp, text, lineEnd);
  return big;
}

}  // namespace

void SetLogMirror(const LogMirror* mirror) { Mirror.store(mirror); }

void ShowControlCharacters(const char* text, char* shown, size_t size) {
  ShowControlBytes(text, std::strlen(text), shown, size);
}

void ShowControlBytes(const char* text, size_t length, char* shown, size_t size) {
  if (size == 0) return;
  size_t used = 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  for (const unsigned char* c = bytes; c < bytes + length; c++) {
    bool control = IsAsciiControl(*c);
    size_t width = control ? 4 : 1;
    if (used + width >= size) break;
    if (control)
      WriteHexEscape(shown + used, *c);
    else
      shown[used] = static_cast<char>(*c);
    used += width;
  }
  shown[used] = '\0';
}

void FormatTimeStamp(const DATETIME& dateTime, char stamp[40]) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int weekday = dateTime.weekday % 7;
  int month = (dateTime.month + 11) % 12;
  std::snprintf(stamp, 40, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays + 3 * weekday,
                kMonths + 3 * month, dateTime.day, dateTime.hours, dateTime.minutes,
                dateTime.seconds, dateTime.year);
  char* lineFeed = std::strchr(stamp, '\n');
  if (lineFeed != nullptr) *lineFeed = ' ';
}

void LogEvent(const char* text, int consoleOnly) {
  DATETIME now;
  DosGetDateTime(&now);
  char stamp[40];
  FormatTimeStamp(now, stamp);

  char buffer[200];
  char* heap = nullptr;
  int length = 0;
  char* line = FormatLine(buffer, sizeof buffer, stamp, text, "\r\n", &heap, &length);
  if (line != nullptr) std::fwrite(line, 1, static_cast<size_t>(length), stdout);
  const LogMirror* mirror = Mirror.load();
  if (!consoleOnly && mirror != nullptr && mirror->connected()) {
    line = FormatLine(buffer, sizeof buffer, stamp, text, "\n", &heap, &length);
    if (line != nullptr) mirror->write(line, static_cast<ULONG>(length));
  }
  std::free(heap);
}

void PostLogMessage(LogMessage* record, int consoleOnly) {
  LogEvent(record->text, consoleOnly);
  std::free(record->text);
  std::free(record);
}

void PostLogLine(const char* text, int consoleOnly) {
  LogMessage* record = static_cast<LogMessage*>(std::calloc(1, sizeof(LogMessage)));
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (record == nullptr || copy == nullptr) {
    std::free(record);
    std::free(copy);
    LogEvent(text, consoleOnly);
    return;
  }
  std::memcpy(copy, text, size);
  record->text = copy;
  PostLogMessage(record, consoleOnly);
}
