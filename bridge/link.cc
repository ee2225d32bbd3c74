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
#include "bridge/link.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#define __NO_CAPIUTILS__
#include <capi20.h>

#include "os2/os2.h"
#include "wire/capi20_wire.h"

namespace {

constexpr unsigned kCapi20QueueOverflow = 0x1105;
// The back-off between attempts, the time the server has to answer while a connection is
// set up, and how long a connection must have lasted for the back-off to start afresh.
constexpr unsigned kFirstDelayS = 1;
constexpr unsigned kMaxDelayS = 30;
constexpr int kSetupTimeoutMs = 10000;
constexpr int kReleaseTimeoutMs = 500;
constexpr int kStableS = 30;
// How long a stop waits for the thread before it lets it end on its own, and how long
// the first question for the stack's texts waits for the first attempt.
constexpr ULONG kStopWaitMs = 2000;
constexpr ULONG kFirstAttemptWaitMs = 1000;

// libcapi20's entry points, resolved at the first use.
struct Capi20 {
  decltype(&capi20ext_set_tracelevel) setTraceLevel;
  decltype(&capi20_isinstalled) isInstalled;
  decltype(&capi20_register) registerApp;
  decltype(&capi20_release) release;
  decltype(&capi20_put_message) putMessage;
  decltype(&capi20_get_message) getMessage;
  decltype(&capi20_fileno) fileNo;
  decltype(&capi20_get_manufacturer) getManufacturer;
  decltype(&capi20_get_version) getVersion;
  decltype(&capi20_get_serial_number) getSerialNumber;
  decltype(&capi20_get_profile) getProfile;
};

// Written once by LinkStart (under StartLock, before the thread starts); read by all.
// LibraryState: 0 not tried, 1 usable, 2 failed.
constinit Capi20 Lib{};
constinit std::atomic<int> LibraryState{0};
constinit LinkConfig Config{};
constinit char Where[300];  // "HOST:PORT" or "the local CAPI", for the diagnostics
constinit uint8_t Controllers[kLinkMaxControllers];
constinit int ControllerCount = 0;  // 0: every controller the stack reports
std::mutex StartLock;               // serialises LinkStart and LinkStop

// The thread. Running is written by LinkStart (1) and the thread at its end (0); Stop by
// LinkStop, read by the thread and the watchdog; WakeFd (an eventfd, made once) is
// written by every entry point that has news for the thread, read by the thread.
// ThreadEnded is reset by LinkStart and posted by the thread as it ends; Ended likewise.
constinit std::atomic<int> Running{0};
constinit std::atomic<int> Stop{0};
constinit int WakeFd = -1;
constinit HEV ThreadEnded = NULLHANDLE;
constinit std::atomic<int> Ended{1};

// The registration asked for by LinkRegister, read by the thread.
constinit std::atomic<int> RegistrationWanted{0};
constinit std::atomic<unsigned> Level3Count{0}, DataBlockCount{0}, DataBlockLength{0};
constinit std::atomic<CapiSignalRoutine> SignalRoutine{nullptr};

// The registration on the stack, guarded by LinkLock together with every libcapi20 call
// made on it. Written by the thread (a new registration, its end) and by LinkReceive and
// LinkSend (a loss they see: Up 0 and the reason, for the thread to act on).
std::mutex LinkLock;
constinit unsigned ApplId20 = 0;
constinit int LinkFd = -1;
constinit int Up = 0;
constinit unsigned Generation = 0;
constinit char LostReason[160];
constinit uint8_t Listen20[32];  // the application's last LISTEN_REQ, 0 bytes when none
constinit size_t ListenLength = 0;
constinit int ConfirmationsToPass = 0;
// What has arrived on a remote connection and not yet been passed on: bytes Received
// from ReceivedAt on; PeerClosed once the connection has ended (its reason in
// ClosedWhy), the frames before the end are still passed on.
constexpr size_t kReceiveRoom = 16384;
constinit uint8_t Received[kReceiveRoom];
constinit size_t ReceivedAt = 0, ReceivedEnd = 0;
constinit int PeerClosed = 0;
constinit char ClosedWhy[160];
constinit int StackControllers = 1;  // controllers the stack reported at the last attempt

// The stack's texts. Written by the thread, read by the entry points, under InfoLock;
// FirstAttempt is reset by LinkStart and posted by the thread after its first attempt.
std::mutex InfoLock;
constinit HEV FirstAttempt = NULLHANDLE;
constinit bool InfoKnown = false;
constinit uint8_t Manufacturer[64], Version[16], Serial[8];

// The watchdog of the set-up calls: SetupActive and SetupDeadline are written by the
// thread, the watchdog reads them under WatchLock, and shuts down every connection to
// PeerAddress (set by the thread before the set-up) when the deadline passes or Stop is set.
// WatchWake is posted for every change the watchdog must see.
std::mutex WatchLock;
constinit HEV WatchWake = NULLHANDLE;
constinit bool SetupActive = false;
constinit bool SetupIsRelease = false;  // a release is given its time even at a stop
constinit bool WatchEnd = false;
constinit bool SetupTimedOut = false;
std::chrono::steady_clock::time_point SetupDeadline;
sockaddr_storage PeerAddress;
constinit socklen_t PeerAddressLength = 0;

// One line on standard error: the time stamp of the console's lines, two blanks, the text.
void LinkLog(const char* format, ...) {
  char line[512];
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  size_t at = strftime(line, sizeof line, "%a %b %e %H:%M:%S %Y  ringwatch bridge: ", &local);
  va_list args;
  va_start(args, format);
  vsnprintf(line + at, sizeof line - at - 1, format, args);
  va_end(args);
  at = strlen(line);
  line[at] = '\n';
  fwrite(line, 1, at + 1, stderr);
}

void Wake() {
  uint64_t one = 1;
  if (WakeFd >= 0 && write(WakeFd, &one, sizeof one) < 0) {
    // The counter cannot overflow in practice; a failed write leaves it readable anyway.
  }
}

void DrainWake() {
  uint64_t count;
  if (read(WakeFd, &count, sizeof count) < 0) {
    // Nothing was there: the eventfd is non-blocking.
  }
}

// Waits until fd (when not -1) shows events, the thread is woken, or timeoutMs pass
// (-1: no time-out); the events of fd, 0 when it was not fd.
short WaitFor(int fd, short events, int timeoutMs) {
  pollfd fds[2] = {{WakeFd, POLLIN, 0}, {fd, events, 0}};
  int n = poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
  if (n <= 0) return 0;
  if (fds[0].revents) DrainWake();
  return fd >= 0 ? fds[1].revents : 0;
}

// libcapi20 opens shm segments named CAPI20_shared... and ends the process when it
// cannot; this looks beforehand whether it will be able to.
bool SharedMemoryUsable() {
  if (access("/dev/shm", W_OK | X_OK) != 0) return false;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return false;
  bool usable = true;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, "sem.", 4) == 0) name += 4;
    if (strncmp(name, "CAPI20_shared", 13) != 0) continue;
    char path[300];
    snprintf(path, sizeof path, "/dev/shm/%s", entry->d_name);
    if (access(path, R_OK | W_OK) != 0) usable = false;
  }
  closedir(dir);
  return usable;
}

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, name));
  return *fn != nullptr;
}

