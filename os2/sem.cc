// Event semaphores with the platform's post counts.
#include "os2/os2.h"

OS2API APIRET DosCreateEventSem(PCSZ, HEV*, ULONG, BOOL32) { return ERROR_INVALID_PARAMETER; }
OS2API APIRET DosCloseEventSem(HEV) { return ERROR_INVALID_HANDLE; }
OS2API APIRET DosPostEventSem(HEV) { return ERROR_INVALID_HANDLE; }
OS2API APIRET DosResetEventSem(HEV, PULONG) { return ERROR_INVALID_HANDLE; }
OS2API APIRET DosWaitEventSem(HEV, ULONG) { return ERROR_INVALID_HANDLE; }
