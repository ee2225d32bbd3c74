// The follower's designed waits as they ship: the tests run them shortened
// (RINGWATCH_WAIT_SCALE), so this is where a production length that changed shows.
#include "follow/waits.h"

#include <gtest/gtest.h>

namespace {

TEST(FollowerWaits, ProductionLengths) {
  struct Row {
    uint32_t ms;
    uint32_t shipped;
    const char* why;
  } rows[] = {
      {kRetryPauseMs, 1000, "retrying every second"},
      {kGreetingWaitMs, 10000, "the wait for the greeting"},
      {kKillGraceMs, 5000, "SIGKILL 5 s after SIGTERM"},
      {kFirstBackOffMs, 1000, "the broker's first back-off"},
      {kLastBackOffMs, 30000, "the back-off doubles to 30 s"},
      {kStopWaitMs, 3000, "at most 3 s for the broker at exit"},
      {kConnackWaitMs, 10000, "10 s for a broker's CONNACK"},
      {kStopSlackMs, 2000, "a publisher stuck in a connect"},
      {kRemovalWaitMs, 30000, "--remove-discovery gives up after 30 s"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.ms, row.shipped) << row.why;
}

}  // namespace
