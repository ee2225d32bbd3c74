// The --http address: what counts as loopback decides whether a password is needed.
#include "follow/web.h"

#include <gtest/gtest.h>

namespace {

TEST(WebAddress, ReadsTheFormsAndTellsLoopbackApart) {
  struct Case {
    const char* text;
    int rc;
    const char* address;
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {"8080", 0, "127.0.0.1", 8080, true},
      {"0", 0, "127.0.0.1", 0, true},
      {"localhost:80", 0, "127.0.0.1", 80, true},
      {"127.1.2.3:8080", 0, "127.1.2.3", 8080, true},
      {"[::1]:8080", 0, "::1", 8080, true},
      {"192.168.1.5:8080", 0, "192.168.1.5", 8080, false},
      {"0.0.0.0:8080", 0, "0.0.0.0", 8080, false},  // every address: not loopback
      {"[::]:8080", 0, "::", 8080, false},
      {"[::ffff:127.0.0.1]:8080", 0, "::ffff:127.0.0.1", 8080, false},  // asks for a password
      {"[2001:db8::1]:443", 0, "2001:db8::1", 443, false},
      {"::1:8080", 1, "", 0, false},  // IPv6 only in brackets
      {"[::1]8080", 1, "", 0, false},
      {"host.example:8080", 1, "", 0, false},  // names are not resolved
      {"127.0.0.1:", 1, "", 0, false},
      {"127.0.0.1:65536", 1, "", 0, false},
      {"127.0.0.1:-1", 1, "", 0, false},
      {"127.0.0.1:80x", 1, "", 0, false},
      {"", 1, "", 0, false},
  };
  for (const Case& c : cases) {
    WebSettings settings;
    EXPECT_EQ(ReadWebAddress(c.text, &settings), c.rc) << c.text;
    if (c.rc != 0) continue;
    EXPECT_EQ(settings.address, c.address) << c.text;
    EXPECT_EQ(settings.port, c.port) << c.text;
    EXPECT_EQ(settings.loopback, c.loopback) << c.text;
  }
}

}  // namespace
