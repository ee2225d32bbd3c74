// The follower's history options: --history with --keep-days, the --list command and its
// filters, --http with --http-auth; and what becomes of each feed event.
#pragma once

#include "follow/event.h"

// 1 when argv[*i] is one of these options (*i then also passes its value), 0 when it is
// not, -1 after a message on standard error for a missing or bad value. --missed is
// taken only when --list is among the arguments.
int TakeHistoryOption(int argc, char** argv, int* i);
// Once all options are read: 0, or nonzero after a message for a combination that does
// not work (a filter without --list, --list or --http without --history, --http on an
// address other than loopback without --http-auth, an unusable --http-auth file).
int CheckHistoryOptions();
// --list was given: the follower lists the calls and ends instead of following.
bool Listing();
// Writes the calls that pass the filters on standard output; the exit status.
int RunList();
// Opens the history and starts the page when they were asked for. A history that cannot
// be used is reported with the reason and left out; the follower goes on without it.
// 0, or nonzero when the page cannot be served.
int StartHistory();
// Stores a ring or an end of the monitor that last said hello, and tells the page.
void RecordEvent(const FeedEvent& event);
void StopHistory();
