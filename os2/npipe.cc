// Named pipes on Unix domain stream sockets, and DosWrite / DosClose on pipes and files.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os2/os2.h"
#include "pipename/pipename.h"

namespace {

// A pipe handle is kPipeTag plus a slot of PipeTable. File descriptors are ints that are
// never negative, so no descriptor has bit 31 set and the two kinds cannot be confused.
constexpr HFILE kPipeTag = 0x80000000u;
// Room for a pipe and the event pipe's instances beside it.
constexpr int kMaxPipes = 32;

struct NamedPipe {
  bool used;
  bool listening;  // DosConnectNPipe was called since the last disconnect
  int listenFd;    // bound and listening for the pipe's whole life
  int clientFd;    // the one client, -1 without one
  int dirFd;       // the socket directory, held open to lock it while the pipe closes
  int lockFd;      // the name's lock file, locked for the pipe's whole life
  dev_t device;    // identity of the socket file, so DosClose unlinks only its own
  ino_t inode;
  ULONG outBufferSize;
  ULONG inBufferSize;
  HEV sem;            // posted on the pipe's events (DosSetNPipeSem), NULLHANDLE for none
  bool watchingRoom;  // the client socket is watched for write room, for a held-back tail
  // The tail of a line that the socket took only in part; sent before anything else,
  // so the client never sees a line cut short.
  char* pending;
  ULONG pendingLength;
  char path[sizeof(sockaddr_un::sun_path)];
  // Instances of one event pipe share its socket, lock and directory (the same
  // descriptors in each record); the last one closed gives them back.
  unsigned group;
  ULONG maxInstances;  // instances the name may have at once (1 for a plain pipe)
  bool watchesListen;  // the listening socket posts this instance's semaphore
  // An event pipe's DosWrite sends what the socket takes and says how much; after a
  // write cut short the socket is watched for room until a write goes out whole.
  bool streamWrites;
  bool wantRoom;
};

// Every pipe call takes PipeTableLock, so a write and a disconnect or close of the same
// pipe from two threads never overlap. No call blocks while holding it.
constinit std::mutex PipeTableLock;
constinit NamedPipe PipeTable[kMaxPipes] = {};
// The watcher's epoll set: made with the watcher thread by the first DosSetNPipeSem and
// never closed; the pipe calls change it under PipeTableLock, the watcher waits on it.
constinit int PipeWatchFd = -1;
// The group of the next pipe made; under PipeTableLock.
constinit unsigned NextGroup = 1;

NamedPipe* FromHandle(HPIPE pipe) {
  if ((pipe & ~static_cast<HFILE>(kMaxPipes - 1)) != kPipeTag) return nullptr;
  NamedPipe* record = &PipeTable[pipe - kPipeTag];
  return record->used ? record : nullptr;
}

bool IsPipeHandle(HFILE file) { return (file & kPipeTag) != 0; }

// Another open instance of record's name, or null. Under PipeTableLock.
NamedPipe* OtherInstance(const NamedPipe* record) {
  for (NamedPipe& other : PipeTable)
    if (&other != record && other.used && other.group == record->group) return &other;
  return nullptr;
}

// True when every instance the name may have is open and serves a client, so a client
// that comes now cannot be taken. Under PipeTableLock.
bool AllInstancesServing(const NamedPipe* record) {
  ULONG serving = 0;
  for (const NamedPipe& other : PipeTable) {
    if (!other.used || other.group != record->group || other.clientFd < 0) continue;
    // A client that has closed its end frees its instance at the next look.
    pollfd watch = {other.clientFd, 0, 0};
    poll(&watch, 1, 0);
    if (!(watch.revents & (POLLHUP | POLLERR | POLLNVAL))) serving++;
  }
  return serving >= record->maxInstances;
}

int FillAddress(sockaddr_un* address, const char* path) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address->sun_path) return -1;
  std::strcpy(address->sun_path, path);
  return 0;
}

