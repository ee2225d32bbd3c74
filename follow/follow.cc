// ringwatch-follow: prints the call lines of a running monitor as its event feed tells
// them, and hands each call and how it ended to programs of the user's and to an MQTT
// broker (with Home Assistant's discovery).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/options.h"
#include "pipename/pipename.h"
#include "follow/callline.h"
#include "follow/commands.h"
#include "follow/event.h"
#include "follow/recorder.h"
#include "follow/waits.h"
#ifdef RINGWATCH_MQTT
#include <mosquitto.h>

#include "follow/discovery.h"
#include "follow/publish.h"
#endif

namespace {

// A line that grows past this without a line end is no event and is passed over.
constexpr size_t kMaxLine = 65536;
// Calls rung but not yet ended that the follower keeps, for their end's fields.
constexpr size_t kMaxRinging = 128;

constexpr char kUsage[] =
    "usage: ringwatch-follow PIPENAME [--quiet] [--mqtt HOST[:PORT]] [--topic TOPIC]\n"
    "                        [--mqtt-auth FILE] [--cafile FILE] [--exec-timeout SECONDS]\n"
    "                        [--no-discovery] [--discovery-prefix PREFIX] [--remove-discovery]\n"
    "                        [--history FILE [--keep-days N]]\n"
    "                        [--http [ADDRESS:]PORT [--http-auth FILE]]\n"
    "                        [--missed PROGRAM] [--exec PROGRAM [ARG...]]\n"
    "       ringwatch-follow --history FILE --list [--missed] [--since WHEN]\n"
    "                        [--number PATTERN] [--format text|csv|json]\n"
    "prints the call lines of the ringwatch monitor started with -PN:PIPENAME,\n"
    "for example: ringwatch-follow '\\PIPE\\RINGWATCH'\n";

// Set by main from the command line before the first line; read for every line.
bool Quiet;
bool Publishing;
bool HomeAssistant;  // with discovery: Home Assistant's event and last-caller topics too
std::string PipeNameGiven;
// The MQTT topics' prefix; set by SetUpBroker.
std::string TopicPrefix;

// Per connection to a monitor, on the main thread: its start (which with a call's id
// names the call), and the calls rung and not yet ended, oldest first.
std::string MonitorStarted;
std::deque<FeedEvent> Ringing;

// Set by the handler of SIGINT and SIGTERM; read by the main loop after every wait.
volatile sig_atomic_t Interrupted;
// The signal mask for waits: SIGINT, SIGTERM and SIGCHLD are blocked everywhere else and
// let in only while waiting, so a signal is never missed between a test and a wait.
sigset_t WaitMask;

void OnSignal(int) { Interrupted = 1; }
// SIGCHLD only has to end the wait, so that a run that ended is reaped at once.
void OnChild(int) {}

enum Outcome : int {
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

#ifdef RINGWATCH_MQTT
// A sensor's state holds at most 255 characters; a longer caller is cut between two.
std::string SensorState(const std::string& text) {
  size_t characters = 0, at = 0;
  while (at < text.size() && characters < 255) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    characters++;
  }
  return text.substr(0, at < text.size() ? at : text.size());
}

// The MQTT messages of a ring (end null) or an end: the event itself, Home Assistant's
// event and, retained, the last caller with its attributes.
void PublishEvent(const CallLine& call, const FeedEvent& ring, const FeedEvent* end) {
  std::string what = (end == nullptr ? "ring at " : "end at ") + call.time + " from ";
  AppendVisible(&what, call.caller);
  std::string json = CallJson(call, ring, end, MonitorStarted, false);
  std::string forHomeAssistant = CallJson(call, ring, end, MonitorStarted, true);
  PublishMessage(TopicPrefix + (end == nullptr ? "/ring" : "/end"), json, false, what);
  if (!HomeAssistant) return;
  bool known = end == nullptr || end->outcome != "unknown";
  if (known) PublishMessage(TopicPrefix + "/event", forHomeAssistant, false, what);
  if (end == nullptr) {
    std::string caller;
    AppendVisible(&caller, call.caller);
    // An empty retained message would delete the state: a withheld number, unnamed by
    // the phone book, is said in words.
    if (caller.empty()) caller = "withheld";
    PublishMessage(TopicPrefix + "/last_caller", SensorState(caller), true, what);
  }
  PublishMessage(TopicPrefix + "/last_caller/attributes", forHomeAssistant, true, what);
}
#endif

// One event of the feed. Replayed events only tell which calls still ring: what they
// say was handed on when it happened.
void HandleEvent(const FeedEvent& event) {
  RecordEvent(event);
  if (event.kind == FeedEventKind::kHello) return;
  if (event.kind == FeedEventKind::kLive) {
#ifdef RINGWATCH_MQTT
    if (Publishing) SetMonitorLive(true);
#endif
    return;
  }
  if (event.kind == FeedEventKind::kRing) {
    if (Ringing.size() >= kMaxRinging) Ringing.pop_front();
    Ringing.push_back(event);
    if (event.replayed) return;
    CallLine call;
    if (CallFromRing(event, &call) != 0) return;
    std::string shown = call.stamp + "  ";
    AppendVisible(&shown, call.text);
    shown.push_back('\n');
    if (!Quiet) std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::string what = "call at " + call.time + " from ";
    AppendVisible(&what, call.caller);
    RunCommand(CommandKind::kEachCall, CallEnvironment(call, event, nullptr, PipeNameGiven), what,
               shown);
#ifdef RINGWATCH_MQTT
    if (Publishing) PublishEvent(call, event, nullptr);
#endif
    return;
  }
  // An end: of a call whose ring the follower saw (live or replayed), or of nothing it
  // can name, which is passed over.
  auto ring = Ringing.begin();
  while (ring != Ringing.end() && ring->id != event.id) ++ring;
  if (ring == Ringing.end()) return;
  FeedEvent rang = std::move(*ring);
  Ringing.erase(ring);
  CallLine call;
  if (event.replayed || CallFromRing(rang, &call) != 0) return;
  if (event.outcome == "caller hung up") {
    std::string what = "missed call at " + call.time + " from ";
    AppendVisible(&what, call.caller);
    std::string shown = call.stamp + "  ";
    AppendVisible(&shown, call.text);
    shown.push_back('\n');
    RunCommand(CommandKind::kMissedCall, CallEnvironment(call, rang, &event, PipeNameGiven), what,
               shown);
  }
#ifdef RINGWATCH_MQTT
  if (Publishing) PublishEvent(call, rang, &event);
#endif
}

// Reads one line (without its line end) into *line within timeoutMs; kGreeted, kBusy
// when the stream ends before a byte or nothing comes, kGone when it ends later. A line
// longer than any event is passed over, or with greeting set is a wrong greeting (so
// that a server that sends without end is not read for ever).
Outcome ReadLine(int fd, std::string* pending, std::string* line, int timeoutMs, bool greeting) {
  char buffer[4096];
  for (;;) {
    size_t end = pending->find('\n');
    if (end != std::string::npos) {
      *line = pending->substr(0, end);
      pending->erase(0, end + 1);
      return kGreeted;
    }
    if (pending->size() >= kMaxLine) {
      if (greeting) return kWrongGreeting;
      pending->clear();
    }
    int ready = Wait(fd, timeoutMs);
    if (ready < 0) return kInterrupted;
    if (ready == 0) return kBusy;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return kGone;
    pending->append(buffer, static_cast<size_t>(n));
  }
}

// Reads the greeting; the monitor sends it the moment it takes the client, and turns a
// client away (all its places are taken) by ending the stream before it.
Outcome ReadGreeting(int fd, std::string* pending) {
  std::string line;
  Outcome outcome =
      ReadLine(fd, pending, &line, static_cast<int>(DesignedWaitMs(kGreetingWaitMs)), true);
  if (outcome == kGone) return pending->empty() && line.empty() ? kBusy : kGone;
  if (outcome != kGreeted) return outcome;
  FeedEvent hello;
  if (ParseFeedEvent(line, &hello) != 0 || hello.kind != FeedEventKind::kHello ||
      hello.program != ProgramTitle)
    return kWrongGreeting;
  MonitorStarted = hello.started;
  return kGreeted;
}

// Hands on the events line by line until the monitor ends the stream.
Outcome CopyLines(int fd, const char* name, std::string* pending) {
  std::fprintf(stderr, "ringwatch-follow: following %s\n", name);
  Ringing.clear();
  Outcome outcome;
  for (;;) {
    std::string line;
    outcome = ReadLine(fd, pending, &line, -1, false);
    if (outcome != kGreeted) break;
    FeedEvent event;
    if (ParseFeedEvent(line, &event) == 0) HandleEvent(event);
  }
  std::fflush(stdout);
#ifdef RINGWATCH_MQTT
  if (Publishing) SetMonitorLive(false);
#endif
  return outcome == kInterrupted ? kInterrupted : kGone;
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
    std::string pending;
    outcome = ReadGreeting(fd, &pending);
    if (outcome == kGreeted) outcome = CopyLines(fd, name, &pending);
  }
  close(fd);
  return outcome;
}

