// The follower's call history: every ring and end of the event feed kept in one SQLite
// file, and the calls read back for the list command and the web page.
#pragma once

#include <string>
#include <vector>

#include "follow/event.h"

// One call as the history keeps it: its ring and, once it came, its end. A call is
// known by the monitor's pipe, the monitor's start and the call's id in that run.
struct StoredCall {
  std::string pipe;
  std::string started;
  long long id = 0;
  std::string time;      // the ring's time as the monitor gave it, with its offset
  long long ringAt = 0;  // the same as seconds since 1970 (UTC)
  std::string number;    // as it came
  std::string shown;     // as the console shows it
  bool hasName = false;  // a phone book line matched
  std::string name;
  bool hasExtension = false;
  std::string extension;
  int eaz = -1;  // -1: the driver gave no EAZ digit
  std::string called;
  int service = -1;  // -1: the driver's message ended before it
  std::string line;
  std::string outcome;  // empty until the end came
  std::string endTime;
  long long rangMs = -1;
};

// The end of a call, as the feed says it.
struct CallEnd {
  std::string pipe;
  std::string started;
  long long id = 0;
  std::string time;
  std::string outcome;
  long long rangMs = 0;
};

// The outcome of a call that rang and that nobody answered.
constexpr char kMissedOutcome[] = "caller hung up";

// Seconds since 1970 of an ISO 8601 time with its offset ("2026-12-18T23:06:01+01:00",
// milliseconds allowed after the seconds); 0 and *seconds, or nonzero.
int ParseIsoTime(const std::string& text, long long* seconds);

// Opens (or makes) the history file for writing, in WAL mode, with the schema brought
// up to date, and drops the calls older than keepDays (0: keeps all). 0, or nonzero
// with the reason in *why; the follower then goes on without a history.
int OpenHistory(const char* file, int keepDays, std::string* why);
// Takes one feed event: a hello says which monitor run the next events come from; a
// ring is stored (one already stored, from a replay, is left as it is); an end is stored
// with its call. 0 once stored (or nothing to store); nonzero after a message on
// standard error: the event is then kept in memory and tried again before the next one.
int StoreEvent(const FeedEvent& event);
// Tries the kept events once more, reports those still not stored, and closes the file.
void CloseHistory();

// Which calls to read, newest first.
struct CallFilter {
  bool missed = false;
  long long since = -1;  // seconds since 1970; -1: from the first
  std::string number;    // a phone book pattern ("*" for any run); empty: every number
  std::string day;       // YYYY-MM-DD of the ring's own date; empty: every day
  long limit = 0;        // 0: all
};

// Reads the calls that pass filter from file, on a connection of its own (so any thread
// may call it while the follower writes). 0, or nonzero with the reason in *why.
int ReadCalls(const char* file, const CallFilter& filter, std::vector<StoredCall>* calls,
              std::string* why);

// Calls and missed calls of each of the given days (YYYY-MM-DD, oldest first), by the
// ring's own date.
struct DayCount {
  std::string day;
  long calls = 0;
  long missed = 0;
};
int CountCallsPerDay(const char* file, std::vector<DayCount>* days, std::string* why);

// The last count days up to today (the follower's local date), oldest first.
std::vector<DayCount> LastDays(int count, long long now);
