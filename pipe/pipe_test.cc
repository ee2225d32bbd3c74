// The pipe notifier with real socket clients: greeting, mirrored call lines, notices,
// one client after another, stopping, and names that give no pipe.
#include "pipe/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/eventlog.h"
#include "base/options.h"
#include "pipename/pipename.h"
#include "tests/support/helpers.h"

namespace {

constexpr char kGreeting[] = "ISDN Ringwatch for VIO";

// A runtime directory of its own, and standard output (the console) caught in a file.
class PipeNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = temp.path;
    ASSERT_FALSE(runtime.empty());
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    consoleFile.emplace(1, runtime + "/console");
  }
  void TearDown() override {
    StopPipeNotifier();
    PipeName = nullptr;
    consoleFile->Restore();
    if (HasFailure()) {
      std::string console = Console();
      if (console.size() > 4000) console = "..." + console.substr(console.size() - 4000);
      std::fprintf(stderr, "console:\n%s\n", console.c_str());
    }
    unsetenv("XDG_RUNTIME_DIR");
  }

  std::string Console() { return consoleFile->Text(); }

  // Waits at most 10 s until the console shows needle count times.
  bool WaitForConsole(const std::string& needle, size_t count = 1) {
    return harness::WaitUntil([&] { return harness::Count(Console(), needle) >= count; }, 10000);
  }

  void Start(const char* name) {
    std::strcpy(nameBuffer, name);
    PipeName = nameBuffer;
    ASSERT_EQ(StartPipeNotifier(), 1);
  }

  // A client of the pipe; waits at most 10 s for the notifier to create its socket.
  static int Connect(const char* name) {
    char path[sizeof(sockaddr_un::sun_path)];
    if (PipeSocketPath(name, path, sizeof path) != NO_ERROR) return -1;
    int fd = -1;
    harness::WaitUntil([&] { return (fd = harness::ConnectUnixSocket(path)) >= 0; }, 10000);
    return fd;
  }

  // Reads exactly n bytes, or what came before the end of stream or 10 s of silence.
  static std::string Read(int fd, size_t n) {
    std::string got;
    char buffer[4096];
    pollfd ready = {fd, POLLIN, 0};
    while (got.size() < n && poll(&ready, 1, 10000) > 0) {
      ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }

  // Reads up to and including the next line feed.
  static std::string ReadLine(int fd) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      std::string c = Read(fd, 1);
      if (c.empty()) break;
      line += c;
    }
    return line;
  }

  // True when the peer ends the stream within 10 s (bytes before the end are skipped).
  static bool StreamEnds(int fd) {
    char buffer[4096];
    pollfd ready = {fd, POLLIN, 0};
    while (poll(&ready, 1, 10000) > 0) {
      ssize_t r = read(fd, buffer, sizeof buffer);
      if (r <= 0) return true;
    }
    return false;
  }

  harness::ScopedTempDir temp;
  std::string runtime;
  std::optional<harness::CapturedOutput> consoleFile;  // the console, caught
  char nameBuffer[256];
};

