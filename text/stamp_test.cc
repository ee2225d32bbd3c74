// The console stamp: a fixed form for fixed dates, whatever the fields hold.
#include "text/stamp.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Stamp, FixedFormForFixedDates) {
  struct Row {
    int weekday, month, day, hours, minutes, seconds, year;
    const char* stamp;
  } rows[] = {
      {1, 1, 6, 9, 3, 7, 2025, "Mon Jan  6 09:03:07 2025"},
      {0, 3, 1, 0, 0, 0, 2026, "Sun Mar  1 00:00:00 2026"},
      {5, 12, 31, 23, 59, 59, 1999, "Fri Dec 31 23:59:59 1999"},
      // Out of range fields still give 24 characters, never a longer line.
      {7, 13, 131, -1, 100, 61, 12026, "Sun Jan 31 00:00:61 0000"},
  };
  for (const Row& r : rows) {
    char stamp[kStampLength + 1];
    FormatStamp(r.weekday, r.month, r.day, r.hours, r.minutes, r.seconds, r.year, stamp);
    EXPECT_STREQ(stamp, r.stamp);
    EXPECT_EQ(std::strlen(stamp), static_cast<size_t>(kStampLength));
  }
}

}  // namespace
