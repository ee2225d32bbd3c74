// ringwatch: a console monitor of incoming ISDN calls.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os2/os2.h"
#include "shell/shell.h"

// g++ says AddressSanitizer is on with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__)
#define RINGWATCH_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RINGWATCH_LEAK_CHECK 1
#endif
#endif
#if defined(RINGWATCH_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A standard descriptor that is closed at start would be the next file opened: the
// profile read as the console, or call lines written into a driver's trace. Each one
// that is closed is opened on /dev/null before anything else opens a file.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself, the ones below it being open already.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) std::_Exit(127);  // /dev/null missing: no safe way to go on
  }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(RINGWATCH_LEAK_CHECK)
  // quick_exit skips the exit handlers, LeakSanitizer's with them: the sanitizer builds
  // look for leaks at quick_exit instead, after everything the shutdown frees is freed.
  // Memory the threads still running hold is reachable from their stacks.
  std::at_quick_exit([] { __lsan_do_leak_check(); });
#endif
  OpenStandardDescriptors();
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
