// ringwatch: a console monitor of incoming ISDN calls.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "os2/os2.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  // A reader of standard output that goes away must not end the monitor.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that SIGTERM, SIGINT and SIGHUP reach the console loop.
  CatchTerminationRequests();
  int status = RingwatchMain(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // The pump and the driver's own threads may still run: end without running static
  // destructors under them.
  std::quick_exit(status);
}
