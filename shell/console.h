// Console line reader: standard input cut into lines, each bounded, the line end left out.
#pragma once

#include <cstddef>

// A ConsoleLine keeps the first size - 1 bytes of a line in text, always NUL-terminated,
// and counts all of them in length; the line end (a LF, and a CR just before it) is not
// part of the line.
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
