// Console reads that a termination request (SIGTERM, SIGINT, SIGHUP) interrupts.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "os2/os2.h"

namespace {

// Set once by CatchTerminationRequests on the main thread, before any other thread
// starts; read by DosRead and WaitForTerminationRequest. -1 while requests are not caught.
constinit std::atomic<int> TerminationFd{-1};

// Waits until fd (or -1 for none) is readable or a termination request is there.
// NO_ERROR, ERROR_INTERRUPT, or ERROR_INVALID_HANDLE when fd cannot be waited for.
APIRET AwaitReadable(int fd) {
  int termination = TerminationFd.load();
  for (;;) {
    pollfd waits[2] = {{termination, POLLIN, 0}, {fd, POLLIN, 0}};
    int ready = poll(waits, fd < 0 ? 1 : 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Short of memory for the wait: try again shortly rather than give up the wait.
      if (errno == ENOMEM) {
        DosSleep(100);
        continue;
      }
      return ERROR_INVALID_HANDLE;
    }
    // The request stays queued in the descriptor, so every later wait sees it too.
    if (waits[0].revents & POLLIN) return ERROR_INTERRUPT;
    if (waits[1].revents & POLLNVAL) return ERROR_INVALID_HANDLE;
    if (waits[1].revents != 0) return NO_ERROR;
  }
}

}  // namespace

OS2API APIRET CatchTerminationRequests() {
  sigset_t requests;
  sigemptyset(&requests);
  for (int request : {SIGTERM, SIGINT, SIGHUP}) {
    // One ignored by whoever started us (nohup's SIGHUP) stays ignored: blocked, it
    // would be queued in place of dropped.
    struct sigaction current;
    if (sigaction(request, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&requests, request);
  }
  // Blocked here, they stay blocked in every thread started from now on, so no thread is
  // ever interrupted by one and none is ended by it: they are only read from the
  // descriptor. A second request while the first is being handled just waits there.
  if (pthread_sigmask(SIG_BLOCK, &requests, nullptr) != 0) return ERROR_INVALID_PARAMETER;
  int fd = signalfd(-1, &requests, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    pthread_sigmask(SIG_UNBLOCK, &requests, nullptr);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  TerminationFd = fd;
  return NO_ERROR;
}

OS2API APIRET DosRead(HFILE file, PVOID buffer, ULONG length, PULONG bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (buffer == nullptr || bytesRead == nullptr) return ERROR_INVALID_PARAMETER;
  int fd = static_cast<int>(file);
  for (;;) {
    // Waiting first also covers a descriptor left non-blocking by whoever started us.
    APIRET waited = AwaitReadable(fd);
    if (waited != NO_ERROR) return waited;
    ssize_t n = read(fd, buffer, length);
    if (n >= 0) {
      *bytesRead = static_cast<ULONG>(n);
      return NO_ERROR;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return ERROR_BROKEN_PIPE;
  }
}

OS2API APIRET WaitForTerminationRequest() {
  if (TerminationFd.load() < 0) {
    // Nothing can arrive: sleep until the process is ended from outside.
    for (;;) pause();
  }
  return AwaitReadable(-1);
}
