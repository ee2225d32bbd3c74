// Named pipes on Unix sockets: the name rule, the socket directory, one client at a
// time, the connection states, whole-line writes and the semaphore a pipe posts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os2/os2.h"
#include "pipename/pipename.h"
#include "tests/support/helpers.h"

namespace {

// Every test gets a runtime directory of its own, so tests running side by side never
// meet each other's sockets.
class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = temp.path;
    ASSERT_FALSE(runtime.empty());
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    dir = runtime + "/ringwatch-pipes";
  }
  void TearDown() override {
    for (HPIPE pipe : opened) DosClose(pipe);
    for (int fd : clients) close(fd);
    unsetenv("XDG_RUNTIME_DIR");
  }

  HPIPE Create(const char* name, APIRET* rc = nullptr) {
    HPIPE pipe = 0;
    APIRET result = DosCreateNPipe(name, &pipe, NP_ACCESS_DUPLEX, NP_NOWAIT | 0xFF, 8192, 8192, 0);
    if (rc != nullptr) *rc = result;
    if (result == NO_ERROR) opened.push_back(pipe);
    return result == NO_ERROR ? pipe : 0;
  }

  void Close(HPIPE pipe) {
    EXPECT_EQ(DosClose(pipe), NO_ERROR);
    std::erase(opened, pipe);
  }

  // A client of the socket at path; -1 (errno set) when connect fails.
  int Connect(const std::string& path) {
    int fd = harness::ConnectUnixSocket(path);
    if (fd >= 0) clients.push_back(fd);
    return fd;
  }

  void Hangup(int fd) {
    close(fd);
    std::erase(clients, fd);
  }

  static ULONG State(HPIPE pipe, AVAILDATA* available = nullptr) {
    ULONG state = 0, bytes = 0;
    AVAILDATA ignored;
    EXPECT_EQ(DosPeekNPipe(pipe, nullptr, 0, &bytes, available ? available : &ignored, &state),
              NO_ERROR);
    return state;
  }

  // Polls DosConnectNPipe as the notifier does, for at most 10 s.
  static APIRET WaitForClient(HPIPE pipe) {
    APIRET rc = ERROR_PIPE_NOT_CONNECTED;
    for (int i = 0; i < 10000 && (rc = DosConnectNPipe(pipe)) != NO_ERROR; i++) DosSleep(1);
    return rc;
  }

  static ULONG WaitForState(HPIPE pipe, ULONG wanted) {
    ULONG state = 0;
    for (int i = 0; i < 10000 && (state = State(pipe)) != wanted; i++) DosSleep(1);
    return state;
  }

  // Reads until the peer's end of stream or 10 s without data.
  static std::string ReadAll(int fd) {
    std::string got;
    char buffer[65536];
    pollfd ready = {fd, POLLIN, 0};
    while (poll(&ready, 1, 10000) > 0) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  harness::ScopedTempDir temp;
  std::string runtime;
  std::string dir;
  std::vector<HPIPE> opened;
  std::vector<int> clients;
};

