// The bridge's connection to the CAPI 2.0 stack: libcapi20 loaded at run time, its
// configuration read, the connection made, watched and made again in a thread of its own.
//
// libcapi20 sets up the connection (registration, the stack's texts) and sends. It does
// not read what a remote stack sends: its remote modules read a frame into a fixed buffer
// without checking its length and block in recv for the rest of a frame. The bridge reads
// the connection itself, without blocking, into a buffer of its own, and passes on only
// whole frames that it finds sane. The calls that set up a connection block while the
// server does not answer: a watchdog shuts the connection down under them after a
// time-out or at a stop.
#include "bridge/connection.h"

#include <dirent.h>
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
#include <mutex>
#include <thread>

#include "bridge/libcapi20.h"
#include "clock/waits.h"
#include "kit/kit.h"
#include "os2/os2.h"
#include "text/say.h"
#include "wire/capi20_wire.h"

namespace {

constexpr unsigned kCapi20QueueOverflow = 0x1105;

// What the connection is to: written once by LinkStart (under startLock, before the
// thread starts); read by all.
struct LinkSetup {
  LinkConfig config{};
  char where[300] = "";  // "HOST:PORT" or "the local CAPI", for the diagnostics
  uint8_t controllers[kLinkMaxControllers] = {};
  int controllerCount = 0;  // 0: every controller the stack reports
  std::mutex startLock;     // serialises LinkStart and LinkStop
};
constinit LinkSetup Setup;

// The thread. running is written by LinkStart (1) and the thread at its end (0); stop by
// LinkStop, read by the thread and the watchdog; wakeFd (an eventfd, made once) is
// written by every entry point that has news for the thread (a fetch only while the
// thread waits for one), read by the thread. ended (and its semaphore) is reset by LinkStart and
// posted by the thread as it ends. The registration asked for by LinkRegister is read by the
// thread.
struct LinkThreadState {
  std::atomic<int> running{0};
  std::atomic<int> stop{0};
  std::atomic<int> waitingForFetch{0};  // written by the thread, read by LinkFetched
  std::atomic<int> fetched{0};          // written by LinkFetched, taken by the thread
  int wakeFd = -1;
  HEV endedSem = NULLHANDLE;
  std::atomic<int> ended{1};
  std::atomic<int> registrationWanted{0};
  std::atomic<unsigned> level3Count{0}, dataBlockCount{0}, dataBlockLength{0};
};
constinit LinkThreadState Thread;

// The registration on the stack, guarded by lock together with every libcapi20 call made
// on it. Written by the thread (a new registration, its end) and by LinkReceive and
// LinkSend (a loss they see: up 0 and the reason, for the thread to act on). What has
// arrived on a remote connection and not yet been passed on: bytes received from
// receivedAt on; peerClosed once the connection has ended (its reason in closedWhy), the
// frames before the end are still passed on.
constexpr size_t kReceiveRoom = 16384;
struct StackLink {
  std::mutex lock;
  unsigned applId20 = 0;
  int fd = -1;
  int up = 0;
  unsigned generation = 0;
  char lostReason[160] = "";
  uint8_t listen20[32] = {};  // the application's last LISTEN_REQ, 0 bytes when none
  size_t listenLength = 0;
  int confirmationsToPass = 0;
  uint8_t received[kReceiveRoom] = {};
  size_t receivedAt = 0, receivedEnd = 0;
  int peerClosed = 0;
  char closedWhy[160] = "";
  int stackControllers = 1;  // controllers the stack reported at the last attempt
};
constinit StackLink Link;

// The stack's texts. Written by the thread, read by the entry points, under lock;
// firstAttempt is reset by LinkStart and posted by the thread after its first attempt.
struct StackInfo {
  std::mutex lock;
  HEV firstAttempt = NULLHANDLE;
  bool known = false;
  uint8_t manufacturer[64] = {}, version[16] = {}, serial[8] = {};
};
constinit StackInfo Info;

// The watchdog of the set-up calls: active and deadline are written by the thread, the
// watchdog reads them under lock, and shuts down every connection to peerAddress (set by
// the thread before the set-up) when the deadline passes or a stop is asked for. wake is
// posted for every change the watchdog must see.
struct SetupWatch {
  std::mutex lock;
  HEV wake = NULLHANDLE;
  bool active = false;
  bool isRelease = false;  // a release is given its time even at a stop
  bool end = false;
  bool timedOut = false;
  std::chrono::steady_clock::time_point deadline{};
  sockaddr_storage peerAddress{};
  socklen_t peerAddressLength = 0;
};
constinit SetupWatch Watch;

void Wake() {
  uint64_t one = 1;
  if (Thread.wakeFd >= 0 && write(Thread.wakeFd, &one, sizeof one) < 0) {
    // The counter cannot overflow in practice; a failed write leaves it readable anyway.
  }
}

void DrainWake() {
  uint64_t count;
  if (read(Thread.wakeFd, &count, sizeof count) < 0) {
    // Nothing was there: the eventfd is non-blocking.
  }
}

// Waits until fd (when not -1) shows events, the thread is woken, or timeoutMs pass
// (-1: no time-out); the events of fd, 0 when it was not fd.
short WaitFor(int fd, short events, int timeoutMs) {
  pollfd fds[2] = {{Thread.wakeFd, POLLIN, 0}, {fd, events, 0}};
  int n = poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
  if (n <= 0) return 0;
  if (fds[0].revents) DrainWake();
  return fd >= 0 ? fds[1].revents : 0;
}

// Reads libcapi20's configuration file as libcapi20 finds it; 0 when it can be used.
int ReadConfig() {
  char path[4096];
  const char* home = getenv("HOME");
  FILE* file = nullptr;
  if (home != nullptr) {
    snprintf(path, sizeof path, "%s/.capi20rc", home);
    file = fopen(path, "rb");
  }
  if (file == nullptr) {
    snprintf(path, sizeof path, "/etc/capi20.conf");
    file = fopen(path, "rb");
  }
  Setup.config = {LinkLocal, "", 0};
  if (file == nullptr) return 0;
  static char text[65536];
  size_t length = fread(text, 1, sizeof text, file);
  fclose(file);
  char why[200];
  if (ParseCapiConfig(text, length, &Setup.config, why, sizeof why) != 0) {
    SayDiagnostic("bridge", "%s: %s", path, why);
    return -1;
  }
  return 0;
}

// RINGWATCH_CONTROLLERS, read once; a bad list is said and every controller listened to.
void ReadControllers() {
  Setup.controllerCount = 0;
  const char* list = getenv("RINGWATCH_CONTROLLERS");
  if (list == nullptr) return;
  char why[200];
  if (ParseControllerList(list, Setup.controllers, &Setup.controllerCount, why, sizeof why) == 0)
    return;
  Setup.controllerCount = 0;
  SayDiagnostic("bridge", "RINGWATCH_CONTROLLERS=\"%s\": %s; listening on every controller", list,
                why);
}

// Shuts down (without closing: libcapi20 owns them) every connection of the process to
// the server, so that a libcapi20 call blocked on one of them returns.
void ShutDownConnectionsToServer() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end;
    long fd = strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name) continue;
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (size == Watch.peerAddressLength && memcmp(&peer, &Watch.peerAddress, size) == 0)
      shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

