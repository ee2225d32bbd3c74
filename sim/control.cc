// Commands from outside the simulated adapter: the script file and the control socket.
//
// Control socket protocol: the client sends command lines ending in LF (CR LF is taken
// too). Each line runs when it arrives, and when it has run the simulator answers it with
// one line: "ok", or "error: <why>" for a line it refused. Blank and '#' lines are answered
// "ok" as well, so a client can count one answer per line sent. Lines of a connection run
// one after the other; a "wait" holds only its own connection. When the client closes its
// end, the lines it sent still run, then the simulator closes the connection.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim.h"
#include "text/say.h"

namespace {

struct LineReader {
  int fd;
  char* buffer;   // kSimMaxLine + 1 bytes
  size_t used;    // bytes read into buffer
  size_t start;   // where the next line starts
  bool skipping;  // inside a line too long to take, dropped up to its end
  bool ended;     // the other end closed, or reading failed
};

enum LineResult { kLineReady, kLineTooLong, kLineEnd, kLineStop };

struct Connection {
  int fd;
  pthread_t thread;
  int state;  // 0 free, 1 running, 2 ended and waiting to be joined
};

constexpr size_t kMaxConnections = 64;

// The script: opened and its thread started and joined on the registering thread.
constinit int ScriptFd = -1;
constinit pthread_t ScriptThread;
constinit bool ScriptRunning;

// The control socket: ListenFd, SocketPath and AcceptThread are set and cleared on the
// registering thread; the slots' state is under SimLock.
constinit int ListenFd = -1;
constinit char SocketPath[sizeof(sockaddr_un::sun_path)];
constinit pthread_t AcceptThread;
constinit bool AcceptRunning;
constinit Connection Connections[kMaxConnections] = {};

// The next line of reader: kLineReady with *line set (valid until the next call), or
// kLineTooLong once for a line past kSimMaxLine, kLineEnd, or kLineStop at the stop.
LineResult ReadLine(LineReader* reader, char** line) {
  while (true) {
    char* begin = reader->buffer + reader->start;
    size_t pending = reader->used - reader->start;
    char* newline = static_cast<char*>(memchr(begin, '\n', pending));
    if (newline != nullptr || (reader->ended && pending > 0)) {
      char* end = newline != nullptr ? newline : begin + pending;
      reader->start = static_cast<size_t>(end - reader->buffer) + (newline != nullptr ? 1 : 0);
      if (reader->skipping) {
        reader->skipping = false;
        continue;
      }
      *end = '\0';
      if (end > begin && end[-1] == '\r') end[-1] = '\0';
      *line = begin;
      return kLineReady;
    }
    if (reader->ended) return kLineEnd;
    memmove(reader->buffer, begin, pending);
    reader->used = pending;
    reader->start = 0;
    if (reader->used == kSimMaxLine) {
      reader->used = 0;
      bool first = !reader->skipping;
      reader->skipping = true;
      if (first) return kLineTooLong;
    }
    pollfd waits[2] = {{reader->fd, POLLIN, 0}, {SimWakeFd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno != EINTR) reader->ended = true;
      continue;
    }
    if (waits[1].revents != 0) return kLineStop;
    ssize_t got = read(reader->fd, reader->buffer + reader->used, kSimMaxLine - reader->used);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      reader->ended = true;
    } else {
      reader->used += static_cast<size_t>(got);
    }
  }
}

// Writes all of text unless the client stops reading and the driver stops.
void SendAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t sent = send(fd, text, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      text += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd waits[2] = {{fd, POLLOUT, 0}, {SimWakeFd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0) return;
  }
}

// Runs the lines of reader until its end or the stop. source names them in reports
// ("script", numbered by line, or "control"); replyFd, when not -1, gets the answers.
void RunLines(LineReader* reader, const char* source, int replyFd) {
  unsigned lineNumber = 0;
  while (true) {
    char* line = nullptr;
    LineResult got = ReadLine(reader, &line);
    if (got == kLineEnd || got == kLineStop) return;
    lineNumber++;
    char where[40];
    if (replyFd < 0) {
      snprintf(where, sizeof where, "%s line %u", source, lineNumber);
    } else {
      snprintf(where, sizeof where, "%s", source);
    }
    char why[160] = "line too long";
    char shown[64] = "";
    int result = 1;
    if (got == kLineReady) {
      snprintf(shown, sizeof shown, "%s", line);
      result = SimRunCommand(line, why, sizeof why);
    }
    if (result == 2) return;
    if (result == 1) {
      SayDiagnostic("sim", "%s: %s: %s", where, why, shown);
    }
    if (replyFd >= 0) {
      char answer[200];
      int length = result == 0 ? snprintf(answer, sizeof answer, "ok\n")
                               : snprintf(answer, sizeof answer, "error: %.180s\n", why);
      SendAll(replyFd, answer, static_cast<size_t>(length));
    }
  }
}

void* RunScript(void*) {
  char* buffer = static_cast<char*>(malloc(kSimMaxLine + 1));
  if (buffer == nullptr) {
    SayDiagnostic("sim", "script: out of memory");
    return nullptr;
  }
  LineReader reader{ScriptFd, buffer, 0, 0, false, false};
  RunLines(&reader, "script", -1);
  free(buffer);
  return nullptr;
}

