// The one check of a secret's file, for --mqtt-auth, --http-auth and the SIP account.
#include "ownfile/ownfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The checks look at the opened descriptor, not at the path again, so the file that was judged is
// the one the caller reads. The caller closes the returned descriptor.
int OpenOwnFile(const char* path, char* why, size_t whySize) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(why, whySize, "%s: %s", path, errno == ELOOP ? "is a symbolic link" : strerror(errno));
    return -1;
  }
  struct stat info;
  // The first failed test gives the reason. Mode 0640 leaves 040 under the mask and is refused;
  // 0600 and 0400 leave 0.
  const char* wrong = nullptr;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    wrong = "is not a regular file";
  else if (info.st_uid != geteuid())
    wrong = "belongs to another user";
  else if (info.st_mode & 077)
    wrong = "is open to other users (it must be owner-only: chmod 600)";
  if (wrong == nullptr) return fd;
  close(fd);
  snprintf(why, whySize, "%s %s", path, wrong);
  return -1;
}
