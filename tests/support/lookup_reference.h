// The phone book's file rules as first written, for tests and fuzzing: the whole file
// taken apart one rule after the other. LookupCaller must give the first of these entries
// whose pattern matches.
#pragma once

#include <string>
#include <vector>

struct ReferenceEntry {
  std::string pattern;
  std::string name;
};

// The final Ctrl-Z goes, then every CR LF becomes LF, then the text is cut into pieces of
// at most 258 bytes that end at an LF; a piece is seen up to its first NUL byte, and one
// with a semicolon gives an entry.
inline std::vector<ReferenceEntry> ReferenceEntries(std::string content) {
  if (!content.empty() && content.back() == '\x1A') content.pop_back();
  std::string text;
  for (size_t i = 0; i < content.size(); i++)
    if (!(content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n'))
      text += content[i];
  std::vector<ReferenceEntry> entries;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - start > 258) end = start + 258;
    std::string piece = text.substr(start, end - start);
    start = end;
    piece = piece.substr(0, piece.find('\0'));
    size_t semicolon = piece.find(';');
    if (semicolon == std::string::npos) continue;
    std::string name = piece.substr(semicolon + 1);
    entries.push_back({piece.substr(0, semicolon), name.substr(0, name.find('\n'))});
  }
  return entries;
}
