// Running the real programs: any program with pipes on its standard streams, and the
// monitor against a driver module, started, rung, read and quit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/helpers.h"

// Directory of the built programs and modules (ringwatch, CAPI.so, ringwatch-ring, ...).
#ifndef RINGWATCH_BIN_DIR
#error "RINGWATCH_BIN_DIR must be defined by the build"
#endif

namespace harness {

inline std::string BinDir() { return RINGWATCH_BIN_DIR; }
inline std::string Program(const std::string& name) { return BinDir() + "/" + name; }

// A child process with its standard input, output and error on pipes. Output is
// collected as it is read; nothing is ever discarded.
struct Process {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  std::string output;  // all of standard output read so far
  std::string errors;  // all of standard error read so far
  int status = -1;     // exit status once Wait has seen the end

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid > 0 && status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, err})
      if (fd >= 0) close(fd);
  }

  // Starts argv[0] (a path) with argv; env entries "NAME=VALUE" are added to (or
  // replace) the inherited environment, "NAME=" with nothing after removes NAME.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& cwd = "") {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
      return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      for (const std::string& entry : env) {
        size_t eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
        if (value.empty())
          unsetenv(name.c_str());
        else
          setenv(name.c_str(), value.c_str(), 1);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
    err = errPipe[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);
    return true;
  }

  void Send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(in, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void CloseInput() {
    if (in >= 0) close(in);
    in = -1;
  }

  // Reads whatever is there, waiting at most waitMs for something to arrive.
  // Returns false once both output streams have ended.
  bool Pump(int waitMs) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    if (poll(fds, 2, waitMs) <= 0) return out >= 0 || err >= 0;
    char buffer[65536];
    for (int i = 0; i < 2; i++) {
      int& fd = i == 0 ? out : err;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? output : errors).append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        close(fd);
        fd = -1;
      }
    }
    return out >= 0 || err >= 0;
  }

  // Waits until standard output holds needle (count times), at most timeoutMs.
  bool WaitForOutput(const std::string& needle, int timeoutMs = 10000, size_t count = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (Count(output, needle) >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!Pump(20) && Count(output, needle) < count) return false;
    }
  }

  bool WaitForErrors(const std::string& needle, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (errors.find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!Pump(20) && errors.find(needle) == std::string::npos) return false;
    }
  }

  // Waits for the process to end, reading its output meanwhile; returns the exit
  // status (0 to 255), 128 + signal for a signal, or -1 when it did not end in time.
  int Wait(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int raw = 0;
      pid_t done = waitpid(pid, &raw, WNOHANG);
      if (done == pid) {
        while (Pump(50)) {
        }
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      Pump(20);
    }
  }

  // Reads output for ms milliseconds, so a test can see that nothing more arrives.
  void Drain(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) Pump(10);
  }

  // User plus system processor time of the process so far, in clock ticks.
  // Voluntary context switches of all the process's threads so far: how often it woke up.
  long WakeUps() const {
    long total = 0;
    std::error_code ignored;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
      std::string counts = ReadFile(task.path().string() + "/status");
      size_t at = counts.find("\nvoluntary_ctxt_switches:");
      if (at != std::string::npos) total += std::atol(counts.c_str() + at + 26);
    }
    return total;
  }

  long CpuTicks() const {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the command name: state is field 3; utime and stime are 14 and 15.
    std::vector<std::string> fields;
    size_t start = close + 2;
    while (start < stat.size()) {
      size_t end = stat.find(' ', start);
      if (end == std::string::npos) end = stat.size();
      fields.push_back(stat.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() < 13) return -1;
    return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
  }

  static size_t Count(const std::string& haystack, const std::string& needle) {
    return harness::Count(haystack, needle);
  }
};

// The monitor's main thread as /proc shows it: waiting in poll on count descriptors (the
// console and the requests to end, or only the latter once input has ended).
inline bool MainThreadPollsOn(pid_t pid, int count) {
  std::string syscall = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  unsigned long number = 0, fds = 0, nfds = 0;
  if (std::sscanf(syscall.c_str(), "%lu 0x%lx 0x%lx", &number, &fds, &nfds) != 3) return false;
#if defined(__x86_64__)
  const unsigned long kPoll = 7;  // poll
#else
  const unsigned long kPoll = 73;  // ppoll, where there is no poll
#endif
  return number == kPoll && nfds == static_cast<unsigned long>(count);
}

