// Application shell: option state, start-up and console loop, event log, monitor start and stop.
#pragma once

#include <cstddef>

#include "os2/os2.h"

// Option state: written while the command line is read, before any other thread starts.
extern char MsnNameTable[10][21];
extern int EazListenFlags[10];
extern int ServiceListenFlags[16];
extern int IstecWorkaround;
extern char* PhoneBookFile;
extern char* PipeName;
extern const char ProgramTitle[];
extern const char ProgramVersion[];

// Presets the option state as at program load ("EAZ/MSN n" names, flags clear).
void PresetOptions();
// Reads argv[1..argc-1] into the option state; 0, or nonzero for an option value
// out of range (the caller then shows the usage text).
int ReadOptions(int argc, char** argv);
int ArgumentContainsTag(const char* argument, const char* tag);
// The whole program: start-up, console loop, shutdown; returns the exit status.
int RingwatchMain(int argc, char** argv);

// The event log. A LogMessage is a heap record (calloc) whose text is a heap copy
// (malloc); PostLogMessage writes it and frees both.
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
// The 25-character stamp ("Www Mmm dd hh:mm:ss yyyy" and a blank) of a date and time.
void FormatTimeStamp(const DATETIME& dateTime, char stamp[40]);

// The two fixed points of the start-up sequence.
void StartMonitor();
void StopMonitor();