TEST_F(PipeNotifierTest, ClientGetsTheGreetingThenTheCallLinesAndNoConsoleOnlyLine) {
  Start("\\PIPE\\RINGWATCH");
  int client = Connect("\\pipe\\ringwatch");
  ASSERT_GE(client, 0);
  EXPECT_EQ(Read(client, 22), kGreeting);
  ASSERT_TRUE(WaitForConsole("  Pipe client connected!\r\n"));
  ASSERT_EQ(PipeClientConnected.load(), 1u);

  LogEvent("console only", 1);
  LogEvent("0123 calling Office", 0);
  std::string line = ReadLine(client);
  EXPECT_EQ(line.size(), 25u + 1 + 19 + 1) << line;
  EXPECT_EQ(line.substr(24), "  0123 calling Office\n") << "directly after the greeting";
  // The console copy of the call line carries the same stamp and ends in CR LF.
  std::string console = Console();
  EXPECT_NE(console.find(line.substr(0, line.size() - 1) + "\r\n"), std::string::npos) << console;
  EXPECT_EQ(harness::Count(console, "Pipe client"), 1u) << "notices stay on the console";

  close(client);
  EXPECT_TRUE(WaitForConsole("  Pipe client disconnected!\r\n"));

  // The next client is greeted again and gets the lines from then on.
  int next = Connect("\\PIPE\\RINGWATCH");
  ASSERT_GE(next, 0);
  EXPECT_EQ(Read(next, 22), kGreeting);
  ASSERT_TRUE(WaitForConsole("Pipe client connected!", 2));
  LogEvent("second", 0);
  EXPECT_EQ(ReadLine(next).substr(24), "  second\n");

  // Stopping with a client connected: the notice, the client's stream ends, the socket goes.
  EXPECT_EQ(StopPipeNotifier(), 1);
  EXPECT_EQ(PipeThreadRunning.load(), 0u);
  EXPECT_EQ(PipeStopRequested.load(), 0u);
  EXPECT_EQ(PipeClientConnected.load(), 0u);
  EXPECT_EQ(harness::Count(Console(), "Pipe client disconnected!"), 2u);
  EXPECT_TRUE(StreamEnds(next));
  close(next);
  EXPECT_FALSE(std::filesystem::exists(runtime + "/ringwatch-pipes/RINGWATCH"));
  LogEvent("after the end", 0);  // nowhere to go but the console
}

TEST_F(PipeNotifierTest, StopWithoutAClientShowsNoNotice) {
  Start("\\PIPE\\RINGWATCH");
  int probe = Connect("\\PIPE\\RINGWATCH");  // only to know that the pipe exists
  ASSERT_GE(probe, 0);
  close(probe);
  ASSERT_TRUE(WaitForConsole("Pipe client disconnected!"));
  EXPECT_EQ(StopPipeNotifier(), 1);
  EXPECT_EQ(harness::Count(Console(), "Pipe client disconnected!"), 1u)
      << "none for the stop itself";
  EXPECT_EQ(StopPipeNotifier(), 1) << "a second stop returns at once";
}

// A client that connects and is gone before the next poll is still reported coming and
// going, and the pipe serves the next client.
TEST_F(PipeNotifierTest, ClientGoneBeforeTheNextPollIsReportedAndDoesNotStickThePipe) {
  Start("\\PIPE\\RINGWATCH");
  for (int i = 0; i < 5; i++) close(Connect("\\PIPE\\RINGWATCH"));
  EXPECT_TRUE(WaitForConsole("Pipe client disconnected!", 5));
  EXPECT_EQ(harness::Count(Console(), "Pipe client connected!"), 5u);
  int client = Connect("\\PIPE\\RINGWATCH");
  EXPECT_EQ(Read(client, 22), kGreeting);
  close(client);
}

TEST_F(PipeNotifierTest, SecondClientIsTurnedAwayWhileTheFirstIsServed) {
  Start("\\PIPE\\RINGWATCH");
  int first = Connect("\\PIPE\\RINGWATCH");
  ASSERT_EQ(Read(first, 22), kGreeting);
  int second = Connect("\\PIPE\\RINGWATCH");
  ASSERT_GE(second, 0);
  EXPECT_EQ(Read(second, 22), "") << "no greeting, the stream just ends";
  close(second);
  LogEvent("still here", 0);
  EXPECT_EQ(ReadLine(first).substr(24), "  still here\n");
  EXPECT_EQ(harness::Count(Console(), "Pipe client connected!"), 1u);
  close(first);
}

