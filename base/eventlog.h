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
// Where the call lines go besides the console (the pipe registers itself at its start):
// connected says whether a line would reach anyone now, so the log builds the mirror's
// form of a line (LF-ended) only then; write sends it whole.
struct LogMirror {
  ULONG (*connected)();
  void (*write)(const char* line, ULONG length);
};
// Sets the mirror (null: none); the mirror must outlive every later LogEvent.
void SetLogMirror(const LogMirror* mirror);
