// The monitor's designed waits as they ship: the tests run them shortened
// (RINGWATCH_WAIT_SCALE), so this is where a production length that changed shows.
#include <gtest/gtest.h>

#include "capi/call_monitor.h"
#include "capi/pump.h"
#include "capi/registration.h"

namespace {

TEST(DesignedWaits, ProductionLengths) {
  struct Row {
    ULONG ms;
    ULONG shipped;
    const char* why;
  } rows[] = {
      {kListenPauseMs, 1000, "the pause before LISTEN_REQ"},
      {kIstecPauseMs, 3000, "the -ISTEC pause after a call line"},
      {kPumpSignalWaitMs, 10000, "the pump's wait for a signal"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.ms, row.shipped) << row.why;
}

}  // namespace
