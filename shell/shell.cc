// Start-up, console loop and shutdown of ringwatch.
#include "shell/shell.h"

#include <cstdio>
#include <cstring>

#include "base/eventlog.h"
#include "base/options.h"
#include "capi/binding.h"
#include "capi/registration.h"
#include "os2/os2.h"
#include "phonebook/phonebook.h"
#include "shell/console.h"
#include "shell/startstop.h"
#include "text/ascii.h"
#include "text/say.h"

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

void ShowUsage(std::FILE* to) {
  std::fprintf(to,
               "\r\n%s (%s)\r\n\r\n-PB:<filename>      phonebook file\r\n-PN:<pipename>      pipe "
               "name\r\n-LE:<0..9>          EAZ/MSN to listen to\r\n-EI:<0..9>:<name>   identify "
               "EAZ/MSN\r\n-LS:<0..15>         service to be monitored\r\n-ISTEC              "
               "enable ISTEC workaround\r\n\r\n",
               ProgramTitle, ProgramVersion);
}

// --help and --version, each only as a whole argument (a tag inside one, "-PB:--help",
// stays an option): 1 when one was answered, which ends the program with status 0.
int AnswerHelpOrVersion(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0) {
      ShowUsage(stdout);
      return 1;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("ringwatch %s (%s)\n", ProgramVersion, ProgramTitle);
      return 1;
    }
  }
  return 0;
}

// Settings that leave the monitor with nothing to report, said on standard error at start
// (the console and the pipe stay as they always were).
void WarnAboutSettings() {
  int eaz = 0;
  int services = 0;
  for (int n = 0; n < 10; n++) eaz |= EazListenFlags[n];
  for (int n = 0; n < 16; n++) services |= ServiceListenFlags[n];
  if (eaz == 0) SayDiagnostic("monitor", "no -LE: given: no call will be reported");
  if (services == 0) SayDiagnostic("monitor", "no -LS: given: no call will be reported");
  if (PhoneBookFile == nullptr) return;
  if (const char* problem = PhoneBookProblem(PhoneBookFile); problem != nullptr)
    SayDiagnostic("monitor", "phone book %s cannot be read (%s): calls show their numbers",
                  PhoneBookFile, problem);
}

}  // namespace

int RingwatchMain(int argc, char** argv) {
  std::setvbuf(stdout, StdoutBuffer, _IOLBF, sizeof StdoutBuffer);
  PresetOptions();
  if (AnswerHelpOrVersion(argc, argv)) return 0;
  if (argc < 2 || ReadOptions(argc, argv) != 0) {
    ShowUsage(stderr);
    return -2;
  }
  if (LoadCapiEntryPoints() != 0) {
    std::fputs("Invalid CAPI.DLL", stderr);
    return -1;
  }
  WarnAboutSettings();
  ProfileHandle = PrfOpenProfile(NULLHANDLE, "Ringwatch.ini");

  char line[260];
  std::snprintf(line, sizeof line, "%s, v%s", ProgramTitle, ProgramVersion);
  LogEvent(line, 1);

  StartMonitor();

  // A request to end the program (SIGTERM, SIGINT, SIGHUP) runs the same shutdown as
  // "QUIT", so a stop from outside also releases the registration and removes the pipe.
  ConsoleLine console;
  int status = 0;
  for (;;) {
    StartConsoleLine(&console, line, sizeof line);
    int got = ReadConsoleLine(&StandardInput, &console);
    if (got > 0) break;
    if (got < 0) {
      // Input has ended: the monitor goes on, asleep, until it is asked to end; without a
      // registration nothing can come, so it ends at once with a status a service
      // manager shows as failed.
      if (ApplicationId.load() == 0) {
        status = kCapiUnusableStatus;
        break;
      }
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
  return status;
}
