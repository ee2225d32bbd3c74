// The command line reader: tags, offsets, values and the choices for values out of range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/options.h"

namespace {

// Runs one command line from a known start. The option state is global, so PresetOptions clears
// what an earlier case left. ReadOptions begins at argv[1], so "ringwatch" only fills slot 0. The
// strings live in args until the call returns, which is long enough because the reader copies the
// text it keeps.
int Read(std::vector<std::string> args) {
  PresetOptions();
  std::vector<char*> argv = {const_cast<char*>("ringwatch")};
  for (std::string& a : args) argv.push_back(a.data());
  return ReadOptions(static_cast<int>(argv.size()), argv.data());
}

// Keeps an option never given (null) apart from one given empty: "-PN:" must yield "", not
// "(absent)". It also makes the comparisons go by content, not by pointer.
std::string Text(const char* text) { return text == nullptr ? "(absent)" : text; }

TEST(Options, PresetNamesEverySlot) {
  Read({});
  EXPECT_STREQ(MsnNameTable[0], "EAZ/MSN 0");
  EXPECT_STREQ(MsnNameTable[9], "EAZ/MSN 9");
}

// Every row checks the whole option state, so a value that lands in the wrong option fails too.
// With two tags in one argument the reader's test order decides, and the value still starts at
// offset 4: "-EI:1:Fax-LE:x" is taken as -LE:, reads "1:Fax-LE:x" as 1 and sets EazListenFlags[1].
TEST(Options, EachArgumentIsTakenByItsFirstTest) {
  struct Row {
    const char* argument;
    // Null here and in pipe means the option must stay unset.
    const char* phoneBook;
    const char* pipe;
    int eaz;      // the one EazListenFlags index set, or -1
    int service;  // the one ServiceListenFlags index set, or -1
    int slot;     // the one MsnNameTable slot renamed, or -1
    // Compared only when slot is not -1.
    const char* name;
    int istec;
    const char* why;
  } rows[] = {
      {"-ISTEC", nullptr, nullptr, -1, -1, -1, "", 1, "exact tag"},
      {"-istec", nullptr, nullptr, -1, -1, -1, "", 1, "any letter case"},
      {"-ISTEC=1", nullptr, nullptr, -1, -1, -1, "", 0, "must be the whole argument"},
      {"-pb:Phone.txt", "Phone.txt", nullptr, -1, -1, -1, "", 0, "value keeps its case"},
      {"X-PB:abc", ":abc", nullptr, -1, -1, -1, "", 0, "contained tag, value from offset 4"},
      {"-PN:\\PIPE\\RW", nullptr, "\\PIPE\\RW", -1, -1, -1, "", 0, "pipe name"},
      {"-PN:", nullptr, "", -1, -1, -1, "", 0, "empty pipe name"},
      {"-LE:7x", nullptr, nullptr, 7, -1, -1, "", 0, "digits up to a non-digit"},
      {"-LE:", nullptr, nullptr, 0, -1, -1, "", 0, "no digit reads as 0"},
      {"-le: 4", nullptr, nullptr, 4, -1, -1, "", 0, "leading blank skipped"},
      {"-LS:15", nullptr, nullptr, -1, 15, -1, "", 0, "last service"},
      {"-LS:+3", nullptr, nullptr, -1, 3, -1, "", 0, "one sign allowed"},
      {"-EI:3:Office", nullptr, nullptr, -1, -1, 3, "Office", 0, "named slot"},
      {"-EI:3Office", nullptr, nullptr, -1, -1, 3, "ffice", 0, "name always at offset 6"},
      {"-EI:4:", nullptr, nullptr, -1, -1, 4, "", 0, "empty name"},
      {"-EI:5:twenty-characters!", nullptr, nullptr, -1, -1, 5, "twenty-characters!", 0,
       "20 chars"},
      {"-EI:1:Fax-LE:x", nullptr, nullptr, 1, -1, -1, "", 0, "-LE: tested before -EI:"},
      {"-EI:2:Fax-PB:y", "2:Fax-PB:y", nullptr, -1, -1, -1, "", 0, "-PB: tested first"},
      {"--help", nullptr, nullptr, -1, -1, -1, "", 0, "unknown argument ignored"},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(Read({r.argument}), 0) << r.why;
    EXPECT_EQ(Text(PhoneBookFile), Text(r.phoneBook)) << r.why;
    EXPECT_EQ(Text(PipeName), Text(r.pipe)) << r.why;
    EXPECT_EQ(IstecWorkaround, r.istec) << r.why;
    // The comparison gives 1 at the expected index and 0 elsewhere; with -1 no index matches, so
    // every flag must be clear.
    for (int n = 0; n < 10; n++) EXPECT_EQ(EazListenFlags[n], n == r.eaz) << r.why << " eaz " << n;
    for (int n = 0; n < 16; n++)
      EXPECT_EQ(ServiceListenFlags[n], n == r.service) << r.why << " service " << n;
    for (int n = 0; n < 10; n++) {
      std::string preset = "EAZ/MSN " + std::to_string(n);
      EXPECT_EQ(MsnNameTable[n], n == r.slot ? std::string(r.name) : preset) << r.why;
    }
  }
}

TEST(Options, LaterTextWinsAndFlagsAccumulate) {
  ASSERT_EQ(Read({"-PB:first", "-LE:1", "-PB:second", "-LE:3", "-LS:1", "-LS:7"}), 0);
  EXPECT_STREQ(PhoneBookFile, "second");
  // Flags are only 0 or 1, so a sum of 2 needs both set.
  EXPECT_EQ(EazListenFlags[1] + EazListenFlags[3], 2);
  EXPECT_EQ(ServiceListenFlags[1] + ServiceListenFlags[7], 2);
}

// The reader checks before it writes, so the presets must survive. The twenty-digit value
// saturates in strtol and stays above 9; "-EI:" reads as slot 0 but is shorter than 6 characters;
// a 21-character name leaves no room for its NUL in a 21-byte slot.
TEST(Options, ValuesOutOfRangeAreRefusedAndWriteNothing) {
  const char* rows[] = {
      "-LE:10", "-LE:-1", "-LE:99999999999999999999",    "-LS:16", "-LS:-1", "-EI:10:x", "-EI:-1:x",
      "-EI:3",  "-EI:",   "-EI:1:twenty-one-characters", "x-EI:"};
  for (const char* argument : rows) {
    EXPECT_NE(Read({argument}), 0) << argument;
    for (int n = 0; n < 10; n++) EXPECT_EQ(EazListenFlags[n], 0) << argument;
    for (int n = 0; n < 16; n++) EXPECT_EQ(ServiceListenFlags[n], 0) << argument;
    for (int n = 0; n < 10; n++)
      EXPECT_EQ(MsnNameTable[n], "EAZ/MSN " + std::to_string(n)) << argument;
  }
}

TEST(Options, ArgumentContainsTagIgnoresCaseAndPosition) {
  EXPECT_TRUE(ArgumentContainsTag("x-pB:y", "-PB:"));
  // The tag is folded as well as the argument.
  EXPECT_TRUE(ArgumentContainsTag("-PB:", "-pb:"));
  EXPECT_FALSE(ArgumentContainsTag("-PB", "-PB:"));
  EXPECT_FALSE(ArgumentContainsTag("", "-PB:"));
  // Only a to z fold: a byte above 0x7F is compared as it is.
  EXPECT_FALSE(ArgumentContainsTag("\xe4", "\xc4"));
}

}  // namespace