void Watchdog() {
  for (;;) {
    ULONG posts;
    DosResetEventSem(Watch.wake, &posts);
    ULONG waitMs = SEM_INDEFINITE_WAIT;
    {
      std::lock_guard<std::mutex> hold(Watch.lock);
      if (Watch.end) return;
      auto now = std::chrono::steady_clock::now();
      if (Watch.active && ((Thread.stop.load() && !Watch.isRelease) || now >= Watch.deadline)) {
        Watch.timedOut = now >= Watch.deadline;
        ShutDownConnectionsToServer();
        Watch.active = false;
        continue;
      }
      if (Watch.active)
        waitMs = static_cast<ULONG>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Watch.deadline - now).count() +
            1);
    }
    DosWaitEventSem(Watch.wake, waitMs);
  }
}

void SetupBegins(uint32_t timeoutMs = DesignedWaitMs(kLinkSetupTimeoutMs), bool release = false) {
  std::lock_guard<std::mutex> hold(Watch.lock);
  Watch.active = Setup.config.framing != LinkLocal;
  Watch.isRelease = release;
  Watch.timedOut = false;
  Watch.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  DosPostEventSem(Watch.wake);
}

// true when the watchdog cut the set-up short for want of an answer.
bool SetupEnds() {
  std::lock_guard<std::mutex> hold(Watch.lock);
  Watch.active = false;
  return Watch.timedOut;
}