TEST_F(NamedPipeTest, NameRule) {
  static const struct {
    const char* name;
    const char* socket;  // null: not a valid pipe name
    const char* why;
  } kCases[] = {
      {"\\PIPE\\RINGWATCH", "RINGWATCH", "the usual name"},
      {"\\pipe\\ringwatch", "RINGWATCH", "letters without regard to case"},
      {"\\PiPe\\RingWatch", "RINGWATCH", "mixed case"},
      {"/pipe/isdn/calls", "ISDN.CALLS", "slashes for backslashes, levels joined by dots"},
      {"\\PIPE\\isdn\\calls", "ISDN.CALLS", "the same name with backslashes"},
      {"\\PIPE\\isdn/calls\\", "ISDN.CALLS.", "a trailing separator is a dot too"},
      {"\\PIPE\\x.y", "X.Y", "a dot stays a dot"},
      {"\\PIPE\\", nullptr, "empty after the prefix"},
      {"\\PIPE", nullptr, "no separator after PIPE"},
      {"\\FOO\\X", nullptr, "not under \\PIPE\\"},
      {"PIPE\\X", nullptr, "no leading separator"},
      {"\\PIPES\\X", nullptr, "PIPES is not PIPE"},
      {"\\PIPE\\.", nullptr, "the directory itself"},
      {"\\PIPE\\..", nullptr, "the parent directory"},
      {"\\PIPE\\\\", nullptr, "a lone separator becomes ."},
      {"", nullptr, "empty"},
      {"\\PIPE\\A\nB", nullptr, "a line feed"},
      {"\\PIPE\\A\tB", nullptr, "a tab"},
      {"\\PIPE\\\x1b[2J", nullptr, "an escape sequence"},
      {"\\PIPE\\X\x7f", nullptr, "DEL"},
      {"\\PIPE\x01\\X", nullptr, "a control character in the prefix"},
      {"\\PIPE\\B\xc3\xbcro", "B\xc3\xbcRO", "bytes from 0x80 up are no control characters"},
  };
  for (const auto& row : kCases) {
    char path[256];
    APIRET rc = PipeSocketPath(row.name, path, sizeof path);
    if (row.socket == nullptr) {
      EXPECT_NE(rc, NO_ERROR) << row.why;
      continue;
    }
    ASSERT_EQ(rc, NO_ERROR) << row.why;
    EXPECT_EQ(std::string(path), dir + "/" + row.socket) << row.why;
  }

  // The longest name that still fits a socket address, and one character more.
  std::string longest = "\\PIPE\\" + std::string(107 - dir.size() - 1, 'a');
  char path[256];
  EXPECT_EQ(PipeSocketPath(longest.c_str(), path, sizeof path), NO_ERROR);
  EXPECT_EQ(std::strlen(path), 107u);
  std::string overlong = longest + "a";
  EXPECT_NE(PipeSocketPath(overlong.c_str(), path, sizeof path), NO_ERROR);
  APIRET rc = NO_ERROR;
  EXPECT_EQ(Create(overlong.c_str(), &rc), 0u);
  EXPECT_EQ(rc, static_cast<APIRET>(ERROR_INVALID_NAME));
  EXPECT_EQ(Create("\\FOO\\X", &rc), 0u);
  EXPECT_EQ(rc, static_cast<APIRET>(ERROR_INVALID_NAME));
  char tiny[8];
  EXPECT_NE(PipeSocketPath("\\PIPE\\RINGWATCH", tiny, sizeof tiny), NO_ERROR) << "buffer too small";
}

TEST_F(NamedPipeTest, WithoutRuntimeDirectoryTheSocketsLiveUnderTmpByUid) {
  const std::string expected = "/tmp/ringwatch-pipes-" + std::to_string(geteuid()) + "/X";
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    if (value == nullptr)
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", value, 1);
    char path[256];
    ASSERT_EQ(PipeSocketPath("\\PIPE\\x", path, sizeof path), NO_ERROR);
    EXPECT_EQ(std::string(path), expected) << (value ? value : "unset");
  }
}

