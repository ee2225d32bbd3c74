// Fuzz target: arbitrary phone book content and calling number through LookupCaller,
// checked against the file rules applied one after the other to the whole file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/lookup_reference.h"
#include "phonebook/phonebook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: the number's length (at most 38 digits, as a CONNECT_IND holds); then the
  // number; the rest is the file.
  if (size < 1) return 0;
  size_t length = data[0] % 39;
  if (length > size - 1) length = size - 1;
  std::string number(reinterpret_cast<const char*>(data + 1), length);
  for (char& c : number)
    if (c == '\0') c = '0';
  std::string content(reinterpret_cast<const char*>(data + 1 + length), size - 1 - length);
  static std::string path = "/tmp/ringwatch-fuzz-book-" + std::to_string(getpid());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);

  const PhoneBookEntry* entry = LookupCaller(path.c_str(), number.data(), number.size());
  // The matcher has a fuzz target of its own against the recursion; here it only picks
  // the first matching entry of the reference reading.
  const ReferenceEntry* expected = nullptr;
  std::vector<ReferenceEntry> entries = ReferenceEntries(content);
  for (const ReferenceEntry& candidate : entries)
    if (MatchNumberPattern(number.c_str(), candidate.pattern.c_str(), 0)) {
      expected = &candidate;
      break;
    }
  if ((entry != nullptr) != (expected != nullptr)) std::abort();
  if (entry == nullptr) return 0;
  if (entry->pattern == nullptr || entry->name == nullptr) std::abort();
  if (expected->pattern != entry->pattern || expected->name != entry->name) std::abort();
  return 0;
}