// true when the watchdog has cut the set-up short; the deadline stays armed.
bool SetupTimedOut() {
  std::lock_guard<std::mutex> hold(Watch.lock);
  return Watch.timedOut;
}

// Connects to the server once to learn whether and why not it can be reached, before
// libcapi20 (which says neither) is let try; keeps the address for the watchdog.
int ProbeServer(char* why, size_t whySize) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  char service[16];
  snprintf(service, sizeof service, "%u", Setup.config.port);
  int failed = getaddrinfo(Setup.config.host, service, &hints, &found);
  if (failed != 0) {
    snprintf(why, whySize, "%s", gai_strerror(failed));
    return -1;
  }
  snprintf(why, whySize, "no address");
  int result = -1;
  for (addrinfo* address = found; address != nullptr && result != 0 && !Thread.stop.load();
       address = address->ai_next) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) error = errno;
    if (error == EINPROGRESS) {
      // Other news for the thread wakes it meanwhile; only the server's answer, the
      // time-out or a stop end the wait.
      auto deadline = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(DesignedWaitMs(kLinkSetupTimeoutMs));
      short events = 0;
      while (events == 0 && !Thread.stop.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        events = WaitFor(fd, POLLOUT, static_cast<int>(left.count()));
      }
      socklen_t size = sizeof error;
      if (events == 0)
        error = ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    }
    close(fd);
    if (error != 0) {
      snprintf(why, whySize, "%s", strerror(error));
      continue;
    }
    std::lock_guard<std::mutex> hold(Watch.lock);
    memcpy(&Watch.peerAddress, address->ai_addr, address->ai_addrlen);
    Watch.peerAddressLength = address->ai_addrlen;
    result = 0;
  }
  freeaddrinfo(found);
  return result;
}

// The stack's part of an attempt: installed, its controllers and its texts. 0 on success.
int AskStack(char* why, size_t whySize) {
  unsigned installed = Lib.isInstalled();
  if (installed != 0) {
    snprintf(why, whySize, "the CAPI stack does not answer (0x%04X)", installed);
    return -1;
  }
  uint8_t profile[64] = {};
  int controllers = 1;
  if (Lib.getProfile(0, profile) == 0 && (profile[0] | profile[1] << 8) > 0)
    controllers = profile[0] | profile[1] << 8;
  uint8_t manufacturer[64] = {}, version[16] = {}, serial[8] = {};
  bool known = Lib.getManufacturer(1, manufacturer) != nullptr;
  Lib.getVersion(1, version);
  Lib.getSerialNumber(1, serial);
  {
    std::lock_guard<std::mutex> hold(Link.lock);
    Link.stackControllers = controllers > kLinkMaxControllers ? kLinkMaxControllers : controllers;
  }
  std::lock_guard<std::mutex> hold(Info.lock);
  memcpy(Info.manufacturer, manufacturer, sizeof Info.manufacturer);
  memcpy(Info.version, version, sizeof Info.version);
  memcpy(Info.serial, serial, sizeof Info.serial);
  Info.known = known;
  return 0;
}

void NoteFirstAttempt() { DosPostEventSem(Info.firstAttempt); }

