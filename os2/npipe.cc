// Named pipes on Unix domain sockets, and DosWrite / DosClose.
#include "os2/os2.h"

#include <unistd.h>

OS2API APIRET DosCreateNPipe(PCSZ, HPIPE*, ULONG, ULONG, ULONG, ULONG, ULONG) {
  return ERROR_INVALID_NAME;
}
OS2API APIRET DosConnectNPipe(HPIPE) { return ERROR_INVALID_HANDLE; }
OS2API APIRET DosDisConnectNPipe(HPIPE) { return ERROR_INVALID_HANDLE; }
OS2API APIRET DosPeekNPipe(HPIPE, PVOID, ULONG, PULONG, AVAILDATA*, PULONG) {
  return ERROR_INVALID_HANDLE;
}
OS2API APIRET DosWrite(HFILE file, const void* buffer, ULONG length, PULONG written) {
  ssize_t n = write(static_cast<int>(file), buffer, length);
  if (written != nullptr) *written = n > 0 ? static_cast<ULONG>(n) : 0;
  return n < 0 ? ERROR_BROKEN_PIPE : NO_ERROR;
}
OS2API APIRET DosClose(HFILE file) { return close(static_cast<int>(file)) == 0 ? 0 : ERROR_INVALID_HANDLE; }
OS2API APIRET PipeSocketPath(PCSZ, char*, ULONG) { return ERROR_INVALID_NAME; }
