// Phone book: the first line of a plain-text file whose number pattern matches a calling number.
#pragma once

#include <cstddef>

// One phone book line, owned by the phone book and valid until the next lookup.
struct PhoneBookEntry {
  char* pattern;
  char* name;
};

// The kept entry of the first matching line for the number's length bytes (all of them,
// NUL bytes too), or null when none matches or the file cannot be read. phoneBookFile may
// be null.
const PhoneBookEntry* LookupCaller(const char* phoneBookFile, const char* number,
                                   size_t numberLength);
// Null when the phone book can be read now, else why not ("not a plain file", or the
// system's reason), for a warning at start.
const char* PhoneBookProblem(const char* phoneBookFile);
// 1 when pattern ("*" for any run of characters) matches the whole number, else 0.
int MatchNumberPattern(const char* number, const char* pattern, int caseSensitive);