// Sends one message under the registration (Link.lock held). rcapi reads two bytes past
// the end of the message it sends, so it is given one with room behind it.
uint16_t PutLocked(const uint8_t* message20, size_t length) {
  uint8_t padded[kLinkMaxMessage + 16] = {};
  if (length > kLinkMaxMessage) return CAPI_MESSAGE_ERROR;
  memcpy(padded, message20, length);
  padded[2] = static_cast<uint8_t>(Link.applId20);
  padded[3] = static_cast<uint8_t>(Link.applId20 >> 8);
  return static_cast<uint16_t>(Lib.putMessage(Link.applId20, padded));
}

// The LISTEN_REQ to every controller listened to (Link.lock held).
void SendListenLocked() {
  if (Link.listenLength < 12) return;
  int count = Setup.controllerCount > 0 ? Setup.controllerCount : Link.stackControllers;
  for (int i = 0; i < count; i++) {
    uint8_t request[sizeof Link.listen20];
    memcpy(request, Link.listen20, Link.listenLength);
    unsigned controller =
        Setup.controllerCount > 0 ? Setup.controllers[i] : static_cast<unsigned>(i + 1);
    request[8] = static_cast<uint8_t>(controller);
    request[9] = request[10] = request[11] = 0;
    PutLocked(request, Link.listenLength);
  }
}

// Registers on the stack and starts using the registration; 0 on success.
int RegisterOnStack(char* why, size_t whySize) {
  unsigned applId = 0;
  unsigned refused = Lib.registerApp(Thread.level3Count.load(), Thread.dataBlockCount.load(),
                                     Thread.dataBlockLength.load(), &applId);
  int fd = refused == 0 ? Lib.fileNo(applId) : -1;
  if (refused != 0 || applId == 0 || applId > 0xFFFF || fd < 0) {
    if (refused == 0 && applId != 0) Lib.release(applId);
    char segment[200];
    DescribeSharedSegment(segment, sizeof segment);
    if (refused == 0)
      snprintf(why, whySize, "libcapi20 gave no application id; %.150s", segment);
    else
      snprintf(why, whySize, "the registration was refused (0x%04X); %.150s", refused, segment);
    return -1;
  }
  if (Setup.config.framing != LinkLocal) {
    // A router that went away without a word is noticed within about a minute and a half.
    int on = 1, idle = 60, interval = 10, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  }
  std::lock_guard<std::mutex> hold(Link.lock);
  Link.applId20 = applId;
  Link.fd = fd;
  Link.up = 1;
  Link.receivedAt = Link.receivedEnd = 0;
  Link.peerClosed = 0;
  Link.generation++;
  Link.lostReason[0] = '\0';
  SendListenLocked();
  return 0;
}

void ReleaseOnStack() {
  std::lock_guard<std::mutex> hold(Link.lock);
  if (Link.applId20 == 0) return;
  // After a loss nothing more is sent: the release must not wait on a peer that reads
  // nothing. An orderly release waits a moment at most for the server's answer.
  if (!Link.up && Link.fd >= 0 && Setup.config.framing != LinkLocal) shutdown(Link.fd, SHUT_RDWR);
  SetupBegins(DesignedWaitMs(kLinkReleaseTimeoutMs), true);
  Lib.release(Link.applId20);
  SetupEnds();
  Link.applId20 = 0;
  Link.fd = -1;
  Link.up = 0;
}

// Marks the registration as lost (Link.lock held), for the thread to release it.
void LoseLocked(const char* reason) {
  if (!Link.up) return;
  Link.up = 0;
  snprintf(Link.lostReason, sizeof Link.lostReason, "%s", reason);
  Wake();
}

