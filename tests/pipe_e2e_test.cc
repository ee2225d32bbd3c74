// The monitor's pipe as its clients see it: Python socket clients and ringwatch-follow
// against the real program and the simulated adapter.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <regex>

#include "tests/support/harness.h"
#include "tests/support/pipe_run.h"

using harness::CheckCallLines;
using harness::kImpostor;
using harness::kStampPattern;
using harness::PipeRun;
using harness::Process;
using harness::ScopedTempDir;

namespace {

TEST(PipeClient, GreetingThenCallLinesNoticesAndTheNextClient) {
  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  Process first;
  ASSERT_TRUE(run.StartClient(first));
  ASSERT_TRUE(run.monitor.WaitForOutput("  Pipe client connected!\r\n"));
  ASSERT_TRUE(run.Ring("listening\nring 0301234 eaz=1 hangup=10\nring 0555 eaz=1 hangup=10\n"));
  ASSERT_TRUE(first.WaitForOutput("0555 calling EAZ/MSN 1\n"));
  ASSERT_EQ(first.output.substr(0, 22), "ISDN Ringwatch for VIO") << first.output;
  std::string rest = first.output.substr(22);
  ASSERT_TRUE(
      std::regex_search(rest, std::regex(std::string("^") + kStampPattern + "  Office calling")))
      << "the first line follows the greeting directly: " << rest;
  EXPECT_EQ(CheckCallLines(rest, run.monitor), 2u) << "console-only lines stay off";

  kill(first.pid, SIGKILL);
  first.Wait();
  ASSERT_TRUE(run.monitor.WaitForOutput("  Pipe client disconnected!\r\n"));

  Process next;
  ASSERT_TRUE(run.StartClient(next));
  ASSERT_TRUE(run.monitor.WaitForOutput("Pipe client connected!", 10000, 2));
  ASSERT_TRUE(run.Ring("ring 0777 eaz=1 hangup=10\n"));
  ASSERT_TRUE(next.WaitForOutput("0777 calling EAZ/MSN 1\n"));
  EXPECT_EQ(next.output.substr(0, 22), "ISDN Ringwatch for VIO");
  EXPECT_EQ(CheckCallLines(next.output.substr(22), run.monitor), 1u);

  // QUIT with a client: the notice, the client's stream ends, the socket goes.
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(Process::Count(run.monitor.output, "Pipe client disconnected!"), 2u);
  EXPECT_EQ(next.Wait(), 0) << "the client saw its stream end";
  EXPECT_FALSE(std::filesystem::exists(run.Socket()));
}

TEST(PipeClient, QuitWithoutClientAndTheModesOfSocketAndDirectory) {
  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\pipe\\isdn\\calls"}));
  for (int i = 0; i < 1000 && !std::filesystem::exists(run.Socket("ISDN.CALLS")); i++)
    usleep(10000);
  struct stat info;
  ASSERT_EQ(lstat(run.Socket("ISDN.CALLS").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat((run.Runtime() + "/ringwatch-pipes").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(run.monitor.output.find("Pipe client"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(run.Socket("ISDN.CALLS")));
  EXPECT_FALSE(std::filesystem::exists(run.Socket("ISDN.CALLS.lock"))) << "the lock goes too";
}

// A second monitor on a name that a running one serves finds the name's lock held: it
// says so on its console and never connects, so the first shows no client and sends no
// greeting. A monitor that died leaves its socket and lock file; the next one reuses them.
TEST(PipeClient, SecondMonitorOnTheSameNameIsToldWithoutConnecting) {
  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  for (int i = 0; i < 1000 && !std::filesystem::exists(run.Socket()); i++) usleep(10000);
  ScopedTempDir second;
  Process other;
  ASSERT_TRUE(harness::StartMonitor(other, {"-LE:1", "-PN:\\pipe\\ringwatch"}, second.path,
                                    {"XDG_RUNTIME_DIR=" + run.Runtime()}));
  EXPECT_TRUE(other.WaitForOutput(
      "  Pipe \\pipe\\ringwatch not served: the name is in use by another monitor\r\n"))
      << other.output;
  other.Send("QUIT\n");
  EXPECT_EQ(other.Wait(15000), 0);
  run.monitor.Drain(200);
  EXPECT_EQ(run.monitor.output.find("Pipe client"), std::string::npos) << run.monitor.output;
  Process client;
  ASSERT_TRUE(run.StartClient(client));
  EXPECT_TRUE(client.WaitForOutput("ISDN Ringwatch for VIO")) << "the first still serves";
  ASSERT_TRUE(run.monitor.WaitForOutput("  Pipe client connected!\r\n"));
  kill(client.pid, SIGKILL);
  client.Wait();

  kill(run.monitor.pid, SIGKILL);
  run.monitor.Wait();
  ASSERT_TRUE(std::filesystem::exists(run.Socket())) << "a dead monitor leaves its socket";
  ASSERT_TRUE(std::filesystem::exists(run.Socket("RINGWATCH.lock")));
  Process next;
  ASSERT_TRUE(harness::StartMonitor(next, {"-LE:1", "-PN:\\PIPE\\RINGWATCH"}, second.path,
                                    {"XDG_RUNTIME_DIR=" + run.Runtime()}));
  ASSERT_TRUE(next.WaitForOutput("ISDN-Interface started"));
  Process later;
  ASSERT_TRUE(run.StartClient(later));
  EXPECT_TRUE(later.WaitForOutput("ISDN Ringwatch for VIO"));
  EXPECT_TRUE(next.WaitForOutput("  Pipe client connected!\r\n"));
  EXPECT_EQ(next.output.find("not served"), std::string::npos) << next.output;
  next.Send("QUIT\n");
  EXPECT_EQ(next.Wait(15000), 0);
}

// A socket directory made by someone else, open to others, or no directory of its own:
// the monitor does not serve in it and says why; the follower does not connect to it
// (a socket there may be anyone's) and ends, naming the path and the reason.
class RefusedSocketDirectory : public testing::TestWithParam<harness::RefusedDirectory> {};

TEST_P(RefusedSocketDirectory, ServesNothingAndTheFollowerKeepsOut) {
  const harness::RefusedDirectory& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root";
  PipeRun run;
  const std::string dir = run.Runtime() + "/ringwatch-pipes";
  const std::string real = run.dir.File("real");
  mkdir(real.c_str(), 0700);
  c.make(dir, real);
  const std::string expected = dir + " " + c.reason;

  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  EXPECT_TRUE(
      run.monitor.WaitForOutput("  Pipe \\PIPE\\RINGWATCH not served: " + expected + "\r\n"))
      << run.monitor.output;
  EXPECT_FALSE(std::filesystem::exists(real + "/RINGWATCH"));
  EXPECT_EQ(run.Quit(), 0);

  // Someone else's server in the directory, which must never see the follower.
  std::string socketDir = std::filesystem::is_directory(dir) ? dir : real;
  Process impostor;
  ASSERT_TRUE(
      impostor.Start({"/usr/bin/env", "python3", "-c", kImpostor, socketDir + "/RINGWATCH"}));
  ASSERT_TRUE(impostor.WaitForOutput("ready"));
  Process follower;
  ASSERT_TRUE(
      follower.Start({harness::Program("ringwatch-follow"), "\\PIPE\\RINGWATCH"}, run.Env()));
  EXPECT_EQ(follower.Wait(), 1);
  EXPECT_EQ(follower.errors, "ringwatch-follow: refusing \\PIPE\\RINGWATCH: " + expected + "\n");
  EXPECT_EQ(follower.output, "");
  impostor.CloseInput();
  EXPECT_EQ(impostor.Wait(), 0);
  EXPECT_EQ(impostor.output, "ready\nuntouched\n") << "the impostor was connected to";
}

INSTANTIATE_TEST_SUITE_P(PipeClient, RefusedSocketDirectory,
                         testing::ValuesIn(harness::kRefusedDirectories),
                         [](const testing::TestParamInfo<harness::RefusedDirectory>& param) {
                           std::string name;
                           for (const char* c = param.param.why; *c; c++)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST(PipeClient, SecondClientIsRefusedAtOnceAndServedLater) {
  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  Process first;
  ASSERT_TRUE(run.StartClient(first));
  ASSERT_TRUE(first.WaitForOutput("ISDN Ringwatch for VIO"));
  ASSERT_TRUE(run.monitor.WaitForOutput("Pipe client connected!"));
  Process second;
  ASSERT_TRUE(run.StartClient(second));
  EXPECT_EQ(second.Wait(), 0) << "the second client's stream ended at once";
  EXPECT_EQ(second.output, "");
  EXPECT_EQ(Process::Count(run.monitor.output, "Pipe client connected!"), 1u);

  kill(first.pid, SIGKILL);
  first.Wait();
  ASSERT_TRUE(run.monitor.WaitForOutput("Pipe client disconnected!"));
  Process third;
  ASSERT_TRUE(run.StartClient(third));
  EXPECT_TRUE(third.WaitForOutput("ISDN Ringwatch for VIO"));
  EXPECT_EQ(run.Quit(), 0);
}

// The notifier sleeps until its pipe has news. A client that talks and then closes its
// sending side stays served; a second client is turned away at once; each client is
// greeted before its first call line; and the notices come in the order of the events.
TEST(PipeClient, NoticesGreetingAndRefusalHoldWhileTheNotifierSleeps) {
  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  ASSERT_TRUE(run.Ring("listening 30000\n"));
  Process first;
  ASSERT_TRUE(run.StartClient(first, {"talk"}));
  ASSERT_TRUE(run.monitor.WaitForOutput("  Pipe client connected!\r\n"));
  Process second;
  ASSERT_TRUE(run.StartClient(second));
  EXPECT_EQ(second.Wait(), 0) << "the second client's stream ended at once";
  EXPECT_EQ(second.output, "");
  ASSERT_TRUE(run.Ring("ring 0301234 eaz=1 hangup=10\n"));
  ASSERT_TRUE(first.WaitForOutput("  Office calling EAZ/MSN 1\n"));
  ASSERT_EQ(first.output.substr(0, 22), "ISDN Ringwatch for VIO");
  EXPECT_EQ(CheckCallLines(first.output.substr(22), run.monitor), 1u);

  kill(first.pid, SIGKILL);
  first.Wait();
  ASSERT_TRUE(run.monitor.WaitForOutput("  Pipe client disconnected!\r\n"));
  Process third;
  ASSERT_TRUE(run.StartClient(third));
  ASSERT_TRUE(run.monitor.WaitForOutput("Pipe client connected!", 10000, 2));
  ASSERT_TRUE(run.Ring("ring 0555 eaz=1 hangup=10\n"));
  ASSERT_TRUE(third.WaitForOutput("0555 calling EAZ/MSN 1\n"));
  EXPECT_EQ(third.output.substr(0, 22), "ISDN Ringwatch for VIO");
  EXPECT_EQ(CheckCallLines(third.output.substr(22), run.monitor), 1u);
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(third.Wait(), 0);

  std::vector<std::string> notices;
  static const std::regex kNotice("Pipe client (dis)?connected!");
  for (std::sregex_iterator it(run.monitor.output.begin(), run.monitor.output.end(), kNotice), end;
       it != end; ++it)
    notices.push_back(it->str());
  EXPECT_EQ(notices,
            (std::vector<std::string>{"Pipe client connected!", "Pipe client disconnected!",
                                      "Pipe client connected!", "Pipe client disconnected!"}));
}

// A client that floods the monitor with data and then reads nothing while hundreds of
// calls come in: the console shows every call, the client gets whole lines only.
TEST(PipeClient, ClientThatNeverReadsHoldsNothingUp) {
  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  Process client;
  ASSERT_TRUE(run.StartClient(client, {"junk", "hold"}));
  ASSERT_TRUE(run.monitor.WaitForOutput("Pipe client connected!"));
  constexpr int kCalls = 400;
  std::string commands = "listening\n";
  // Paced so that the adapter's own message queue never overflows.
  for (int i = 0; i < kCalls; i++)
    commands += "ring " + std::to_string(100000 + i) + " eaz=1 hangup=1\nwait 3\n";
  ASSERT_TRUE(run.Ring(commands));
  ASSERT_TRUE(run.monitor.WaitForOutput(" calling EAZ/MSN 1\r\n", 30000, kCalls))
      << Process::Count(run.monitor.output, " calling ") << run.monitor.output.substr(0, 3000);
  EXPECT_NE(run.monitor.output.find("100399 calling EAZ/MSN 1\r\n"), std::string::npos);

  client.CloseInput();  // now it reads what it was sent
  client.Drain(500);
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(client.Wait(), 0);
  ASSERT_EQ(client.output.substr(0, 22), "ISDN Ringwatch for VIO");
  size_t lines = CheckCallLines(client.output.substr(22), run.monitor);
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, static_cast<size_t>(kCalls)) << "the buffer should have filled";
  EXPECT_NE(run.monitor.output.find("Pipe client disconnected!"), std::string::npos);
}

// Without a pipe name, with an empty one, or with one the platform rejects: no pipe
// directory and no thread beyond those of a monitor without -PN:. A name that is given
// but cannot be served is told once on the console, its control characters shown as hex.
TEST(PipeClient, NoUsablePipeNameGivesNoPipe) {
  auto threads = [](const Process& p) {
    std::error_code ignored;
    auto it =
        std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid) + "/task", ignored);
    return std::distance(it, std::filesystem::directory_iterator());
  };
  static const struct {
    const char* option;
    const char* notice;  // the console line, null for none
  } kCases[] = {
      {"", nullptr},
      {"-PN:", nullptr},
      {"-PN:\\FOO\\X", "Pipe \\FOO\\X not served: not a valid pipe name (\\PIPE\\NAME)"},
      {"-PN:\\PIPE\\", "Pipe \\PIPE\\ not served: not a valid pipe name (\\PIPE\\NAME)"},
      {"-PN:\\PIPE\\..", "Pipe \\PIPE\\.. not served: not a valid pipe name (\\PIPE\\NAME)"},
      {"-PN:\\PIPE\\A\tB\n",
       "Pipe \\PIPE\\A\\x09B\\x0A not served: the name holds a control character"},
  };
  long baseline = -1;
  for (const auto& c : kCases) {
    const std::string option = c.option;
    PipeRun run;
    ASSERT_TRUE(
        run.Start(option.empty() ? std::vector<std::string>{} : std::vector<std::string>{option}))
        << option;
    if (c.notice != nullptr) {
      EXPECT_TRUE(run.monitor.WaitForOutput(std::string("  ") + c.notice + "\r\n")) << option;
    }
    run.monitor.Drain(300);
    long now = threads(run.monitor);
    if (baseline < 0) baseline = now;
    EXPECT_EQ(now, baseline) << option;
    EXPECT_EQ(run.Quit(), 0) << option;
    EXPECT_EQ(Process::Count(run.monitor.output, "Pipe"), c.notice != nullptr ? 1u : 0u) << option;
    EXPECT_FALSE(std::filesystem::exists(run.Runtime() + "/ringwatch-pipes")) << option;
  }
}

}  // namespace
