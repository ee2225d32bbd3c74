// Pipe notifier: one client at a time on the -PN: named pipe follows the call lines.
#pragma once

#include <atomic>

#include "os2/os2.h"

// Written by the notifier thread; read through the event log's mirror before each pipe write.
extern std::atomic<ULONG> PipeClientConnected;
extern std::atomic<HPIPE> PipeHandle;
// Written by StopPipeNotifier, read by the notifier thread before each of its waits.
extern std::atomic<ULONG> PipeStopRequested;
// 1 while the notifier thread lives: set by StartPipeNotifier before the thread starts,
// cleared by the thread as it ends (with a post that StopPipeNotifier waits for).
extern std::atomic<ULONG> PipeThreadRunning;

// 1 when the notifier thread was started (PipeName present and not empty).
int StartPipeNotifier();
// Returns once the notifier thread has ended; always 1.
int StopPipeNotifier();
// The event log's pipe write: the line goes out in one write while a client is
// connected, and the handle is never closed while the write is under way.
void MirrorToPipe(const char* line, ULONG length);
