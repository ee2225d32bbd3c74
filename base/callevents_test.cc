// The feed's form of the monitor's time: the offset comes with the time it was read with.
#include "base/callevents.h"

#include <gtest/gtest.h>

namespace {

TEST(IsoTime, TableOfTimes) {
  struct Row {
    DATETIME when;
    int milliseconds;
    const char* iso;
    const char* why;
  };
  // hours, minutes, seconds, hundredths, day, month, year, timezone (minutes west), weekday
  const Row kRows[] = {
      {{2, 30, 0, 0, 25, 10, 2026, -120, 0},
       0,
       "2026-10-25T02:30:00+02:00",
       "the first pass of the hour that comes twice, still summer time"},
      {{2, 30, 0, 0, 25, 10, 2026, -60, 0}, 0, "2026-10-25T02:30:00+01:00", "its second pass"},
      {{23, 6, 1, 99, 18, 12, 2026, -60, 5}, 0, "2026-12-18T23:06:01+01:00", "hundredths left out"},
      {{23, 0, 0, 12, 18, 12, 2026, -60, 5},
       1,
       "2026-12-18T23:00:00.120+01:00",
       "with milliseconds, from hundredths"},
      {{9, 5, 0, 0, 6, 7, 2026, 330, 1},
       0,
       "2026-07-06T09:05:00-05:30",
       "west of UTC, a half hour"},
      {{0, 0, 0, 0, 1, 1, 2026, 0, 4}, 0, "2026-01-01T00:00:00+00:00", "UTC"},
  };
  for (const Row& row : kRows) {
    char iso[40];
    FormatIsoTime(row.when, row.milliseconds, iso);
    EXPECT_STREQ(iso, row.iso) << row.why;
  }
}

}  // namespace