// Takes the lock of the socket named socketName in the directory dirFd. Returns the
// lock file, or -1 with ERROR_PIPE_BUSY in *rc when a running pipe holds it (or
// ERROR_ACCESS_DENIED when it cannot be had).
int TakePipeLock(int dirFd, const char* socketName, APIRET* rc) {
  char lockName[sizeof(sockaddr_un::sun_path) + sizeof kLockSuffix];
  std::snprintf(lockName, sizeof lockName, "%s%s", socketName, kLockSuffix);
  int fd = openat(dirFd, lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    *rc = ERROR_ACCESS_DENIED;
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *rc = errno == EWOULDBLOCK ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED;
    close(fd);
    return -1;
  }
  return fd;
}

// Makes path free for a new socket once its lock is held: a socket there was left by a
// monitor that died and is removed. Anything else at the path is not ours to remove.
APIRET ClaimSocketPath(const char* path) {
  struct stat info;
  if (lstat(path, &info) != 0) return errno == ENOENT ? NO_ERROR : ERROR_ACCESS_DENIED;
  if (!S_ISSOCK(info.st_mode)) return ERROR_ACCESS_DENIED;
  return unlink(path) == 0 || errno == ENOENT ? NO_ERROR : ERROR_ACCESS_DENIED;
}

