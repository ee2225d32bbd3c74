// The follower's --exec and --missed: up to four runs at once, each with the call in its
// environment and on its standard input, watched for failure and for running too long.
#include "follow/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "follow/waits.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One call for the command: its environment entries, standard input, and how it is named
// in reports.
struct Job {
  CommandKind kind;
  std::vector<std::string> env;
  std::string input;
  std::string what;
};

struct Run {
  pid_t pid = 0;  // 0: the slot is free
  CommandKind kind = CommandKind::kEachCall;
  Clock::time_point deadline;
  int stopped = 0;  // 1 after SIGTERM, 2 after SIGKILL
  std::string what;
};

// Set by SetCommand before the first call; read by every run. Indexed by CommandKind.
char** CommandArgv[2];
std::chrono::seconds RunTimeout{30};

char** ArgvOf(CommandKind kind) { return CommandArgv[static_cast<int>(kind)]; }
const char* OptionOf(CommandKind kind) {
  return kind == CommandKind::kEachCall ? "--exec" : "--missed";
}
bool AnyCommand() { return CommandArgv[0] != nullptr || CommandArgv[1] != nullptr; }
// The runs and the calls waiting for one; the follower's main thread alone uses them.
Run Running[kMaxRunning];
std::deque<Job> Waiting;

// Finds program like posix_spawnp will: a name with a '/' as it is, else along PATH.
bool CanRun(const char* program) {
  if (std::strchr(program, '/') != nullptr) return access(program, X_OK) == 0;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts job; 0 and the run's pid, or an errno value.
int Spawn(const Job& job, pid_t* pid) {
  // The line is a file, not a pipe, so handing it over never waits on the program.
  int input = memfd_create("ringwatch-call", MFD_CLOEXEC);
  if (input < 0) return errno;
  if (write(input, job.input.data(), job.input.size()) != static_cast<ssize_t>(job.input.size()) ||
      lseek(input, 0, SEEK_SET) != 0) {
    int error = errno != 0 ? errno : EIO;
    close(input);
    return error;
  }

  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++)
    if (std::strncmp(*e, "RINGWATCH_", 10) != 0) envp.push_back(*e);
  for (const std::string& entry : job.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  // The pipe socket and the broker connection stay the follower's own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a time-out stops whatever the program started too;
  // and the signal state of a fresh process, not the follower's.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGQUIT, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  char** argv = ArgvOf(job.kind);
  int rc = posix_spawnp(pid, argv[0], &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(input);
  return rc;
}

void Report(CommandKind kind, const std::string& what, const char* outcome) {
  std::fprintf(stderr, "ringwatch-follow: %s %s %s (%s)\n", OptionOf(kind), ArgvOf(kind)[0],
               outcome, what.c_str());
}

// Starts waiting jobs while a slot is free.
void StartWaiting() {
  for (Run& run : Running) {
    if (Waiting.empty()) return;
    if (run.pid != 0) continue;
    Job job = std::move(Waiting.front());
    Waiting.pop_front();
    pid_t pid = 0;
    int rc = Spawn(job, &pid);
    if (rc != 0) {
      Report(job.kind, job.what,
             (std::string("could not be started: ") + std::strerror(rc)).c_str());
      continue;
    }
    run.pid = pid;
    run.kind = job.kind;
    run.deadline = Clock::now() + RunTimeout;
    run.stopped = 0;
    run.what = std::move(job.what);
  }
}

}  // namespace

int SetCommand(CommandKind kind, char** argv, int timeoutSeconds) {
  if (!CanRun(argv[0])) {
    std::fprintf(stderr, "ringwatch-follow: %s %s: no such program (or not executable)\n",
                 OptionOf(kind), argv[0]);
    return 1;
  }
  CommandArgv[static_cast<int>(kind)] = argv;
  RunTimeout = std::chrono::seconds(timeoutSeconds);
  return 0;
}

void RunCommand(CommandKind kind, std::vector<std::string> env, const std::string& what,
                const std::string& input) {
  if (ArgvOf(kind) == nullptr) return;
  Job job{kind, std::move(env), input, what};
  if (Waiting.size() >= kMaxWaiting) {
    Report(kind, job.what, "not run: too many calls are waiting for a free run");
    return;
  }
  Waiting.push_back(std::move(job));
  StartWaiting();
}

void ServiceCommands() {
  if (!AnyCommand()) return;
  auto now = Clock::now();
  for (Run& run : Running) {
    if (run.pid == 0) continue;
    int status = 0;
    pid_t done = waitpid(run.pid, &status, WNOHANG);
    if (done == run.pid) {
      if (run.stopped == 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        Report(run.kind, run.what,
               ("failed with exit status " + std::to_string(WEXITSTATUS(status))).c_str());
      else if (run.stopped == 0 && WIFSIGNALED(status))
        Report(run.kind, run.what,
               ("was ended by signal " + std::to_string(WTERMSIG(status))).c_str());
      run.pid = 0;
      continue;
    }
    if (now < run.deadline) continue;
    if (run.stopped == 0) {
      Report(run.kind, run.what,
             ("did not end within " + std::to_string(RunTimeout.count()) + " s and is stopped")
                 .c_str());
      kill(-run.pid, SIGTERM);
      run.stopped = 1;
      run.deadline = now + DesignedWait(kKillGraceMs);
    } else if (run.stopped == 1) {
      kill(-run.pid, SIGKILL);
      run.stopped = 2;
      run.deadline = now + DesignedWait(kKillGraceMs);
    }
  }
  StartWaiting();
}

int CommandWaitMs() {
  auto now = Clock::now();
  long long wait = -1;
  for (const Run& run : Running) {
    if (run.pid == 0 || run.stopped == 2) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - now).count();
    // One millisecond more, so that the wait never ends just short of the deadline.
    long long due = ms < 0 ? 0 : ms + 1;
    if (wait < 0 || due < wait) wait = due;
  }
  return static_cast<int>(wait);
}

void StopCommands() {
  if (!AnyCommand()) return;
  for (Run& run : Running) {
    if (run.pid == 0) continue;
    Report(run.kind, run.what, "is stopped: the follower ends");
    kill(-run.pid, SIGTERM);
  }
  // Each run is reaped before the follower goes, SIGKILL for one that outlasts the grace.
  auto deadline = Clock::now() + DesignedWait(kKillGraceMs);
  for (Run& run : Running) {
    if (run.pid == 0) continue;
    pid_t done;
    while ((done = waitpid(run.pid, nullptr, WNOHANG)) == 0 && Clock::now() < deadline)
      usleep(10000);
    if (done == 0) {
      kill(-run.pid, SIGKILL);
      waitpid(run.pid, nullptr, 0);
    }
    run.pid = 0;
  }
  if (!Waiting.empty())
    std::fprintf(stderr, "ringwatch-follow: %zu waiting calls not run: the follower ends\n",
                 Waiting.size());
  Waiting.clear();
}
