// Phone book lookup: first matching line of a plain-text file, read afresh on every call.
#include "phonebook/phonebook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/ascii.h"

namespace {

// A read takes at most this many bytes of a line, its line feed counted.
constexpr size_t PieceLimit = 258;
// The raw bytes that decide where a piece ends: the limit, and one more for the LF of a
// CR LF pair whose CR is the piece's last byte.
constexpr size_t PieceWindow = PieceLimit + 1;
constexpr char CtrlZ = 0x1A;

// The open phone book: raw bytes not yet taken in ReadBuffer[start, end).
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
// Every read fills the block behind the lead, at the same place and in whole blocks of the
// file, as the page cache holds them; the lead takes the bytes of a piece that the block
// before ended in.
constexpr size_t ReadLead = 512;
constexpr size_t ReadBlock = 65536;
alignas(64) constinit char ReadBuffer[ReadLead + ReadBlock] = {};

// Opens the phone book for reading, or null. Only a plain file is read: a FIFO would hold
// the pump in the open or the read for ever, and a device such as /dev/zero never ends,
// so anything else reads as unreadable and the call shows its number. The open does
// not wait, and the descriptor is not inherited by anything the driver starts.
FILE* OpenPhoneBook(const char* phoneBookFile) {
  int fd = open(phoneBookFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  FILE* file = nullptr;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) file = fdopen(fd, "rb");
  if (file == nullptr) close(fd);
  return file;
}

// Moves the bytes not yet taken (fewer than a window) into the lead, just before the
// block, and reads the next block.
void Refill(BookReader* reader) {
  size_t kept = reader->end - reader->start;
  memmove(ReadBuffer + ReadLead - kept, ReadBuffer + reader->start, kept);
  reader->start = ReadLead - kept;
  size_t got = fread(ReadBuffer + ReadLead, 1, ReadBlock, reader->file);
  reader->end = ReadLead + got;
  // fread comes back short only at the end of the file or on an error.
  if (got < ReadBlock) reader->atEnd = true;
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

// Each byte as the matcher compares it: ASCII letters in upper case, everything else as
// it is.
constexpr struct FoldTable {
  unsigned char folded[256];
  constexpr FoldTable() : folded() {
    for (int c = 0; c < 256; c++) folded[c] = UpperAscii(static_cast<unsigned char>(c));
  }
} Folded;

// A byte of the pattern walk in LookupCaller: folded, except that the bytes which end or
// change the walk become lower-case letters, which no folded byte of the number equals.
constexpr unsigned char PieceSemicolon = 'b';
constexpr unsigned char PieceStar = 'c';
constexpr unsigned char PieceNul = 'd';
constexpr unsigned char NumberEnded = 'a';
constexpr struct PieceTable {
  unsigned char folded[256];
  constexpr PieceTable() : folded() {
    for (int c = 0; c < 256; c++) folded[c] = Folded.folded[c];
    folded[static_cast<unsigned char>(';')] = PieceSemicolon;
    folded[static_cast<unsigned char>('*')] = PieceStar;
    folded[0] = PieceNul;
  }
} PieceFolded;

template <bool CaseSensitive>
inline unsigned char Compared(unsigned char c) {
  return CaseSensitive ? c : Folded.folded[c];
}

// Where a segment lies unterminated in the pattern, and its bytes as compared.
template <bool CaseSensitive>
struct Segment {
  const unsigned char* text;
  size_t length;
  unsigned char at(size_t i) const { return Compared<CaseSensitive>(text[i]); }
};

// Failure table of a star-free segment, in Knuth's form: after a mismatch at position i
// of the segment, the search goes on comparing the same text character with position
// table[i] (-1: with position 0 and the next text character). A fall-back whose character
// equals the one that just failed is skipped, so no mismatch walks down a run of equal
// characters one by one.
template <bool CaseSensitive>
void BuildFailureTable(const Segment<CaseSensitive>& segment, int32_t* table) {
  table[0] = -1;
  int32_t candidate = 0;
  for (size_t i = 1; i < segment.length; i++, candidate++) {
    if (segment.at(i) == segment.at(static_cast<size_t>(candidate))) {
      table[i] = table[candidate];
      continue;
    }
    table[i] = candidate;
    while (candidate >= 0 && segment.at(i) != segment.at(static_cast<size_t>(candidate)))
      candidate = table[candidate];
  }
}

// The start of the leftmost place of the segment in text, or -1 when there is none (or no
// memory for the failure table of a segment longer than a phone book line). A
// Knuth-Morris-Pratt search: it never goes back in the text, each text character is
// compared at most twice on average, and the table is made in one pass over the segment,
// so it takes time in proportion to the text's length plus the segment's.
template <bool CaseSensitive>
long FindSegment(const unsigned char* text, size_t textLength,
                 const Segment<CaseSensitive>& segment) {
  if (segment.length > textLength) return -1;
  if (segment.length == 1) {
    // One character needs no table.
    for (size_t i = 0; i < textLength; i++)
      if (Compared<CaseSensitive>(text[i]) == segment.at(0)) return static_cast<long>(i);
    return -1;
  }
  int32_t onStack[PieceLimit];
  int32_t* table = onStack;
  if (segment.length > PieceLimit) {
    table = static_cast<int32_t*>(malloc(segment.length * sizeof *table));
    if (table == nullptr) return -1;
  }
  BuildFailureTable(segment, table);
  long found = -1;
  int32_t matched = 0;
  for (size_t i = 0; i < textLength;) {
    if (Compared<CaseSensitive>(text[i]) == segment.at(static_cast<size_t>(matched))) {
      i++;
      if (static_cast<size_t>(++matched) == segment.length) {
        found = static_cast<long>(i - segment.length);
        break;
      }
      continue;
    }
    matched = table[matched];
    if (matched < 0) {
      i++;
      matched = 0;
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
// answer of trying every place for every star in turn, as the plain recursion does: it
// gives true exactly when some choice of places fits. Each segment is searched once
// (FindSegment), and each search starts where the one before ended, so the whole match
// takes time in proportion to the length of the number plus the length of the pattern.
template <bool CaseSensitive>
int MatchCounted(const unsigned char* number, size_t numberLength, const unsigned char* pattern,
                 size_t patternLength) {
  // S0, compared as it is walked: most phone book lines differ from the number early.
  size_t head = 0;
  for (; head < patternLength && pattern[head] != '*'; head++)
    if (head == numberLength ||
        Compared<CaseSensitive>(pattern[head]) != Compared<CaseSensitive>(number[head]))
      return 0;
  if (head == patternLength) return head == numberLength;

  size_t tailStart = patternLength;
  while (pattern[tailStart - 1] != '*') tailStart--;
  size_t tail = patternLength - tailStart;
  if (head + tail > numberLength) return 0;
  size_t end = numberLength - tail;
  for (size_t i = 0; i < tail; i++)
    if (Compared<CaseSensitive>(pattern[tailStart + i]) != Compared<CaseSensitive>(number[end + i]))
      return 0;

  size_t at = head;  // where the next inner segment may begin
  for (size_t i = head + 1; i < tailStart;) {
    size_t segmentEnd = i;
    while (pattern[segmentEnd] != '*') segmentEnd++;
    Segment<CaseSensitive> segment = {pattern + i, segmentEnd - i};
    if (segment.length > 0) {
      long found = FindSegment(number + at, end - at, segment);
      if (found < 0) return 0;
      at += static_cast<size_t>(found) + segment.length;
    }
    i = segmentEnd + 1;
  }
  return 1;
}

}  // namespace

const char* PhoneBookProblem(const char* phoneBookFile) {
  errno = 0;
  FILE* file = OpenPhoneBook(phoneBookFile);
  if (file != nullptr) {
    fclose(file);
    return nullptr;
  }
  return errno != 0 ? strerror(errno) : "not a plain file";
}

const PhoneBookEntry* LookupCaller(const char* phoneBookFile, const char* number,
                                   size_t numberLength) {
  if (phoneBookFile == nullptr || phoneBookFile[0] == '\0') return nullptr;
  // Binary mode: NextPiece does the text-mode translation itself, alike on every platform.
  FILE* file = OpenPhoneBook(phoneBookFile);
  if (file == nullptr) return nullptr;
  // The reader takes its blocks in one read each; the stream's own buffer would only copy.
  setvbuf(file, nullptr, _IONBF, 0);
  BookReader reader = {file, ReadLead, ReadLead, false, false};

  const unsigned char* digits = reinterpret_cast<const unsigned char*>(number);
  size_t digitCount = number != nullptr ? numberLength : 0;
  // The number as the pattern walk below compares it, as far as a pattern can reach.
  unsigned char wanted[PieceLimit];
  for (size_t i = 0; i < PieceLimit; i++)
    wanted[i] = i < digitCount ? Folded.folded[digits[i]] : NumberEnded;

  const PhoneBookEntry* found = nullptr;
  Piece piece;
  // Each piece is examined where it lies; only the matching line is copied.
  while (number != nullptr && found == nullptr && NextPiece(&reader, &piece)) {
    const unsigned char* text = reinterpret_cast<const unsigned char*>(piece.text);
    // Up to its first star the pattern must equal the number: most lines stop here.
    size_t walked = 0;
    unsigned char seen = 0;
    while (walked < piece.length && (seen = PieceFolded.folded[text[walked]]) == wanted[walked])
      walked++;
    if (walked == piece.length || (seen != PieceSemicolon && seen != PieceStar)) continue;
    // The piece is examined as text: a NUL byte in it ends what is seen of it, so a
    // semicolon behind it is not seen either.
    size_t patternLength = walked;
    while (patternLength < piece.length && text[patternLength] != ';' &&
           text[patternLength] != '\0')
      patternLength++;
    if (patternLength == piece.length || text[patternLength] != ';') continue;
    if (seen == PieceStar ? !MatchCounted<false>(digits, digitCount, text, patternLength)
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
  const unsigned char* n = reinterpret_cast<const unsigned char*>(number);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  return caseSensitive ? MatchCounted<true>(n, strlen(number), p, strlen(pattern))
                       : MatchCounted<false>(n, strlen(number), p, strlen(pattern));
}
