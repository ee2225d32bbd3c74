// Profiles: ringwatch only opens and closes one, so a profile is its file, kept open.
#include "os2/os2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OS2API HINI PrfOpenProfile(HAB anchor, PCSZ fileName) {
  (void)anchor;
  if (fileName == nullptr || fileName[0] == '\0') return NULLHANDLE;
  // Like the platform, a missing profile is created empty. A symlink is never followed
  // (in a shared directory it could point the open, and the creation, at anyone's
  // file), nor is anything but a plain file used; a FIFO does not hold up the open.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(fileName, O_RDWR | O_CREAT | kFlags, 0644);
  if (fd < 0) fd = open(fileName, O_RDONLY | kFlags);
  if (fd < 0) return NULLHANDLE;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return NULLHANDLE;
  }
  return static_cast<HINI>(fd) + 1;
}

OS2API BOOL PrfCloseProfile(HINI profile) {
  if (profile == NULLHANDLE) return 0;
  return close(static_cast<int>(profile - 1)) == 0;
}
