// The bridge's connection to the CAPI 2.0 stack: libcapi20 loaded at run time, its
// configuration read, the connection made, watched and made again in a thread of its own.
//
// libcapi20 serves the local CAPI device. A remote stack is spoken to by the bridge
// itself, in the framing libcapi20's module for it uses, byte for byte: those modules read
// every frame, set-up answers too, into a fixed buffer without checking its length, and
// block in recv with no time-out. The bridge asks the set-up questions with a deadline,
// checks each answer against its question before using a byte of it, reads the
// registration's connection without blocking into a buffer of its own, and passes on only
// whole frames that it finds sane.
#include "bridge/connection.h"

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

using Clock = std::chrono::steady_clock;

// The end of one stage of the set-up: the server has this long to answer its questions.
Clock::time_point SetupDeadline() {
  return Clock::now() + std::chrono::milliseconds(DesignedWaitMs(kLinkSetupTimeoutMs));
}

// Waits until fd shows events, the deadline passes or a stop is asked for; the events, 0
// when none came. Other news for the thread wakes it meanwhile and the wait goes on.
short WaitBefore(int fd, short events, Clock::time_point deadline) {
  while (!Thread.stop.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return 0;
    short got = WaitFor(fd, events, static_cast<int>(left.count()) + 1);
    if (got != 0) return got;
  }
  return 0;
}

void SayNoAnswer(char* why, size_t whySize) {
  snprintf(why, whySize, "no answer from the server in %u s", kLinkSetupTimeoutMs / 1000);
}

// One address's connect ends with the set-up's deadline (context) or a stop.
short WaitToConnect(int fd, const void* deadline) {
  return WaitBefore(fd, POLLOUT, *static_cast<const Clock::time_point*>(deadline));
}

// A connection to the server (non-blocking, with TCP keep-alive), made before the
// deadline; -1 with the reason in why.
int ConnectToServer(Clock::time_point deadline, char* why, size_t whySize) {
  return KitConnect(Setup.config.host, Setup.config.port, &Thread.stop, WaitToConnect, &deadline,
                    nullptr, why, whySize);
}

// Sends all of bytes before the deadline; 0, or -1 with the reason in why.
int SendBefore(int fd, const uint8_t* bytes, size_t length, Clock::time_point deadline, char* why,
               size_t whySize) {
  while (length > 0) {
    ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      snprintf(why, whySize, "%s", strerror(errno));
      return -1;
    }
    if (WaitBefore(fd, POLLOUT, deadline) == 0) {
      SayNoAnswer(why, whySize);
      return -1;
    }
  }
  return 0;
}

// Puts a question to the server and reads its answer, checked before a byte of it is
// used, within the deadline: 0 and what it says, or -1 with the reason in why. Nothing
// past the answer is read, so what the stack sends next stays for the bridge's reading.
int Ask(int fd, SetupQuestion question, Clock::time_point deadline, SetupAnswer* answer, char* why,
        size_t whySize) {
  uint8_t request[kSetupRequestRoom];
  RegisterCounts counts = {Thread.level3Count.load(), Thread.dataBlockCount.load(),
                           Thread.dataBlockLength.load()};
  size_t length = SetupRequest(Setup.config.framing, question, counts, request);
  if (SendBefore(fd, request, length, deadline, why, whySize) != 0) return -1;
  uint8_t received[kSetupAnswerRoom];
  size_t got = 0, needed = 0;
  for (;;) {
    FrameState state =
        CheckAnswer(Setup.config.framing, question, received, got, &needed, why, whySize);
    if (state == FrameBad) return -1;
    if (state == FrameWhole) break;
    ssize_t n = recv(fd, received + got, needed - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (n < 0)
        snprintf(why, whySize, "%s", strerror(errno));
      else
        snprintf(why, whySize, "the server closed the connection%s",
                 got > 0 ? " in the middle of an answer" : "");
      return -1;
    }
    if (WaitBefore(fd, POLLIN | POLLRDHUP, deadline) == 0) {
      SayNoAnswer(why, whySize);
      return -1;
    }
  }
  ReadAnswer(Setup.config.framing, question, received, needed, answer);
  return 0;
}