// Reads what has arrived on the remote connection into Link.received, without waiting
// (Link.lock held).
void ReadConnection() {
  if (Link.peerClosed) return;
  if (Link.receivedAt > 0) {
    memmove(Link.received, Link.received + Link.receivedAt, Link.receivedEnd - Link.receivedAt);
    Link.receivedEnd -= Link.receivedAt;
    Link.receivedAt = 0;
  }
  if (Link.receivedEnd == sizeof Link.received) return;
  ssize_t n = recv(Link.fd, Link.received + Link.receivedEnd,
                   sizeof Link.received - Link.receivedEnd, MSG_DONTWAIT);
  if (n > 0) {
    Link.receivedEnd += static_cast<size_t>(n);
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  Link.peerClosed = 1;
  snprintf(Link.closedWhy, sizeof Link.closedWhy, "%s",
           n < 0 ? strerror(errno) : "the server closed the connection");
}

// The frame at the head of Link.received (Link.lock held); a bad one loses the registration,
// and so does the end of the connection once no whole frame is left before it.
FrameState HeadFrame(size_t* needed, size_t* messageAt) {
  char bad[160];
  FrameState state =
      CheckFrame(Setup.config.framing, Link.received + Link.receivedAt,
                 Link.receivedEnd - Link.receivedAt, needed, messageAt, bad, sizeof bad);
  if (state == FrameBad) {
    LoseLocked(bad);
  } else if (state == FramePartial && Link.peerClosed) {
    if (Link.receivedEnd > Link.receivedAt &&
        strcmp(Link.closedWhy, "the server closed the connection") == 0)
      snprintf(Link.closedWhy, sizeof Link.closedWhy,
               "the server closed the connection in the middle of a frame");
    LoseLocked(Link.closedWhy);
  }
  return state;
}

// Watches the registration and signals the application while it lasts; returns when it
// is lost (with the reason in why) or at a stop.
void Serve(char* why, size_t whySize) {
  int fd;
  {
    std::lock_guard<std::mutex> hold(Link.lock);
    fd = Link.fd;
  }
  for (;;) {
    if (Thread.stop.load()) return;
    bool waiting = false;
    {
      std::lock_guard<std::mutex> hold(Link.lock);
      if (Link.up && Setup.config.framing != LinkLocal) {
        size_t needed, messageAt;
        waiting = HeadFrame(&needed, &messageAt) == FrameWhole;
      }
      if (!Link.up) {
        snprintf(why, whySize, "%s", Link.lostReason);
        return;
      }
    }
    if (!waiting) {
      // Nothing whole has arrived: wait for the connection (no time-out: a release or
      // another entry point wakes the thread).
      short events = WaitFor(fd, POLLIN | POLLRDHUP, -1);
      if (events == 0) continue;
      std::lock_guard<std::mutex> hold(Link.lock);
      if (Setup.config.framing != LinkLocal) {
        ReadConnection();
        continue;
      }
      // The kernel's device gives whole messages.
      if (events & (POLLHUP | POLLERR | POLLNVAL)) {
        LoseLocked("the CAPI device reports an error");
        continue;
      }
    }
    // A message is waiting: the application is told, then looked at again once it has
    // fetched. Only the fetch that comes while the thread waits for it writes the wake-up;
    // one that came before it is seen in fetched.
    Thread.fetched.store(0);
    KitSignal();
    Thread.waitingForFetch.store(1);
    if (!Thread.fetched.exchange(0)) WaitFor(-1, 0, -1);
    Thread.waitingForFetch.store(0);
  }
}

void LinkThread() {
  KitBackoff backoff;
  bool first = true;
  std::thread watchdog(Watchdog);
  while (!Thread.stop.load()) {
    char why[400] = "";
    SetupBegins();
    int failed = Setup.config.framing != LinkLocal ? ProbeServer(why, sizeof why) : 0;
    if (failed == 0) failed = AskStack(why, sizeof why);
    // libcapi20 takes a question the watchdog cut short for one without an answer and
    // goes on; the attempt is over all the same, or the registration would wait unwatched.
    if (SetupTimedOut()) failed = -1;
    if (failed == 0 && !Thread.stop.load() && !Thread.registrationWanted.load()) {
      // Nothing to register yet: the stack's texts are there for the application.
      SetupEnds();
      if (first) NoteFirstAttempt();
      first = false;
      while (!Thread.stop.load() && !Thread.registrationWanted.load()) WaitFor(-1, 0, -1);
      SetupBegins();
    }
    if (failed == 0 && !Thread.stop.load()) failed = RegisterOnStack(why, sizeof why);
    if (SetupEnds() && failed != 0)
      snprintf(why, sizeof why, "no answer from the server in %u s", kLinkSetupTimeoutMs / 1000);
    if (first) NoteFirstAttempt();
    first = false;
    if (Thread.stop.load()) break;
    if (failed != 0) {
      SayDiagnostic("bridge", "cannot connect to %s: %s; next try in %u s", Setup.where, why,
                    backoff.nextS);
    } else {
      SayDiagnostic("bridge", "connected to %s", Setup.where);
      auto since = std::chrono::steady_clock::now();
      Serve(why, sizeof why);
      ReleaseOnStack();
      if (Thread.stop.load()) break;
      KitBackoffConnectionLasted(
          &backoff, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - since)
                                              .count()));
      SayDiagnostic("bridge", "lost connection to %s: %s; next try in %u s", Setup.where, why,
                    backoff.nextS);
    }
    unsigned delay = KitBackoffDelay(&backoff);
    auto retry =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DesignedWaitMs(delay * 1000));
    while (!Thread.stop.load()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          retry - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      WaitFor(-1, 0, static_cast<int>(left.count()));
    }
  }
  ReleaseOnStack();
  {
    std::lock_guard<std::mutex> hold(Watch.lock);
    Watch.end = true;
  }
  DosPostEventSem(Watch.wake);
  watchdog.join();
  Thread.running.store(0);
  Thread.ended.store(1);
  DosPostEventSem(Thread.endedSem);
}

}  // namespace

