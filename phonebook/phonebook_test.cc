// Tests of the phone book: the number pattern matcher and the reading of the file.
#include "phonebook/phonebook.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/lookup_reference.h"
#include "tests/support/match_reference.h"

namespace {

// One row of the matcher table. number and pattern may be null, and the matcher must then answer
// 0. The pointers are borrowed: rows built from c_str() need their strings defined above the
// table, because globals in one source file are initialised in the order of their definitions.
struct MatchCase {
  const char* number;
  const char* pattern;
  int caseSensitive;
  int expected;
  const char* why;
};

// 128 stars in 256 bytes, about the longest pattern a phone book line can hold.
const std::string WorstPattern = [] {
  // 127 times "*1" gives 254 characters and the closing "*2" makes 256. A match needs at least 127
  // ones followed by a 2 at the very end.
  std::string pattern;
  for (int i = 0; i < 127; i++) pattern += "*1";
  return pattern + "*2";
}();
// Without a 2 the match must fail, but a matcher that retries each star in turn finds that out
// only after trying a huge number of ways to share 38 ones among the stars.
const std::string OnesNumber(38, '1');
// The final "*2" fits here, so a check of the number's end alone does not reject it; the 37 ones
// then fall short of the 127 the pattern asks for.
const std::string OnesAndTwo = std::string(37, '1') + "2";
// The shapes that cost a search trying one place after the other the most: a run that
// fails only at its last character, against the longest calling number.
const std::string Ones254(254, '1');
// Also 254 characters, so it differs from Ones254 only in the last one, which turns the same
// patterns from a miss into a match.
const std::string Ones253Two = std::string(253, '1') + "2";
// The text after the star is 128 characters long, so against 254 ones it has 127 possible places,
// and at each the first 127 characters agree before the 2 fails.
const std::string RunAndTwo = "*" + std::string(127, '1') + "2";
// The literal 1 takes the number's first character. In the matching case the star covers the next
// 126 ones, and the last 127 characters meet 126 ones and the 2.
const std::string LiteralRunAndTwo = "1*" + std::string(126, '1') + "2";
// Lower-case letters with an upper-case end, set against numbers with the cases swapped, so that
// each comparison in the run has to fold and folding is needed in both directions.
const std::string LetterRun = "*" + std::string(127, 'a') + "B";
const std::string UpperA254(254, 'A');
const std::string UpperA253B = std::string(253, 'A') + "b";
// Each star has to cover 40 of the 100 ones in front of a 2 in TwoRunsNumber, since only the last
// 60 ones of a run stand right before its 2.
const std::string TwoRuns = "*" + std::string(60, '1') + "2*" + std::string(60, '1') + "2";
const std::string TwoRunsNumber = std::string(100, '1') + "2" + std::string(100, '1') + "2";

// Each row goes to the matcher and, except for those with WorstPattern, also to the reference
// matcher, so a new row needs a pattern that the reference can finish in reasonable time. A hex
// escape takes in every hex digit after it, so a letter from a to f or a digit right behind one
// would change the byte.
const MatchCase MatchCases[] = {
    {"555", "555", 0, 1, "a plain number equals itself"},
    {"5555", "555", 0, 0, "a pattern without * must cover the whole number"},
    {"55", "555", 0, 0, "a number shorter than the pattern"},
    {"12", "12*", 0, 1, "a final * also covers nothing"},
    {"123", "12*", 0, 1, "a final * covers the rest"},
    {"19", "1*9", 0, 1, "an inner * covers nothing"},
    {"189", "1*9", 0, 1, "an inner * covers one digit"},
    {"1", "1*9", 0, 0, "the digit after the * is missing"},
    {"1232", "1*3", 0, 0, "the pattern's end must meet the number's end"},
    {"12333", "1*3", 0, 1, "the * covers up to the last 3"},
    {"123", "123*3", 0, 0, "the * never looks past the end of the number"},
    {"1233", "123*3", 0, 1, "the * covers nothing, the last 3 meets the last digit"},
    {"abb", "*b*b", 0, 1, "two stars, each before one b"},
    {"ab", "*b*b", 0, 0, "one b cannot serve two"},
    {"", "*", 0, 1, "a lone * matches the empty number"},
    {"0301234", "*", 0, 1, "a lone * matches every number"},
    {"", "**", 0, 1, "stars that cover nothing"},
    {"1", "1**", 0, 1, "stars after the end of the number"},
    {"", "", 0, 1, "an empty pattern matches the empty number"},
    {"1", "", 0, 0, "an empty pattern matches nothing else"},
    {"", "1", 0, 0, "the empty number matches no digit"},
    {"?", "?", 0, 1, "a question mark is literal"},
    {"1", "?", 0, 0, "a question mark is no single-character wildcard"},
    {"1*2", "1*2", 0, 1, "equal texts match, a * in the number included"},
    {"1x2", "1*2", 0, 1, "the * covers a letter"},
    {"abc", "ABC", 0, 1, "letters fold"},
    {"ABC", "abc", 0, 1, "letters fold both ways"},
    {"abc", "ABC", 1, 0, "no folding when case counts"},
    {"abc", "abc", 1, 1, "equal letters when case counts"},
    {"[", "{", 0, 0, "only letters fold: [ and { differ in the case bit only"},
    {"@", "`", 0, 0, "only letters fold: @ and ` differ in the case bit only"},
    {"\xE1", "\xC1", 0, 0, "bytes from 0x80 up do not fold"},
    {"\xFF", "\xDF", 0, 0, "0xFF is no lower-case letter"},
    {"\xE1", "\xE1", 0, 1, "a byte from 0x80 up matches itself"},
    {"9\xE1", "*\xE1", 0, 1, "a high byte after a *"},
    {"1 2", "1 2", 0, 1, "blanks compare like digits"},
    {"12", "1 2", 0, 0, "a blank in the pattern needs a blank in the number"},
    {"1 2", "12", 0, 0, "a blank in the number needs a blank in the pattern"},
    {nullptr, "*", 0, 0, "no number"},
    {"1", nullptr, 0, 0, "no pattern"},
    {OnesNumber.c_str(), WorstPattern.c_str(), 0, 0,
     "many stars and no 2 in the number: must come back at once"},
    {OnesAndTwo.c_str(), WorstPattern.c_str(), 0, 0, "a 2 at the end but too few ones"},
    {Ones254.c_str(), RunAndTwo.c_str(), 0, 0, "a long run that fails at its last character"},
    {Ones253Two.c_str(), RunAndTwo.c_str(), 0, 1, "the long run found at the number's end"},
    {Ones254.c_str(), LiteralRunAndTwo.c_str(), 0, 0, "the long run after a literal"},
    {Ones253Two.c_str(), LiteralRunAndTwo.c_str(), 0, 1, "the long run after a literal, found"},
    {UpperA254.c_str(), LetterRun.c_str(), 0, 0, "a long run of letters, folded"},
    {UpperA253B.c_str(), LetterRun.c_str(), 0, 1, "a long run of letters, folded, found"},
    {TwoRunsNumber.c_str(), TwoRuns.c_str(), 0, 1, "two long runs, each found once"},
    {Ones254.c_str(), TwoRuns.c_str(), 0, 0, "two long runs, neither there"},
    {"aaab", "*aab", 0, 1, "the search goes back into what it has read"},
    {"aabaabaaab", "*aabaaab", 0, 1, "a segment that overlaps itself"},
    {"abababc", "*ababc*", 0, 1, "a periodic segment found after a false start"},
    {"aaa", "*aa*aa*", 0, 0, "two segments may not share characters"},
    {"aaaa", "*aa*aa*", 0, 1, "two segments side by side"},
    {"1a2", "1*A*2", 0, 1, "an inner segment folds"},
    {"1a2", "1*A*2", 1, 0, "an inner segment with case counting"},
    {"12", "1*2*2", 0, 0, "the last segment's place is not free for an inner one"},
};

TEST(PhoneBookMatchTest, Table) {
  // The message replaces null by "(null)", because streaming a null char pointer is undefined
  // behaviour.
  for (const MatchCase& row : MatchCases)
    EXPECT_EQ(MatchNumberPattern(row.number, row.pattern, row.caseSensitive), row.expected)
        << row.why << ": number '" << (row.number ? row.number : "(null)") << "', pattern '"
        << (row.pattern ? row.pattern : "(null)") << "'";
}

// Holds the reference matcher to the same expected column. The random tests below take its answers
// as the truth, so a failure here means their results cannot be relied on either.
TEST(PhoneBookMatchTest, TableAgreesWithReference) {
  for (const MatchCase& row : MatchCases) {
    // Compares addresses, not text. This works because the table stores this very c_str() and the
    // constant string is not changed afterwards; a row with the same text in a literal would not
    // be skipped.
    if (row.pattern == WorstPattern.c_str()) continue;  // the reference would not come back
    EXPECT_EQ(ReferenceMatch(row.number, row.pattern, row.caseSensitive), row.expected) << row.why;
  }
}

// Random texts over a small alphabet, so that stars, near-misses, case pairs and segments
// that repeat themselves are frequent.
struct RandomRound {
  // The characters to draw from, as a string that ends at its first NUL. A * in it also lands in
  // numbers, where it is an ordinary character. longest is inclusive, and length 0 is drawn too,
  // so empty numbers and patterns occur.
  const char* alphabet;
  int longest;
  int rounds;
};

const RandomRound RandomRounds[] = {
    {"12*aA?\xE1\xC1", 9, 50000},
    {"1*aA", 24, 20000},  // long runs of ones and a's with a few stars between them
};

TEST(PhoneBookMatchTest, AgreesWithReferenceOnRandomPairs) {
  // A fixed seed makes a failure repeatable with the same standard library. The engine's output is
  // laid down by the standard, but the way the distributions use it is not, so another library may
  // draw other texts.
  std::mt19937 random(20240601);
  for (const RandomRound& round : RandomRounds) {
    std::string alphabet = round.alphabet;
    // Both bounds are inclusive, hence the - 1. An empty alphabet would wrap it round to the
    // largest size_t.
    std::uniform_int_distribution<size_t> letter(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, round.longest);
    auto make = [&](bool pattern) {
      std::string text;
      int stars = 0;
      for (int i = length(random); i > 0; i--) {
        // In a pattern the first five stars stay and the sixth and later ones become 1. For a
        // number the test stops at pattern being false, before the count, so its stars stay as
        // drawn.
        char c = alphabet[letter(random)];
        // The reference tries every place for every star: a few keep it quick.
        if (c == '*' && pattern && ++stars > 5) c = '1';
        text += c;
      }
      return text;
    };
    // Counts the pairs that match, by adding up the 0 or 1 of each expected result.
    int matches = 0;
    for (int i = 0; i < round.rounds; i++) {
      std::string number = make(false);
      std::string pattern = make(true);
      // Odd rounds count case and even rounds fold, so each mode gets half of the pairs.
      int caseSensitive = i & 1;
      int expected = ReferenceMatch(number.c_str(), pattern.c_str(), caseSensitive);
      matches += expected;
      // ASSERT ends the test at the first difference, so that one fault does not print thousands
      // of messages.
      ASSERT_EQ(MatchNumberPattern(number.c_str(), pattern.c_str(), caseSensitive), expected)
          << "number '" << number << "', pattern '" << pattern << "', caseSensitive "
          << caseSensitive;
    }
    // More than 500 of the 50000 short pairs and more than 200 of the 20000 long ones must match.
    // Otherwise a matcher that answers 0 to everything could nearly pass.
    EXPECT_GT(matches, round.rounds / 100)
        << "the pairs should match often enough to test both results";
  }
}

// What a lookup gave: found, and then the entry's two fields.
struct Found {
  // Needed beside the two texts, because a line holding only ";" is a real entry with both fields
  // empty.
  bool found;
  std::string pattern;
  std::string name;
};

// Copies the entry's fields at once, since the entry is valid only until the next lookup; callers
// can keep a Found across lookups. The number is passed with its length, so NUL bytes inside it
// reach the lookup.
Found LookupIn(const std::string& file, const std::string& number) {
  const PhoneBookEntry* entry = LookupCaller(file.c_str(), number.data(), number.size());
  if (entry == nullptr) return {false, "", ""};
  return {true, entry->pattern, entry->name};
}

// content and number are std::string so that they can hold NUL bytes. Rows that need one give the
// constructor an explicit length, which has to be counted again when the text changes:
// "1;Na\0me\n" is 8 bytes and "2;Two\n" 6, together 14.
struct FileCase {
  std::string content;
  std::string number;
  const char* pattern;  // null: no line matches
  // Not looked at when pattern is null.
  std::string name;
  const char* why;
};

// With "1;" in front this makes 257 characters, one short of the 258 that a piece holds, so the
// next byte decides how the piece ends.
const std::string A255(255, 'a');
// With "1;" in front this fills a piece of 258 characters exactly, so whatever follows, even a
// lone LF, is left for the next read.
const std::string A256(256, 'a');

// Many rows turn on the piece length of 258. For the 300-character line, "1;" and 256 letters fill
// the first piece, and the remaining 42 characters, "7;" and 40 letters, are then read as a line
// with pattern 7. Looking up 1 and 7 in the same content shows both halves.
const FileCase FileCases[] = {
    {"555;Office\n", "555", "555", "Office", "the plain case"},
    {"555;Office", "555", "555", "Office", "the last line needs no line feed"},
    {"1;One\n2;Two", "2", "2", "Two", "a last line without a line feed is found"},
    {"1;One\n", "2", nullptr, "", "no line matches"},
    {"", "", nullptr, "", "an empty file"},
    {"555 Office\n555;Real\n", "555", "555", "Real", "a line without a semicolon is skipped"},
    {"555\n\n;\n", "", "", "", "an empty pattern and name on a line of their own"},
    {"5*;First\n555;Second\n", "555", "5*", "First", "the first matching line wins"},
    {"1;A;B\n", "1", "1", "A;B", "the name keeps a second semicolon"},
    {"1;100% %s %n\n", "1", "1", "100% %s %n", "per-cent signs are plain text"},
    {" 1 ; Name \n", " 1 ", " 1 ", " Name ", "nothing is trimmed"},
    {" 1 ; Name \n", "1", nullptr, "", "blanks belong to the pattern"},
    {"1\t;\tName\t\n", "1\t", "1\t", "\tName\t", "tabs are kept"},
    {"aB;Letters\n", "Ab", "aB", "Letters", "letters fold; the pattern is kept as written"},
    {"a*bC;Letters\n", "AxBc", "a*bC", "Letters", "letters after a * fold too"},
    {"1;One\r\n2;Two\r\n", "2", "2", "Two", "CR LF: the names hold no CR"},
    {"2;Two\r\r\n", "2", "2", "Two\r", "only the CR right before the LF goes"},
    {"2;T\rwo\n", "2", "2", "T\rwo", "a CR inside a line is ordinary"},
    {"1;One\r2;Two\r", "1", "1", "One\r2;Two\r", "CR alone ends no line"},
    {"1;One\r2;Two\r", "2", nullptr, "", "CR alone: the second entry is inside the first line"},
    {"1;" + A255 + "\r2;Two\r", "2", "2", "Two\r",
     "CR alone: the whole file in pieces of 258 bytes, the second piece begins with 2;"},
    {"1;One\x1A", "1", "1", "One", "a final Ctrl-Z is not read"},
    {"1;One\n\x1A", "", nullptr, "", "a final Ctrl-Z after the last line is no line"},
    {";\x1A", "", "", "", "a final Ctrl-Z after an empty pattern and name"},
    {"1;One\x1A\x1A", "1", "1", "One\x1A", "only the very last Ctrl-Z goes"},
    {"1;O\x1Ane\n", "1", "1", "O\x1Ane", "a Ctrl-Z inside a line is ordinary"},
    {"1;One\x1A\n2;Two\x1A", "1", "1", "One\x1A", "a Ctrl-Z at a line's end is ordinary"},
    {"1;" + A255 + "\x1A", "1", "1", A255, "a final Ctrl-Z that would fill a piece"},
    {"1;" + A255 + "\x1Ax", "1", "1", A255 + "\x1A", "a Ctrl-Z that fills a piece, more after"},
    {"1;" + A256 + "7;" + std::string(40, 'b') + "\n", "7", "7", std::string(40, 'b'),
     "a 300-character line: its last 42 characters are a line of their own"},
    {"1;" + A256 + "7;" + std::string(40, 'b') + "\n", "1", "1", A256,
     "a 300-character line: its first 258 bytes"},
    {"1;" + A256 + "\n;Next\n", "", "", "Next",
     "258 characters and LF: the LF alone is the second piece, skipped"},
    {"1;" + A256 + "a\n", "1", "1", A256, "259 characters: the 259th is in the next piece"},
    {"1;" + A255 + "\r\n", "1", "1", A255,
     "257 characters and CR LF: one piece, the pair counted as one LF"},
    {"1;" + A256 + "\r\n2;Two\n", "1", "1", A256,
     "258 characters and CR LF: the CR is not part of the name"},
    {"1;" + A256 + "\r\n2;Two\n", "2", "2", "Two", "the line after a full CR LF line"},
    {std::string("1;Na\0me\n2;Two\n", 14), "1", "1", "Na",
     "a NUL byte ends what is seen of a line"},
    {std::string("1\0;x\n", 5), "1", nullptr, "", "a semicolon behind a NUL byte is not seen"},
    {"030;Berlin\n*;Other\n", std::string("030\0 99", 7), "*", "Other",
     "a NUL byte in the number: matched whole, not as the digits before it"},
    {"030*;Berlin\n", std::string("030\0 99", 7), "030*", "Berlin",
     "a star covers a NUL byte of the number"},
    {std::string("030\0;Nul\n", 9), std::string("030\0", 4), nullptr, "",
     "a NUL byte in a pattern ends it, so it matches no number with one"},
};

TEST(PhoneBookLookupTest, FileRules) {
  harness::ScopedTempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // Gives each row a file name of its own.
  int index = 0;
  for (const FileCase& row : FileCases) {
    std::string file = dir.Write("book" + std::to_string(index++), row.content);
    Found got = LookupIn(file, row.number);
    EXPECT_EQ(got.found, row.pattern != nullptr) << row.why;
    // A wrong found has been reported already. Going on would compare a std::string with a null
    // pattern, which is undefined, or compare the empty fields of a miss.
    if (!got.found || row.pattern == nullptr) continue;
    EXPECT_EQ(got.pattern, row.pattern) << row.why;
    EXPECT_EQ(got.name, row.name) << row.why;
  }
}

TEST(PhoneBookLookupTest, NoFileGivesNullAndKeepsTheEntry) {
  harness::ScopedTempDir dir;
  std::string file = dir.Write("book", "555;Office\n");
  // Held across the lookups below on purpose, to see what they do to the one entry that the phone
  // book owns.
  const PhoneBookEntry* kept = LookupCaller(file.c_str(), "555", 3);
  // ASSERT, because the pointer is read further down.
  ASSERT_NE(kept, nullptr);

  EXPECT_EQ(LookupCaller(nullptr, "555", 3), nullptr) << "no file named";
  EXPECT_EQ(LookupCaller("", "555", 3), nullptr) << "an empty file name";
  EXPECT_EQ(LookupCaller(dir.File("missing").c_str(), "555", 3), nullptr) << "a missing file";
  EXPECT_EQ(LookupCaller(dir.path.c_str(), "555", 3), nullptr) << "a directory";
  // Files that are not files: a FIFO without a writer would hold the open (and the pump)
  // for ever, and a device like /dev/zero never ends.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  EXPECT_EQ(LookupCaller(dir.File("fifo").c_str(), "555", 3), nullptr) << "a FIFO";
  EXPECT_EQ(LookupCaller("/dev/zero", "555", 3), nullptr) << "a device that never ends";
  EXPECT_EQ(LookupCaller("/dev/null", "555", 3), nullptr) << "a device";
  // The check for a plain file has to judge the target of a link and not the link itself, so a
  // phone book reached through a symlink still works.
  std::filesystem::create_symlink(file, dir.File("link"));
  EXPECT_NE(LookupCaller(dir.File("link").c_str(), "555", 3), nullptr) << "a symlink to the book";
  EXPECT_STREQ(kept->pattern, "555");
  EXPECT_STREQ(kept->name, "Office") << "a file that cannot be read leaves the entry alone";
  EXPECT_EQ(LookupCaller(file.c_str(), nullptr, 0), nullptr) << "no number";

  // Compares the addresses: a later successful lookup hands out the same object, which is why an
  // earlier result must be copied if it is to be kept.
  EXPECT_EQ(LookupCaller(file.c_str(), "555", 3), kept) << "one entry is kept for all lookups";
}

TEST(PhoneBookLookupTest, ReadsTheFileAfreshOnEveryCall) {
  harness::ScopedTempDir dir;
  std::string file = dir.Write("book", "555;Old\n");
  EXPECT_EQ(LookupIn(file, "555").name, "Old");
  // The new content has the same length as the old, 8 bytes, so a reader that reloaded only when
  // the size changed would fail here.
  dir.Write("book", "555;New\n");
  EXPECT_EQ(LookupIn(file, "555").name, "New");
  // With the file gone the lookup must find nothing, rather than answer from what it read before;
  // when the file returns, the next call must see it.
  std::filesystem::remove(file);
  EXPECT_FALSE(LookupIn(file, "555").found);
  dir.Write("book", "555;Back\n");
  EXPECT_EQ(LookupIn(file, "555").name, "Back");
}

// Content of exactly size bytes (at least 1), made of lines without a semicolon.
std::string Padding(size_t size) {
  // Whole lines of 100 bytes are added while more than 100 are missing, which leaves 1 to 100 for
  // the last line. Padding(505) is five such lines and then four x and a LF. The lines stay far
  // below 258 characters, so each is read as one piece and skipped for want of a semicolon.
  std::string text;
  while (size - text.size() > 100) text += std::string(99, 'x') + "\n";
  return text + std::string(size - text.size() - 1, 'x') + "\n";
}

TEST(PhoneBookLookupTest, PairsAndCtrlZAcrossBlockBoundaries) {
  // Whatever block size the reader uses, some power of two falls between the CR and the
  // LF of a pair, or right after a Ctrl-Z.
  harness::ScopedTempDir dir;
  // Runs through the powers of two from 512 to 1048576.
  for (size_t boundary = 512; boundary <= (size_t{1} << 20); boundary *= 2) {
    // The padding sets the offsets. At 512 the first row has 505 bytes of padding and the 6 of
    // "9;Name", so the CR is byte 512 and the LF byte 513. In the second, 254 bytes of padding,
    // "9;", 255 letters and the CR also make 512.
    const FileCase cases[] = {
        {Padding(boundary - 7) + "9;Name\r\n", "9", "9", "Name", "CR LF across the boundary"},
        {Padding(boundary - 258) + "9;" + A255 + "\r\n8;Next\n", "9", "9", A255,
         "a full piece's CR before the boundary, its LF after"},
        {Padding(boundary - 6) + "9;Name\x1A", "9", "9", "Name", "the final Ctrl-Z"},
        {Padding(boundary - 6) + "9;Name\x1A\n", "9", "9", "Name\x1A",
         "a Ctrl-Z before the boundary and more after"},
    };
    for (const FileCase& row : cases) {
      std::string file = dir.Write("book", row.content);
      Found got = LookupIn(file, row.number);
      EXPECT_TRUE(got.found) << row.why << " at " << boundary;
      EXPECT_EQ(got.name, row.name) << row.why << " at " << boundary;
    }
  }
}

TEST(PhoneBookLookupTest, LargeMixedFileAgreesWithTheRules) {
  // Lines of every length up to past two pieces, ending in LF, CR LF or CR, with CRs,
  // Ctrl-Zs and semicolons in the names.
  std::mt19937 random(7);
  // Up to 600 characters after the semicolon exceed two pieces of 258, so the longest lines are
  // split into three.
  std::uniform_int_distribution<int> length(0, 600);
  std::uniform_int_distribution<int> filler(0, 30);
  // Of ten equally likely values, 0 to 4 give LF, 5 to 7 CR LF, and 8 and 9 a lone CR. A lone CR
  // ends no line, so the number after it is usually hidden inside the line before and the right
  // answer for it is often no match.
  std::uniform_int_distribution<int> ending(0, 9);
  std::string content;
  std::vector<std::string> numbers;
  for (int line = 0; content.size() < 400000; line++) {
    // The running count makes each number unique.
    std::string number = "n" + std::to_string(line);
    numbers.push_back(number);
    content += number + ";";
    for (int i = length(random); i > 0; i--) {
      // One in 31 each for CR, Ctrl-Z and semicolon, else a letter. No digit or star is drawn, so
      // a piece that begins in the middle of a name cannot match one of the numbers by chance.
      int pick = filler(random);
      content += pick == 0 ? '\r' : pick == 1 ? '\x1A' : pick == 2 ? ';' : char('a' + pick % 26);
    }
    int end = ending(random);
    content += end < 5 ? "\n" : end < 8 ? "\r\n" : "\r";
  }
  // As the very last byte of the file this one must be dropped, unlike those inside the names.
  content += "\x1A";
  harness::ScopedTempDir dir;
  std::string file = dir.Write("book", content);
  // The reference splits the content once, from memory; the entries must stay in file order for
  // the search below.
  std::vector<ReferenceEntry> entries = ReferenceEntries(content);
  int found = 0;
  // Every third number is enough and saves time, as each lookup reads the file anew.
  for (size_t i = 0; i < numbers.size(); i += 3) {
    Found expected = {false, "", ""};
    for (const ReferenceEntry& entry : entries)
      if (ReferenceMatch(numbers[i].c_str(), entry.pattern.c_str(), 0)) {
        // The break after this keeps the first matching entry, the same rule the lookup follows.
        expected = {true, entry.pattern, entry.name};
        break;
      }
    Found got = LookupIn(file, numbers[i].c_str());
    found += got.found;
    ASSERT_EQ(got.found, expected.found) << numbers[i];
    EXPECT_EQ(got.pattern, expected.pattern) << numbers[i];
    EXPECT_EQ(got.name, expected.name) << numbers[i];
  }
  // Guards against a test that passes because both sides find nothing.
  EXPECT_GT(found, 100) << "most numbers should be found";
}

}  // namespace
