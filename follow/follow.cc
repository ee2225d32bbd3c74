// ringwatch-follow: prints the call lines of a running monitor's pipe as they arrive, and
// hands each call to a program of the user's and to an MQTT broker.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/options.h"
#include "os2/os2.h"
#include "follow/callline.h"
#include "follow/commands.h"
#include "follow/waits.h"
#ifdef RINGWATCH_MQTT
#include <mosquitto.h>

#include "follow/publish.h"
#endif

namespace {

constexpr const char* kGreeting = ProgramTitle;
constexpr size_t kGreetingLength = sizeof ProgramTitle - 1;
// A line that grows past this without a line end is handed on in pieces, as text.
constexpr size_t kMaxLine = 65536;

constexpr char kUsage[] =
    "usage: ringwatch-follow PIPENAME [--quiet] [--mqtt HOST[:PORT]] [--topic TOPIC]\n"
    "                        [--mqtt-auth FILE] [--cafile FILE] [--exec-timeout SECONDS]\n"
    "                        [--exec PROGRAM [ARG...]]\n"
    "prints the call lines of the ringwatch monitor started with -PN:PIPENAME,\n"
    "for example: ringwatch-follow '\\PIPE\\RINGWATCH'\n";

// Set by main from the command line before the first line; read for every line.
bool Quiet;
bool Executing;
bool Publishing;

// Set by the handler of SIGINT and SIGTERM; read by the main loop after every wait.
volatile sig_atomic_t Interrupted;
// The signal mask for waits: SIGINT, SIGTERM and SIGCHLD are blocked everywhere else and
// let in only while waiting, so a signal is never missed between a test and a wait.
sigset_t WaitMask;

void OnSignal(int) { Interrupted = 1; }
// SIGCHLD only has to end the wait, so that a run that ended is reaped at once.
void OnChild(int) {}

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

// Waits at most timeoutMs (-1: no limit) until fd (-1: none) can be read, looking after
// the --exec runs meanwhile. 1 readable, 0 time is up, -1 interrupted.
int Wait(int fd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    long long limit = -1;
    if (timeoutMs >= 0) {
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (limit < 0) limit = 0;
    }
    int commandMs = CommandWaitMs();
    bool forCommands = commandMs >= 0 && (limit < 0 || commandMs < limit);
    if (forCommands) limit = commandMs;
    pollfd ready = {fd, POLLIN, 0};
    timespec span = {static_cast<time_t>(limit / 1000), static_cast<long>(limit % 1000) * 1000000L};
    int n =
        ppoll(fd >= 0 ? &ready : nullptr, fd >= 0 ? 1 : 0, limit < 0 ? nullptr : &span, &WaitMask);
    ServiceCommands();
    if (Interrupted) return -1;
    if (n > 0) return 1;
    if (n == 0 && !forCommands) return 0;
  }
}

// Shows one line from the monitor (without its line end) and hands a call line on.
// A line cut short is shown, but is no call.
void HandleLine(std::string_view line, bool whole) {
  std::string shown;
  AppendVisible(&shown, line);
  shown.push_back('\n');
  if (!Quiet) std::fwrite(shown.data(), 1, shown.size(), stdout);
  CallLine call;
  if (!whole || ParseCallLine(line, &call) != 0) return;
  if (Executing) RunCommand(call, shown);
#ifdef RINGWATCH_MQTT
  if (Publishing) {
    std::string what = "call at " + call.time + " from ";
    AppendVisible(&what, call.caller);
    PublishCall(CallJson(call), what);
  }
#endif
}

// Reads the greeting; the monitor sends it the moment it takes the client, and turns a
// client away (another one is being served) by ending the stream before it.
Outcome ReadGreeting(int fd) {
  char greeting[kGreetingLength];
  size_t got = 0;
  while (got < kGreetingLength) {
    int ready = Wait(fd, static_cast<int>(DesignedWaitMs(kGreetingWaitMs)));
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

// Hands on the call lines line by line until the monitor ends the stream.
Outcome CopyLines(int fd, const char* name) {
  std::fprintf(stderr, "ringwatch-follow: following %s\n", name);
  char buffer[4096];
  std::string pending;
  for (;;) {
    if (Wait(fd, -1) < 0) return kInterrupted;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      HandleLine(std::string_view(pending).substr(start, end - start), true);
    pending.erase(0, start);
    if (pending.size() >= kMaxLine) {
      HandleLine(pending, false);
      pending.clear();
    }
  }
  // The monitor sends whole lines only; should one ever be cut, it is shown on a line of
  // its own, so that the next monitor's lines still start on theirs.
  if (!pending.empty()) HandleLine(pending, false);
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

#ifdef RINGWATCH_MQTT
// The pipe's socket name as one level of an MQTT topic: nothing but letters, digits, '.',
// '-' and '_', so no wildcard, separator or control character reaches a topic.
std::string TopicLevel(const char* path) {
  const char* name = std::strrchr(path, '/');
  std::string level = name != nullptr ? name + 1 : path;
  for (char& c : level)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-'))
      c = '_';
  return level;
}
#endif

// Everything the command line sets up besides the pipe name.
struct Arguments {
  const char* pipeName = nullptr;
  const char* broker = nullptr;
  const char* topic = nullptr;
  const char* auth = nullptr;
  const char* cafile = nullptr;
  int execTimeout = 30;
  char** command = nullptr;  // the rest of argv after --exec
};

// 0, or nonzero after a message on standard error.
int ReadArguments(int argc, char** argv, Arguments* args) {
  for (int i = 1; i < argc; i++) {
    std::string_view option = argv[i];
    if (option == "--exec") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ringwatch-follow: --exec needs a program\n");
        return 1;
      }
      args->command = argv + i + 1;
      break;
    }
    if (option == "--quiet") {
      Quiet = true;
      continue;
    }
    const char** value = option == "--mqtt"        ? &args->broker
                         : option == "--topic"     ? &args->topic
                         : option == "--mqtt-auth" ? &args->auth
                         : option == "--cafile"    ? &args->cafile
                                                   : nullptr;
    if (value != nullptr || option == "--exec-timeout") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ringwatch-follow: %s needs a value\n", argv[i]);
        return 1;
      }
      const char* text = argv[++i];
      if (value != nullptr) {
        *value = text;
        continue;
      }
      char* end = nullptr;
      long seconds = std::strtol(text, &end, 10);
      if (*end != '\0' || seconds < 1 || seconds > 86400) {
        std::fprintf(stderr, "ringwatch-follow: --exec-timeout takes 1 to 86400 seconds\n");
        return 1;
      }
      args->execTimeout = static_cast<int>(seconds);
      continue;
    }
    if (option.size() > 1 && option[0] == '-' && option[1] == '-') {
      std::fprintf(stderr, "ringwatch-follow: unknown option %s\n", argv[i]);
      return 1;
    }
    if (args->pipeName != nullptr) {
      std::fprintf(stderr, "ringwatch-follow: one pipe name only\n");
      return 1;
    }
    args->pipeName = argv[i];
  }
  if (args->pipeName == nullptr) return 1;
  if (args->broker == nullptr && (args->topic || args->auth || args->cafile)) {
    std::fprintf(stderr, "ringwatch-follow: --topic, --mqtt-auth and --cafile need --mqtt\n");
    return 1;
  }
  return 0;
}

