// ringwatch-ring: rings calls into a running simulated adapter through its control socket,
// sending command lines and waiting until the simulator has run each of them.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: ringwatch-ring SOCKET [COMMAND [ARGUMENT...]]\n"
    "  Sends COMMAND to the simulated adapter listening at SOCKET (its CAPI_SIM_CONTROL)\n"
    "  or, without one, each line of standard input, and ends when all have run.\n"
    "  Commands: wait, listening, ring, disconnect, info, raw, garbage, signal; their\n"
    "  arguments are described in README.md, \"The simulated adapter\".\n"
    "  Exit status: 0 all ran, 1 a command was refused, 2 no connection.\n";

// Bytes of answers read from the socket but not yet taken as lines.
char Answers[512];
size_t AnswersHeld;

int Connect(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) {
    fprintf(stderr, "ringwatch-ring: socket path too long\n");
    return -1;
  }
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fprintf(stderr, "ringwatch-ring: cannot connect to %s: %s\n", path, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int SendLine(int fd, const char* line, size_t length) {
  while (length > 0) {
    ssize_t sent = send(fd, line, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return 1;
    line += sent;
    length -= static_cast<size_t>(sent);
  }
  return 0;
}

// The next answer line, without its LF, into answer; nonzero when the connection ended.
int ReadAnswer(int fd, char* answer, size_t size) {
  while (true) {
    char* newline = static_cast<char*>(memchr(Answers, '\n', AnswersHeld));
    if (newline != nullptr) {
      size_t length = static_cast<size_t>(newline - Answers);
      snprintf(answer, size, "%.*s", static_cast<int>(length), Answers);
      AnswersHeld -= length + 1;
      memmove(Answers, newline + 1, AnswersHeld);
      return 0;
    }
    // An answer longer than the buffer is cut; its start is what matters.
    if (AnswersHeld == sizeof Answers) AnswersHeld = 0;
    ssize_t got = recv(fd, Answers + AnswersHeld, sizeof Answers - AnswersHeld, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 1;
    AnswersHeld += static_cast<size_t>(got);
  }
}

// Sends one command line and waits for its answer: 0 ran, 1 refused, 2 connection lost.
int RunLine(int fd, char* line, size_t length, const char* where) {
  line[length] = '\n';
  if (SendLine(fd, line, length + 1) != 0) {
    fprintf(stderr, "ringwatch-ring: the simulator closed the connection\n");
    return 2;
  }
  line[length] = '\0';
  char answer[512];
  if (ReadAnswer(fd, answer, sizeof answer) != 0) {
    fprintf(stderr, "ringwatch-ring: the simulator closed the connection\n");
    return 2;
  }
  if (strcmp(answer, "ok") == 0) return 0;
  const char* why = strncmp(answer, "error: ", 7) == 0 ? answer + 7 : answer;
  fprintf(stderr, "ringwatch-ring: %.60s: %s\n", where, why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (strcmp(argv[1], "--version") == 0) {
    printf("ringwatch-ring %s\n", RINGWATCH_VERSION);
    return 0;
  }
  int fd = Connect(argv[1]);
  if (fd < 0) return 2;
  int status = 0;
  if (argc > 2) {
    size_t length = 0;
    for (int i = 2; i < argc; i++) length += strlen(argv[i]) + 1;
    char* line = static_cast<char*>(malloc(length + 1));
    if (line == nullptr) return 2;
    line[0] = '\0';
    for (int i = 2; i < argc; i++) {
      if (i > 2) strcat(line, " ");
      strcat(line, argv[i]);
    }
    status = RunLine(fd, line, strlen(line), line);
    free(line);
  } else {
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    unsigned lineNumber = 0;
    // getline leaves room for the NUL, which RunLine turns into the LF it sends.
    while (status < 2 && (length = getline(&line, &capacity, stdin)) >= 0) {
      lineNumber++;
      if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
      char where[32];
      snprintf(where, sizeof where, "line %u", lineNumber);
      int result = RunLine(fd, line, static_cast<size_t>(length), where);
      if (result > status) status = result;
    }
    free(line);
  }
  close(fd);
  return status;
}
