// The drivers' TCP connection keeper: connect in the background with a deadline, keep
// the connection alive, hand on what arrives, and try again with the back-off.
#include "kit/keeper.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "clock/waits.h"
#include "kit/kit.h"
#include "os2/os2.h"
#include "text/say.h"

namespace {

// The keeper. config and where are written by KitKeeperStart before the thread starts;
// running by KitKeeperStart (1) and the thread at its end (0); stop by KitKeeperStop,
// read by the thread; wakeFd (an eventfd, made once) is written only by a stop, so the
// thread is woken by nothing else; ended is posted by the thread as it ends.
struct Keeper {
  KitKeeper config{};
  char where[300] = "";
  std::atomic<int> running{0};
  std::atomic<int> stop{0};
  int wakeFd = -1;
  HEV ended = NULLHANDLE;
  uint8_t bytes[65536] = {};  // what one read takes: large, so a flood is handed on at once
};

constinit Keeper Kept;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Waits until fd (when not -1) shows events, a stop, or timeoutMs pass (-1: none); the
// events of fd, 0 for a stop or the time-out.
short WaitFor(int fd, short events, int timeoutMs) {
  pollfd fds[2] = {{Kept.wakeFd, POLLIN, 0}, {fd, events, 0}};
  int n = poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
  if (n <= 0 || fds[0].revents != 0) return 0;
  return fd >= 0 ? fds[1].revents : 0;
}

// One address's connect ends with the connect time-out or a stop.
short WaitToConnect(int fd, const void*) {
  return WaitFor(fd, POLLOUT, static_cast<int>(DesignedWaitMs(kKitConnectTimeoutMs)));
}

// A connected socket, each address given the connect time-out, or -1 with the reason in why.
int Connect(char* why, size_t whySize) {
  char noAnswer[32];
  snprintf(noAnswer, sizeof noAnswer, "no answer in %u s", kKitConnectTimeoutMs / 1000);
  return KitConnect(Kept.config.host, Kept.config.port, &Kept.stop, WaitToConnect, nullptr,
                    noAnswer, why, whySize);
}

// Hands on what arrives until the connection ends (the reason in why) or a stop.
void Serve(int fd, char* why, size_t whySize) {
  for (;;) {
    short events = WaitFor(fd, POLLIN, -1);
    if (Kept.stop.load()) return;
    if (events == 0) continue;
    ssize_t n = recv(fd, Kept.bytes, sizeof Kept.bytes, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      snprintf(why, whySize, "%s", n < 0 ? strerror(errno) : "the other end closed the connection");
      return;
    }
    if (Kept.config.received(Kept.bytes, static_cast<size_t>(n), why, whySize) != 0) return;
  }
}

void KeeperThread() {
  const char* part = Kept.config.part;
  KitBackoff backoff;
  while (!Kept.stop.load()) {
    char why[200] = "";
    int fd = Connect(why, sizeof why);
    if (Kept.stop.load()) {
      if (fd >= 0) close(fd);
      break;
    }
    if (fd < 0) {
      SayDiagnostic(part, "cannot connect to %s: %s; next try in %u s", Kept.where, why,
                    backoff.nextS);
    } else {
      SayDiagnostic(part, "connected to %s", Kept.where);
      Kept.config.connected();
      uint64_t since = NowMs();
      Serve(fd, why, sizeof why);
      close(fd);
      if (Kept.stop.load()) break;
      KitBackoffConnectionLasted(&backoff, NowMs() - since);
      SayDiagnostic(part, "lost connection to %s: %s; next try in %u s", Kept.where, why,
                    backoff.nextS);
    }
    unsigned delay = KitBackoffDelay(&backoff);
    uint64_t retry = NowMs() + DesignedWaitMs(delay * 1000);
    for (uint64_t now = NowMs(); !Kept.stop.load() && now < retry; now = NowMs())
      WaitFor(-1, 0, static_cast<int>(retry - now));
  }
  Kept.running.store(0);
  DosPostEventSem(Kept.ended);
}

}  // namespace

