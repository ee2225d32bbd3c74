// Start-up, console loop and shutdown of ringwatch.
#include "shell/shell.h"

#include <cstdio>
#include <cstring>

#include "base/eventlog.h"
#include "base/options.h"
#include "capi/binding.h"
#include "os2/os2.h"
#include "shell/console.h"
#include "shell/startstop.h"
#include "text/ascii.h"

namespace {

// Written once at start-up, read at shutdown.
HINI ProfileHandle;

// Standard output is line-buffered even into a pipe or file, so a call line is out the
// moment it is logged and is not lost when the process is ended from outside.
char StdoutBuffer[16384];

// Read on the main thread only; static, as it is larger than a line.
ConsoleInput StandardInput;

int IsQuit(const char* line, size_t length) {
  if (length != 4 || std::strlen(line) != 4) return 0;
  for (int i = 0; i < 4; i++) {
    if (UpperAscii(line[i]) != "QUIT"[i]) return 0;
  }
  return 1;
}

void ShowUsage() {
  std::fprintf(stderr,
               "\r\n%s (%s)\r\n\r\n-PB:<filename>      phonebook file\r\n-PN:<pipename>      pipe "
               "name\r\n-LE:<0..9>          EAZ/MSN to listen to\r\n-EI:<0..9>:<name>   identify "
               "EAZ/MSN\r\n-LS:<0..15>         service to be monitored\r\n-ISTEC              "
               "enable ISTEC workaround\r\n\r\n",
               ProgramTitle, ProgramVersion);
}

}  // namespace

int RingwatchMain(int argc, char** argv) {
  std::setvbuf(stdout, StdoutBuffer, _IOLBF, sizeof StdoutBuffer);
  PresetOptions();
  if (argc < 2 || ReadOptions(argc, argv) != 0) {
    ShowUsage();
    return -2;
  }
  if (LoadCapiEntryPoints() != 0) {
    std::fputs("Invalid CAPI.DLL", stderr);
    return -1;
  }
  ProfileHandle = PrfOpenProfile(NULLHANDLE, "Ringwatch.ini");

  char line[260];
  std::snprintf(line, sizeof line, "%s, v%s", ProgramTitle, ProgramVersion);
  LogEvent(line, 1);

  StartMonitor();

  // A request to end the program (SIGTERM, SIGINT, SIGHUP) runs the same shutdown as
  // "QUIT", so a stop from outside also releases the registration and removes the pipe.
  ConsoleLine console;
  for (;;) {
    StartConsoleLine(&console, line, sizeof line);
    int got = ReadConsoleLine(&StandardInput, &console);
    if (got > 0) break;
    if (got < 0) {
      // Input has ended: the monitor goes on, asleep, until it is asked to end.
      WaitForTerminationRequest();
      break;
    }
    if (IsQuit(console.text, console.length)) break;
  }

  StopMonitor();
  PrfCloseProfile(ProfileHandle);
  // Thread ids 10 down to 1 are resumed blindly, as the monitor always has: a thread held
  // suspended anywhere must not keep the process from ending.
  for (TID tid = 10; tid >= 1; tid--) DosResumeThread(tid);
  return 0;
}
