// The matcher as first written, for tests, benchmarks and fuzzing: every "*" tries every
// position of the number in turn, by recursion. Exponential, but plainly what the rules
// say; MatchNumberPattern must agree with it.
#pragma once

#include <cstring>

#include "text/ascii.h"

inline int ReferenceMatch(const char* number, const char* pattern, int caseSensitive) {
  if (number == nullptr || pattern == nullptr) return 0;
  if (std::strcmp(number, pattern) == 0) return 1;
  const char* n = number;
  for (const char* p = pattern; *p != '\0'; p++) {
    if (*p == '*') {
      if (p[1] == '\0') return 1;
      if (*n == '\0') return ReferenceMatch(n, p + 1, caseSensitive);
      for (; *n != '\0'; n++)
        if (ReferenceMatch(n, p + 1, caseSensitive)) return 1;
      return 0;
    }
    unsigned char want = static_cast<unsigned char>(*p);
    unsigned char have = static_cast<unsigned char>(*n);  // the NUL once the number ended
    if (!caseSensitive) {
      want = UpperAscii(want);
      have = UpperAscii(have);
    }
    if (want != have) return 0;
    n++;
  }
  return *n == '\0';
}
