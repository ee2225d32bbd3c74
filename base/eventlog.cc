// Event log: every line the monitor reports, time-stamped, to the console and its mirror.
#include "base/eventlog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/stamp.h"

namespace {

// Written by SetLogMirror (the pipe notifier's start); read by LogEvent on any thread.
constinit std::atomic<const LogMirror*> Mirror{nullptr};

// Formats the stamp, two blanks, text and lineEnd into buffer; a line too long for
// it goes into a heap buffer of its own (returned in *heap), so no line is ever cut.
// Returns the line and its length in *length, or null without memory.
char* FormatLine(char* buffer, size_t size, const char* stamp, const char* text,
                 const char* lineEnd, char** heap, int* length) {
  int n = std::snprintf(buffer, size, "%s  %s%s", stamp, text, lineEnd);
  if (n < 0) return nullptr;
  *length = n;
  if (static_cast<size_t>(n) < size) return buffer;
  char* big = static_cast<char*>(std::realloc(*heap, static_cast<size_t>(n) + 1));
  if (big == nullptr) return nullptr;
  *heap = big;
  std::snprintf(big, static_cast<size_t>(n) + 1, "%s  %s%s", stamp, text, lineEnd);
  return big;
}

}  // namespace

void SetLogMirror(const LogMirror* mirror) { Mirror.store(mirror); }

void LogEvent(const char* text, int consoleOnly) {
  DATETIME now;
  DosGetDateTime(&now);
  LogEventAt(text, consoleOnly, now);
}

void LogEventAt(const char* text, int consoleOnly, const DATETIME& now) {
  char stamp[kStampLength + 1];
  FormatStamp(now.weekday, now.month, now.day, now.hours, now.minutes, now.seconds, now.year,
              stamp);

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

void PostLogMessage(const LogMessage& message, int consoleOnly) {
  LogEvent(message.text, consoleOnly);
}
