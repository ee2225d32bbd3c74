// Fuzz target: the matcher against the recursive reference on short inputs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/match_reference.h"
#include "phonebook/phonebook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Short inputs keep the reference quick: number, NUL, pattern; first byte picks the case rule.
  if (size < 2 || size > 48) return 0;
  int caseSensitive = data[0] & 1;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = rest.find('\0');
  if (split == std::string::npos) return 0;
  std::string number = rest.substr(0, split);
  std::string pattern = rest.substr(split + 1);
  if (pattern.find('\0') != std::string::npos) return 0;
  // The reference tries every position for every star: a few stars keep it quick.
  size_t stars = 0;
  for (char c : pattern) stars += c == '*';
  if (stars > 6) return 0;
  if (MatchNumberPattern(number.c_str(), pattern.c_str(), caseSensitive) !=
      ReferenceMatch(number.c_str(), pattern.c_str(), caseSensitive))
    std::abort();
  return 0;
}
