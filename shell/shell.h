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

// The console line reader. A ConsoleLine keeps the first size - 1 bytes of a line in
// text, always NUL-terminated, and counts all of them in length; the line end (a LF, and
// a CR just before it) is not part of the line.
struct ConsoleLine {
  char* text;
  size_t size;
  size_t length;
  int pendingCr;  // the last byte taken was a CR that a LF may make part of the line end
};
void StartConsoleLine(ConsoleLine* line, char* text, size_t size);
// Takes bytes up to and including the LF that ends the line; returns how many it took,
// and *ended is 1 when a LF ended the line.
size_t AddConsoleBytes(ConsoleLine* line, const char* bytes, size_t count, int* ended);
// Ends the line where the input ends.
void FinishConsoleLine(ConsoleLine* line);
// Standard input as the console loop reads it: bytes read past a line wait here.
struct ConsoleInput {
  char bytes[4096];
  size_t start;  // the first byte not yet taken
  size_t used;
  int ended;  // standard input has ended or failed
};
// Reads the next line of standard input into line (started by the caller): 0 for a line,
// -1 when input has ended before any byte of one, 1 for a request to end the program.
int ReadConsoleLine(ConsoleInput* input, ConsoleLine* line);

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
// The 25-character stamp ("Www Mmm dd hh:mm:ss yyyy" and a blank) of a date and time.
void FormatTimeStamp(const DATETIME& dateTime, char stamp[40]);

// The two fixed points of the start-up sequence.
void StartMonitor();
void StopMonitor();
