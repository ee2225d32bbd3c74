// Console line reader: lines and their ends, whatever sizes the reads come in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/console.h"

namespace {

// Cuts input into lines as the console loop does, the bytes handed over in two reads
// split at split, with a line buffer of size bytes; each line as its kept text, a '/'
// and its length.
std::vector<std::string> Lines(const std::string& input, size_t split, size_t size) {
  std::vector<std::string> lines;
  std::vector<char> text(size);
  ConsoleLine line;
  StartConsoleLine(&line, text.data(), size);
  bool open = false;
  for (const std::string& part : {input.substr(0, split), input.substr(split)}) {
    for (size_t at = 0; at < part.size();) {
      int ended = 0;
      at += AddConsoleBytes(&line, part.data() + at, part.size() - at, &ended);
      open = !ended;
      if (!ended) continue;
      lines.push_back(std::string(line.text) + "/" + std::to_string(line.length));
      StartConsoleLine(&line, text.data(), size);
    }
  }
  if (open) {
    FinishConsoleLine(&line);
    lines.push_back(std::string(line.text) + "/" + std::to_string(line.length));
  }
  return lines;
}

TEST(ConsoleLineTest, LineEndsAtEverySplitOfTheReads) {
  struct Case {
    std::string input;
    size_t size;
    std::vector<std::string> lines;
    const char* why;
  } cases[] = {
      {"QUIT\r\n", 260, {"QUIT/4"}, "CR LF is the line end, also read in two parts"},
      {"QUIT\n", 260, {"QUIT/4"}, "a LF alone ends the line"},
      {"QUIT\r", 260, {"QUIT\r/5"}, "input that ends after a CR: the CR is the line's own"},
      {"a\r\rb\r\r\n", 260, {"a\r\rb\r/5"}, "only the CR just before the LF is dropped"},
      {"\n\r\n", 260, {"/0", "/0"}, "empty lines"},
      {"abcdef\r\nx", 4, {"abc/6", "x/1"}, "a long line keeps its start and its length"},
      {"abc\r\n", 4, {"abc/3"}, "a line that just fits is not taken for a longer one"},
  };
  for (const Case& c : cases) {
    for (size_t split = 0; split <= c.input.size(); split++)
      EXPECT_EQ(Lines(c.input, split, c.size), c.lines) << c.why << ", split at " << split;
  }
}

}  // namespace
