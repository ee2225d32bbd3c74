// The pipe-name rule: where the socket of a pipe name lives, the checks of its directory,
// and the texts that say why a name is not served; shared by the monitor and the follower.
#include "pipename/pipename.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "text/ascii.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A control character would put line ends, tabs or escape sequences into a file name and
// into every message that shows it.
bool HoldsControlCharacter(const char* text) {
  for (const char* c = text; *c != '\0'; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return true;
  return false;
}

// The socket directory: $XDG_RUNTIME_DIR/ringwatch-pipes, or /tmp/ringwatch-pipes-<uid>
// when XDG_RUNTIME_DIR is unset, empty or not absolute (such a value is to be ignored).
void SocketDirectory(char* dir, size_t size) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    std::snprintf(dir, size, "%s/ringwatch-pipes", runtime);
  else
    std::snprintf(dir, size, "/tmp/ringwatch-pipes-%u", static_cast<unsigned>(geteuid()));
}

// The user whose directory a follower may trust besides its own and root's: the service's.
constexpr char kServiceUser[] = "ringwatch";

// Whether uid may own a socket directory: the monitor serves only in its own; a follower
// also trusts root's and the service user's, so a member of the service's group can
// follow the service.
bool TrustedOwner(uid_t uid, bool follow) {
  if (uid == geteuid()) return true;
  if (!follow) return false;
  if (uid == 0) return true;
  passwd entry;
  passwd* found = nullptr;
  char buffer[1024];
  return getpwnam_r(kServiceUser, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
         found->pw_uid == uid;
}

// Its owner alone may write into a socket directory; its group may read it (the service's
// group, to follow the service), the rest of the world nothing.
bool OpenToOthers(mode_t mode) { return (mode & 027) != 0; }

}  // namespace

// Opens the socket directory and checks it: a real directory (no symlink), of a trusted
// owner (TrustedOwner), and that nobody else can write into, so that no other user can
// serve or take over a socket in it. With create set a missing directory is made
// owner-only first. Returns the directory opened; -1 with the path and the reason in why
// when it is refused, or -2 when it does not exist (create not set).
int OpenSocketDirectory(const char* dir, bool create, bool follow, char* why, size_t whySize) {
  if (create && mkdir(dir, 0700) == 0) chmod(dir, 0700);  // the umask may have taken owner bits
  struct stat info;
  if (lstat(dir, &info) != 0) {
    if (errno == ENOENT && !create) return -2;
    std::snprintf(why, whySize, "%s cannot be examined: %s", dir, std::strerror(errno));
    return -1;
  }
  // The reasons are told from lstat; the checks that count are made on the opened
  // directory, which cannot be swapped under them.
  const char* reason = nullptr;
  if (S_ISLNK(info.st_mode))
    reason = "is a symbolic link";
  else if (!S_ISDIR(info.st_mode))
    reason = "is not a directory";
  else if (!TrustedOwner(info.st_uid, follow))
    reason = "belongs to another user";
  else if (OpenToOthers(info.st_mode))
    reason = "is open to other users (it must be mode 0700, or 0750 for its group to read)";
  int fd = reason != nullptr ? -1 : open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (reason == nullptr && fd < 0) reason = "cannot be opened";
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) ||
                  !TrustedOwner(info.st_uid, follow) || OpenToOthers(info.st_mode))) {
    close(fd);
    fd = -1;
    reason = "changed while it was checked";
  }
  if (fd < 0) std::snprintf(why, whySize, "%s %s", dir, reason);
  return fd;
}

// The socket directory of a valid socket path: the path up to its last slash.
void DirectoryOf(const char* path, char* dir) {
  std::strcpy(dir, path);
  *std::strrchr(dir, '/') = '\0';
}

APIRET PipeSocketPath(PCSZ name, char* path, ULONG pathSize) {
  if (name == nullptr || path == nullptr || pathSize == 0) return ERROR_INVALID_PARAMETER;
  if (!IsSeparator(name[0]) || strncasecmp(name + 1, "PIPE", 4) != 0 || !IsSeparator(name[5]) ||
      HoldsControlCharacter(name))
    return ERROR_INVALID_NAME;
  char socketName[sizeof(sockaddr_un::sun_path)];
  size_t length = 0;
  for (const char* c = name + 6; *c != '\0'; c++) {
    if (length + 1 >= sizeof socketName) return ERROR_INVALID_NAME;
    char letter = UpperAscii(*c);
    socketName[length++] = IsSeparator(letter) ? '.' : letter;
  }
  socketName[length] = '\0';
  if (length == 0 || std::strcmp(socketName, ".") == 0 || std::strcmp(socketName, "..") == 0)
    return ERROR_INVALID_NAME;
  char dir[sizeof(sockaddr_un::sun_path) + 32];
  SocketDirectory(dir, sizeof dir);
  char full[2 * sizeof(sockaddr_un::sun_path) + 32];
  int n = std::snprintf(full, sizeof full, "%s/%s", dir, socketName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(sockaddr_un::sun_path)) return ERROR_INVALID_NAME;
  if (static_cast<ULONG>(n) >= pathSize) return ERROR_INVALID_PARAMETER;
  std::memcpy(path, full, static_cast<size_t>(n) + 1);
  return NO_ERROR;
}

