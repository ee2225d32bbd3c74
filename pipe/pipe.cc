// Pipe notifier: serves one client at a time on the -PN: pipe with the greeting and the call lines.
#include "pipe/pipe.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/eventlog.h"
#include "base/options.h"
#include "pipename/pipename.h"
#include "text/visible.h"

std::atomic<ULONG> PipeClientConnected;
std::atomic<HPIPE> PipeHandle;
std::atomic<ULONG> PipeStopRequested;
std::atomic<ULONG> PipeThreadRunning;

namespace {

// Held by MirrorToPipe around its test of PipeClientConnected and the write, and by
// the notifier around setting the flag with the greeting and around the disconnect and
// close, so a line never goes out ahead of the greeting or through a closed handle.
constinit std::mutex PipeWriteLock;

// Posted by the pipe when a client comes or goes or a held-back tail can go on
// (DosSetNPipeSem), and by StopPipeNotifier; the notifier thread sleeps on it. Made by
// the first StartPipeNotifier and kept for the process's life, so no post ever meets a
// closed one.
constinit HEV PipeEvent = NULLHANDLE;

// Posted by the notifier thread as it ends, after clearing PipeThreadRunning; reset by
// StartPipeNotifier before the thread starts. StopPipeNotifier sleeps on it until the
// thread is gone. Made with PipeEvent and kept as long.
constinit HEV PipeThreadEnded = NULLHANDLE;

constexpr ULONG kOpenMode = NP_ACCESS_DUPLEX;
constexpr ULONG kPipeMode = NP_NOWAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | NP_UNLIMITED_INSTANCES;
constexpr ULONG kBufferSize = 8192;
constexpr ULONG kStackSize = 32768;

// Sleeps until the pipe or a stop request posts PipeEvent. The reset comes after the
// wake-up and before the caller looks again, so whatever happens after a look either
// is seen by the next look or ends the next wait.
void WaitForPipeEvent() {
  DosWaitEventSem(PipeEvent, SEM_INDEFINITE_WAIT);
  ULONG posts = 0;
  DosResetEventSem(PipeEvent, &posts);
}

// Waits for a client; returns 0 once one is connected, nonzero when a stop was requested
// first.
int WaitForClient(HPIPE pipe) {
  while (DosConnectNPipe(pipe) != NO_ERROR) {
    if (PipeStopRequested.load()) return 1;
    WaitForPipeEvent();
  }
  return PipeStopRequested.load() ? 1 : 0;
}

// Watches the connection until the client has closed its end or a stop is requested.
void WatchClient(HPIPE pipe) {
  for (;;) {
    ULONG bytes = 0;
    ULONG state = 0;
    AVAILDATA available;
    if (DosPeekNPipe(pipe, nullptr, 0, &bytes, &available, &state) != NO_ERROR) return;
    if (PipeStopRequested.load() || state != NP_STATE_CONNECTED) return;
    WaitForPipeEvent();
  }
}

// Says on the console why the pipe cannot be served: otherwise a name in use, a refused
// socket directory or a mistyped name would leave the user waiting for a pipe that
// never comes.
void ReportUnservedPipe(APIRET rc) {
  char why[256];
  DescribePipeError(PipeName, rc, why, sizeof why);
  char line[512];
  std::snprintf(line, sizeof line, "Pipe %.200s not served: %s", PipeName, why);
  char shown[4 * sizeof line];
  ShowControlCharacters(line, shown, sizeof shown);
  PostLogMessage({shown}, 1);
}

// The thread's last act: whoever stops the notifier sees the flag cleared when it wakes.
void EndPipeThread() {
  PipeThreadRunning.store(0);
  DosPostEventSem(PipeThreadEnded);
}

void PipeNotifier(ULONG) {
  HPIPE pipe = NULLHANDLE;
  APIRET rc = DosCreateNPipe(PipeName, &pipe, kOpenMode, kPipeMode, kBufferSize, kBufferSize, 0);
  if (rc != NO_ERROR) {
    ReportUnservedPipe(rc);
    EndPipeThread();
    return;
  }
  // A pipe that cannot wake the notifier would never see a client: it serves nobody,
  // like one that could not be made.
  if (DosSetNPipeSem(pipe, PipeEvent, 0) != NO_ERROR) {
    DosClose(pipe);
    EndPipeThread();
    return;
  }
  PipeHandle.store(pipe);
  for (;;) {
    PipeClientConnected.store(0);
    if (WaitForClient(pipe) == 0) {
      PostLogMessage({"Pipe client connected!"}, 1);
      {
        std::lock_guard<std::mutex> hold(PipeWriteLock);
        PipeClientConnected.store(1);
        DosWrite(pipe, ProgramTitle, static_cast<ULONG>(std::strlen(ProgramTitle)), nullptr);
      }
      WatchClient(pipe);
    }
    ULONG hadClient;
    {
      std::lock_guard<std::mutex> hold(PipeWriteLock);
      DosDisConnectNPipe(pipe);
      hadClient = PipeClientConnected.load();
    }
    if (hadClient) PostLogMessage({"Pipe client disconnected!"}, 1);
    if (PipeStopRequested.load()) break;
  }
  {
    std::lock_guard<std::mutex> hold(PipeWriteLock);
    PipeClientConnected.store(0);
    DosClose(pipe);
  }
  EndPipeThread();
}

ULONG PipeClientIsConnected() { return PipeClientConnected.load(); }

// The pipe as the event log's mirror of call lines.
constexpr LogMirror kPipeMirror = {PipeClientIsConnected, MirrorToPipe};

}  // namespace

int StartPipeNotifier() {
  if (PipeName == nullptr || PipeName[0] == '\0') return 0;
  if (PipeEvent == NULLHANDLE && DosCreateEventSem(nullptr, &PipeEvent, 0, 0) != NO_ERROR) return 0;
  if (PipeThreadEnded == NULLHANDLE &&
      DosCreateEventSem(nullptr, &PipeThreadEnded, 0, 0) != NO_ERROR)
    return 0;
  ULONG posts = 0;
  DosResetEventSem(PipeThreadEnded, &posts);
  SetLogMirror(&kPipeMirror);
  // Set before the thread runs, so a stop that comes at once still waits for it.
  PipeThreadRunning.store(1);
  TID tid = 0;
  if (DosCreateThread(&tid, PipeNotifier, 0, 0, kStackSize) != NO_ERROR) {
    PipeThreadRunning.store(0);
    return 0;
  }
  return 1;
}

int StopPipeNotifier() {
  if (!PipeThreadRunning.load()) return 1;
  PipeStopRequested.store(1);
  DosPostEventSem(PipeEvent);
  // The thread posts PipeThreadEnded once, as it ends; no time-out, as the thread never
  // blocks in a pipe call and sees the stop at its next look.
  while (PipeThreadRunning.load()) DosWaitEventSem(PipeThreadEnded, SEM_INDEFINITE_WAIT);
  PipeStopRequested.store(0);
  return 1;
}

void MirrorToPipe(const char* line, ULONG length) {
  std::lock_guard<std::mutex> hold(PipeWriteLock);
  if (PipeClientConnected.load()) DosWrite(PipeHandle.load(), line, length, nullptr);
}