int KitConnect(const char* host, unsigned port, const std::atomic<int>* stop,
               short (*waitWritable)(int fd, const void* context), const void* context,
               const char* timedOut, char* why, size_t whySize) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  char service[16];
  snprintf(service, sizeof service, "%u", port);
  int failed = getaddrinfo(host, service, &hints, &found);
  if (failed != 0) {
    snprintf(why, whySize, "%s", failed == EAI_SYSTEM ? strerror(errno) : gai_strerror(failed));
    return -1;
  }
  snprintf(why, whySize, "no address");
  int connected = -1;
  for (addrinfo* address = found; address != nullptr && connected < 0 && !stop->load();
       address = address->ai_next) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address->ai_protocol);
    if (fd < 0) {
      snprintf(why, whySize, "%s", strerror(errno));
      continue;
    }
    int error = 0;
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) error = errno;
    if (error == EINPROGRESS) {
      socklen_t size = sizeof error;
      if (waitWritable(fd, context) == 0)
        error = ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    }
    if (error != 0) {
      snprintf(why, whySize, "%s",
               error == ETIMEDOUT && timedOut != nullptr ? timedOut : strerror(error));
      close(fd);
      continue;
    }
    // A peer that went away without a word is noticed within about a minute and a half.
    int on = 1, idle = 60, interval = 10, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    connected = fd;
  }
  freeaddrinfo(found);
  return connected;
}

int KitParseHostPort(const char* text, unsigned defaultPort, KitKeeper* keeper, char* why,
                     size_t whySize) {
  const char* host = text;
  size_t hostLength;
  const char* rest;
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    if (close == nullptr) {
      snprintf(why, whySize, "an IPv6 address without its closing ]");
      return -1;
    }
    host = text + 1;
    hostLength = static_cast<size_t>(close - host);
    rest = close + 1;
    if (*rest != '\0' && *rest != ':') {
      snprintf(why, whySize, "not HOST[:PORT]");
      return -1;
    }
  } else {
    const char* colon = strchr(text, ':');
    hostLength = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    rest = text + hostLength;
    if (colon != nullptr && strchr(colon + 1, ':') != nullptr) {
      snprintf(why, whySize, "an IPv6 address goes in brackets: [ADDRESS]:PORT");
      return -1;
    }
  }
  if (hostLength == 0 || hostLength >= sizeof keeper->host) {
    snprintf(why, whySize, "no host name, or one of more than %zu characters",
             sizeof keeper->host - 1);
    return -1;
  }
  for (size_t i = 0; i < hostLength; i++) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c <= 0x20 || c == 0x7F) {
      snprintf(why, whySize, "a blank or control character in the host name");
      return -1;
    }
  }
  unsigned long port = defaultPort;
  if (*rest == ':') {
    char* end = nullptr;
    port = rest[1] >= '0' && rest[1] <= '9' ? strtoul(rest + 1, &end, 10) : 0;
    if (end == nullptr || *end != '\0' || port < 1 || port > 65535) {
      snprintf(why, whySize, "the port must be a number from 1 to 65535");
      return -1;
    }
  }
  memcpy(keeper->host, host, hostLength);
  keeper->host[hostLength] = '\0';
  keeper->port = static_cast<unsigned>(port);
  return 0;
}

int KitKeeperStart(const KitKeeper* keeper) {
  if (Kept.running.load()) return -1;
  if (Kept.wakeFd < 0) Kept.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (Kept.ended == NULLHANDLE && DosCreateEventSem(nullptr, &Kept.ended, 0, 0) != NO_ERROR)
    return -1;
  if (Kept.wakeFd < 0) return -1;
  uint64_t count;
  if (read(Kept.wakeFd, &count, sizeof count) < 0) {
    // Nothing was left from an earlier stop.
  }
  Kept.config = *keeper;
  bool v6 = strchr(keeper->host, ':') != nullptr;
  snprintf(Kept.where, sizeof Kept.where, v6 ? "[%s]:%u" : "%s:%u", keeper->host, keeper->port);
  ULONG posts;
  DosResetEventSem(Kept.ended, &posts);
  Kept.stop.store(0);
  Kept.running.store(1);
  std::thread(KeeperThread).detach();
  return 0;
}

void KitKeeperStop() {
  if (!Kept.running.load()) return;
  Kept.stop.store(1);
  uint64_t one = 1;
  if (write(Kept.wakeFd, &one, sizeof one) < 0) {
    // The counter cannot overflow in practice.
  }
  DosWaitEventSem(Kept.ended, DesignedWaitMs(kKitStopWaitMs));
}
