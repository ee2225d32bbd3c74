// The one shape of a diagnostic line that a driver or helper program writes on standard
// error: the console's stamp, two blanks, "ringwatch PART: ", the text with its control
// bytes in their visible form, a line feed; written with one call, so lines of two
// threads never mix.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "text/stamp.h"
#include "text/visible.h"

__attribute__((format(printf, 2, 3))) inline void SayDiagnostic(const char* part,
                                                                const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  // Room for the stamp, the part's name and every byte of the text shown as \xHH.
  char line[kStampLength + 2 + 64 + 4 * sizeof text + 1];
  FormatStampNow(line);
  size_t at = kStampLength;
  at += static_cast<size_t>(std::snprintf(line + at, 2 + 64 + 1, "  ringwatch %.50s: ", part));
  ShowControlCharacters(text, line + at, sizeof line - at - 1);
  at += std::strlen(line + at);
  line[at++] = '\n';
  std::fwrite(line, 1, at, stderr);
}
