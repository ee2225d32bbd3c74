// The event feed: up to 16 clients at once on the socket beside the -PN: pipe read each
// call's ring and end as one JSON object per line.
#pragma once

#include <atomic>

#include "os2/os2.h"

// How many clients the feed serves at once, and how many calls it replays at connect.
constexpr ULONG kFeedClients = 16;
constexpr int kFeedReplayedCalls = 100;
// Bytes of events a client may have waiting beyond its socket (after its replay) before
// it is dropped: its share of the feed's bounded buffer.
constexpr size_t kFeedClientShare = 128 * 1024;

// 1 while the feed thread lives: set by StartEventFeed before the thread starts, cleared
// by the thread as it ends, polled by StopEventFeed.
extern std::atomic<ULONG> FeedThreadRunning;

// Serves the feed of PipeName (when it is present and not empty); 1 when its thread was
// started. The console says so when the feed's socket cannot be served.
int StartEventFeed();
// Returns once the feed thread has ended and the clients have seen their streams end.
int StopEventFeed();
