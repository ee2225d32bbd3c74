// The follower's --exec: a program run for each call line, never through a shell.
#pragma once

#include <string>

#include "follow/callline.h"

// At most this many runs at once; a call that finds them all busy waits its turn.
constexpr int kMaxRunning = 4;
// Calls waiting for a free run; one beyond this is reported and not run.
constexpr size_t kMaxWaiting = 1000;

// Sets the command (argv stays the caller's, ends in a null), the pipe name given to
// it as RINGWATCH_PIPE, and the seconds a run may take before it is stopped. 0, or
// nonzero with a message on standard error when the program cannot be found.
int SetCommand(char** argv, const char* pipeName, int timeoutSeconds);
// Starts the command for call (the line as the follower shows it goes on its standard
// input), or queues it while kMaxRunning runs are busy.
void RunCommand(const CallLine& call, const std::string& shownLine);
// Reaps the runs that ended, reports failures, stops runs over their time, and starts
// waiting calls. The follower calls it after every wait.
void ServiceCommands();
// Milliseconds until ServiceCommands has a time-out to act on; -1 when none runs.
int CommandWaitMs();
// At exit: runs still going are stopped, and calls still waiting are reported.
void StopCommands();
