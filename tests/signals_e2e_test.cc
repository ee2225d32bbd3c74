// Ending a running monitor from outside: SIGTERM, SIGINT and SIGHUP run the whole shutdown
// that "QUIT" runs, while the console is read and after standard input has ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/harness.h"

using harness::Process;
using harness::ScopedTempDir;

namespace {

// A pipe client: connected, greeted, and read until its stream ends.
struct PipeClient {
  int fd = -1;
  std::string received;
  ~PipeClient() {
    if (fd >= 0) close(fd);
  }
  bool Connect(const std::string& path) {
    harness::WaitUntil([&] { return std::filesystem::exists(path); });
    fd = harness::ConnectUnixSocket(path);
    return fd >= 0;
  }
  // Reads until the other end closes the stream; false when it stays open for 30 s.
  bool ReadToEnd() {
    for (;;) {
      pollfd wait = {fd, POLLIN, 0};
      if (poll(&wait, 1, 30000) <= 0) return false;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return true;
      received.append(buffer, static_cast<size_t>(n));
    }
  }
};

// A monitor with a pipe client, greeted and announced on the console; the pipes in the
// run's own directory.
struct ServiceRun : harness::MonitorRun {
  PipeClient client;

  std::string PipeSocket() const { return dir.path + "/ringwatch-pipes/RINGWATCH"; }

  bool Start(std::vector<std::string> env = {}) {
    env.push_back("XDG_RUNTIME_DIR=" + dir.path);
    return MonitorRun::Start({"-LE:1", "-LS:1", "-PN:\\PIPE\\RINGWATCH"}, "", env) &&
           monitor.WaitForOutput("ISDN-Interface started") && client.Connect(PipeSocket()) &&
           monitor.WaitForOutput("  Pipe client connected!\r\n");
  }
};

struct Request {
  int signal;
  bool inputEnded;
  const char* name;
};

class EachRequest : public testing::TestWithParam<Request> {};

TEST_P(EachRequest, RunsTheWholeShutdown) {
  const Request& c = GetParam();
  ServiceRun run;
  ASSERT_TRUE(run.Start()) << run.monitor.output << run.monitor.errors;
  if (c.inputEnded) run.monitor.CloseInput();
  ASSERT_TRUE(harness::WaitUntilMainThreadPollsOn(run.monitor.pid, c.inputEnded ? 1 : 2));

  kill(run.monitor.pid, c.signal);
  EXPECT_TRUE(run.client.ReadToEnd()) << "the pipe client's stream stays open";
  EXPECT_EQ(run.monitor.Wait(15000), 0);
  EXPECT_EQ(run.client.received, "ISDN Ringwatch for VIO");
  EXPECT_NE(run.Trace().find("\nrelease 1\n"), std::string::npos) << run.Trace();
  EXPECT_TRUE(run.monitor.WaitForOutput("  Pipe client disconnected!\r\n"));
  EXPECT_FALSE(std::filesystem::exists(run.PipeSocket())) << "pipe socket left";
  EXPECT_FALSE(std::filesystem::exists(run.dir.File("control"))) << "control socket left";
  EXPECT_EQ(run.monitor.errors, "");
}

// Each signal while the console is read and after standard input has ended.
INSTANTIATE_TEST_SUITE_P(Signals, EachRequest,
                         testing::Values(Request{SIGTERM, false, "TermWhileReading"},
                                         Request{SIGINT, false, "IntWhileReading"},
                                         Request{SIGHUP, false, "HupWhileReading"},
                                         Request{SIGTERM, true, "TermAfterInput"},
                                         Request{SIGINT, true, "IntAfterInput"},
                                         Request{SIGHUP, true, "HupAfterInput"}),
                         [](const testing::TestParamInfo<Request>& param) {
                           return std::string(param.param.name);
                         });

TEST(Signals, MoreRequestsDuringTheShutdownDoNotCutItShort) {
  ServiceRun run;
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(harness::WaitUntilMainThreadPollsOn(run.monitor.pid, 2));
  kill(run.monitor.pid, SIGTERM);
  // The registration is released first; the pipe is closed after it.
  harness::WaitUntil([&] { return run.Trace().find("release") != std::string::npos; });
  kill(run.monitor.pid, SIGINT);
  kill(run.monitor.pid, SIGHUP);
  kill(run.monitor.pid, SIGTERM);
  EXPECT_TRUE(run.client.ReadToEnd());
  EXPECT_EQ(run.monitor.Wait(15000), 0);
  EXPECT_NE(run.Trace().find("\nrelease 1\n"), std::string::npos) << run.Trace();
  EXPECT_FALSE(std::filesystem::exists(run.PipeSocket()));
}

// The signal mask of a process as /proc shows it (SigBlk, SigIgn, ...), bit n-1 for signal n.
unsigned long long SignalMask(pid_t pid, const std::string& field) {
  std::string status = harness::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? 0
                                 : std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

// nohup starts a program with SIGHUP ignored: it stays ignored (not blocked, so the kernel
// drops it), while SIGTERM still ends the monitor as QUIT does.
TEST(Signals, AnInheritedIgnoreIsKept) {
  ScopedTempDir dir;
  Process p;
  ASSERT_TRUE(p.Start(
      {"/bin/sh", "-c", "trap '' HUP; exec " + harness::Program("ringwatch") + " -LE:1 -LS:1"},
      harness::MonitorEnv({"CAPI_SIM_TRACE=" + dir.File("trace")}), dir.path));
  ASSERT_TRUE(harness::WaitUntilMainThreadPollsOn(p.pid, 2));
  const unsigned long long hup = 1ull << (SIGHUP - 1), term = 1ull << (SIGTERM - 1);
  EXPECT_EQ(SignalMask(p.pid, "SigIgn") & hup, hup);
  EXPECT_EQ(SignalMask(p.pid, "SigBlk") & (hup | term), term);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait(15000), 0);
  EXPECT_NE(harness::ReadFile(dir.File("trace")).find("\nrelease 1\n"), std::string::npos);
}

// A refused registration is never released, so only the end of the process can take the
// simulated adapter's control socket away.
class RefusedRegistration : public testing::TestWithParam<int> {};

TEST_P(RefusedRegistration, LeavesNoControlSocket) {
  const int signal = GetParam();
  ServiceRun run;
  ASSERT_TRUE(run.Start({"CAPI_SIM_REGISTER=refuse"}));
  ASSERT_TRUE(run.monitor.WaitForOutput("  ERROR : CAPI not registered !\r\n"));
  ASSERT_TRUE(std::filesystem::exists(run.dir.File("control")));
  if (signal == 0) {
    run.monitor.Send("QUIT\n");
  } else {
    ASSERT_TRUE(harness::WaitUntilMainThreadPollsOn(run.monitor.pid, 2));
    kill(run.monitor.pid, signal);
  }
  EXPECT_EQ(run.monitor.Wait(15000), 0);
  EXPECT_FALSE(std::filesystem::exists(run.dir.File("control")));
  EXPECT_FALSE(std::filesystem::exists(run.PipeSocket()));
}

// Ended by QUIT (0) and by SIGTERM.
INSTANTIATE_TEST_SUITE_P(Signals, RefusedRegistration, testing::Values(0, SIGTERM),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(param.param == 0 ? "Quit" : "Term");
                         });