APIRET EventSocketPath(PCSZ name, char* path, ULONG pathSize) {
  if (path == nullptr || pathSize == 0) return ERROR_INVALID_PARAMETER;
  char pipePath[sizeof(sockaddr_un::sun_path)];
  if (PipeSocketPath(name, pipePath, sizeof pipePath) != NO_ERROR) return ERROR_INVALID_NAME;
  char full[sizeof pipePath + sizeof kEventSuffix];
  int n = std::snprintf(full, sizeof full, "%s%s", pipePath, kEventSuffix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(sockaddr_un::sun_path)) return ERROR_INVALID_NAME;
  if (static_cast<ULONG>(n) >= pathSize) return ERROR_INVALID_PARAMETER;
  std::memcpy(path, full, static_cast<size_t>(n) + 1);
  return NO_ERROR;
}

namespace {

// The directory check for name, by the follower's rule or the monitor's (follow unset).
APIRET CheckSocketDirectory(PCSZ name, bool follow, char* why, ULONG whySize) {
  char path[sizeof(sockaddr_un::sun_path)];
  char ignored[8];
  if (why == nullptr || whySize == 0) {
    why = ignored;
    whySize = sizeof ignored;
  }
  why[0] = '\0';
  if (PipeSocketPath(name, path, sizeof path) != NO_ERROR) return ERROR_INVALID_NAME;
  char dir[sizeof path];
  DirectoryOf(path, dir);
  int fd = OpenSocketDirectory(dir, false, follow, why, whySize);
  if (fd == -2) {
    std::snprintf(why, whySize, "%s does not exist", dir);
    return ERROR_PATH_NOT_FOUND;
  }
  if (fd < 0) return ERROR_ACCESS_DENIED;
  close(fd);
  return NO_ERROR;
}

}  // namespace

APIRET CheckPipeDirectory(PCSZ name, char* why, ULONG whySize) {
  return CheckSocketDirectory(name, true, why, whySize);
}

APIRET CheckServingDirectory(PCSZ name, char* why, ULONG whySize) {
  return CheckSocketDirectory(name, false, why, whySize);
}

void DescribeTakenSocket(const char* path, char* text, ULONG textSize) {
  if (text == nullptr || textSize == 0) return;
  // The lock file is looked at first: when it is what stands in the way, naming the
  // socket would send the user to the wrong file.
  char lockPath[sizeof(sockaddr_un::sun_path) + sizeof kLockSuffix];
  std::snprintf(lockPath, sizeof lockPath, "%s%s", path, kLockSuffix);
  struct stat info;
  if (lstat(lockPath, &info) == 0 && !S_ISREG(info.st_mode))
    std::snprintf(text, textSize, "%s is taken by something that is not a plain file", lockPath);
  else
    std::snprintf(text, textSize, "%s is taken by something that is not a pipe", path);
}

void DescribePipeError(PCSZ name, APIRET rc, char* text, ULONG textSize) {
  if (text == nullptr || textSize == 0) return;
  if (name == nullptr || HoldsControlCharacter(name)) {
    std::snprintf(text, textSize, "the name holds a control character");
  } else if (rc == ERROR_INVALID_NAME) {
    std::snprintf(text, textSize, "not a valid pipe name (\\PIPE\\NAME)");
  } else if (rc == ERROR_PIPE_BUSY) {
    std::snprintf(text, textSize, "the name is in use by another monitor");
  } else if (rc == ERROR_ACCESS_DENIED) {
    // The directory's own reason when it has one (refused, or missing because it could
    // not be made); else something else holds the socket's place.
    if (CheckServingDirectory(name, text, textSize) == NO_ERROR) {
      char path[sizeof(sockaddr_un::sun_path)];
      if (PipeSocketPath(name, path, sizeof path) != NO_ERROR) path[0] = '\0';
      DescribeTakenSocket(path, text, textSize);
    }
  } else {
    std::snprintf(text, textSize, "error %u", static_cast<unsigned>(rc));
  }
}
