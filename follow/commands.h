// The follower's --exec and --missed: a program run for each call, or for each missed
// call, never through a shell.
#pragma once

#include <string>
#include <vector>

// The two commands: --exec at each call's ring, --missed at the end of a call nobody
// answered.
enum class CommandKind { kEachCall, kMissedCall };

// At most this many runs at once; a call that finds them all busy waits its turn.
constexpr int kMaxRunning = 4;
// Calls waiting for a free run; one beyond this is reported and not run.
constexpr size_t kMaxWaiting = 1000;

// Sets a command (argv stays the caller's, ends in a null) and the seconds a run may take
// before it is stopped. 0, or nonzero with a message on standard error when the program
// cannot be found.
int SetCommand(CommandKind kind, char** argv, int timeoutSeconds);
// Starts the command of kind with env (its RINGWATCH_* variables) and input on its
// standard input, or queues it while kMaxRunning runs are busy; what names the call in
// reports. Nothing happens when that command was not set.
void RunCommand(CommandKind kind, std::vector<std::string> env, const std::string& what,
                const std::string& input);
// Reaps the runs that ended, reports failures, stops runs over their time, and starts
// waiting calls. The follower calls it after every wait.
void ServiceCommands();
// Milliseconds until ServiceCommands has a time-out to act on; -1 when none runs.
int CommandWaitMs();
// At exit: runs still going are stopped, and calls still waiting are reported.
void StopCommands();