int LinkStart() {
  std::lock_guard<std::mutex> hold(Setup.startLock);
  if (LoadCapi20() != 0) return -1;
  static int configState = 0;  // 0 not read, 1 usable, 2 not
  if (configState == 0) {
    configState = ReadConfig() == 0 ? 1 : 2;
    ReadControllers();
    if (Setup.config.framing == LinkLocal)
      snprintf(Setup.where, sizeof Setup.where, "the local CAPI");
    else
      snprintf(Setup.where, sizeof Setup.where, "%s:%u", Setup.config.host, Setup.config.port);
  }
  if (configState != 1) return -1;
  if (Thread.wakeFd < 0) Thread.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  for (HEV* sem : {&Thread.endedSem, &Info.firstAttempt, &Watch.wake})
    if (*sem == NULLHANDLE && DosCreateEventSem(nullptr, sem, 0, 0) != NO_ERROR) return -1;
  if (Thread.wakeFd < 0) return -1;
  if (Thread.running.load()) return 0;
  if (!Thread.ended.load()) return -1;  // a thread stopped before has not ended yet
  Thread.ended.store(0);
  ULONG posts;
  DosResetEventSem(Thread.endedSem, &posts);
  DosResetEventSem(Info.firstAttempt, &posts);
  {
    std::lock_guard<std::mutex> watch(Watch.lock);
    Watch.end = false;
  }
  Thread.stop.store(0);
  Thread.registrationWanted.store(0);
  Thread.running.store(1);
  std::thread(LinkThread).detach();
  return 0;
}

void LinkStop() {
  std::lock_guard<std::mutex> hold(Setup.startLock);
  if (!Thread.running.load()) return;
  Thread.stop.store(1);
  Wake();
  DosPostEventSem(Watch.wake);
  DosWaitEventSem(Thread.endedSem, DesignedWaitMs(kLinkStopWaitMs));
  std::lock_guard<std::mutex> link(Link.lock);
  Link.listenLength = 0;
  Link.confirmationsToPass = 0;
}

void LinkRegister(unsigned level3Count, unsigned dataBlockCount, unsigned dataBlockLength) {
  Thread.level3Count.store(level3Count);
  Thread.dataBlockCount.store(dataBlockCount);
  Thread.dataBlockLength.store(dataBlockLength);
  Thread.registrationWanted.store(1);
  Wake();
}