TEST_F(NamedPipeTest, DirectoryAndSocketAreOwnerOnlyAndCloseRemovesTheSocket) {
  umask(0);  // a permissive umask must not widen either mode
  HPIPE pipe = Create("\\PIPE\\isdn\\calls");
  umask(022);
  ASSERT_NE(pipe, 0u);
  struct stat info;
  ASSERT_EQ(lstat(dir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const std::string socketPath = dir + "/ISDN.CALLS";
  ASSERT_EQ(lstat(socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  Close(pipe);
  EXPECT_FALSE(std::filesystem::exists(socketPath));
}

// A directory of one's own that its group may read (as the service manager makes the
// service's): served in, the socket open to the group, and trusted by a client; the
// monitor never widens a directory itself.
TEST_F(NamedPipeTest, GroupReadableDirectoryGivesTheGroupTheSocket) {
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
  HPIPE pipe = Create("\\PIPE\\RINGWATCH");
  ASSERT_NE(pipe, 0u);
  struct stat info;
  ASSERT_EQ(lstat((dir + "/RINGWATCH").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  ASSERT_EQ(lstat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(CheckPipeDirectory("\\PIPE\\RINGWATCH", nullptr, 0), NO_ERROR);
  Close(pipe);
}

TEST_F(NamedPipeTest, DirectoryNotOwnerOnlyOrNotOursIsRefused) {
  const std::string real = runtime + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  for (const harness::RefusedDirectory& c : harness::kRefusedDirectories) {
    if (c.needsRoot && geteuid() != 0) continue;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    c.make(dir, real);
    APIRET rc = NO_ERROR;
    EXPECT_EQ(Create("\\PIPE\\RINGWATCH", &rc), 0u) << c.why;
    EXPECT_EQ(rc, static_cast<APIRET>(ERROR_ACCESS_DENIED)) << c.why;
    EXPECT_FALSE(std::filesystem::exists(real + "/RINGWATCH")) << c.why;
    // The client's check is the same one, and says which directory and why.
    char why[256];
    EXPECT_EQ(CheckPipeDirectory("\\PIPE\\RINGWATCH", why, sizeof why),
              static_cast<APIRET>(ERROR_ACCESS_DENIED))
        << c.why;
    EXPECT_EQ(std::string(why), dir + " " + c.reason) << c.why;
    char text[256];
    DescribePipeError("\\PIPE\\RINGWATCH", rc, text, sizeof text);
    EXPECT_EQ(std::string(text), dir + " " + c.reason) << c.why;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  char why[256];
  EXPECT_EQ(CheckPipeDirectory("\\PIPE\\RINGWATCH", why, sizeof why),
            static_cast<APIRET>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(std::string(why), dir + " does not exist");
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the client's check makes nothing";
  mkdir(dir.c_str(), 0700);
  EXPECT_EQ(CheckPipeDirectory("\\PIPE\\RINGWATCH", nullptr, 0), NO_ERROR);

  // A runtime directory that is not there: the socket directory cannot be made.
  setenv("XDG_RUNTIME_DIR", (runtime + "/gone").c_str(), 1);
  APIRET rc = NO_ERROR;
  EXPECT_EQ(Create("\\PIPE\\RINGWATCH", &rc), 0u);
  char text[256];
  DescribePipeError("\\PIPE\\RINGWATCH", rc, text, sizeof text);
  EXPECT_EQ(std::string(text), runtime + "/gone/ringwatch-pipes does not exist");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(CheckPipeDirectory("\\FOO\\X", why, sizeof why),
            static_cast<APIRET>(ERROR_INVALID_NAME));
}

TEST_F(NamedPipeTest, NameInUseFailsAndStaleSocketIsReused) {
  HPIPE first = Create("\\PIPE\\RINGWATCH");
  ASSERT_NE(first, 0u);
  APIRET rc = NO_ERROR;
  EXPECT_EQ(Create("\\pipe\\ringwatch", &rc), 0u) << "the same name in another spelling";
  EXPECT_EQ(rc, static_cast<APIRET>(ERROR_PIPE_BUSY));
  EXPECT_EQ(DosConnectNPipe(first), static_cast<APIRET>(ERROR_PIPE_NOT_CONNECTED))
      << "telling the name is in use made no connection to the running pipe";
  EXPECT_TRUE(std::filesystem::exists(dir + "/RINGWATCH")) << "the running pipe keeps its socket";
  char text[128];
  DescribePipeError("\\pipe\\ringwatch", rc, text, sizeof text);
  EXPECT_STREQ(text, "the name is in use by another monitor");
  Close(first);
  EXPECT_FALSE(std::filesystem::exists(dir + "/RINGWATCH.lock")) << "closing gives the lock back";

  // A socket left behind by a monitor that died: bound, never unlinked, nobody listening,
  // and its lock file, which no one holds any more.
  const std::string path = dir + "/RINGWATCH";
  close(open((path + ".lock").c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(harness::LeaveStaleSocket(path), 0);
  HPIPE reused = Create("\\PIPE\\RINGWATCH");
  ASSERT_NE(reused, 0u);
  EXPECT_GE(Connect(path), 0);
  EXPECT_EQ(WaitForClient(reused), NO_ERROR);
  Close(reused);

  // Something other than a socket at the path is left alone.
  close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(Create("\\PIPE\\RINGWATCH", &rc), 0u);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  DescribePipeError("\\PIPE\\RINGWATCH", rc, text, sizeof text);
  EXPECT_EQ(std::string(text), path + " is taken by something that is not a pipe");
  unlink(path.c_str());

  // A lock file that is no plain file is refused, and the line names it, not the socket.
  const std::string lock = path + ".lock";
  static const struct {
    int (*plant)(const char* at);
    const char* why;
  } locks[] = {
      {[](const char* at) { return symlink("/etc/passwd", at); }, "a symlink"},
      {[](const char* at) { return mkfifo(at, 0600); }, "a FIFO"},
      {[](const char* at) { return mkdir(at, 0700); }, "a directory"},
  };
  for (const auto& planted : locks) {
    std::filesystem::remove(lock);
    ASSERT_EQ(planted.plant(lock.c_str()), 0) << planted.why;
    EXPECT_EQ(Create("\\PIPE\\RINGWATCH", &rc), 0u) << planted.why;
    EXPECT_EQ(rc, static_cast<APIRET>(ERROR_ACCESS_DENIED)) << planted.why;
    DescribePipeError("\\PIPE\\RINGWATCH", rc, text, sizeof text);
    EXPECT_EQ(std::string(text), lock + " is taken by something that is not a plain file")
        << planted.why;
    EXPECT_FALSE(std::filesystem::exists(path)) << planted.why;
  }
  std::filesystem::remove(lock);
}

TEST_F(NamedPipeTest, ConnectPeekAndDisconnectFollowTheClient) {
  HPIPE pipe = Create("\\PIPE\\RINGWATCH");
  ASSERT_NE(pipe, 0u);
  const std::string path = dir + "/RINGWATCH";
  EXPECT_EQ(DosConnectNPipe(pipe), static_cast<APIRET>(ERROR_PIPE_NOT_CONNECTED)) << "no client";
  EXPECT_EQ(State(pipe), static_cast<ULONG>(NP_STATE_LISTENING));

  int client = Connect(path);
  ASSERT_GE(client, 0);
  ASSERT_EQ(WaitForClient(pipe), NO_ERROR);
  EXPECT_EQ(State(pipe), static_cast<ULONG>(NP_STATE_CONNECTED));

  // A client that sends far more than the inbound buffer holds and never gets it read:
  // its own sends stop, nothing here waits, and the data is not taken for a close.
  fcntl(client, F_SETFL, O_NONBLOCK);
  std::string junk(1 << 20, 'j');
  size_t sent = 0;
  for (ssize_t n; (n = send(client, junk.data(), junk.size(), MSG_NOSIGNAL)) > 0;)
    sent += static_cast<size_t>(n);
  EXPECT_GT(sent, 0u);
  AVAILDATA available{};
  EXPECT_EQ(State(pipe, &available), static_cast<ULONG>(NP_STATE_CONNECTED));
  EXPECT_GT(available.cbpipe, 0u);
  ULONG written = 0;
  EXPECT_EQ(DosWrite(pipe, "line\n", 5, &written), NO_ERROR);
  EXPECT_EQ(written, 5u);

  // A half close (the client has nothing more to say but still reads) is no departure.
  shutdown(client, SHUT_WR);
  DosSleep(5);
  EXPECT_EQ(State(pipe), static_cast<ULONG>(NP_STATE_CONNECTED));

  Hangup(client);
  EXPECT_EQ(WaitForState(pipe, NP_STATE_CLOSING), static_cast<ULONG>(NP_STATE_CLOSING))
      << "closed with its data unread";
  EXPECT_EQ(DosDisConnectNPipe(pipe), NO_ERROR);
  EXPECT_EQ(State(pipe), static_cast<ULONG>(NP_STATE_DISCONNECTED));
  EXPECT_EQ(DosWrite(pipe, "x\n", 2, &written), static_cast<APIRET>(ERROR_PIPE_NOT_CONNECTED));

  // A client that came and went before anyone looked is still taken, and seen to close.
  Hangup(Connect(path));
  ASSERT_EQ(WaitForClient(pipe), NO_ERROR);
  EXPECT_EQ(WaitForState(pipe, NP_STATE_CLOSING), static_cast<ULONG>(NP_STATE_CLOSING));
  DosDisConnectNPipe(pipe);

  int next = Connect(path);
  ASSERT_GE(next, 0);
  ASSERT_EQ(WaitForClient(pipe), NO_ERROR);
  EXPECT_EQ(DosWrite(pipe, "hello\n", 6, &written), NO_ERROR);
  Close(pipe);
  EXPECT_EQ(ReadAll(next), "hello\n") << "the next client is served; DosClose ends its stream";
}

TEST_F(NamedPipeTest, SecondClientIsRefusedAtOnceAndServedAfterTheFirstLeaves) {
  HPIPE pipe = Create("\\PIPE\\RINGWATCH");
  ASSERT_NE(pipe, 0u);
  const std::string path = dir + "/RINGWATCH";
  int first = Connect(path);
  ASSERT_GE(first, 0);
  ASSERT_EQ(WaitForClient(pipe), NO_ERROR);

  int second = Connect(path);
  ASSERT_GE(second, 0);
  EXPECT_EQ(State(pipe), static_cast<ULONG>(NP_STATE_CONNECTED));
  EXPECT_EQ(ReadAll(second), "") << "the second client's stream ends before any byte";
  ULONG written = 0;
  EXPECT_EQ(DosWrite(pipe, "one\n", 4, &written), NO_ERROR);

  Hangup(first);
  EXPECT_EQ(WaitForState(pipe, NP_STATE_CLOSING), static_cast<ULONG>(NP_STATE_CLOSING));
  DosDisConnectNPipe(pipe);
  int third = Connect(path);
  ASSERT_GE(third, 0);
  ASSERT_EQ(WaitForClient(pipe), NO_ERROR);
  EXPECT_EQ(DosWrite(pipe, "two\n", 4, &written), NO_ERROR);
  DosDisConnectNPipe(pipe);
  EXPECT_EQ(ReadAll(third), "two\n");
}

// Writes numbered lines of many lengths to a client that reads slowly and at times not
// at all: every line it gets is whole, and it gets exactly the lines DosWrite accepted.
TEST_F(NamedPipeTest, LinesReachASlowClientWholeOrNotAtAll) {
  HPIPE pipe = Create("\\PIPE\\RINGWATCH");
  ASSERT_NE(pipe, 0u);
  int client = Connect(dir + "/RINGWATCH");
  ASSERT_GE(client, 0);
  ASSERT_EQ(WaitForClient(pipe), NO_ERROR);
  fcntl(client, F_SETFL, O_NONBLOCK);

  std::string stream;
  char buffer[65536];
  auto readSome = [&](size_t most) {
    ssize_t n;
    while (most > 0 &&
           (n = read(client, buffer, most < sizeof buffer ? most : sizeof buffer)) > 0) {
      stream.append(buffer, static_cast<size_t>(n));
      most -= static_cast<size_t>(n);
    }
  };
  std::vector<int> accepted;
  int dropped = 0;
  unsigned seed = 12345;
  for (int number = 0; number < 4000; number++) {
    seed = seed * 1103515245u + 12345u;
    unsigned random = seed >> 8;
    // Mostly call-line sizes, now and then lines larger than the kernel sends in one
    // piece; the first fills the whole send buffer, which the kernel takes only in part.
    size_t length = random % 8 == 0 ? 9000 + random % 7000 : 30 + random % 170;
    if (number == 0) length = 16384;
    std::string line = std::to_string(number) + ":" + std::to_string(length) + ":";
    line.append(length - line.size() - 1, static_cast<char>('a' + number % 26));
    line += '\n';
    ULONG written = 0;
    ASSERT_EQ(DosWrite(pipe, line.data(), static_cast<ULONG>(line.size()), &written), NO_ERROR);
    ASSERT_TRUE(written == 0 || written == line.size()) << "a write is whole or nothing";
    if (written == 0)
      dropped++;
    else
      accepted.push_back(number);
    // The client takes a bite now and then (in the first half only: then it stops
    // reading), and the notifier's passes go on meanwhile.
    if (number < 2000 && random % 3 == 0) readSome(random % 6000);
    if (random % 5 == 0) State(pipe);
  }
  EXPECT_GT(dropped, 0) << "the buffer never filled";
  EXPECT_FALSE(accepted.empty());

  // The client reads everything now; the notifier's passes send any tail held back.
  for (int pass = 0; pass < 500; pass++) {
    readSome(sizeof buffer);
    State(pipe);
    DosSleep(1);
  }
  std::vector<int> received;
  size_t at = 0;
  while (at < stream.size()) {
    size_t end = stream.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the stream ends in a broken line";
    std::string line = stream.substr(at, end + 1 - at);
    int number = 0;
    size_t length = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d:%zu:", &number, &length), 2) << line.substr(0, 40);
    EXPECT_EQ(line.size(), length) << "line " << number << " cut or joined";
    EXPECT_EQ(line[line.size() - 2], static_cast<char>('a' + number % 26)) << "line " << number;
    received.push_back(number);
    at = end + 1;
  }
  EXPECT_EQ(received, accepted);
}

// The semaphore attached with DosSetNPipeSem is posted for each thing a server must see
// (a client comes, a second client comes, the client goes, room for a held-back tail),
// never for a state that merely lasts, and a stop posted on it wakes a waiter as well.
TEST_F(NamedPipeTest, AttachedSemaphoreIsPostedWhenAClientComesOrGoes) {
  HEV sem = NULLHANDLE;
  ASSERT_EQ(DosCreateEventSem(nullptr, &sem, 0, 0), NO_ERROR);
  HPIPE pipe = Create("\\PIPE\\RINGWATCH");
  ASSERT_NE(pipe, 0u);
  const std::string path = dir + "/RINGWATCH";
  EXPECT_EQ(DosSetNPipeSem(pipe + 1, sem, 0), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(DosSetNPipeSem(pipe, NULLHANDLE, 0), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(DosSetNPipeSem(pipe, sem, 0), NO_ERROR);
  // Waits at most 10 s for a post and takes it, so the next check starts afresh.
  auto posted = [&] {
    APIRET rc = DosWaitEventSem(sem, 10000);
    ULONG count = 0;
    DosResetEventSem(sem, &count);
    return rc == NO_ERROR;
  };

  int first = Connect(path);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(posted()) << "a client opened the pipe";
  ASSERT_EQ(DosConnectNPipe(pipe), NO_ERROR);

  // Data sent and a half close last; they must not post (a level-triggered watch would
  // post them again and again, and the server would spin).
  ASSERT_EQ(send(first, "data", 4, MSG_NOSIGNAL), 4);
  shutdown(first, SHUT_WR);
  EXPECT_EQ(DosWaitEventSem(sem, 50), static_cast<APIRET>(ERROR_TIMEOUT));

  int second = Connect(path);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(posted()) << "a second client came while one is served";
  EXPECT_EQ(State(pipe), static_cast<ULONG>(NP_STATE_CONNECTED));
  EXPECT_EQ(ReadAll(second), "") << "and is turned away by the look that the post caused";

  // A tail held back for want of room goes out once the client reads, with no other
  // write to push it.
  std::string line(16383, 'x');
  line += '\n';
  ULONG written = 0;
  ASSERT_EQ(DosWrite(pipe, line.data(), static_cast<ULONG>(line.size()), &written), NO_ERROR);
  ASSERT_EQ(written, line.size());
  auto readFor = [&](std::string* got, int quietMs) {
    char buffer[65536];
    pollfd ready = {first, POLLIN, 0};
    while (got->size() < line.size() && poll(&ready, 1, quietMs) > 0) {
      ssize_t n = read(first, buffer, sizeof buffer);
      if (n <= 0) break;
      got->append(buffer, static_cast<size_t>(n));
    }
  };
  std::string got;
  readFor(&got, 50);
  ASSERT_LT(got.size(), line.size()) << "the socket took the whole line: no tail was held back";
  EXPECT_TRUE(posted()) << "room freed for the tail as the client read";
  State(pipe);  // the server's look after the post sends the tail
  readFor(&got, 10000);
  EXPECT_EQ(got, line);
  ULONG count = 0;
  DosResetEventSem(sem, &count);

  Hangup(first);
  EXPECT_TRUE(posted()) << "the client closed its end";
  EXPECT_EQ(State(pipe), static_cast<ULONG>(NP_STATE_CLOSING));
  EXPECT_EQ(DosDisConnectNPipe(pipe), NO_ERROR);

  // Attached while a client is connected: its departure posts too.
  HPIPE other = Create("\\PIPE\\OTHER");
  ASSERT_NE(other, 0u);
  int late = Connect(dir + "/OTHER");
  ASSERT_EQ(WaitForClient(other), NO_ERROR);
  ASSERT_EQ(DosSetNPipeSem(other, sem, 0), NO_ERROR);
  DosResetEventSem(sem, &count);
  Hangup(late);
  EXPECT_TRUE(posted()) << "the client of a pipe attached late closed its end";

  // A stop request posted from another thread wakes a server asleep on the semaphore.
  APIRET waited = 12345;
  DosResetEventSem(sem, &count);
  std::thread server([&] { waited = DosWaitEventSem(sem, SEM_INDEFINITE_WAIT); });
  DosPostEventSem(sem);
  server.join();
  EXPECT_EQ(waited, NO_ERROR);

  // After DosClose the pipes post nothing, so the semaphore can go.
  Close(pipe);
  Close(other);
  DosResetEventSem(sem, &count);
  EXPECT_EQ(DosCloseEventSem(sem), NO_ERROR);
}

// An event pipe: instances of one name beside the pipe's, each taking a client of its own;
// one client too many is turned away only while every instance serves one; writes say
// how much the socket took; and the name is served until its last instance closes, the
// listening socket still waking a semaphore when the instance that watched it is gone.
TEST_F(NamedPipeTest, EventPipeInstancesShareTheirNameAndOutliveEachOther) {
  HEV sem = NULLHANDLE;
  ASSERT_EQ(DosCreateEventSem(nullptr, &sem, 0, 0), NO_ERROR);
  HPIPE instances[3];
  for (HPIPE& instance : instances) {
    ASSERT_EQ(DosCreateEventPipe("\\PIPE\\RINGWATCH", &instance, 3, 4096), NO_ERROR);
    opened.push_back(instance);
    ASSERT_EQ(DosSetNPipeSem(instance, sem, 0), NO_ERROR);
  }
  HPIPE fourth = 0;
  EXPECT_EQ(DosCreateEventPipe("\\PIPE\\RINGWATCH", &fourth, 3, 4096),
            static_cast<APIRET>(ERROR_PIPE_BUSY))
      << "three instances at most";
  EXPECT_EQ(Create("\\PIPE\\RINGWATCH") != 0, true) << "the pipe of the name is apart";
  const std::string path = dir + "/RINGWATCH.events";
  char found[256];
  ASSERT_EQ(EventSocketPath("\\pipe\\ringwatch", found, sizeof found), NO_ERROR);
  EXPECT_EQ(found, path);

  auto posted = [&] {
    APIRET rc = DosWaitEventSem(sem, 10000);
    ULONG count = 0;
    DosResetEventSem(sem, &count);
    return rc == NO_ERROR;
  };
  int clients3[3];
  for (int i = 0; i < 3; i++) {
    clients3[i] = Connect(path);
    ASSERT_GE(clients3[i], 0);
    ASSERT_TRUE(posted());
    ASSERT_EQ(DosConnectNPipe(instances[i]), NO_ERROR) << i;
  }
  EXPECT_EQ(State(instances[0]), static_cast<ULONG>(NP_STATE_CONNECTED));
  int extra = Connect(path);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(posted());
  EXPECT_EQ(State(instances[1]), static_cast<ULONG>(NP_STATE_CONNECTED));
  EXPECT_EQ(ReadAll(extra), "") << "all three serve: turned away";

  // A stream write sends what the socket takes, and says how much.
  std::string big(1 << 20, 'x');
  ULONG written = 0;
  ASSERT_EQ(DosWrite(instances[2], big.data(), static_cast<ULONG>(big.size()), &written), NO_ERROR);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size()) << "a client that does not read takes only its buffer";

  // The instance whose slot the listening socket woke goes; the others go on serving
  // the name, and a newcomer still wakes them.
  Close(instances[0]);
  EXPECT_TRUE(std::filesystem::exists(path));
  Hangup(clients3[1]);
  ASSERT_TRUE(posted());
  EXPECT_EQ(State(instances[1]), static_cast<ULONG>(NP_STATE_CLOSING));
  ASSERT_EQ(DosDisConnectNPipe(instances[1]), NO_ERROR);
  EXPECT_EQ(DosConnectNPipe(instances[1]), static_cast<APIRET>(ERROR_PIPE_NOT_CONNECTED));
  int late = Connect(path);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(posted()) << "the listening socket still posts";
  EXPECT_EQ(DosConnectNPipe(instances[1]), NO_ERROR);
  Close(instances[1]);
  Close(instances[2]);
  EXPECT_FALSE(std::filesystem::exists(path)) << "gone with the last instance";
  DosCloseEventSem(sem);
}

TEST_F(NamedPipeTest, WritesAfterTheClientLeftFailWithoutSigpipe) {
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test program
  HPIPE pipe = Create("\\PIPE\\RINGWATCH");
  ASSERT_NE(pipe, 0u);
  int client = Connect(dir + "/RINGWATCH");
  ASSERT_GE(client, 0);
  ASSERT_EQ(WaitForClient(pipe), NO_ERROR);
  Hangup(client);
  ULONG written = 7;
  EXPECT_EQ(DosWrite(pipe, "gone\n", 5, &written), static_cast<APIRET>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(DosWrite(pipe, "gone\n", 5, &written), static_cast<APIRET>(ERROR_BROKEN_PIPE));
  Close(pipe);
  EXPECT_EQ(DosWrite(pipe, "x", 1, &written), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(DosClose(pipe), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(DosConnectNPipe(pipe), static_cast<APIRET>(ERROR_INVALID_HANDLE));
}

TEST_F(NamedPipeTest, DosWriteAndDosCloseStillServePlainFiles) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ULONG written = 0;
  EXPECT_EQ(DosWrite(static_cast<HFILE>(fds[1]), "plain", 5, &written), NO_ERROR);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(DosClose(static_cast<HFILE>(fds[1])), NO_ERROR);
  EXPECT_EQ(ReadAll(fds[0]), "plain");
  close(fds[0]);
}

}  // namespace
