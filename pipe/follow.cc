// ringwatch-follow: prints the call lines of a running monitor's pipe as they arrive.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/options.h"
#include "os2/os2.h"

namespace {

constexpr const char* kGreeting = ProgramTitle;
constexpr size_t kGreetingLength = sizeof ProgramTitle - 1;

// Set by the handler of SIGINT and SIGTERM; read by the main loop after every wait.
volatile sig_atomic_t Interrupted;
// The signal mask for waits: the two signals are blocked everywhere else and let in
// only while waiting, so a signal is never missed between a test and a wait.
sigset_t WaitMask;

void OnSignal(int) { Interrupted = 1; }

enum Outcome {
  kGreeted,
  kAbsent,
  kBusy,
  kGone,
  kWrongGreeting,
  kCannotConnect,
  kInterrupted,
  kRefused
};

// Waits at most timeoutMs (-1: no limit) until fd (-1: none) can be read. 1 readable,
// 0 time is up, -1 interrupted.
int Wait(int fd, int timeoutMs) {
  pollfd ready = {fd, POLLIN, 0};
  timespec limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  int n = ppoll(fd >= 0 ? &ready : nullptr, fd >= 0 ? 1 : 0, timeoutMs < 0 ? nullptr : &limit,
                &WaitMask);
  if (Interrupted) return -1;
  return n > 0 ? 1 : 0;
}

// Reads the greeting; the monitor sends it the moment it takes the client, and turns a
// client away (another one is being served) by ending the stream before it.
Outcome ReadGreeting(int fd) {
  char greeting[kGreetingLength];
  size_t got = 0;
  while (got < kGreetingLength) {
    int ready = Wait(fd, 10000);
    if (ready < 0) return kInterrupted;
    if (ready == 0) return kBusy;
    ssize_t n = read(fd, greeting + got, kGreetingLength - got);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return got == 0 ? kBusy : kGone;
    if (std::memcmp(greeting + got, kGreeting + got, static_cast<size_t>(n)) != 0)
      return kWrongGreeting;
    got += static_cast<size_t>(n);
  }
  return kGreeted;
}

// Copies the call lines to standard output until the monitor ends the stream.
Outcome CopyLines(int fd, const char* name) {
  std::fprintf(stderr, "ringwatch-follow: following %s\n", name);
  char buffer[4096];
  char last = '\n';
  for (;;) {
    if (Wait(fd, -1) < 0) return kInterrupted;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
    last = buffer[n - 1];
  }
  // The monitor sends whole lines only; should one ever be cut, the next monitor's
  // lines still start on a line of their own.
  if (last != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  return kGone;
}

// why gets the socket directory's path and the reason when it is refused.
Outcome Follow(const char* name, const char* path, int* error, char* why, size_t whySize) {
  // The monitor's own check of the socket directory, before every connect: a socket in a
  // directory that another user made or can write to may be anyone's, and whatever it
  // sends would be shown as call lines.
  APIRET checked = CheckPipeDirectory(name, why, static_cast<ULONG>(whySize));
  if (checked == ERROR_PATH_NOT_FOUND) return kAbsent;
  if (checked != NO_ERROR) return kRefused;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return kCannotConnect;
  }
  Outcome outcome;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = errno;
    if (errno == ENOENT || errno == ECONNREFUSED)
      outcome = kAbsent;
    else if (errno == EAGAIN)
      outcome = kBusy;  // the monitor's queue of waiting clients is full
    else
      outcome = kCannotConnect;
  } else {
    outcome = ReadGreeting(fd);
    if (outcome == kGreeted) outcome = CopyLines(fd, name);
  }
  close(fd);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: ringwatch-follow PIPENAME\n"
                 "prints the call lines of the ringwatch monitor started with -PN:PIPENAME,\n"
                 "for example: ringwatch-follow '\\PIPE\\RINGWATCH'\n");
    return 2;
  }
  const char* name = argv[1];
  char path[sizeof(sockaddr_un::sun_path)];
  if (PipeSocketPath(name, path, sizeof path) != NO_ERROR) {
    std::fprintf(stderr, "ringwatch-follow: %s is not a valid pipe name (\\PIPE\\NAME)\n", name);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &WaitMask);
  sigdelset(&WaitMask, SIGINT);
  sigdelset(&WaitMask, SIGTERM);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Each state is told once when it begins, not at every retry.
  int reported = -1;
  for (;;) {
    int error = 0;
    char why[256];
    Outcome outcome = Follow(name, path, &error, why, sizeof why);
    if (outcome == kInterrupted) return 0;
    if (outcome == kRefused) {
      std::fprintf(stderr, "ringwatch-follow: refusing %s: %s\n", name, why);
      return 1;
    }
    if (outcome == kWrongGreeting) {
      std::fprintf(stderr, "ringwatch-follow: %s (%s) is not a ringwatch pipe: wrong greeting\n",
                   name, path);
      return 1;
    }
    if (outcome == kGone) {
      std::fprintf(stderr,
                   "ringwatch-follow: the monitor on %s has gone; waiting for it to come back\n",
                   name);
      outcome = kAbsent;  // what the retries will find, and need not tell again
    } else if (outcome != reported) {
      if (outcome == kAbsent)
        std::fprintf(stderr, "ringwatch-follow: no monitor on %s (%s); retrying every second\n",
                     name, path);
      else if (outcome == kBusy)
        std::fprintf(stderr,
                     "ringwatch-follow: %s is busy (another client is connected); "
                     "retrying every second\n",
                     name);
      else
        std::fprintf(stderr,
                     "ringwatch-follow: cannot connect to %s (%s): %s; retrying every second\n",
                     name, path, std::strerror(error));
    }
    reported = outcome;
    if (Wait(-1, 1000) < 0) return 0;
  }
}
