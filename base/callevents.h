// Call events: what the monitor tells the event feed about each call, and the feed's
// form of a time.
#pragma once

#include <cstddef>

#include "os2/os2.h"

// ISO 8601 local time with the offset in force, from the monitor's clock
// ("2026-12-18T23:06:01+01:00"; with milliseconds "2026-12-18T23:00:00.120+01:00", the
// clock giving hundredths).
void FormatIsoTime(const DATETIME& when, int withMilliseconds, char iso[40]);

// Where call events go (the event feed registers itself at its start): post takes one
// JSON object of call callId without its closing brace, so the feed can end it with the
// "replayed" key a reader needs.
struct CallEventSink {
  void (*post)(long long callId, const char* json, size_t length);
};
// Sets the sink (null: none); the sink must outlive every later PostCallEvent.
void SetCallEventSink(const CallEventSink* sink);
// 1 when a sink is set, so the call monitor builds an event only then.
int CallEventsWanted();
void PostCallEvent(long long callId, const char* json, size_t length);