#ifdef RINGWATCH_MQTT
// The pipe's socket name as one level of an MQTT topic: letters, digits, '.', '-' and '_'
// as they are, every other byte as %XX (its hex value), so no wildcard, separator or
// control character reaches a topic and two pipe names never share one (\PIPE\a+b is
// A%2BB, \PIPE\a b is A%20B).
std::string TopicLevel(const char* path) {
  static const char kHex[] = "0123456789ABCDEF";
  const char* name = std::strrchr(path, '/');
  std::string level;
  for (const char* c = name != nullptr ? name + 1 : path; *c != '\0'; c++) {
    unsigned char byte = static_cast<unsigned char>(*c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '.' || byte == '-' || byte == '_') {
      level += *c;
      continue;
    }
    level += '%';
    level += kHex[byte >> 4];
    level += kHex[byte & 0x0F];
  }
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
  const char* discoveryPrefix = "homeassistant";
  bool discovery = true;
  bool removeDiscovery = false;
  int execTimeout = 30;
  char* missed[2] = {nullptr, nullptr};  // --missed PROGRAM as an argument vector
  char** command = nullptr;              // the rest of argv after --exec
  char answer = 0;                       // 'h' for --help, 'v' for --version: only that is done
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
    if (option == "--help" || option == "--version") {
      args->answer = option == "--help" ? 'h' : 'v';
      return 0;
    }
    if (option == "--quiet" || option == "--no-discovery" || option == "--remove-discovery") {
      if (option == "--quiet") Quiet = true;
      if (option == "--no-discovery") args->discovery = false;
      if (option == "--remove-discovery") args->removeDiscovery = true;
      continue;
    }
    int taken = TakeHistoryOption(argc, argv, &i);
    if (taken < 0) return 1;
    if (taken > 0) continue;
    const char** value = option == "--mqtt"               ? &args->broker
                         : option == "--topic"            ? &args->topic
                         : option == "--mqtt-auth"        ? &args->auth
                         : option == "--cafile"           ? &args->cafile
                         : option == "--discovery-prefix" ? &args->discoveryPrefix
                         : option == "--missed" ? const_cast<const char**>(&args->missed[0])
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
  if (CheckHistoryOptions() != 0) return 1;
  if (args->pipeName == nullptr && args->answer == 0 && !Listing()) return 1;
  if (args->broker == nullptr &&
      (args->topic || args->auth || args->cafile || args->removeDiscovery || !args->discovery ||
       std::strcmp(args->discoveryPrefix, "homeassistant") != 0)) {
    std::fprintf(stderr,
                 "ringwatch-follow: --topic, --mqtt-auth, --cafile and the discovery options "
                 "need --mqtt\n");
    return 1;
  }
  if (args->removeDiscovery && (args->command != nullptr || args->missed[0] != nullptr)) {
    std::fprintf(stderr, "ringwatch-follow: --remove-discovery runs no program\n");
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
  settings.prefix = args.topic != nullptr ? args.topic : "ringwatch/" + level;
  settings.statusTopic = settings.prefix + "/status";
  std::string discoveryPrefix = args.discoveryPrefix;
  for (const std::string* topic : {&settings.statusTopic, &discoveryPrefix}) {
    const char* option = topic == &discoveryPrefix ? "--discovery-prefix" : "--topic";
    if (topic->empty() || (*topic)[0] == '/' ||
        mosquitto_pub_topic_check(topic->c_str()) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(topic->c_str(), static_cast<int>(topic->size())) !=
            MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr,
                   "ringwatch-follow: %s: not a topic to publish to (no '+' or '#', UTF-8, not "
                   "empty)\n",
                   option);
      return 1;
    }
    for (char c : *topic) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        std::fprintf(stderr, "ringwatch-follow: %s: no control characters in a topic\n", option);
        return 1;
      }
    }
  }
  if (args.discovery || args.removeDiscovery) {
    settings.discoveryTopic = DiscoveryTopic(discoveryPrefix, level);
    // An empty retained message removes the device and everything it announced.
    settings.discoveryPayload =
        args.removeDiscovery ? std::string() : DiscoveryPayload(level, settings.prefix);
    if (!args.removeDiscovery) settings.birthTopic = discoveryPrefix + "/status";
    HomeAssistant = !args.removeDiscovery;
  }
  TopicPrefix = settings.prefix;
  if (args.auth != nullptr && ReadBrokerAuth(args.auth, &settings) != 0) return 1;
  return StartPublisher(settings);
