// Phone book lookup: first matching line of a plain-text file, read afresh on every call.
#include "phonebook/phonebook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/ascii.h"

namespace {

// A read takes at most this many bytes of a line, its line feed counted.
constexpr size_t PieceLimit = 258;
constexpr char CtrlZ = 0x1A;

// The open phone book: raw bytes in ReadBuffer[start, end).
struct BookReader {
  FILE* file;
  size_t start;
  size_t end;
  bool failed;  // a read error was seen: the scan ends as at the end of the file
};

// The entry of the line examined last; written and read by LookupCaller only (the
// message pump thread), returned to its caller.
constinit PhoneBookEntry KeptEntry = {nullptr, nullptr};
// Sizes of the blocks behind KeptEntry's fields, kept so that a line reuses them.
constinit size_t PatternCapacity = 0;
constinit size_t NameCapacity = 0;
// Raw file bytes; static because the pump thread's stack is small. LookupCaller only.
constinit char ReadBuffer[65536] = {};

// Fills the empty buffer; false at the end of the file or on a read error.
bool Refill(BookReader* reader) {
  reader->start = 0;
  reader->end = fread(ReadBuffer, 1, sizeof ReadBuffer, reader->file);
  if (reader->end == 0 && ferror(reader->file)) reader->failed = true;
  return reader->end > 0;
}

bool AtEndOfFile(BookReader* reader) { return reader->start == reader->end && !Refill(reader); }

// Reads the next piece of a line as a text-mode read would see it: a CR LF pair is one
// LF before the limit counts, and a Ctrl-Z that is the last byte of the file is not
// read. Returns the length put into piece (NUL-terminated), or -1 at the end or on error.
long ReadPiece(BookReader* reader, char* piece) {
  size_t length = 0;
  bool lineEnded = false;
  while (length < PieceLimit && !lineEnded) {
    if (AtEndOfFile(reader)) break;
    size_t available = reader->end - reader->start;
    if (available > PieceLimit - length) available = PieceLimit - length;
    const char* from = ReadBuffer + reader->start;
    const char* lineFeed = static_cast<const char*>(memchr(from, '\n', available));
    size_t taken = lineFeed != nullptr ? static_cast<size_t>(lineFeed - from) + 1 : available;
    memcpy(piece + length, from, taken);
    length += taken;
    reader->start += taken;
    lineEnded = lineFeed != nullptr;
  }
  if (reader->failed) return -1;
  if (lineEnded) {
    if (length >= 2 && piece[length - 2] == '\r') piece[--length - 1] = '\n';
  } else if (length > 0 && piece[length - 1] == '\r') {
    // The piece is full; an LF right after its CR makes the pair one LF inside it.
    if (!AtEndOfFile(reader) && ReadBuffer[reader->start] == '\n') {
      reader->start++;
      piece[length - 1] = '\n';
    }
  } else if (length > 0 && piece[length - 1] == CtrlZ && AtEndOfFile(reader)) {
    length--;
  }
  // Nothing left (or only the final Ctrl-Z): the end of the file.
  if (reader->failed || length == 0) return -1;
  piece[length] = '\0';
  return static_cast<long>(length);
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

}  // namespace

const PhoneBookEntry* LookupCaller(const char* phoneBookFile, const char* number) {
  if (phoneBookFile == nullptr || phoneBookFile[0] == '\0') return nullptr;
  // Binary mode: ReadPiece does the text-mode translation itself, alike on every platform.
  BookReader reader = {OpenPhoneBook(phoneBookFile), 0, 0, false};
  if (reader.file == nullptr) return nullptr;
  // The reader takes its blocks in one read each; the stream's own buffer would only copy.
  setvbuf(reader.file, nullptr, _IONBF, 0);

  char piece[PieceLimit + 1];
  const PhoneBookEntry* found = nullptr;
  while (found == nullptr && ReadPiece(&reader, piece) >= 0) {
    // The piece is examined as text: a NUL byte in it ends what is seen of it.
    char* semicolon = strchr(piece, ';');
    if (semicolon == nullptr) continue;
    const char* name = semicolon + 1;
    const char* lineFeed = strchr(name, '\n');
    size_t nameLength = lineFeed != nullptr ? static_cast<size_t>(lineFeed - name) : strlen(name);
    if (KeepCopy(&KeptEntry.pattern, &PatternCapacity, piece,
                 static_cast<size_t>(semicolon - piece)) != 0 ||
        KeepCopy(&KeptEntry.name, &NameCapacity, name, nameLength) != 0)
      continue;
    if (MatchNumberPattern(number, KeptEntry.pattern, 0)) found = &KeptEntry;
  }
  fclose(reader.file);
  return found;
}

// Star backtracking: on a mismatch only the latest "*" takes one more character, since
// any earlier "*" could only re-cover what the latest one covers. This gives the same
// result as trying every position for every "*" in turn, in O(length of number x length
// of pattern) steps instead of exponential ones. Nor does a "*" ever need the place just
// past the number's end: the pattern after it could only match there if it were all
// stars, and then it matches where the "*" begins too.
int MatchNumberPattern(const char* number, const char* pattern, int caseSensitive) {
  if (number == nullptr || pattern == nullptr) return 0;
  const unsigned char* n = reinterpret_cast<const unsigned char*>(number);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* afterStar = nullptr;    // pattern just behind the latest "*"
  const unsigned char* starCovered = nullptr;  // number position where that "*" ends now
  while (*n != '\0') {
    if (*p == '*') {
      if (p[1] == '\0') return 1;
      afterStar = ++p;
      starCovered = n;
      continue;
    }
    if (*p != '\0' && (caseSensitive ? *p == *n : UpperAscii(*p) == UpperAscii(*n))) {
      p++;
      n++;
      continue;
    }
    if (afterStar == nullptr) return 0;
    p = afterStar;
    n = ++starCovered;
  }
  while (*p == '*') p++;
  return *p == '\0';
}
