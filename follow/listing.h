// The calls of the history written out: as people read a call list, as CSV, as JSON.
#pragma once

#include <string>
#include <vector>

#include "follow/history.h"

enum class ListFormat { kText, kCsv, kJson };

// 0 and *format for "text", "csv" or "json"; nonzero for anything else.
int ReadListFormat(const char* text, ListFormat* format);
// 0 and *seconds (since 1970) for a --since value: YYYY-MM-DD (local midnight),
// YYYY-MM-DDTHH:MM[:SS] (local time), or N followed by d or h (that long before now).
int ReadSince(const char* text, long long now, long long* seconds);

// One call a line: time, caller, called, outcome, ring time; control bytes shown \xHH.
void AppendCallsText(std::string* out, const std::vector<StoredCall>& calls);
// A header line, then one line per call, every field quoted, lines ending in CR LF.
void AppendCallsCsv(std::string* out, const std::vector<StoredCall>& calls);
// One array of objects, one per call, with every field the history keeps.
void AppendCallsJson(std::string* out, const std::vector<StoredCall>& calls);