#endif
}

// Stops the runs and the publisher before the follower ends with status.
int Finish(int status) {
  StopCommands();
  StopHistory();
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
  if (args.answer == 'h') std::fputs(kUsage, stdout);
  if (args.answer == 'v') std::printf("ringwatch-follow %s\n", ProgramVersion);
  if (args.answer != 0) return 0;
  if (Listing()) return RunList();
  const char* name = args.pipeName;
  PipeNameGiven = name;
  char pipePath[sizeof(sockaddr_un::sun_path)];
  char path[sizeof(sockaddr_un::sun_path)];
  if (PipeSocketPath(name, pipePath, sizeof pipePath) != NO_ERROR ||
      EventSocketPath(name, path, sizeof path) != NO_ERROR) {
    // A name with a control character is refused too, and shown harmlessly.
    std::string shownName;
    AppendVisible(&shownName, name);
    std::fprintf(stderr, "ringwatch-follow: %s is not a valid pipe name (\\PIPE\\NAME)\n",
                 shownName.c_str());
    return 2;
  }
  if (args.command != nullptr &&
      SetCommand(CommandKind::kEachCall, args.command, args.execTimeout) != 0)
    return 2;
  if (args.missed[0] != nullptr &&
      SetCommand(CommandKind::kMissedCall, args.missed, args.execTimeout) != 0)
    return 2;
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
    if (SetUpBroker(args, pipePath) != 0) return 2;
    Publishing = true;
  }
#ifdef RINGWATCH_MQTT
  if (args.removeDiscovery) {
    // The empty message has to reach the broker, which may take a few tries to reach.
    if (WaitUntilSent(static_cast<int>(DesignedWaitMs(kRemovalWaitMs))) != 0) {
      std::fprintf(stderr,
                   "ringwatch-follow: mqtt %s: the Home Assistant discovery could not be "
                   "removed\n",
                   args.broker);
      return Finish(1);
    }
    std::fprintf(stderr, "ringwatch-follow: removed the Home Assistant discovery of %s\n", name);
    return Finish(0);
  }
#endif

  if (StartHistory() != 0) return Finish(2);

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