// 0 when libcapi20 is loaded and its trace is off.
int LoadCapi20() {
  int state = LibraryState.load();
  if (state != 0) return state == 1 ? 0 : -1;
  void* library = SharedMemoryUsable() ? dlopen("libcapi20.so.3", RTLD_NOW | RTLD_LOCAL) : nullptr;
  bool found = library != nullptr;
  found = found && Resolve(library, "capi20ext_set_tracelevel", &Lib.setTraceLevel);
  found = found && Resolve(library, "capi20_isinstalled", &Lib.isInstalled);
  found = found && Resolve(library, "capi20_register", &Lib.registerApp);
  found = found && Resolve(library, "capi20_release", &Lib.release);
  found = found && Resolve(library, "capi20_put_message", &Lib.putMessage);
  found = found && Resolve(library, "capi20_get_message", &Lib.getMessage);
  found = found && Resolve(library, "capi20_fileno", &Lib.fileNo);
  found = found && Resolve(library, "capi20_get_manufacturer", &Lib.getManufacturer);
  found = found && Resolve(library, "capi20_get_version", &Lib.getVersion);
  found = found && Resolve(library, "capi20_get_serial_number", &Lib.getSerialNumber);
  found = found && Resolve(library, "capi20_get_profile", &Lib.getProfile);
  if (!found) {
    LibraryState.store(2);
    return -1;
  }
  // Its default trace goes to standard error, which is the monitor's console.
  Lib.setTraceLevel(0);
  LibraryState.store(1);
  return 0;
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
  Config = {LinkLocal, "", 0};
  if (file == nullptr) return 0;
  static char text[65536];
  size_t length = fread(text, 1, sizeof text, file);
  fclose(file);
  char why[200];
  if (ParseCapiConfig(text, length, &Config, why, sizeof why) != 0) {
    LinkLog("%s: %s", path, why);
    return -1;
  }
  return 0;
}

