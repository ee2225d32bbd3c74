// Option state and the command line reader.
#include "base/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/ascii.h"

// All written by PresetOptions / ReadOptions on the main thread before any other
// thread starts; read afterwards by the call monitor and the pipe notifier.
char MsnNameTable[10][21];
int EazListenFlags[10];
int ServiceListenFlags[16];
int IstecWorkaround;
char* PhoneBookFile;
char* PipeName;

namespace {

std::string UpperCopy(const char* text) {
  std::string copy(text);
  for (char& c : copy) c = UpperAscii(c);
  return copy;
}

int EqualsIgnoreCase(const char* a, const char* b) { return UpperCopy(a) == UpperCopy(b); }

// The standard text-to-integer reading (blanks, one sign, digits to the first
// non-digit), without atoi's undefined overflow: huge values stay huge.
long DecimalAt(const char* text) { return std::strtol(text, nullptr, 10); }

char* OwnedCopy(const char* text) {
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// A later -PB: / -PN: replaces the earlier copy. No other thread runs yet, so the
// earlier copy can go.
void SetText(char** slot, const char* text) {
  char* copy = OwnedCopy(text);
  if (copy == nullptr) return;
  std::free(*slot);
  *slot = copy;
}

}  // namespace

void PresetOptions() {
  for (long n = 0; n < 10; n++)
    std::snprintf(MsnNameTable[n], sizeof MsnNameTable[n], "EAZ/MSN %ld", n);
  std::memset(EazListenFlags, 0, sizeof EazListenFlags);
  std::memset(ServiceListenFlags, 0, sizeof ServiceListenFlags);
  IstecWorkaround = 0;
  std::free(PhoneBookFile);
  PhoneBookFile = nullptr;
  std::free(PipeName);
  PipeName = nullptr;
}

int ArgumentContainsTag(const char* argument, const char* tag) {
  return UpperCopy(argument).find(UpperCopy(tag)) != std::string::npos;
}

int ReadOptions(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    // Every tag is four characters, so an argument that holds one has an offset 4.
    if (EqualsIgnoreCase(argument, "-ISTEC")) {
      IstecWorkaround = 1;
    } else if (ArgumentContainsTag(argument, "-PB:")) {
      SetText(&PhoneBookFile, argument + 4);
    } else if (ArgumentContainsTag(argument, "-PN:")) {
      SetText(&PipeName, argument + 4);
    } else if (ArgumentContainsTag(argument, "-LE:")) {
      long n = DecimalAt(argument + 4);
      if (n < 0 || n > 9) return 1;
      EazListenFlags[n] = 1;
    } else if (ArgumentContainsTag(argument, "-LS:")) {
      long n = DecimalAt(argument + 4);
      if (n < 0 || n > 15) return 1;
      ServiceListenFlags[n] = 1;
    } else if (ArgumentContainsTag(argument, "-EI:")) {
      long n = DecimalAt(argument + 4);
      if (n < 0 || n > 9) return 1;
      // The name starts at offset 6, whatever stands at offset 5.
      if (std::strlen(argument) < 6) return 1;
      const char* name = argument + 6;
      if (std::strlen(name) >= sizeof MsnNameTable[n]) return 1;
      std::strcpy(MsnNameTable[n], name);
    }
  }
  return 0;
}
