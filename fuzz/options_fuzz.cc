// Fuzz target: arbitrary argument vectors through the command line reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/eventlog.h"
#include "base/options.h"

// Splits the input into an argument vector, runs the reader on it, then aborts if a name slot
// lacks its terminator or a listen flag is neither 0 nor 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // NUL bytes separate the arguments.
  std::vector<std::string> args(1, "ringwatch");
  // Keeps input bytes out of the program name: "a", NUL, "b" gives ringwatch, a, b.
  args.emplace_back();
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back().push_back(static_cast<char>(data[i]));
  }
  // Pointers are taken only once args has stopped growing, as a reallocation would leave them
  // dangling.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  PresetOptions();
  ReadOptions(static_cast<int>(args.size()), argv.data());
  for (const char* slot : MsnNameTable)
    if (std::memchr(slot, '\0', sizeof MsnNameTable[0]) == nullptr) std::abort();
  for (int flag : EazListenFlags)
    if (flag != 0 && flag != 1) std::abort();
  for (int flag : ServiceListenFlags)
    if (flag != 0 && flag != 1) std::abort();
  return 0;
}