void* RunConnection(void* slot) {
  Connection* connection = static_cast<Connection*>(slot);
  pthread_mutex_lock(&SimLock);
  int fd = connection->fd;
  pthread_mutex_unlock(&SimLock);
  char* buffer = static_cast<char*>(malloc(kSimMaxLine + 1));
  if (buffer != nullptr) {
    LineReader reader{fd, buffer, 0, 0, false, false};
    RunLines(&reader, "control", fd);
    free(buffer);
  } else {
    static const char kNoMemory[] = "error: out of memory\n";
    SendAll(fd, kNoMemory, sizeof kNoMemory - 1);
  }
  close(fd);
  pthread_mutex_lock(&SimLock);
  connection->state = 2;
  pthread_mutex_unlock(&SimLock);
  return nullptr;
}

// Joins the threads of connections that have ended, so their slots can be used again.
void ReapConnections(bool all) {
  for (Connection& connection : Connections) {
    pthread_mutex_lock(&SimLock);
    bool join = connection.state == 2 || (all && connection.state == 1);
    pthread_mutex_unlock(&SimLock);
    if (!join) continue;
    pthread_join(connection.thread, nullptr);
    pthread_mutex_lock(&SimLock);
    connection.state = 0;
    pthread_mutex_unlock(&SimLock);
  }
}

void Accept(int fd) {
  ReapConnections(false);
  pthread_mutex_lock(&SimLock);
  Connection* slot = nullptr;
  for (Connection& connection : Connections)
    if (connection.state == 0) slot = &connection;
  if (slot != nullptr) {
    slot->fd = fd;
    slot->state = 1;
    if (pthread_create(&slot->thread, nullptr, RunConnection, slot) != 0) {
      slot->state = 0;
      slot = nullptr;
    }
  }
  pthread_mutex_unlock(&SimLock);
  if (slot != nullptr) return;
  static const char kBusy[] = "error: too many connections\n";
  SendAll(fd, kBusy, sizeof kBusy - 1);
  close(fd);
}

void* RunAccept(void*) {
  while (true) {
    pollfd waits[2] = {{ListenFd, POLLIN, 0}, {SimWakeFd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (waits[1].revents != 0) return nullptr;
    int fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Accept(fd);
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: try again a little later rather than spin.
      pthread_mutex_lock(&SimLock);
      SimWaitUntil(SimNowMs() + 100);
      pthread_mutex_unlock(&SimLock);
    }
  }
}

// Binds a listening socket at path, owner-only from the start: it is made under a
// temporary name, restricted, and then renamed over path.
int OpenListener(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int length = snprintf(address.sun_path, sizeof address.sun_path, "%s.%d.tmp", path,
                        static_cast<int>(getpid()));
  if (length < 0 || static_cast<size_t>(length) >= sizeof address.sun_path) {
    SayDiagnostic("sim", "control: socket path too long");
    return -1;
  }
  struct stat existing;
  if (lstat(path, &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    SayDiagnostic("sim", "control: the path exists and is no socket");
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SayDiagnostic("sim", "control: cannot make a socket");
    return -1;
  }
  if (lstat(address.sun_path, &existing) == 0 && S_ISSOCK(existing.st_mode))
    unlink(address.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(address.sun_path, 0600) != 0 || listen(fd, 16) != 0 ||
      rename(address.sun_path, path) != 0) {
    SayDiagnostic("sim", "control: cannot open the socket");
    unlink(address.sun_path);
    close(fd);
    return -1;
  }
  return fd;
}

// A socket left open at the process's end (a registration never released) is removed.
__attribute__((destructor)) void RemoveControlSocket() {
  if (ListenFd >= 0) unlink(SocketPath);
}

}  // namespace

int SimStartScript(const char* path) {
  // Not blocking on open, for a named pipe without a writer.
  ScriptFd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (ScriptFd < 0) {
    SayDiagnostic("sim", "cannot open the script file");
    return 1;
  }
  fcntl(ScriptFd, F_SETFL, 0);
  ScriptRunning = pthread_create(&ScriptThread, nullptr, RunScript, nullptr) == 0;
  if (!ScriptRunning) {
    SayDiagnostic("sim", "cannot start the script");
    close(ScriptFd);
    ScriptFd = -1;
    return 1;
  }
  return 0;
}

void SimStopScript() {
  if (ScriptRunning) pthread_join(ScriptThread, nullptr);
  ScriptRunning = false;
  if (ScriptFd >= 0) close(ScriptFd);
  ScriptFd = -1;
}

int SimStartControl(const char* path) {
  ListenFd = OpenListener(path);
  if (ListenFd < 0) return 1;
  snprintf(SocketPath, sizeof SocketPath, "%s", path);
  // A program that ends with quick_exit runs no destructors; a refused registration,
  // which is never released, must not leave the socket behind either.
  static bool atQuickExit = at_quick_exit(RemoveControlSocket) == 0;
  (void)atQuickExit;
  AcceptRunning = pthread_create(&AcceptThread, nullptr, RunAccept, nullptr) == 0;
  if (AcceptRunning) return 0;
  SayDiagnostic("sim", "control: cannot start its thread");
  SimStopControl();
  return 1;
}

void SimStopControl() {
  if (AcceptRunning) pthread_join(AcceptThread, nullptr);
  AcceptRunning = false;
  ReapConnections(true);
  if (ListenFd >= 0) {
    close(ListenFd);
    unlink(SocketPath);
  }
  ListenFd = -1;
  SocketPath[0] = '\0';
}