// Binds and listens on path; returns the socket or -1. The socket is open to the
// directory's group when the directory is (made so by the service manager, never by the
// monitor), else owner-only.
int ListenAt(const char* path, mode_t dirMode, struct stat* info) {
  sockaddr_un address;
  if (FillAddress(&address, path) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // Nobody else can write into the directory, so no one else can reach the socket before this.
  if (chmod(path, (dirMode & S_IXGRP) != 0 ? 0660 : 0600) != 0 || lstat(path, info) != 0 ||
      listen(fd, 8) != 0) {
    unlink(path);
    close(fd);
    return -1;
  }
  return fd;
}

// Puts fd of record into the watcher's set, or changes its events there. Edge triggered:
// each change posts once, so a state that lasts (a client waiting in the queue, a client
// that has gone but is not yet disconnected) never keeps the watcher awake.
int Watch(NamedPipe* record, int fd, int operation, uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLET;
  event.data.u32 = static_cast<uint32_t>(record - PipeTable);
  return epoll_ctl(PipeWatchFd, operation, fd, &event);
}

// The client socket posts when the client closes its end (EPOLLHUP, always reported) and,
// while a tail is held back, when write room frees. Data the client sends posts nothing:
// nobody here reads it.
int WatchClientSocket(NamedPipe* record) {
  record->watchingRoom = record->pendingLength > 0;
  return Watch(record, record->clientFd, EPOLL_CTL_ADD,
               record->watchingRoom ? uint32_t{EPOLLOUT} : 0u);
}

// Watches for write room exactly while a tail waits, so the tail goes out as soon as the
// client reads, even when no further line is written.
void WatchForRoom(NamedPipe* record) {
  bool wanted = record->pendingLength > 0 || record->wantRoom;
  if (record->sem == NULLHANDLE || record->clientFd < 0 || wanted == record->watchingRoom) return;
  if (Watch(record, record->clientFd, EPOLL_CTL_MOD, wanted ? uint32_t{EPOLLOUT} : 0u) == 0)
    record->watchingRoom = wanted;
}

// Sleeps until a watched socket changes, then posts the semaphore of its pipe. The post
// is made under PipeTableLock, so once DosClose has returned the pipe posts nothing more.
void* WatchPipes(void*) {
  epoll_event events[2 * kMaxPipes];
  for (;;) {
    int n = epoll_wait(PipeWatchFd, events, 2 * kMaxPipes, -1);
    std::lock_guard<std::mutex> hold(PipeTableLock);
    for (int i = 0; i < n; i++) {
      // An event of a pipe closed meanwhile may reach the slot's next pipe: one more
      // post, which only makes its waiter look again.
      const NamedPipe* record = &PipeTable[events[i].data.u32];
      if (record->used && record->sem != NULLHANDLE) DosPostEventSem(record->sem);
    }
  }
}

// Starts the watcher thread once; 0, or nonzero when it cannot run. Under PipeTableLock.
int StartWatcher() {
  if (PipeWatchFd >= 0) return 0;
  PipeWatchFd = epoll_create1(EPOLL_CLOEXEC);
  if (PipeWatchFd < 0) return -1;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Signals belong to the program's own threads; the watcher takes none.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, WatchPipes, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  pthread_attr_destroy(&attributes);
  if (failed) {
    close(PipeWatchFd);
    PipeWatchFd = -1;
    return -1;
  }
  return 0;
}

void DropClient(NamedPipe* record) {
  if (record->clientFd >= 0) {
    if (record->sem != NULLHANDLE) epoll_ctl(PipeWatchFd, EPOLL_CTL_DEL, record->clientFd, nullptr);
    close(record->clientFd);
  }
  record->clientFd = -1;
  record->wantRoom = false;
  record->watchingRoom = false;
  record->pendingLength = 0;
  std::free(record->pending);
  record->pending = nullptr;
}

// Sends what is left of a cut line. 0 when nothing is left, 1 when some still waits,
// -1 when the client has gone.
int FlushPending(NamedPipe* record) {
  int left = 0;
  while (record->pendingLength > 0) {
    ssize_t n =
        send(record->clientFd, record->pending, record->pendingLength, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      left = errno == EAGAIN || errno == EINTR ? 1 : -1;
      break;
    }
    record->pendingLength -= static_cast<ULONG>(n);
    std::memmove(record->pending, record->pending + n, record->pendingLength);
  }
  WatchForRoom(record);
  return left;
}

// Whole or nothing: the bytes go out only when the socket's send buffer has room for
// all of them; a part that the socket still refuses is kept and sent first later.
APIRET WriteToPipe(NamedPipe* record, const void* buffer, ULONG length, PULONG written) {
  if (record->clientFd < 0) return ERROR_PIPE_NOT_CONNECTED;
  if (record->streamWrites) {
    ssize_t n = send(record->clientFd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return ERROR_BROKEN_PIPE;
    *written = n > 0 ? static_cast<ULONG>(n) : 0;
    record->wantRoom = *written < length;
    WatchForRoom(record);
    return NO_ERROR;
  }
  int flushed = FlushPending(record);
  if (flushed < 0) return ERROR_BROKEN_PIPE;
  if (flushed > 0 || length == 0) return NO_ERROR;
  int sendBuffer = 0;
  int queued = 0;
  socklen_t size = sizeof sendBuffer;
  if (getsockopt(record->clientFd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size) != 0 ||
      ioctl(record->clientFd, SIOCOUTQ, &queued) != 0)
    return ERROR_BROKEN_PIPE;
  // Both figures count the kernel's bookkeeping as well as the bytes (which is why it
  // doubles SO_SNDBUF), so this errs on the side of dropping a line.
  if (queued < 0 || static_cast<ULONG>(sendBuffer) < static_cast<ULONG>(queued) + length)
    return NO_ERROR;
  ssize_t n = send(record->clientFd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? NO_ERROR : ERROR_BROKEN_PIPE;
  ULONG rest = length - static_cast<ULONG>(n);
  if (rest > 0) {
    char* kept = static_cast<char*>(std::malloc(rest));
    if (kept == nullptr) {
      // The line is cut and its tail cannot be kept: better no client than a broken line.
      DropClient(record);
      return ERROR_BROKEN_PIPE;
    }
    std::memcpy(kept, static_cast<const char*>(buffer) + n, rest);
    std::free(record->pending);
    record->pending = kept;
    record->pendingLength = rest;
    WatchForRoom(record);
  }
  *written = length;
  return NO_ERROR;
}

// Extra clients that came while one is served are closed at once: they see the end of
// the stream before any greeting, never a connection that hangs.
void RefuseWaitingClients(NamedPipe* record) {
  int extra;
  while ((extra = accept4(record->listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) close(extra);
}

}  // namespace

namespace {

// Serves a pipe at path: a new name, or (for an event pipe, stream set) one more
// instance of a name this process serves already, up to instances of them.
APIRET CreatePipeAt(const char* path, HPIPE* pipe, ULONG instances, ULONG outBufferSize,
                    ULONG inBufferSize, bool stream) {
  {
    std::lock_guard<std::mutex> hold(PipeTableLock);
    NamedPipe* first = nullptr;
    for (NamedPipe& record : PipeTable)
      if (record.used && std::strcmp(record.path, path) == 0) first = &record;
    if (first != nullptr) {
      ULONG open = 0;
      for (const NamedPipe& record : PipeTable)
        if (record.used && record.group == first->group) open++;
      if (!stream || !first->streamWrites || open >= first->maxInstances) return ERROR_PIPE_BUSY;
      for (int slot = 0; slot < kMaxPipes; slot++) {
        NamedPipe* record = &PipeTable[slot];
        if (record->used) continue;
        *record = *first;
        record->clientFd = -1;
        record->listening = false;
        record->sem = NULLHANDLE;
        record->watchingRoom = false;
        record->watchesListen = false;
        record->wantRoom = false;
        record->pending = nullptr;
        record->pendingLength = 0;
        record->outBufferSize = outBufferSize;
        record->inBufferSize = inBufferSize;
        *pipe = kPipeTag + static_cast<HPIPE>(slot);
        return NO_ERROR;
      }
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  char dir[sizeof(sockaddr_un::sun_path)];
  DirectoryOf(path, dir);

  char why[8];
  int dirFd = OpenSocketDirectory(dir, true, false, why, sizeof why);
  if (dirFd < 0) return ERROR_ACCESS_DENIED;
  // Taking a name and giving it back are done under the directory's lock, so the lock
  // file is never removed while another monitor is about to lock it.
  flock(dirFd, LOCK_EX);
  APIRET rc = NO_ERROR;
  int lockFd = TakePipeLock(dirFd, std::strrchr(path, '/') + 1, &rc);
  if (lockFd >= 0) rc = ClaimSocketPath(path);
  struct stat info;
  int listenFd =
      rc == NO_ERROR && fstat(dirFd, &info) == 0 ? ListenAt(path, info.st_mode, &info) : -1;
  if (rc == NO_ERROR && listenFd < 0) rc = ERROR_ACCESS_DENIED;
  flock(dirFd, LOCK_UN);
  if (rc != NO_ERROR) {
    if (lockFd >= 0) close(lockFd);
    close(dirFd);
    return rc;
  }

  std::lock_guard<std::mutex> hold(PipeTableLock);
  for (int slot = 0; slot < kMaxPipes; slot++) {
    NamedPipe* record = &PipeTable[slot];
    if (record->used) continue;
    *record = NamedPipe{};
    record->used = true;
    record->listenFd = listenFd;
    record->clientFd = -1;
    record->dirFd = dirFd;
    record->lockFd = lockFd;
    record->device = info.st_dev;
    record->inode = info.st_ino;
    record->outBufferSize = outBufferSize;
    record->inBufferSize = inBufferSize;
    record->group = NextGroup++;
    record->maxInstances = stream ? instances : 1;
    record->streamWrites = stream;
    std::strcpy(record->path, path);
    *pipe = kPipeTag + static_cast<HPIPE>(slot);
    return NO_ERROR;
  }
  unlink(path);
  close(listenFd);
  close(lockFd);
  close(dirFd);
  return ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

OS2API APIRET DosCreateNPipe(PCSZ name, HPIPE* pipe, ULONG openMode, ULONG pipeMode,
                             ULONG outBufferSize, ULONG inBufferSize, ULONG timeoutMs) {
  // Duplex byte stream, never waiting, is all a stream socket here can be; a name is
  // served by one instance, as the pipe has always been.
  (void)openMode;
  (void)pipeMode;
  (void)timeoutMs;
  if (pipe == nullptr) return ERROR_INVALID_PARAMETER;
  char path[sizeof(sockaddr_un::sun_path)];
  if (PipeSocketPath(name, path, sizeof path) != NO_ERROR) return ERROR_INVALID_NAME;
  return CreatePipeAt(path, pipe, 1, outBufferSize, inBufferSize, false);
}

OS2API APIRET DosCreateEventPipe(PCSZ name, HPIPE* pipe, ULONG instances, ULONG outBufferSize) {
  if (pipe == nullptr || instances == 0 || instances > kMaxPipes / 2)
    return ERROR_INVALID_PARAMETER;
  char path[sizeof(sockaddr_un::sun_path)];
  if (EventSocketPath(name, path, sizeof path) != NO_ERROR) return ERROR_INVALID_NAME;
  return CreatePipeAt(path, pipe, instances, outBufferSize, 0, true);
}

OS2API APIRET DosConnectNPipe(HPIPE pipe) {
  std::lock_guard<std::mutex> hold(PipeTableLock);
  NamedPipe* record = FromHandle(pipe);
  if (record == nullptr) return ERROR_INVALID_HANDLE;
  if (record->clientFd >= 0) return NO_ERROR;
  record->listening = true;
  int client = accept4(record->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return ERROR_PIPE_NOT_CONNECTED;
  // The outbound buffer bounds what a client that does not read can hold up.
  if (record->outBufferSize > 0) {
    int size = static_cast<int>(record->outBufferSize);
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (record->inBufferSize > 0) {
    int size = static_cast<int>(record->inBufferSize);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  record->clientFd = client;
  // A client whose departure would go unseen is not taken: its stream ends at once.
  if (record->sem != NULLHANDLE && WatchClientSocket(record) != 0) {
    DropClient(record);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return NO_ERROR;
}

OS2API APIRET DosSetNPipeSem(HPIPE pipe, HEV sem, ULONG key) {
  (void)key;  // what DosQueryNPipeSemState would report; nothing here asks
  if (sem == NULLHANDLE) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(PipeTableLock);
  NamedPipe* record = FromHandle(pipe);
  if (record == nullptr) return ERROR_INVALID_HANDLE;
  if (record->sem == NULLHANDLE) {
    // The listening socket of several instances is watched once, for the first of them.
    bool watched = false;
    for (const NamedPipe& other : PipeTable)
      if (other.used && other.group == record->group && other.watchesListen) watched = true;
    if (StartWatcher() != 0 ||
        (!watched && Watch(record, record->listenFd, EPOLL_CTL_ADD, EPOLLIN) != 0))
      return ERROR_NOT_ENOUGH_MEMORY;
    record->watchesListen = !watched;
    if (record->clientFd >= 0 && WatchClientSocket(record) != 0) {
      if (record->watchesListen) epoll_ctl(PipeWatchFd, EPOLL_CTL_DEL, record->listenFd, nullptr);
      record->watchesListen = false;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  record->sem = sem;
  return NO_ERROR;
}

OS2API APIRET DosDisConnectNPipe(HPIPE pipe) {
  std::lock_guard<std::mutex> hold(PipeTableLock);
  NamedPipe* record = FromHandle(pipe);
  if (record == nullptr) return ERROR_INVALID_HANDLE;
  DropClient(record);
  record->listening = false;
  return NO_ERROR;
}

OS2API APIRET DosPeekNPipe(HPIPE pipe, PVOID buffer, ULONG bufferSize, PULONG bytesRead,
                           AVAILDATA* available, PULONG state) {
  std::lock_guard<std::mutex> hold(PipeTableLock);
  NamedPipe* record = FromHandle(pipe);
  if (record == nullptr) return ERROR_INVALID_HANDLE;
  ULONG peeked = 0;
  ULONG waiting = 0;
  ULONG now = record->listening ? NP_STATE_LISTENING : NP_STATE_DISCONNECTED;
  if (record->clientFd >= 0) {
    // Only a client that can neither send nor receive any more (it closed its end) is
    // closing; data it sent and nobody reads, or a half close, is no sign of leaving.
    pollfd watch = {record->clientFd, 0, 0};
    poll(&watch, 1, 0);
    if (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      now = NP_STATE_CLOSING;
    } else {
      now = NP_STATE_CONNECTED;
      if (FlushPending(record) < 0) now = NP_STATE_CLOSING;
      if (AllInstancesServing(record)) RefuseWaitingClients(record);
    }
    int count = 0;
    if (ioctl(record->clientFd, FIONREAD, &count) == 0 && count > 0)
      waiting = static_cast<ULONG>(count);
    if (buffer != nullptr && bufferSize > 0) {
      ssize_t n = recv(record->clientFd, buffer, bufferSize, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) peeked = static_cast<ULONG>(n);
    }
  }
  if (bytesRead != nullptr) *bytesRead = peeked;
  if (available != nullptr) {
    available->cbpipe = static_cast<USHORT>(waiting > 0xFFFF ? 0xFFFF : waiting);
    available->cbmessage = 0;  // a byte pipe has no messages
  }
  if (state != nullptr) *state = now;
  return NO_ERROR;
}

OS2API APIRET DosWrite(HFILE file, const void* buffer, ULONG length, PULONG written) {
  if (written != nullptr) *written = 0;
  ULONG ignored = 0;
  if (IsPipeHandle(file)) {
    std::lock_guard<std::mutex> hold(PipeTableLock);
    NamedPipe* record = FromHandle(file);
    if (record == nullptr) return ERROR_INVALID_HANDLE;
    return WriteToPipe(record, buffer, length, written != nullptr ? written : &ignored);
  }
  ssize_t n = write(static_cast<int>(file), buffer, length);
  if (written != nullptr) *written = n > 0 ? static_cast<ULONG>(n) : 0;
  return n < 0 ? ERROR_BROKEN_PIPE : NO_ERROR;
}

OS2API APIRET DosClose(HFILE file) {
  if (!IsPipeHandle(file)) return close(static_cast<int>(file)) == 0 ? 0 : ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> hold(PipeTableLock);
  NamedPipe* record = FromHandle(file);
  if (record == nullptr) return ERROR_INVALID_HANDLE;
  DropClient(record);
  if (OtherInstance(record) != nullptr) {
    // The name lives on in its other instances; one of them takes over the listening
    // socket's posts.
    if (record->watchesListen) {
      NamedPipe* heir = nullptr;
      for (NamedPipe& candidate : PipeTable)
        if (&candidate != record && candidate.used && candidate.group == record->group &&
            candidate.sem != NULLHANDLE)
          heir = &candidate;
      if (heir != nullptr && Watch(heir, record->listenFd, EPOLL_CTL_MOD, EPOLLIN) == 0)
        heir->watchesListen = true;
      else
        epoll_ctl(PipeWatchFd, EPOLL_CTL_DEL, record->listenFd, nullptr);
    }
    record->used = false;
    return NO_ERROR;
  }
  if (record->watchesListen) epoll_ctl(PipeWatchFd, EPOLL_CTL_DEL, record->listenFd, nullptr);
  close(record->listenFd);
  flock(record->dirFd, LOCK_EX);
  struct stat info;
  if (lstat(record->path, &info) == 0 && info.st_dev == record->device &&
      info.st_ino == record->inode)
    unlink(record->path);
  char lockPath[sizeof record->path + sizeof kLockSuffix];
  std::snprintf(lockPath, sizeof lockPath, "%s%s", record->path, kLockSuffix);
  struct stat held;
  if (fstat(record->lockFd, &held) == 0 && lstat(lockPath, &info) == 0 &&
      info.st_dev == held.st_dev && info.st_ino == held.st_ino)
    unlink(lockPath);
  close(record->lockFd);
  close(record->dirFd);  // and with it the directory's lock
  record->used = false;
  return NO_ERROR;
}
