// Phone book lookup: first matching line of a plain-text file, read afresh on every call.
#include "phonebook/phonebook.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A read takes at most this many bytes of a line, its line feed counted.
constexpr size_t PieceLimit = 258;
// The raw bytes that decide where a piece ends: the limit, and one more for the LF of a
// CR LF pair whose CR is the piece's last byte.
constexpr size_t PieceWindow = PieceLimit + 1;
constexpr char CtrlZ = 0x1A;

// The open phone book: raw bytes in ReadBuffer[start, end).
struct BookReader {
  FILE* file;
  size_t start;
  size_t end;
  bool atEnd;   // the file has no more bytes than those in the buffer
  bool failed;  // a read error was seen: the scan ends as at the end of the file
};

// One piece of a line as a text-mode read gives it, found in place in ReadBuffer.
struct Piece {
  const char* text;  // its first byte
  size_t length;     // up to its line end (no LF, no CR of a CR LF pair)
};

// The entry of the matching line; written and read by LookupCaller only (the message
// pump thread), returned to its caller.
constinit PhoneBookEntry KeptEntry = {nullptr, nullptr};
// Sizes of the blocks behind KeptEntry's fields, kept so that a match reuses them.
constinit size_t PatternCapacity = 0;
constinit size_t NameCapacity = 0;
// Raw file bytes; static because the pump thread's stack is small. LookupCaller only.
constinit char ReadBuffer[65536] = {};

