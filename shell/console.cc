// Console line reader: standard input cut into lines, each bounded, the line end left out.
#include "shell/console.h"

#include "os2/os2.h"

void StartConsoleLine(ConsoleLine* line, char* text, size_t size) {
  line->text = text;
  line->size = size;
  line->length = 0;
  line->pendingCr = 0;
  text[0] = '\0';
}

namespace {

void AppendByte(ConsoleLine* line, char c) {
  if (line->length < line->size - 1) {
    line->text[line->length] = c;
    line->text[line->length + 1] = '\0';
  }
  line->length++;
}

}  // namespace

size_t AddConsoleBytes(ConsoleLine* line, const char* bytes, size_t count, int* ended) {
  *ended = 0;
  for (size_t i = 0; i < count; i++) {
    char c = bytes[i];
    if (c == '\n') {
      // A CR just before the LF is part of the line end and is dropped with it.
      line->pendingCr = 0;
      *ended = 1;
      return i + 1;
    }
    // A CR is held back until the next byte shows whether it ends the line.
    if (line->pendingCr) AppendByte(line, '\r');
    line->pendingCr = c == '\r';
    if (!line->pendingCr) AppendByte(line, c);
  }
  return count;
}

void FinishConsoleLine(ConsoleLine* line) {
  // Input that ends after a CR ended no line there, so the CR is the line's own.
  if (line->pendingCr) AppendByte(line, '\r');
  line->pendingCr = 0;
}

int ReadConsoleLine(ConsoleInput* input, ConsoleLine* line) {
  int any = 0;
  for (;;) {
    if (input->start < input->used) {
      any = 1;
      int ended = 0;
      input->start +=
          AddConsoleBytes(line, input->bytes + input->start, input->used - input->start, &ended);
      if (ended) return 0;
    }
    if (input->ended) {
      if (!any) return -1;
      FinishConsoleLine(line);
      return 0;
    }
    ULONG got = 0;
    APIRET result = DosRead(0, input->bytes, sizeof input->bytes, &got);
    if (result == ERROR_INTERRUPT) return 1;
    input->start = 0;
    input->used = got;
    if (result != NO_ERROR || got == 0) input->ended = 1;
  }
}
