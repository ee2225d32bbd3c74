// Call events: the hand-over from the call monitor to the event feed.
#include "base/callevents.h"

#include <atomic>
#include <cstdio>

namespace {

// Written by SetCallEventSink (the event feed's start and stop); read by the pump thread.
constinit std::atomic<const CallEventSink*> Sink{nullptr};

}  // namespace

void FormatIsoTime(const DATETIME& when, int withMilliseconds, char iso[40]) {
  // The clock's timezone is minutes west of UTC; the offset is written east.
  int east = -when.timezone;
  char sign = east < 0 ? '-' : '+';
  int minutes = (east < 0 ? -east : east) % (24 * 60);
  char fraction[8] = "";
  if (withMilliseconds)
    std::snprintf(fraction, sizeof fraction, ".%03d", when.hundredths % 100 * 10);
  std::snprintf(iso, 40, "%04d-%02d-%02dT%02d:%02d:%02d%s%c%02d:%02d", when.year % 10000,
                when.month % 100, when.day % 100, when.hours % 100, when.minutes % 100,
                when.seconds % 100, fraction, sign, minutes / 60, minutes % 60);
}

void SetCallEventSink(const CallEventSink* sink) { Sink.store(sink); }

int CallEventsWanted() { return Sink.load() != nullptr ? 1 : 0; }

void PostCallEvent(long long callId, const char* json, size_t length) {
  const CallEventSink* sink = Sink.load();
  if (sink != nullptr) sink->post(callId, json, length);
}