// The phone book opened for reading, or null.
FILE* OpenBook(const char* phoneBookFile) {
  // Binary mode: NextPiece does the text-mode translation itself, alike on every platform.
  FILE* file = fopen(phoneBookFile, "rb");
  // The reader takes its blocks in one read each; the stream's own buffer would only copy.
  if (file != nullptr) setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// Moves the bytes not yet taken (fewer than a window) to the front and fills the rest.
void Refill(BookReader* reader) {
  size_t kept = reader->end - reader->start;
  memmove(ReadBuffer, ReadBuffer + reader->start, kept);
  reader->start = 0;
  size_t got = fread(ReadBuffer + kept, 1, sizeof ReadBuffer - kept, reader->file);
  reader->end = kept + got;
  // fread comes back short only at the end of the file or on an error.
  if (kept + got < sizeof ReadBuffer) reader->atEnd = true;
  if (ferror(reader->file)) reader->failed = true;
}

// Finds the next piece of a line where it lies in the buffer: at most 258 bytes, ended
// by its LF, where a CR LF pair counts as the one LF and a Ctrl-Z that is the last byte
// of the file is not read. False at the end of the file or on a read error.
bool NextPiece(BookReader* reader, Piece* piece) {
  for (;;) {
    const char* from = ReadBuffer + reader->start;
    size_t available = reader->end - reader->start;
    size_t searched = available < PieceLimit ? available : PieceLimit;
    const char* lineFeed = static_cast<const char*>(memchr(from, '\n', searched));
    if (lineFeed != nullptr) {
      size_t length = static_cast<size_t>(lineFeed - from);
      reader->start += length + 1;
      if (length > 0 && from[length - 1] == '\r') length--;
      *piece = {from, length};
      return true;
    }
    if (available >= PieceWindow) {
      // A full piece; an LF right after its last byte, a CR, makes the pair its line end.
      bool pair = from[PieceLimit - 1] == '\r' && from[PieceLimit] == '\n';
      reader->start += pair ? PieceWindow : PieceLimit;
      *piece = {from, pair ? PieceLimit - 1 : PieceLimit};
      return true;
    }
    if (reader->failed) return false;
    if (reader->atEnd) {
      // The last piece of the file, without a line feed.
      size_t length = available;
      if (length > 0 && from[length - 1] == CtrlZ) length--;
      reader->start = reader->end;
      *piece = {from, length};
      return length > 0;
    }
    Refill(reader);
  }
}

// Makes *field a copy of length bytes of text, reusing its block when it is big enough.
// On lack of memory the field is left null and nonzero is returned.
int KeepCopy(char** field, size_t* capacity, const char* text, size_t length) {
  if (length + 1 > *capacity) {
    free(*field);
    *capacity = 0;
    *field = static_cast<char*>(malloc(length + 1));
    if (*field == nullptr) return 1;
    *capacity = length + 1;
  }
  memcpy(*field, text, length);
  (*field)[length] = '\0';
  return 0;
}

inline unsigned char FoldCase(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

inline bool SameChar(unsigned char a, unsigned char b, int caseSensitive) {
  return caseSensitive ? a == b : FoldCase(a) == FoldCase(b);
}

bool SameText(const unsigned char* a, const unsigned char* b, size_t length, int caseSensitive) {
  for (size_t i = 0; i < length; i++)
    if (!SameChar(a[i], b[i], caseSensitive)) return false;
  return true;
}

// Failure table of a star-free segment for the search below: table[i] is the length of
// the longest proper prefix of segment[0..i] that is also its suffix.
void BuildFailureTable(const unsigned char* segment, size_t length, int caseSensitive,
                       uint32_t* table) {
  table[0] = 0;
  uint32_t k = 0;
  for (size_t i = 1; i < length; i++) {
    while (k > 0 && !SameChar(segment[i], segment[k], caseSensitive)) k = table[k - 1];
    if (SameChar(segment[i], segment[k], caseSensitive)) k++;
    table[i] = k;
  }
}

// The start of the leftmost place of segment in text, or -1 when there is none (or no
// memory for the failure table of a segment longer than a phone book line). A
// Knuth-Morris-Pratt search: text and segment are each read once, so it takes at most
// 2 x (text length + segment length) comparisons.
long FindSegment(const unsigned char* text, size_t textLength, const unsigned char* segment,
                 size_t length, int caseSensitive) {
  if (length > textLength) return -1;
  uint32_t onStack[PieceLimit];
  uint32_t* table = onStack;
  if (length > PieceLimit) {
    table = static_cast<uint32_t*>(malloc(length * sizeof *table));
    if (table == nullptr) return -1;
  }
  BuildFailureTable(segment, length, caseSensitive, table);
  long found = -1;
  size_t matched = 0;
  for (size_t i = 0; i < textLength; i++) {
    while (matched > 0 && !SameChar(text[i], segment[matched], caseSensitive))
      matched = table[matched - 1];
    if (SameChar(text[i], segment[matched], caseSensitive)) matched++;
    if (matched == length) {
      found = static_cast<long>(i + 1 - length);
      break;
    }
  }
  if (table != onStack) free(table);
  return found;
}

// The matcher on counted texts (the lookup's pattern lies unterminated in the read buffer).
//
// A pattern with stars is its star-free segments S0 * S1 * ... * Sk: the number must begin
// with S0 and end with Sk, and S1 to Sk-1 must lie in order, without overlapping, in the
// part between. Taking each of S1 to Sk-1 at its leftmost place after the one before is
// enough: if the segments fit at all, they fit when each is moved left to its leftmost
// place, since that leaves at least as much number for the segments after it. That is the
// answer of trying every place for every star in turn, as the plain recursion does: its
// first star tries the places from left to right and each inner star in turn, so it
// reaches a fit exactly when one exists. Each segment is searched once (FindSegment), and
// each search starts where the one before ended, so the whole match takes time in
// proportion to the length of the number plus the length of the pattern.
int MatchCounted(const unsigned char* number, size_t numberLength, const unsigned char* pattern,
                 size_t patternLength, int caseSensitive) {
  // S0, compared as it is walked: most phone book lines differ from the number early.
  size_t head = 0;
  for (; head < patternLength && pattern[head] != '*'; head++)
    if (head == numberLength || !SameChar(pattern[head], number[head], caseSensitive)) return 0;
  if (head == patternLength) return head == numberLength;

  size_t tailStart = patternLength;
  while (pattern[tailStart - 1] != '*') tailStart--;
  size_t tail = patternLength - tailStart;
  if (head + tail > numberLength) return 0;
  size_t end = numberLength - tail;
  if (!SameText(number + end, pattern + tailStart, tail, caseSensitive)) return 0;

  size_t at = head;  // where the next inner segment may begin
  for (size_t i = head + 1; i < tailStart;) {
    size_t segmentEnd = i;
    while (pattern[segmentEnd] != '*') segmentEnd++;
    size_t length = segmentEnd - i;
    if (length > 0) {
      long found = FindSegment(number + at, end - at, pattern + i, length, caseSensitive);
      if (found < 0) return 0;
      at += static_cast<size_t>(found) + length;
    }
    i = segmentEnd + 1;
  }
  return 1;
}

}  // namespace

const PhoneBookEntry* LookupCaller(const char* phoneBookFile, const char* number) {
  if (phoneBookFile == nullptr || phoneBookFile[0] == '\0') return nullptr;
  FILE* file = OpenBook(phoneBookFile);
  if (file == nullptr) return nullptr;
  BookReader reader = {file, 0, 0, false, false};

  const unsigned char* digits = reinterpret_cast<const unsigned char*>(number);
  size_t digitCount = number != nullptr ? strlen(number) : 0;
  const PhoneBookEntry* found = nullptr;
  Piece piece;
  // Each piece is examined where it lies; only the matching line is copied.
  while (number != nullptr && found == nullptr && NextPiece(&reader, &piece)) {
    // The piece is examined as text: a NUL byte in it ends what is seen of it, so a
    // semicolon behind it is not seen either.
    const unsigned char* text = reinterpret_cast<const unsigned char*>(piece.text);
    size_t patternLength = 0;
    bool star = false;
    bool differs = false;
    for (; patternLength < piece.length; patternLength++) {
      unsigned char c = text[patternLength];
      if (c == ';' || c == '\0') break;
      if (c == '*') star = true;
      // Before the first star the pattern must equal the number: most lines stop here.
      if (!star &&
          (patternLength == digitCount || FoldCase(c) != FoldCase(digits[patternLength]))) {
        differs = true;
        break;
      }
    }
    if (differs || patternLength == piece.length || text[patternLength] != ';') continue;
    if (star ? !MatchCounted(digits, digitCount, text, patternLength, 0)
             : patternLength != digitCount)
      continue;
    const char* name = piece.text + patternLength + 1;
    size_t nameLength = piece.length - patternLength - 1;
    const char* nul = static_cast<const char*>(memchr(name, '\0', nameLength));
    if (nul != nullptr) nameLength = static_cast<size_t>(nul - name);
    // Lack of memory for a copy: the line counts as not matching.
    if (KeepCopy(&KeptEntry.pattern, &PatternCapacity, piece.text, patternLength) != 0 ||
        KeepCopy(&KeptEntry.name, &NameCapacity, name, nameLength) != 0)
      continue;
    found = &KeptEntry;
  }
  fclose(file);
  return found;
}

int MatchNumberPattern(const char* number, const char* pattern, int caseSensitive) {
  if (number == nullptr || pattern == nullptr) return 0;
  // Texts equal byte for byte need no test of their own: every star then covers itself.
  return MatchCounted(reinterpret_cast<const unsigned char*>(number), strlen(number),
                      reinterpret_cast<const unsigned char*>(pattern), strlen(pattern),
                      caseSensitive);
}
