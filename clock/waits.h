// Every wait the programs make by design (pauses, deadlines, back-off, time-outs) takes
// its length from here, so that a test can shorten all of them at once: the production
// values stay as they are written, and RINGWATCH_WAIT_SCALE (a fraction from 0.001 to 1;
// unset or anything else: 1) scales them, as a virtual clock would.
#pragma once

#include <cstdint>
#include <cstdlib>

inline double WaitScale() {
  static const double scale = [] {
    const char* text = std::getenv("RINGWATCH_WAIT_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (*end != '\0' || !(value >= 0.001 && value <= 1.0)) return 1.0;
    return value;
  }();
  return scale;
}

// The length of a designed wait of ms milliseconds; a wait that is not 0 stays at least 1 ms.
inline uint32_t DesignedWaitMs(uint32_t ms) {
  if (ms == 0) return 0;
  double scaled = static_cast<double>(ms) * WaitScale();
  return scaled < 1.0 ? 1 : static_cast<uint32_t>(scaled);
}