namespace {

int CopyInfo(uint8_t* out, const uint8_t* from, size_t size) {
  DosWaitEventSem(Info.firstAttempt, DesignedWaitMs(kLinkFirstAttemptWaitMs));
  std::lock_guard<std::mutex> hold(Info.lock);
  if (!Info.known) return -1;
  memcpy(out, from, size);
  return 0;
}

}  // namespace

int LinkManufacturer(uint8_t text[64]) { return CopyInfo(text, Info.manufacturer, 64); }
int LinkVersion(uint8_t version[16]) { return CopyInfo(version, Info.version, 16); }
int LinkSerialNumber(uint8_t serial[8]) { return CopyInfo(serial, Info.serial, 8); }

uint16_t LinkReceive(uint8_t* message20, size_t* length, unsigned* generation) {
  std::lock_guard<std::mutex> hold(Link.lock);
  for (;;) {
    if (!Link.up) return CAPI_NO_MESSAGE;
    *generation = Link.generation;
    if (Setup.config.framing != LinkLocal) {
      size_t needed = 0, messageAt = 0;
      FrameState state = HeadFrame(&needed, &messageAt);
      if (state == FramePartial) {
        ReadConnection();
        state = HeadFrame(&needed, &messageAt);
      }
      if (state != FrameWhole) return CAPI_NO_MESSAGE;
      *length = needed - messageAt;
      memcpy(message20, Link.received + Link.receivedAt + messageAt, *length);
      Link.receivedAt += needed;
      // The stack's ApplID in every message, as libcapi20 does it.
      message20[2] = static_cast<uint8_t>(Link.applId20);
      message20[3] = static_cast<uint8_t>(Link.applId20 >> 8);
    } else {
      pollfd link = {Link.fd, POLLIN, 0};
      if (poll(&link, 1, 0) <= 0) return CAPI_NO_MESSAGE;
      unsigned char* received = nullptr;
      unsigned got = Lib.getMessage(Link.applId20, &received);
      if (got != 0 || received == nullptr)
        return got == kCapi20QueueOverflow ? CAPI_MESSAGE_LOST : CAPI_NO_MESSAGE;
      size_t size = static_cast<size_t>(received[0] | received[1] << 8);
      *length = size > kLinkMaxMessage ? kLinkMaxMessage : size;
      memcpy(message20, received, *length);
    }
    if (*length >= 6 && (message20[4] | message20[5] << 8) == kListenConf20) {
      // Confirmations of the requests sent again after a new registration stay here.
      if (Link.confirmationsToPass == 0) continue;
      Link.confirmationsToPass--;
    }
    return 0;
  }
}

void LinkFetched() {
  Thread.fetched.store(1);
  if (Thread.waitingForFetch.load()) Wake();
}

uint16_t LinkSend(const uint8_t* message20, size_t length) {
  std::lock_guard<std::mutex> hold(Link.lock);
  if (!Link.up) return CAPI_MESSAGE_ERROR;
  pollfd link = {Link.fd, POLLOUT | POLLRDHUP, 0};
  if (poll(&link, 1, 0) < 0) return CAPI_MESSAGE_ERROR;
  // The remote modules send without MSG_NOSIGNAL: nothing goes to a peer that has closed
  // its end. One that reads nothing while its buffer fills up is of no further use.
  if (link.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return CAPI_MESSAGE_ERROR;
  if (!(link.revents & POLLOUT)) {
    LoseLocked("the server reads nothing of what is sent to it");
    return CAPI_MESSAGE_ERROR;
  }
  return PutLocked(message20, length);
}

uint16_t LinkListen(const uint8_t* listen20, size_t length) {
  std::lock_guard<std::mutex> hold(Link.lock);
  if (length > sizeof Link.listen20 || length < 12) return CAPI_MESSAGE_ERROR;
  memcpy(Link.listen20, listen20, length);
  Link.listenLength = length;
  Link.confirmationsToPass = 1;
  if (Link.up) SendListenLocked();
  return 0;
}

uint16_t LinkApplId() {
  std::lock_guard<std::mutex> hold(Link.lock);
  return static_cast<uint16_t>(Link.applId20);
}