// The texts libcapi20's fritzbox module gives without asking the box.
constexpr char kFritzboxManufacturer[] = "AVM Berlin";
constexpr uint8_t kFritzboxVersion[16] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
constexpr char kFritzboxSerial[] = "0004711";

// The stack's part of an attempt: installed, its controllers and its texts, before the
// deadline (the local stack answers at once). 0 on success.
int AskStack(Clock::time_point deadline, char* why, size_t whySize) {
  int controllers = 1;
  uint8_t manufacturer[64] = {}, version[16] = {}, serial[8] = {};
  bool known = true;
  if (Setup.config.framing == LinkLocal) {
    unsigned installed = Lib.isInstalled();
    if (installed != 0) {
      snprintf(why, whySize, "the CAPI stack does not answer (0x%04X)", installed);
      return -1;
    }
    uint8_t profile[64] = {};
    if (Lib.getProfile(0, profile) == 0 && (profile[0] | profile[1] << 8) > 0)
      controllers = profile[0] | profile[1] << 8;
    known = Lib.getManufacturer(1, manufacturer) != nullptr;
    Lib.getVersion(1, version);
    Lib.getSerialNumber(1, serial);
  } else {
    int fd = ConnectToServer(deadline, why, whySize);
    if (fd < 0) return -1;
    SetupAnswer answer;
    int failed = Ask(fd, AskProfile, deadline, &answer, why, whySize);
    if (failed == 0 && answer.controllers > 0) controllers = answer.controllers;
    if (Setup.config.framing == LinkFritzbox) {
      memcpy(manufacturer, kFritzboxManufacturer, sizeof kFritzboxManufacturer);
      memcpy(version, kFritzboxVersion, sizeof version);
      memcpy(serial, kFritzboxSerial, sizeof kFritzboxSerial);
    } else {
      struct {
        SetupQuestion question;
        uint8_t* text;
        size_t size;
      } texts[] = {{AskManufacturer, manufacturer, sizeof manufacturer},
                   {AskVersion, version, sizeof version},
                   {AskSerialNumber, serial, sizeof serial}};
      for (const auto& text : texts) {
        if (failed == 0) failed = Ask(fd, text.question, deadline, &answer, why, whySize);
        if (failed == 0) memcpy(text.text, answer.text, text.size);
      }
      serial[sizeof serial - 1] = '\0';
    }
    close(fd);
    if (failed != 0 || Thread.stop.load()) return -1;
  }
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

// Marks the registration as lost (Link.lock held), for the thread to release it.
void LoseLocked(const char* reason) {
  if (!Link.up) return;
  Link.up = 0;
  snprintf(Link.lostReason, sizeof Link.lostReason, "%s", reason);
  Wake();
}

// Sends one message under the registration (Link.lock held), with the registration's
// ApplID in it: to a remote stack in its framing, in one piece or not at all (a server
// that reads nothing while its buffer fills up is of no further use).
uint16_t PutLocked(const uint8_t* message20, size_t length) {
  uint8_t frame[3 + kLinkMaxMessage];
  if (length > kLinkMaxMessage || length < 8) return CAPI_MESSAGE_ERROR;
  size_t header = Setup.config.framing == LinkFritzbox ? 3
                  : Setup.config.framing == LinkRcapi  ? 2
                                                       : 0;
  uint8_t* message = frame + header;
  memcpy(message, message20, length);
  message[2] = static_cast<uint8_t>(Link.applId20);
  message[3] = static_cast<uint8_t>(Link.applId20 >> 8);
  if (Setup.config.framing == LinkLocal)
    return static_cast<uint16_t>(Lib.putMessage(Link.applId20, message));
  if (Setup.config.framing == LinkFritzbox) {
    frame[0] = 0x80;
    frame[1] = static_cast<uint8_t>(length);
    frame[2] = static_cast<uint8_t>(length >> 8);
  } else {
    frame[0] = static_cast<uint8_t>((length + 2) >> 8);
    frame[1] = static_cast<uint8_t>(length + 2);
  }
  ssize_t sent = send(Link.fd, frame, header + length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent == static_cast<ssize_t>(header + length)) return 0;
  LoseLocked(sent < 0 && errno != EAGAIN ? strerror(errno)
                                         : "the server reads nothing of what is sent to it");
  return CAPI_MESSAGE_ERROR;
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

// The ApplID the bridge gives its registration with an rcapi server, which learns it from
// the messages (each registration has a connection of its own).
constexpr unsigned kRcapiApplId = 1;

// Registers on the stack and starts using the registration; 0 on success. A remote
// registration is a connection of its own, set up before its own deadline.
int RegisterOnStack(char* why, size_t whySize) {
  unsigned applId = 0;
  int fd = -1;
  if (Setup.config.framing == LinkLocal) {
    unsigned refused = Lib.registerApp(Thread.level3Count.load(), Thread.dataBlockCount.load(),
                                       Thread.dataBlockLength.load(), &applId);
    fd = refused == 0 ? Lib.fileNo(applId) : -1;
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
  } else {
    Clock::time_point deadline = SetupDeadline();
    fd = ConnectToServer(deadline, why, whySize);
    if (fd < 0) return -1;
    SetupAnswer answer;
    if (Ask(fd, AskRegister, deadline, &answer, why, whySize) != 0 || Thread.stop.load()) {
      close(fd);
      return -1;
    }
    applId = Setup.config.framing == LinkFritzbox ? answer.applId : kRcapiApplId;
    if (answer.info != 0 || applId == 0) {
      if (answer.info != 0)
        snprintf(why, whySize, "the registration was refused (0x%04X)", answer.info);
      else
        snprintf(why, whySize, "the server gave no application id");
      close(fd);
      return -1;
    }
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

// Ends the registration. A remote one ends with its connection; the fritzbox framing
// asks for the release first, when the connection is still good, and gives the box a
// moment at most to answer (whatever it answers is not looked at).
void ReleaseOnStack() {
  std::lock_guard<std::mutex> hold(Link.lock);
  if (Link.applId20 == 0) return;
  if (Setup.config.framing == LinkLocal) {
    Lib.release(Link.applId20);
  } else {
    uint8_t request[kSetupRequestRoom];
    size_t length = FritzboxRelease(Link.applId20, request);
    auto deadline = Clock::now() + std::chrono::milliseconds(DesignedWaitMs(kLinkReleaseTimeoutMs));
    char why[160];
    if (Setup.config.framing == LinkFritzbox && Link.up &&
        SendBefore(Link.fd, request, length, deadline, why, sizeof why) == 0) {
      pollfd answer = {Link.fd, POLLIN | POLLRDHUP, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() > 0) poll(&answer, 1, static_cast<int>(left.count()));
    }
    close(Link.fd);
  }
  Link.applId20 = 0;
  Link.fd = -1;
  Link.up = 0;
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
  while (!Thread.stop.load()) {
    char why[400] = "";
    int failed = AskStack(SetupDeadline(), why, sizeof why);
    if (failed == 0 && !Thread.stop.load() && !Thread.registrationWanted.load()) {
      // Nothing to register yet: the stack's texts are there for the application.
      if (first) NoteFirstAttempt();
      first = false;
      while (!Thread.stop.load() && !Thread.registrationWanted.load()) WaitFor(-1, 0, -1);
    }
    if (failed == 0 && !Thread.stop.load()) failed = RegisterOnStack(why, sizeof why);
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
  for (HEV* sem : {&Thread.endedSem, &Info.firstAttempt})
    if (*sem == NULLHANDLE && DosCreateEventSem(nullptr, sem, 0, 0) != NO_ERROR) return -1;
  if (Thread.wakeFd < 0) return -1;
  if (Thread.running.load()) return 0;
  if (!Thread.ended.load()) return -1;  // a thread stopped before has not ended yet
  Thread.ended.store(0);
  ULONG posts;
  DosResetEventSem(Thread.endedSem, &posts);
  DosResetEventSem(Info.firstAttempt, &posts);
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
