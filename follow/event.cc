// The event feed's lines read back: a small JSON reader for flat objects, and the
// fields each kind of line must carry.
#include "follow/event.h"

#include <cstdint>

namespace {

// Nested values of keys a newer monitor may add are skipped up to this depth; deeper
// ones are refused so that no line can exhaust the stack.
constexpr int kDeepestNesting = 16;

// True and false are types of their own, so a Value needs no boolean member. kNested records just
// that an object or array was passed over; its contents are not kept.
enum class ValueType { kString, kNumber, kTrue, kFalse, kNull, kNested };

// The type says which member counts: text for a string, number for a number, and number only while
// integer is true.
struct Value {
  ValueType type = ValueType::kNull;
  std::string text;      // a string's bytes
  long long number = 0;  // an integer's value
  bool integer = false;  // the number is an integer that fits
};

// A cursor over text it does not own. The functions below move at forward as they accept input and
// do not put it back after a failure, so a failed read must end the whole parse, as it does in
// ParseFeedEvent.
struct Reader {
  std::string_view text;
  size_t at = 0;

  bool AtEnd() const { return at >= text.size(); }
  // Gives NUL at the end of the text, which spares the callers a bounds check. A real NUL byte
  // looks the same here, so the check for trailing input uses AtEnd instead.
  char Peek() const { return AtEnd() ? '\0' : text[at]; }
  void SkipSpace() {
    while (!AtEnd() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
      at++;
  }
  // Blanks before c are passed over even when c is not there. Code that must not allow blanks,
  // such as the inside of a number, uses Peek.
  bool Take(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    at++;
    return true;
  }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at reader's position, or -1.
long ReadHex4(Reader* reader) {
  // Checked before the loop, which indexes the text directly.
  if (reader->at + 4 > reader->text.size()) return -1;
  long value = 0;
  for (int i = 0; i < 4; i++) {
    int digit = HexDigit(reader->text[reader->at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  // Moved only once all four digits have proved valid.
  reader->at += 4;
  return value;
}

// Expects a code point up to 0x10FFFF that is no surrogate half, which ReadString sees to. U+20AC
// takes the three-byte branch: 0xE0|0x2, 0x80|0x02 and 0x80|0x2C give E2 82 AC.
void AppendUtf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// A string from its opening quote on. The monitor writes a byte it cannot send as UTF-8
// as \u0080 to \u00FF and copies every character from U+0080 on as it is, so such an
// escape is that byte again; any other escape is its character in UTF-8.
int ReadString(Reader* reader, std::string* out) {
  if (!reader->Take('"')) return 1;
  out->clear();
  for (;;) {
    if (reader->AtEnd()) return 1;
    char c = reader->text[reader->at++];
    if (c == '"') return 0;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return 1;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (reader->AtEnd()) return 1;
    char escape = reader->text[reader->at++];
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        out->push_back(escape);
        // Continues the outer loop with the next character. Only the 'u' case leaves the switch by
        // break and goes on to the hex digits.
        continue;
      case 'b':
        out->push_back('\b');
        continue;
      case 'f':
        out->push_back('\f');
        continue;
      case 'n':
        out->push_back('\n');
        continue;
      case 'r':
        out->push_back('\r');
        continue;
      case 't':
        out->push_back('\t');
        continue;
      case 'u':
        break;
      default:
        return 1;
    }
    long code = ReadHex4(reader);
    if (code < 0) return 1;
    if (code >= 0x80 && code <= 0xFF) {
      out->push_back(static_cast<char>(code));
      continue;
    }
    if (code >= 0xD800 && code <= 0xDBFF && reader->text.substr(reader->at, 2) == "\\u") {
      reader->at += 2;
      long low = ReadHex4(reader);
      // The lower bound also catches the -1 of malformed hex digits.
      if (low < 0xDC00 || low > 0xDFFF) return 1;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      return 1;  // half of a pair
    }
    AppendUtf8(out, static_cast<uint32_t>(code));
  }
}

// A JSON number; value->integer says whether it is an integer that fits a long long.
int ReadNumber(Reader* reader, Value* value) {
  bool negative = reader->Peek() == '-';
  if (negative) reader->at++;
  size_t digits = reader->at;
  long long number = 0;
  bool fits = true;
  while (reader->Peek() >= '0' && reader->Peek() <= '9') {
    int digit = reader->text[reader->at++] - '0';
    // Tested before the multiplication, so number never overflows. With 922337203685477580 read so
    // far, a 7 still fits (the largest long long) and an 8 does not. Later digits are still
    // consumed, so the number is read to its end.
    if (number > (INT64_MAX - digit) / 10) fits = false;
    if (fits) number = number * 10 + digit;
  }
  size_t count = reader->at - digits;
  // Refuses a leading zero as in 07, but not 0 itself. No digits at all also ends here, which is
  // how ReadValue rejects a character that starts no value.
  if (count == 0 || (count > 1 && reader->text[digits] == '0')) return 1;
  bool fraction = false;
  if (reader->Peek() == '.') {
    reader->at++;
    size_t from = reader->at;
    while (reader->Peek() >= '0' && reader->Peek() <= '9') reader->at++;
    if (reader->at == from) return 1;
    // Any fraction or exponent makes the number a non-integer, so 1.0 and 1e3 are valid JSON but
    // are refused for a field that wants a whole number.
    fraction = true;
  }
  if (reader->Peek() == 'e' || reader->Peek() == 'E') {
    reader->at++;
    if (reader->Peek() == '+' || reader->Peek() == '-') reader->at++;
    size_t from = reader->at;
    while (reader->Peek() >= '0' && reader->Peek() <= '9') reader->at++;
    if (reader->at == from) return 1;
    fraction = true;
  }
  value->type = ValueType::kNumber;
  value->integer = fits && !fraction;
  // Negating cannot overflow, as number is at most INT64_MAX. The result means nothing unless
  // integer is true.
  value->number = negative ? -number : number;
  return 0;
}

// Does not look at what follows the word: "trueX" passes here and fails when the caller then wants
// a comma or a closing bracket.
int ReadWord(Reader* reader, std::string_view word) {
  if (reader->text.substr(reader->at, word.size()) != word) return 1;
  reader->at += word.size();
  return 0;
}

// Declared ahead because ReadValue and SkipNested call each other.
int ReadValue(Reader* reader, Value* value, int depth);

// An object or array whose contents nobody reads.
int SkipNested(Reader* reader, int depth) {
  // ParseFeedEvent starts at depth 1, so values nested 15 deep inside the line's object pass and
  // the sixteenth level is refused.
  if (depth >= kDeepestNesting) return 1;
  char open = reader->text[reader->at++];
  char close = open == '{' ? '}' : ']';
  // An empty object or array can close only here. After a comma a value must follow, so [1,] is
  // refused.
  if (reader->Take(close)) return 0;
  for (;;) {
    Value ignored;
    if (open == '{') {
      reader->SkipSpace();
      if (ReadString(reader, &ignored.text) != 0 || !reader->Take(':')) return 1;
    }
    if (ReadValue(reader, &ignored, depth + 1) != 0) return 1;
    if (reader->Take(close)) return 0;
    if (!reader->Take(',')) return 1;
  }
}

// The first character after blanks decides the type. SkipNested relies on this check, since it
// takes the opening bracket without testing it.
int ReadValue(Reader* reader, Value* value, int depth) {
  reader->SkipSpace();
  switch (reader->Peek()) {
    case '"':
      value->type = ValueType::kString;
      return ReadString(reader, &value->text);
    case 't':
      value->type = ValueType::kTrue;
      return ReadWord(reader, "true");
    case 'f':
      value->type = ValueType::kFalse;
      return ReadWord(reader, "false");
    case 'n':
      value->type = ValueType::kNull;
      return ReadWord(reader, "null");
    case '{':
    case '[':
      value->type = ValueType::kNested;
      return SkipNested(reader, depth);
    default:
      return ReadNumber(reader, value);
  }
}

// The keys of the feed, each a bit in the set of keys a line carried.
enum Key : unsigned {
  kEvent = 1u << 0,
  kProgram = 1u << 1,
  kVersion = 1u << 2,
  kPipe = 1u << 3,
  kStarted = 1u << 4,
  kId = 1u << 5,
  kTime = 1u << 6,
  kNumber = 1u << 7,
  kShown = 1u << 8,
  kName = 1u << 9,
  kExtension = 1u << 10,
  kEaz = 1u << 11,
  kCalled = 1u << 12,
  kService = 1u << 13,
  kLine = 1u << 14,
  kReplayed = 1u << 15,
  kOutcome = 1u << 16,
  kRangMs = 1u << 17,
};

bool IsString(const Value& v) { return v.type == ValueType::kString; }

// Stores one key's value in *event; 0, or nonzero when the value has the wrong type.
int Store(std::string_view key, Value* v, FeedEvent* event, std::string* kind, unsigned* seen) {
  // Here and in the helpers below, the bit is set only after the type check, so a bit in seen
  // means the key was there with a value of the right type.
  auto text = [&](unsigned bit, std::string* field) {
    if (!IsString(*v)) return 1;
    *field = std::move(v->text);
    *seen |= bit;
    return 0;
  };
  auto optionalText = [&](unsigned bit, std::optional<std::string>* field) {
    // Null counts as seen: "name":null meets the needs of a ring line, while a line without the
    // key "name" does not.
    if (v->type == ValueType::kNull) {
      field->reset();
    } else if (IsString(*v)) {
      *field = std::move(v->text);
    } else {
      return 1;
    }
    *seen |= bit;
    return 0;
  };
  // Both bounds are inclusive. The integer flag is tested before number, which has no meaning
  // without it.
  auto whole = [&](unsigned bit, long long low, long long high, long long* field) {
    if (v->type != ValueType::kNumber || !v->integer || v->number < low || v->number > high)
      return 1;
    *field = v->number;
    *seen |= bit;
    return 0;
  };
  // The kind is kept apart from the event and judged after the last key, so "event" may stand
  // anywhere in the line.
  if (key == "event") return text(kEvent, kind);
  if (key == "program") return text(kProgram, &event->program);
  if (key == "version") return text(kVersion, &event->version);
  if (key == "pipe") return text(kPipe, &event->pipe);
  if (key == "started") return text(kStarted, &event->started);
  if (key == "id") return whole(kId, 0, INT64_MAX, &event->id);
  if (key == "time") return text(kTime, &event->time);
  if (key == "number") return text(kNumber, &event->number);
  if (key == "shown") return text(kShown, &event->shown);
  if (key == "name") return optionalText(kName, &event->name);
  if (key == "extension") return optionalText(kExtension, &event->extension);
  if (key == "called") return text(kCalled, &event->called);
  if (key == "line") return text(kLine, &event->line);
  if (key == "outcome") return text(kOutcome, &event->outcome);
  if (key == "rang_ms") return whole(kRangMs, 0, INT64_MAX, &event->rangMs);
  // The range is checked on a long long first; the limits passed below, 255 and 15, fit an int, so
  // the cast loses nothing.
  auto optionalWhole = [&](unsigned bit, long long high, std::optional<int>* field) {
    long long value = 0;
    if (v->type == ValueType::kNull) {
      field->reset();
      *seen |= bit;
      return 0;
    }
    if (whole(bit, 0, high, &value) != 0) return 1;
    *field = static_cast<int>(value);
    return 0;
  };
  if (key == "service") return optionalWhole(kService, 255, &event->service);
  if (key == "eaz") return optionalWhole(kEaz, 15, &event->eaz);
  if (key == "replayed") {
    if (v->type != ValueType::kTrue && v->type != ValueType::kFalse) return 1;
    event->replayed = v->type == ValueType::kTrue;
    *seen |= kReplayed;
    return 0;
  }
  // Its value has already been read as valid JSON and is dropped. Known keys are checked in every
  // kind of line, so a live line with a text as its id is refused.
  return 0;  // a key of a newer monitor
}

}  // namespace

// Fills the event key by key, then checks that its kind had all it needs. After a nonzero result
// *event may be partly filled. A repeated key overwrites the earlier value.
int ParseFeedEvent(std::string_view line, FeedEvent* event) {
  *event = FeedEvent{};
  Reader reader{line};
  if (!reader.Take('{')) return 1;
  std::string kind;
  unsigned seen = 0;
  // An empty object passes this point with no kind and is refused below.
  if (!reader.Take('}')) {
    for (;;) {
      std::string key;
      reader.SkipSpace();
      if (ReadString(&reader, &key) != 0 || !reader.Take(':')) return 1;
      Value value;
      if (ReadValue(&reader, &value, 1) != 0) return 1;
      if (Store(key, &value, event, &kind, &seen) != 0) return 1;
      if (reader.Take('}')) break;
      if (!reader.Take(',')) return 1;
    }
  }
  reader.SkipSpace();
  // Anything but blanks after the closing brace refuses the line, a second object included.
  if (!reader.AtEnd()) return 1;

  unsigned needed;
  if (kind == "hello") {
    event->kind = FeedEventKind::kHello;
    needed = kProgram | kVersion | kPipe | kStarted;
  } else if (kind == "live") {
    event->kind = FeedEventKind::kLive;
    // With nothing needed, the final test holds whatever other keys came along.
    needed = 0;
  } else if (kind == "ring") {
    event->kind = FeedEventKind::kRing;
    needed = kId | kTime | kNumber | kShown | kName | kExtension | kEaz | kCalled | kService |
             kLine | kReplayed;
  } else if (kind == "end") {
    event->kind = FeedEventKind::kEnd;
    needed = kId | kTime | kOutcome | kRangMs | kReplayed;
  } else {
    return 1;
  }
  // Tests the needed bits alone, so extra known keys do no harm, but one missing bit refuses the
  // line.
  return (seen & needed) == needed ? 0 : 1;
}
