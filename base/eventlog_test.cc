// The event log's line form: stamp, two blanks, text, CR LF on the console.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "base/eventlog.h"
#include "base/options.h"
#include "tests/support/helpers.h"

namespace {

TEST(EventLog, LinesAreStampTwoBlanksTextCrLf) {
  const std::string hundred = "calls 100%s %d %n";
  const std::string exact(171, 'a');   // fills the 200-byte line buffer with its NUL
  const std::string longer(400, 'b');  // more than the buffer: written whole
  testing::internal::CaptureStdout();
  LogEvent(hundred.c_str(), 0);
  LogEvent("", 1);
  LogEvent(exact.c_str(), 1);
  LogEvent(longer.c_str(), 0);
  std::regex form(std::string("^(") + harness::kStampPattern + ")  (.*)\r$");
  std::string output = testing::internal::GetCapturedStdout();
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    std::smatch m;
    std::string line = output.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    texts.push_back(m[2]);
  }
  EXPECT_EQ(start, output.size()) << "output ends in a partial line";
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], hundred);
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], exact);
  EXPECT_EQ(texts[3], longer);
}

TEST(EventLog, PostLogMessageWritesTheLineAtOnce) {
  testing::internal::CaptureStdout();
  PostLogMessage({"<Message lost>"}, 1);
  EXPECT_EQ(harness::StripStamps(testing::internal::GetCapturedStdout()),
            std::vector<std::string>{"<Message lost>"});
}

}  // namespace
