// Fuzz target: console input in reads of any sizes cut into lines, against a plain split.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/console.h"

namespace {

// Lines of a whole input: LF ends a line, a CR just before it is part of the line end,
// and input that ends without a LF ends a last line unless it is empty.
std::vector<std::string> ReferenceLines(const std::string& input) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = input.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = input.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (start < input.size()) lines.push_back(input.substr(start));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: the line buffer's size; second: the seed of the read sizes.
  if (size < 2) return 0;
  size_t bufferSize = static_cast<size_t>(data[0] % 32) + 1;
  unsigned seed = data[1];
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string> expected = ReferenceLines(input);

  std::vector<char> text(bufferSize);
  ConsoleLine line;
  StartConsoleLine(&line, text.data(), bufferSize);
  size_t lineIndex = 0;
  bool open = false;  // bytes of a line taken that no LF has ended yet
  auto check = [&]() {
    if (lineIndex >= expected.size()) std::abort();
    const std::string& want = expected[lineIndex++];
    size_t kept = want.size() < bufferSize - 1 ? want.size() : bufferSize - 1;
    // A line may hold NUL bytes of its own; the kept part is closed by one in any case.
    if (line.length != want.size() || line.text[kept] != '\0' ||
        std::memcmp(line.text, want.data(), kept) != 0)
      std::abort();
    StartConsoleLine(&line, text.data(), bufferSize);
  };
  for (size_t at = 0; at < input.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t chunk = 1 + (seed >> 16) % 9;
    if (chunk > input.size() - at) chunk = input.size() - at;
    // A read is taken line by line, as the console reader does.
    size_t end = at + chunk;
    while (at < end) {
      int ended = 0;
      size_t taken = AddConsoleBytes(&line, input.data() + at, end - at, &ended);
      if (taken == 0 || taken > end - at) std::abort();
      at += taken;
      open = !ended;
      if (ended) check();
    }
  }
  if (open) {
    FinishConsoleLine(&line);
    check();
  }
  if (lineIndex != expected.size()) std::abort();
  return 0;
}