// RINGWATCH_CONTROLLERS, read once; a bad list is said and every controller listened to.
void ReadControllers() {
  ControllerCount = 0;
  const char* list = getenv("RINGWATCH_CONTROLLERS");
  if (list == nullptr) return;
  char why[200];
  if (ParseControllerList(list, Controllers, &ControllerCount, why, sizeof why) == 0) return;
  ControllerCount = 0;
  LinkLog("RINGWATCH_CONTROLLERS=\"%s\": %s; listening on every controller", list, why);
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
    if (size == PeerAddressLength && memcmp(&peer, &PeerAddress, size) == 0)
      shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

void Watchdog() {
  for (;;) {
    ULONG posts;
    DosResetEventSem(WatchWake, &posts);
    ULONG waitMs = SEM_INDEFINITE_WAIT;
    {
      std::lock_guard<std::mutex> hold(WatchLock);
      if (WatchEnd) return;
      auto now = std::chrono::steady_clock::now();
      if (SetupActive && ((Stop.load() && !SetupIsRelease) || now >= SetupDeadline)) {
        SetupTimedOut = now >= SetupDeadline;
        ShutDownConnectionsToServer();
        SetupActive = false;
        continue;
      }
      if (SetupActive)
        waitMs = static_cast<ULONG>(
            std::chrono::duration_cast<std::chrono::milliseconds>(SetupDeadline - now).count() + 1);
    }
    DosWaitEventSem(WatchWake, waitMs);
  }
}

void SetupBegins(int timeoutMs = kSetupTimeoutMs, bool release = false) {
  std::lock_guard<std::mutex> hold(WatchLock);
  SetupActive = Config.framing != LinkLocal;
  SetupIsRelease = release;
  SetupTimedOut = false;
  SetupDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  DosPostEventSem(WatchWake);
}

// true when the watchdog cut the set-up short for want of an answer.
bool SetupEnds() {
  std::lock_guard<std::mutex> hold(WatchLock);
  SetupActive = false;
  return SetupTimedOut;
}

// Connects to the server once to learn whether and why not it can be reached, before
// libcapi20 (which says neither) is let try; keeps the address for the watchdog.
int ProbeServer(char* why, size_t whySize) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  char service[16];
  snprintf(service, sizeof service, "%u", Config.port);
  int failed = getaddrinfo(Config.host, service, &hints, &found);
  if (failed != 0) {
    snprintf(why, whySize, "%s", gai_strerror(failed));
    return -1;
  }
  snprintf(why, whySize, "no address");
  int result = -1;
  for (addrinfo* address = found; address != nullptr && result != 0 && !Stop.load();
       address = address->ai_next) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) error = errno;
    if (error == EINPROGRESS) {
      // Other news for the thread wakes it meanwhile; only the server's answer, the
      // time-out or a stop end the wait.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSetupTimeoutMs);
      short events = 0;
      while (events == 0 && !Stop.load()) {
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
    std::lock_guard<std::mutex> hold(WatchLock);
    memcpy(&PeerAddress, address->ai_addr, address->ai_addrlen);
    PeerAddressLength = address->ai_addrlen;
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
    std::lock_guard<std::mutex> hold(LinkLock);
    StackControllers = controllers > kLinkMaxControllers ? kLinkMaxControllers : controllers;
  }
  std::lock_guard<std::mutex> hold(InfoLock);
  memcpy(Manufacturer, manufacturer, sizeof Manufacturer);
  memcpy(Version, version, sizeof Version);
  memcpy(Serial, serial, sizeof Serial);
  InfoKnown = known;
  return 0;
}

