// The diagnostic line: stamped, named, control bytes visible, one line feed.
#include "text/say.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(SayDiagnostic, OneStampedNamedLineWithItsControlBytesVisible) {
  testing::internal::CaptureStderr();
  // ESC and the line feed arrive through %s and are escaped after formatting, so only the closing
  // line feed is real.
  SayDiagnostic("sim", "bad %s: %d", "1\x1B[2J\n2", 7);
  std::string line = testing::internal::GetCapturedStderr();
  // regex_match must cover the whole capture, so extra output before or after fails too.
  EXPECT_TRUE(std::regex_match(line, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
                                                "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}  "
                                                "ringwatch sim: bad 1\\\\x1B\\[2J\\\\x0A2: 7\n")))
      << line;
}

}  // namespace
