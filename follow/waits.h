// The follower's designed waits, each read through DesignedWaitMs (clock/waits.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "clock/waits.h"

constexpr uint32_t kRetryPauseMs = 1000;     // before connecting again to a busy or absent pipe
constexpr uint32_t kGreetingWaitMs = 10000;  // for the greeting of the pipe just connected
constexpr uint32_t kKillGraceMs = 5000;      // from SIGTERM to SIGKILL for an --exec run
constexpr uint32_t kFirstBackOffMs = 1000;   // before the broker is tried again, doubling
constexpr uint32_t kLastBackOffMs = 30000;   // up to this
constexpr uint32_t kStopWaitMs = 3000;       // at exit, for the broker to take the queue
constexpr uint32_t kConnackWaitMs = 10000;   // for a broker that took the connection to accept it
constexpr uint32_t kRemovalWaitMs = 30000;   // --remove-discovery's tries to reach the broker
// Beyond the stop wait, for a publisher held up in a connect before the process ends without it.
constexpr uint32_t kStopSlackMs = 2000;

// A designed wait as a duration.
inline std::chrono::milliseconds DesignedWait(uint32_t ms) {
  return std::chrono::milliseconds(DesignedWaitMs(ms));
}
