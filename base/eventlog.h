// Event log: every line the monitor reports, time-stamped, to the console and its mirror.
#pragma once

#include <cstddef>

#include "os2/os2.h"

// Writes one time-stamped line to the console and, unless consoleOnly, to the mirror.
void LogEvent(const char* text, int consoleOnly);
// LogEvent with the time the caller read from the clock, so a call line and the call's
// event carry the same time.
void LogEventAt(const char* text, int consoleOnly, const DATETIME& now);
// A line handed to the event log. PostLogMessage writes it at once, as LogEvent does, so
// the record only borrows its text: nothing is queued, and nothing needs a copy.
struct LogMessage {
  const char* text;
};
void PostLogMessage(const LogMessage& message, int consoleOnly);
// Where the call lines go besides the console (the pipe registers itself at its start):
// connected says whether a line would reach anyone now, so the log builds the mirror's
// form of a line (LF-ended) only then; write sends it whole.
struct LogMirror {
  ULONG (*connected)();
  void (*write)(const char* line, ULONG length);
};
// Sets the mirror (null: none); the mirror must outlive every later LogEvent.
void SetLogMirror(const LogMirror* mirror);
