// Profiles: ringwatch only opens and closes one, so a profile is its file, kept open.
#include "os2/os2.h"

#include <fcntl.h>
#include <unistd.h>

OS2API HINI PrfOpenProfile(HAB anchor, PCSZ fileName) {
  (void)anchor;
  if (fileName == nullptr || fileName[0] == '\0') return NULLHANDLE;
  // Like the platform, a missing profile is created empty.
  int fd = open(fileName, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULLHANDLE;
  return static_cast<HINI>(fd) + 1;
}

OS2API BOOL PrfCloseProfile(HINI profile) {
  if (profile == NULLHANDLE) return 0;
  return close(static_cast<int>(profile - 1)) == 0;
}