inline bool WaitUntilMainThreadPollsOn(pid_t pid, int count) {
  return WaitUntil([&] { return MainThreadPollsOn(pid, count); });
}

// The environment a monitor under test gets by default: the simulated adapter beside
// the program, no LIBPATH from outside, no control socket, script or bridge settings from
// outside.
inline std::vector<std::string> MonitorEnv(std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {
      "LIBPATH=",         "CAPI_SIM_MANUFACTURER=", "CAPI_SIM_INSTALLED=", "CAPI_SIM_REGISTER=",
      "CAPI_SIM_SCRIPT=", "CAPI_SIM_CONTROL=",      "CAPI_SIM_TRACE="};
  env.insert(env.end(), {"RINGWATCH_NATIONAL_PREFIX=", "RINGWATCH_INTERNATIONAL_PREFIX=",
                         "RINGWATCH_MSNS=", "RINGWATCH_CONTROLLERS="});
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the real ringwatch with args, in directory cwd (where Ringwatch.ini is made).
inline bool StartMonitor(Process& process, const std::vector<std::string>& args,
                         const std::string& cwd, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {Program("ringwatch")};
  argv.insert(argv.end(), args.begin(), args.end());
  return process.Start(argv, MonitorEnv(std::move(env)), cwd);
}

// One monitor run in a directory of its own: the real ringwatch against the driver module
// it finds (the simulated adapter unless env names another), with the simulator's trace
// (Trace) and control socket (Ring) in the directory and a script when one is given.
struct MonitorRun {
  ScopedTempDir dir;
  Process monitor;

  bool Start(const std::vector<std::string>& args, const std::string& script = "",
             std::vector<std::string> env = {}) {
    if (!script.empty()) env.push_back("CAPI_SIM_SCRIPT=" + dir.Write("script", script));
    env.push_back("CAPI_SIM_TRACE=" + dir.File("trace"));
    env.push_back("CAPI_SIM_CONTROL=" + dir.File("control"));
    return StartMonitor(monitor, args, dir.path, std::move(env));
  }
  std::string Trace() const { return ReadFile(dir.File("trace")); }
  // Runs simulator commands (one per line) on the control socket through ringwatch-ring;
  // true once all of them ran.
  bool Ring(const std::string& commands, int timeoutMs = 60000) {
    Process tool;
    if (!tool.Start({Program("ringwatch-ring"), dir.File("control")})) return false;
    tool.Send(commands.empty() || commands.back() == '\n' ? commands : commands + "\n");
    tool.CloseInput();
    return tool.Wait(timeoutMs) == 0;
  }
  // Until the monitor's LISTEN_REQ has reached the simulator: from then on calls count.
  bool WaitUntilListening() { return Ring("listening 20000"); }
  // Waits until the console shows the line with text (after its stamp).
  bool WaitForLine(const std::string& text, int timeoutMs = 10000) {
    return monitor.WaitForOutput("  " + text + "\r\n", timeoutMs);
  }
  int Quit() {
    monitor.Send("QUIT\n");
    return monitor.Wait(15000);
  }
};

// A client of a socket that sends lines (the event feed): the lines it has read so far.
struct FeedClient {
  FeedClient() = default;
  FeedClient(const FeedClient&) = delete;
  FeedClient& operator=(const FeedClient&) = delete;
  int fd = -1;
  std::string pending;
  std::vector<std::string> lines;
  bool ended = false;

  ~FeedClient() {
    if (fd >= 0) close(fd);
  }
  // Reads what has come, waiting at most waitMs for something.
  void Pump(int waitMs) {
    pollfd watch = {fd, POLLIN, 0};
    if (ended || poll(&watch, 1, waitMs) <= 0) return;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      ended = n == 0 || (errno != EAGAIN && errno != EINTR);
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  bool WaitForLines(size_t count, int timeoutMs = 20000) {
    return harness::WaitUntil(
               [&] {
                 Pump(5);
                 return lines.size() >= count || ended;
               },
               timeoutMs) &&
           lines.size() >= count;
  }
  bool WaitForEnd() {
    return harness::WaitUntil([&] {
      Pump(5);
      return ended;
    });
  }
};

// The value of key in a flat JSON line as written (a string with its quotes), or
// "(none)".
inline std::string JsonField(const std::string& line, const std::string& key) {
  std::smatch match;
  std::regex pattern("\"" + key + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|[^,}]*)");
  return std::regex_search(line, match, pattern) ? match[1].str() : "(none)";
}

}  // namespace harness