TEST_F(PipeNotifierTest, NamesThatGiveNoPipeLeaveNoThreadAndNoNotice) {
  static const struct {
    const char* name;  // null: -PN: not given
    int started;
    const char* notice;  // the console line's text, null for none
  } kCases[] = {
      {nullptr, 0, nullptr},
      {"", 0, nullptr},
      {"\\FOO\\X", 1, "Pipe \\FOO\\X not served: not a valid pipe name (\\PIPE\\NAME)"},
      {"\\PIPE\\", 1, "Pipe \\PIPE\\ not served: not a valid pipe name (\\PIPE\\NAME)"},
      {"\\PIPE\\..", 1, "Pipe \\PIPE\\.. not served: not a valid pipe name (\\PIPE\\NAME)"},
      {"\\PIPE\\A\x1b[2J", 1,
       "Pipe \\PIPE\\A\\x1B[2J not served: the name holds a control character"},
      {"\\PIPE\\\x7f", 1, "Pipe \\PIPE\\\\x7F not served: the name holds a control character"},
  };
  for (const auto& row : kCases) {
    if (row.name != nullptr) std::strcpy(nameBuffer, row.name);
    PipeName = row.name != nullptr ? nameBuffer : nullptr;
    std::string before = Console();
    EXPECT_EQ(StartPipeNotifier(), row.started) << (row.name ? row.name : "no -PN:");
    for (int i = 0; i < 10000 && PipeThreadRunning.load(); i++) DosSleep(1);
    EXPECT_EQ(PipeThreadRunning.load(), 0u) << (row.name ? row.name : "no -PN:");
    EXPECT_EQ(StopPipeNotifier(), 1);
    EXPECT_EQ(PipeClientConnected.load(), 0u);
    std::string said = Console().substr(before.size());
    if (row.notice == nullptr) {
      EXPECT_EQ(said, "") << (row.name ? row.name : "no -PN:");
    } else {
      ASSERT_GE(said.size(), 26u) << row.notice;
      EXPECT_EQ(said.substr(26), std::string(row.notice) + "\r\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(runtime + "/ringwatch-pipes")) << "no directory made";
}

TEST_F(PipeNotifierTest, NameInUseByAnotherMonitorEndsTheThreadWithANotice) {
  HPIPE other = 0;
  ASSERT_EQ(DosCreateNPipe("\\PIPE\\RINGWATCH", &other, NP_ACCESS_DUPLEX, 0x80FF, 8192, 8192, 0),
            NO_ERROR);
  Start("\\PIPE\\RINGWATCH");
  for (int i = 0; i < 10000 && PipeThreadRunning.load(); i++) DosSleep(1);
  EXPECT_EQ(PipeThreadRunning.load(), 0u);
  EXPECT_EQ(DosConnectNPipe(other), static_cast<APIRET>(ERROR_PIPE_NOT_CONNECTED))
      << "the other pipe saw no client";
  DosClose(other);
  EXPECT_EQ(harness::Count(Console(), "Pipe client"), 0u);
  EXPECT_EQ(harness::Count(Console(),
                           "  Pipe \\PIPE\\RINGWATCH not served: the name is in use by another "
                           "monitor\r\n"),
            1u);
}

// Call lines logged from another thread while clients come and go: every client's
// stream starts with the greeting and holds whole lines only.
TEST_F(PipeNotifierTest, LinesRacingClientsNeverPrecedeTheGreetingOrBreak) {
  static const std::string kText = "0123456789 calling EAZ/MSN 1";
  const size_t lineLength = 24 + 2 + kText.size() + 1;
  Start("\\PIPE\\RINGWATCH");
  std::jthread logger([](std::stop_token stop) {
    while (!stop.stop_requested()) LogEvent(kText.c_str(), 0);
  });
  for (int i = 0; i < 50; i++) {
    int client = Connect("\\PIPE\\RINGWATCH");
    ASSERT_GE(client, 0);
    std::string got = Read(client, 22 + 5 * lineLength);
    ASSERT_EQ(got.substr(0, 22), kGreeting) << "client " << i;
    for (size_t at = 22; at + lineLength <= got.size(); at += lineLength)
      ASSERT_EQ(got.substr(at + 24, lineLength - 24), "  " + kText + "\n") << "client " << i;
    close(client);
    // The notifier is waiting again once it has cleared the flag.
    for (int wait = 0; wait < 10000 && PipeClientConnected.load(); wait++) DosSleep(1);
    ASSERT_EQ(PipeClientConnected.load(), 0u);
  }
}

}  // namespace