struct LineEnd {
  const char* input;
  bool quits;
  const char* name;
};

class CarriageReturn : public testing::TestWithParam<LineEnd> {};

TEST_P(CarriageReturn, EndsALineOnlyBeforeALineFeed) {
  const LineEnd& c = GetParam();
  ScopedTempDir dir;
  Process p;
  ASSERT_TRUE(harness::StartMonitor(p, {"-LE:1"}, dir.path));
  p.Send(c.input);
  p.CloseInput();
  if (c.quits) {
    EXPECT_EQ(p.Wait(15000), 0);
    return;
  }
  // Once input has been read to its end the monitor only waits to be asked to end.
  ASSERT_TRUE(harness::WaitUntilMainThreadPollsOn(p.pid, 1));
  EXPECT_EQ(p.status, -1) << "the input ended the program";
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait(15000), 0);
}

INSTANTIATE_TEST_SUITE_P(Console, CarriageReturn,
                         testing::Values(
                             // Input ends after the CR: the line is QUIT plus a CR.
                             LineEnd{"QUIT\r", false, "CrThenEnd"},
                             // One CR is part of the line end, the other is the line's.
                             LineEnd{"QUIT\r\r\n", false, "CrCrLf"},
                             LineEnd{"QU\rIT\n", false, "CrInside"},
                             LineEnd{"QUIT\r\n", true, "CrLf"},
                             // Input ends without a line end.
                             LineEnd{"QUIT", true, "NoLineEnd"}),
                         [](const testing::TestParamInfo<LineEnd>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
