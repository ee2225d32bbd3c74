// Fuzz target: arbitrary phone book content and calling number through LookupCaller.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/match_reference.h"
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
  static std::string path = "/tmp/ringwatch-fuzz-book-" + std::to_string(getpid());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data + 1 + length, 1, size - 1 - length, file);
  std::fclose(file);

  const PhoneBookEntry* entry = LookupCaller(path.c_str(), number.c_str());
  if (entry != nullptr) {
    if (entry->pattern == nullptr || entry->name == nullptr) std::abort();
    if (!ReferenceMatch(number.c_str(), entry->pattern, 0)) std::abort();
    if (std::strchr(entry->pattern, ';') != nullptr || std::strchr(entry->name, '\n') != nullptr)
      std::abort();
  }
  return 0;
}
