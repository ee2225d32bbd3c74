// Event log: every line the monitor reports, time-stamped, to the console and its mirror.
#pragma once

#include <cstddef>

#include "os2/os2.h"

// A LogMessage is a heap record (calloc) whose text is a heap copy (malloc);
// PostLogMessage writes it and frees both.
struct LogMessage {
  char* text;
};
void LogEvent(const char* text, int consoleOnly);
void PostLogMessage(LogMessage* record, int consoleOnly);
// Makes a LogMessage holding a copy of text and posts it; without memory for the record
// the line is written directly, so no line is lost.
void PostLogLine(const char* text, int consoleOnly);
// Copies text into shown (size bytes, cut to fit, always terminated) with every control
// character (below 0x20, and 0x7F) written as \xHH, so that bytes from outside, such as
// a calling number or a pipe name, cannot act on the terminal that shows the line.
// 4 * strlen(text) + 1 bytes always suffice.
void ShowControlCharacters(const char* text, char* shown, size_t size);
// The same for length bytes of text, NUL bytes among them (shown as \x00): a calling
// number is shown whole, whatever bytes it holds.
void ShowControlBytes(const char* text, size_t length, char* shown, size_t size);
// The 25-character stamp ("Www Mmm dd hh:mm:ss yyyy" and a blank) of a date and time.
void FormatTimeStamp(const DATETIME& dateTime, char stamp[40]);

// Where the call lines go besides the console (the pipe registers itself at its start):
// connected says whether a line would reach anyone now, so the log builds the mirror's
// form of a line (LF-ended) only then; write sends it whole.
struct LogMirror {
  ULONG (*connected)();
  void (*write)(const char* line, ULONG length);
};
// Sets the mirror (null: none); the mirror must outlive every later LogEvent.
void SetLogMirror(const LogMirror* mirror);