void NoteFirstAttempt() { DosPostEventSem(FirstAttempt); }

// Sends one message under the registration (LinkLock held). rcapi reads two bytes past
// the end of the message it sends, so it is given one with room behind it.
uint16_t PutLocked(const uint8_t* message20, size_t length) {
  uint8_t padded[kLinkMaxMessage + 16] = {};
  if (length > kLinkMaxMessage) return CAPI_MESSAGE_ERROR;
  memcpy(padded, message20, length);
  padded[2] = static_cast<uint8_t>(ApplId20);
  padded[3] = static_cast<uint8_t>(ApplId20 >> 8);
  return static_cast<uint16_t>(Lib.putMessage(ApplId20, padded));
}

// The LISTEN_REQ to every controller listened to (LinkLock held).
void SendListenLocked() {
  if (ListenLength < 12) return;
  int count = ControllerCount > 0 ? ControllerCount : StackControllers;
  for (int i = 0; i < count; i++) {
    uint8_t request[sizeof Listen20];
    memcpy(request, Listen20, ListenLength);
    unsigned controller = ControllerCount > 0 ? Controllers[i] : static_cast<unsigned>(i + 1);
    request[8] = static_cast<uint8_t>(controller);
    request[9] = request[10] = request[11] = 0;
    PutLocked(request, ListenLength);
  }
}

// Registers on the stack and starts using the registration; 0 on success.
int RegisterOnStack(char* why, size_t whySize) {
  unsigned applId = 0;
  unsigned refused =
      Lib.registerApp(Level3Count.load(), DataBlockCount.load(), DataBlockLength.load(), &applId);
  int fd = refused == 0 ? Lib.fileNo(applId) : -1;
  if (refused != 0 || applId == 0 || applId > 0xFFFF || fd < 0) {
    if (refused == 0 && applId != 0) Lib.release(applId);
    snprintf(why, whySize, "the registration was refused (0x%04X)", refused);
    return -1;
  }
  if (Config.framing != LinkLocal) {
    // A router that went away without a word is noticed within about a minute and a half.
    int on = 1, idle = 60, interval = 10, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  }
  std::lock_guard<std::mutex> hold(LinkLock);
  ApplId20 = applId;
  LinkFd = fd;
  Up = 1;
  ReceivedAt = ReceivedEnd = 0;
  PeerClosed = 0;
  Generation++;
  LostReason[0] = '\0';
  SendListenLocked();
  return 0;
}

void ReleaseOnStack() {
  std::lock_guard<std::mutex> hold(LinkLock);
  if (ApplId20 == 0) return;
  // After a loss nothing more is sent: the release must not wait on a peer that reads
  // nothing. An orderly release waits a moment at most for the server's answer.
  if (!Up && LinkFd >= 0 && Config.framing != LinkLocal) shutdown(LinkFd, SHUT_RDWR);
  SetupBegins(kReleaseTimeoutMs, true);
  Lib.release(ApplId20);
  SetupEnds();
  ApplId20 = 0;
  LinkFd = -1;
  Up = 0;
}

