// Calls as the follower hands them on: the parts of a ring event, a form safe for a
// terminal, the environment of a program run for it, and its JSON messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "follow/event.h"

// The parts of one call as the console showed it; every field is an owned copy.
struct CallLine {
  std::string stamp;   // the console's stamp of the ring's time: Fri Dec 18 19:17:10 2026
  std::string time;    // ISO 8601 local time with its UTC offset, as the monitor gave it
  std::string caller;  // the line before " calling " and the called name
  std::string called;  // the display name of the called EAZ/MSN
  std::string text;    // the whole line after the stamp and its two blanks
};

// The parts of the call of a ring event. The caller is what the line holds before
// " calling " and the called name the event gives, so a " calling " inside either name
// never splits it wrongly; the time is the monitor's, with the offset it had in force.
// 0, or nonzero when the event's time is no ISO 8601 local time (*call untouched).
int CallFromRing(const FeedEvent& ring, CallLine* call);

// Appends text to *out with every control character (below 0x20, 0x7F, and the
// UTF-8 form of U+0080 to U+009F) written as \xHH per byte; all else as it is.
void AppendVisible(std::string* out, std::string_view text);

// The RINGWATCH_* variables of a program run for a call: at its ring (end null), or at
// its end. Values are in their visible form (an environment cannot hold a NUL).
std::vector<std::string> CallEnvironment(const CallLine& call, const FeedEvent& ring,
                                         const FeedEvent* end, const std::string& pipeName);

// The JSON of a call for a broker, every field of its ring (and of its end when end is
// not null), led by "event" (ring or end) or, for Home Assistant, by "event_type" (ring,
// missed, answered elsewhere, unknown) and with the phone book name as "caller_name"
// (Home Assistant drops an attribute called "name"). started is the monitor's start,
// which with the id names the call across restarts.
std::string CallJson(const CallLine& call, const FeedEvent& ring, const FeedEvent* end,
                     const std::string& started, bool forHomeAssistant);