// Sets up the broker connection for --mqtt; 0, or nonzero after a message.
int SetUpBroker(const Arguments& args, const char* path) {
#ifndef RINGWATCH_MQTT
  (void)path;
  std::fprintf(stderr,
               "ringwatch-follow: --mqtt %s: this ringwatch-follow was built without MQTT "
               "(libmosquitto-dev was missing)\n",
               args.broker);
  return 1;
#else
  BrokerSettings settings;
  if (args.cafile != nullptr) settings.cafile = args.cafile;
  if (ReadBrokerAddress(args.broker, args.cafile != nullptr, &settings) != 0) {
    std::fprintf(stderr, "ringwatch-follow: --mqtt %s: not HOST, HOST:PORT or [ADDRESS]:PORT\n",
                 args.broker);
    return 1;
  }
  std::string level = TopicLevel(path);
  settings.statusTopic = "ringwatch/" + level + "/status";
  settings.callTopic = args.topic != nullptr ? args.topic : "ringwatch/" + level + "/call";
  if (mosquitto_pub_topic_check(settings.callTopic.c_str()) != MOSQ_ERR_SUCCESS ||
      mosquitto_validate_utf8(settings.callTopic.c_str(),
                              static_cast<int>(settings.callTopic.size())) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr,
                 "ringwatch-follow: --topic: not a topic to publish to (no '+' or '#', "
                 "UTF-8, not empty)\n");
    return 1;
  }
  for (char c : settings.callTopic) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      std::fprintf(stderr, "ringwatch-follow: --topic: no control characters in a topic\n");
      return 1;
    }
  }
  if (args.auth != nullptr && ReadBrokerAuth(args.auth, &settings) != 0) return 1;
  return StartPublisher(settings);
#endif
}

// Stops the runs and the publisher before the follower ends with status.
int Finish(int status) {
  StopCommands();
  std::fflush(stdout);
#ifdef RINGWATCH_MQTT
  // A publisher still stuck in a connection attempt is not waited for.
  if (Publishing && StopPublisher() != 0) _exit(status);
#endif
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (ReadArguments(argc, argv, &args) != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* name = args.pipeName;
  char path[sizeof(sockaddr_un::sun_path)];
  if (PipeSocketPath(name, path, sizeof path) != NO_ERROR) {
    // A name with a control character is refused too, and shown harmlessly.
    std::string shownName;
    AppendVisible(&shownName, name);
    std::fprintf(stderr, "ringwatch-follow: %s is not a valid pipe name (\\PIPE\\NAME)\n",
                 shownName.c_str());
    return 2;
  }
  if (args.command != nullptr) {
    if (SetCommand(args.command, name, args.execTimeout) != 0) return 2;
    Executing = true;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, &WaitMask);
  sigdelset(&WaitMask, SIGINT);
  sigdelset(&WaitMask, SIGTERM);
  sigdelset(&WaitMask, SIGCHLD);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnChild;
  sigaction(SIGCHLD, &action, nullptr);

  // Started after the signals are blocked, so that the publisher thread never takes one.
  if (args.broker != nullptr) {
    if (SetUpBroker(args, path) != 0) return 2;
    Publishing = true;
  }

  // Each state is told once when it begins, not at every retry.
  int reported = -1;
  for (;;) {
    int error = 0;
    char why[256];
    Outcome outcome = Follow(name, path, &error, why, sizeof why);
    if (outcome == kInterrupted) return Finish(0);
    if (outcome == kRefused) {
      std::fprintf(stderr, "ringwatch-follow: refusing %s: %s\n", name, why);
      return Finish(1);
    }
    if (outcome == kWrongGreeting) {
      std::fprintf(stderr, "ringwatch-follow: %s (%s) is not a ringwatch pipe: wrong greeting\n",
                   name, path);
      return Finish(1);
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
    if (Wait(-1, static_cast<int>(DesignedWaitMs(kRetryPauseMs))) < 0) return Finish(0);
  }
}