// Marks the registration as lost (LinkLock held), for the thread to release it.
void LoseLocked(const char* reason) {
  if (!Up) return;
  Up = 0;
  snprintf(LostReason, sizeof LostReason, "%s", reason);
  Wake();
}

// Reads what has arrived on the remote connection into Received, without waiting
// (LinkLock held).
void ReadConnection() {
  if (PeerClosed) return;
  if (ReceivedAt > 0) {
    memmove(Received, Received + ReceivedAt, ReceivedEnd - ReceivedAt);
    ReceivedEnd -= ReceivedAt;
    ReceivedAt = 0;
  }
  if (ReceivedEnd == sizeof Received) return;
  ssize_t n = recv(LinkFd, Received + ReceivedEnd, sizeof Received - ReceivedEnd, MSG_DONTWAIT);
  if (n > 0) {
    ReceivedEnd += static_cast<size_t>(n);
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  PeerClosed = 1;
  snprintf(ClosedWhy, sizeof ClosedWhy, "%s",
           n < 0 ? strerror(errno) : "the server closed the connection");
}

// The frame at the head of Received (LinkLock held); a bad one loses the registration,
// and so does the end of the connection once no whole frame is left before it.
FrameState HeadFrame(size_t* needed, size_t* messageAt) {
  char bad[160];
  FrameState state = CheckFrame(Config.framing, Received + ReceivedAt, ReceivedEnd - ReceivedAt,
                                needed, messageAt, bad, sizeof bad);
  if (state == FrameBad) {
    LoseLocked(bad);
  } else if (state == FramePartial && PeerClosed) {
    if (ReceivedEnd > ReceivedAt && strcmp(ClosedWhy, "the server closed the connection") == 0)
      snprintf(ClosedWhy, sizeof ClosedWhy,
               "the server closed the connection in the middle of a frame");
    LoseLocked(ClosedWhy);
  }
  return state;
}

// Watches the registration and signals the application while it lasts; returns when it
// is lost (with the reason in why) or at a stop.
void Serve(char* why, size_t whySize) {
  int fd;
  {
    std::lock_guard<std::mutex> hold(LinkLock);
    fd = LinkFd;
  }
  for (;;) {
    if (Stop.load()) return;
    bool waiting = false;
    {
      std::lock_guard<std::mutex> hold(LinkLock);
      if (Up && Config.framing != LinkLocal) {
        size_t needed, messageAt;
        waiting = HeadFrame(&needed, &messageAt) == FrameWhole;
      }
      if (!Up) {
        snprintf(why, whySize, "%s", LostReason);
        return;
      }
    }
    if (!waiting) {
      // Nothing whole has arrived: wait for the connection (no time-out: a release or
      // another entry point wakes the thread).
      short events = WaitFor(fd, POLLIN | POLLRDHUP, -1);
      if (events == 0) continue;
      std::lock_guard<std::mutex> hold(LinkLock);
      if (Config.framing != LinkLocal) {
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
    // fetched.
    if (CapiSignalRoutine routine = SignalRoutine.load()) routine();
    WaitFor(-1, 0, -1);
  }
}

void LinkThread() {
  unsigned delay = kFirstDelayS;
  bool first = true;
  std::thread watchdog(Watchdog);
  while (!Stop.load()) {
    char why[200] = "";
    SetupBegins();
    int failed = Config.framing != LinkLocal ? ProbeServer(why, sizeof why) : 0;
    if (failed == 0) failed = AskStack(why, sizeof why);
    if (failed == 0 && !Stop.load() && !RegistrationWanted.load()) {
      // Nothing to register yet: the stack's texts are there for the application.
      SetupEnds();
      if (first) NoteFirstAttempt();
      first = false;
      while (!Stop.load() && !RegistrationWanted.load()) WaitFor(-1, 0, -1);
      SetupBegins();
    }
    if (failed == 0 && !Stop.load()) failed = RegisterOnStack(why, sizeof why);
    if (SetupEnds() && failed != 0)
      snprintf(why, sizeof why, "no answer from the server in %d s", kSetupTimeoutMs / 1000);
    if (first) NoteFirstAttempt();
    first = false;
    if (Stop.load()) break;
    if (failed != 0) {
      LinkLog("cannot connect to %s: %s; next try in %u s", Where, why, delay);
    } else {
      LinkLog("connected to %s", Where);
      auto since = std::chrono::steady_clock::now();
      Serve(why, sizeof why);
      ReleaseOnStack();
      if (Stop.load()) break;
      if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(kStableS))
        delay = kFirstDelayS;
      LinkLog("lost connection to %s: %s; next try in %u s", Where, why, delay);
    }
    auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
    while (!Stop.load()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          retry - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      WaitFor(-1, 0, static_cast<int>(left.count()));
    }
    delay = delay * 2 > kMaxDelayS ? kMaxDelayS : delay * 2;
  }
  ReleaseOnStack();
  {
    std::lock_guard<std::mutex> hold(WatchLock);
    WatchEnd = true;
  }
  DosPostEventSem(WatchWake);
  watchdog.join();
  Running.store(0);
  Ended.store(1);
  DosPostEventSem(ThreadEnded);
}

// Blanks between the words of a configuration line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

int ParseCapiConfig(const char* text, size_t length, LinkConfig* config, char* why,
                    size_t whySize) {
  *config = {LinkLocal, "", 0};
  if (length > 0 && text[length - 1] != '\n') {
    // libcapi20 cuts the last character of every line, newline or not.
    snprintf(why, whySize,
             "the last line does not end in a newline, so libcapi20 would lose its last "
             "character; add a newline at the end of the file");
    return -1;
  }
  for (size_t at = 0; at < length;) {
    const char* line = text + at;
    const char* end = static_cast<const char*>(memchr(line, '\n', length - at));
    size_t size = static_cast<size_t>(end - line);
    at += size + 1;
    char words[4][256] = {};
    int count = 0;
    for (size_t i = 0; i < size && count < 4;) {
      while (i < size && IsBlank(line[i])) i++;
      size_t start = i;
      while (i < size && !IsBlank(line[i])) i++;
      if (i == start) break;
      size_t n = i - start < 255 ? i - start : 255;
      memcpy(words[count++], line + start, n);
    }
    if (count == 0 || strcmp(words[0], "REMOTE") != 0) continue;
    if (strcmp(words[1], "rcapi") == 0) {
      config->framing = LinkRcapi;
    } else if (strcmp(words[1], "fritzbox") == 0) {
      config->framing = LinkFritzbox;
    } else {
      snprintf(why, whySize, "REMOTE names the module \"%s\"; the bridge knows rcapi and fritzbox",
               words[1]);
      return -1;
    }
    if (words[2][0] == '\0') {
      snprintf(why, whySize, "REMOTE %s names no host", words[1]);
      return -1;
    }
    snprintf(config->host, sizeof config->host, "%s", words[2]);
    char* portEnd = words[3];
    unsigned long port = words[3][0] != '\0' ? strtoul(words[3], &portEnd, 10) : 0;
    if (*portEnd != '\0' || port > 65535) {
      snprintf(why, whySize, "REMOTE %s %s has the port \"%s\"", words[1], words[2], words[3]);
      return -1;
    }
    config->port = port == 0 ? kLinkDefaultPort : static_cast<unsigned>(port);
  }
  return 0;
}

int ParseControllerList(const char* text, uint8_t* controllers, int* count, char* why,
                        size_t whySize) {
  *count = 0;
  const char* at = text;
  for (;;) {
    char* end;
    if (*at < '0' || *at > '9') {
      snprintf(why, whySize, "not a comma list of controller numbers 1 to %d", kLinkMaxControllers);
      return -1;
    }
    unsigned long number = strtoul(at, &end, 10);
    if (number < 1 || number > kLinkMaxControllers) {
      snprintf(why, whySize, "controller %.10s is not one of 1 to %d", at, kLinkMaxControllers);
      return -1;
    }
    bool seen = false;
    for (int i = 0; i < *count; i++) seen = seen || controllers[i] == number;
    if (!seen) controllers[(*count)++] = static_cast<uint8_t>(number);
    if (*end == '\0') return 0;
    if (*end != ',') {
      snprintf(why, whySize, "not a comma list of controller numbers 1 to %d", kLinkMaxControllers);
      return -1;
    }
    at = end + 1;
  }
}

FrameState CheckFrame(LinkFraming framing, const uint8_t* head, size_t length, size_t* needed,
                      size_t* messageAt, char* why, size_t whySize) {
  // rcapi: a big-endian length that counts its own two bytes; fritzbox: 0x80, then a
  // little-endian length of the message.
  size_t headerSize = framing == LinkFritzbox ? 3 : 2;
  *messageAt = headerSize;
  *needed = headerSize;
  if (framing == LinkFritzbox && length >= 1 && head[0] != 0x80) {
    snprintf(why, whySize, "a frame that begins with 0x%02X, not 0x80", head[0]);
    return FrameBad;
  }
  if (length < headerSize) return FramePartial;
  size_t counted = framing == LinkFritzbox ? static_cast<size_t>(head[1] | head[2] << 8)
                                           : static_cast<size_t>(head[0] << 8 | head[1]);
  size_t message = framing == LinkFritzbox ? counted : counted >= 2 ? counted - 2 : 0;
  if (message < 8) {
    snprintf(why, whySize, "a frame of %zu bytes, too short for a message", message + headerSize);
    return FrameBad;
  }
  if (message > kLinkMaxMessage) {
    snprintf(why, whySize, "a frame of %zu bytes, longer than any message", message + headerSize);
    return FrameBad;
  }
  *needed = headerSize + message;
  if (length < *needed) return FramePartial;
  size_t total = static_cast<size_t>(head[headerSize] | head[headerSize + 1] << 8);
  if (total < 8 || total > message) {
    snprintf(why, whySize, "a message of %zu bytes in a frame of %zu", total, message);
    return FrameBad;
  }
  return FrameWhole;
}

int LinkStart() {
  std::lock_guard<std::mutex> hold(StartLock);
  if (LoadCapi20() != 0) return -1;
  static int configState = 0;  // 0 not read, 1 usable, 2 not
  if (configState == 0) {
    configState = ReadConfig() == 0 ? 1 : 2;
    ReadControllers();
    if (Config.framing == LinkLocal)
      snprintf(Where, sizeof Where, "the local CAPI");
    else
      snprintf(Where, sizeof Where, "%s:%u", Config.host, Config.port);
  }
  if (configState != 1) return -1;
  if (WakeFd < 0) WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  for (HEV* sem : {&ThreadEnded, &FirstAttempt, &WatchWake})
    if (*sem == NULLHANDLE && DosCreateEventSem(nullptr, sem, 0, 0) != NO_ERROR) return -1;
  if (WakeFd < 0) return -1;
  if (Running.load()) return 0;
  if (!Ended.load()) return -1;  // a thread stopped before has not ended yet
  Ended.store(0);
  ULONG posts;
  DosResetEventSem(ThreadEnded, &posts);
  DosResetEventSem(FirstAttempt, &posts);
  {
    std::lock_guard<std::mutex> watch(WatchLock);
    WatchEnd = false;
  }
  Stop.store(0);
  RegistrationWanted.store(0);
  Running.store(1);
  std::thread(LinkThread).detach();
  return 0;
}

void LinkStop() {
  std::lock_guard<std::mutex> hold(StartLock);
  if (!Running.load()) return;
  Stop.store(1);
  Wake();
  DosPostEventSem(WatchWake);
  DosWaitEventSem(ThreadEnded, kStopWaitMs);
  std::lock_guard<std::mutex> link(LinkLock);
  ListenLength = 0;
  ConfirmationsToPass = 0;
  SignalRoutine.store(nullptr);
}

void LinkRegister(unsigned level3Count, unsigned dataBlockCount, unsigned dataBlockLength) {
  Level3Count.store(level3Count);
  DataBlockCount.store(dataBlockCount);
  DataBlockLength.store(dataBlockLength);
  RegistrationWanted.store(1);
  Wake();
}

namespace {

int CopyInfo(uint8_t* out, const uint8_t* from, size_t size) {
  DosWaitEventSem(FirstAttempt, kFirstAttemptWaitMs);
  std::lock_guard<std::mutex> hold(InfoLock);
  if (!InfoKnown) return -1;
  memcpy(out, from, size);
  return 0;
}

}  // namespace

int LinkManufacturer(uint8_t text[64]) { return CopyInfo(text, Manufacturer, 64); }
int LinkVersion(uint8_t version[16]) { return CopyInfo(version, Version, 16); }
int LinkSerialNumber(uint8_t serial[8]) { return CopyInfo(serial, Serial, 8); }

void LinkSetSignal(CapiSignalRoutine routine) {
  SignalRoutine.store(routine);
  Wake();
}

uint16_t LinkReceive(uint8_t* message20, size_t* length, unsigned* generation) {
  std::lock_guard<std::mutex> hold(LinkLock);
  for (;;) {
    if (!Up) return CAPI_NO_MESSAGE;
    *generation = Generation;
    if (Config.framing != LinkLocal) {
      size_t needed = 0, messageAt = 0;
      FrameState state = HeadFrame(&needed, &messageAt);
      if (state == FramePartial) {
        ReadConnection();
        state = HeadFrame(&needed, &messageAt);
      }
      if (state != FrameWhole) return CAPI_NO_MESSAGE;
      *length = needed - messageAt;
      memcpy(message20, Received + ReceivedAt + messageAt, *length);
      ReceivedAt += needed;
      // The stack's ApplID in every message, as libcapi20 does it.
      message20[2] = static_cast<uint8_t>(ApplId20);
      message20[3] = static_cast<uint8_t>(ApplId20 >> 8);
    } else {
      pollfd link = {LinkFd, POLLIN, 0};
      if (poll(&link, 1, 0) <= 0) return CAPI_NO_MESSAGE;
      unsigned char* received = nullptr;
      unsigned got = Lib.getMessage(ApplId20, &received);
      if (got != 0 || received == nullptr)
        return got == kCapi20QueueOverflow ? CAPI_MESSAGE_LOST : CAPI_NO_MESSAGE;
      size_t size = static_cast<size_t>(received[0] | received[1] << 8);
      *length = size > kLinkMaxMessage ? kLinkMaxMessage : size;
      memcpy(message20, received, *length);
    }
    if (*length >= 6 && (message20[4] | message20[5] << 8) == kListenConf20) {
      // Confirmations of the requests sent again after a new registration stay here.
      if (ConfirmationsToPass == 0) continue;
      ConfirmationsToPass--;
    }
    return 0;
  }
}

void LinkFetched() { Wake(); }

uint16_t LinkSend(const uint8_t* message20, size_t length) {
  std::lock_guard<std::mutex> hold(LinkLock);
  if (!Up) return CAPI_MESSAGE_ERROR;
  pollfd link = {LinkFd, POLLOUT | POLLRDHUP, 0};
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
  std::lock_guard<std::mutex> hold(LinkLock);
  if (length > sizeof Listen20 || length < 12) return CAPI_MESSAGE_ERROR;
  memcpy(Listen20, listen20, length);
  ListenLength = length;
  ConfirmationsToPass = 1;
  if (Up) SendListenLocked();
  return 0;
}

uint16_t LinkApplId() {
  std::lock_guard<std::mutex> hold(LinkLock);
  return static_cast<uint16_t>(ApplId20);
}
