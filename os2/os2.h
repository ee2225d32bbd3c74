// OS/2 Control Program and profile services that ringwatch uses, carried out on POSIX.
#pragma once

#include <cstdint>

// The program and every driver library share one copy of this layer (one far-address
// table per process), so it is a shared library and its entry points are exported.
#define OS2API extern "C" __attribute__((visibility("default")))

typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t BOOL32;
typedef BOOL32 BOOL;
typedef ULONG APIRET;
typedef ULONG* PULONG;
typedef void* PVOID;
typedef char* PSZ;
typedef const char* PCSZ;
typedef uintptr_t LHANDLE;
typedef LHANDLE HMODULE;
typedef LHANDLE HEV;
typedef LHANDLE HFILE;
typedef HFILE HPIPE;
typedef LHANDLE HINI;
typedef LHANDLE HAB;
typedef ULONG TID;
typedef TID* PTID;
typedef void (*PFN)(void);
typedef void (*PFNTHREAD)(ULONG param);

#define NULLHANDLE ((LHANDLE)0)
#define SEM_INDEFINITE_WAIT ((ULONG)-1)
#define SEM_IMMEDIATE_RETURN ((ULONG)0)

// Result codes, with the platform's numbers.
#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_BAD_FORMAT 11
#define ERROR_INVALID_PARAMETER 87
#define ERROR_NOT_FROZEN 90
#define ERROR_INTERRUPT 95
#define ERROR_BROKEN_PIPE 109
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_PIPE_BUSY 231
#define ERROR_NO_DATA 232
#define ERROR_PIPE_NOT_CONNECTED 233
#define ERROR_TOO_MANY_POSTS 298
#define ERROR_ALREADY_POSTED 299
#define ERROR_ALREADY_RESET 300
#define ERROR_SEM_BUSY 301
#define ERROR_INVALID_THREADID 309
#define ERROR_TIMEOUT 640

// DosAllocMem flags.
#define PAG_READ 0x0001
#define PAG_WRITE 0x0002
#define PAG_COMMIT 0x0010
#define OBJ_TILE 0x0040

// DosCreateNPipe modes and DosPeekNPipe states.
#define NP_ACCESS_DUPLEX 0x0002
#define NP_NOWAIT 0x8000
#define NP_TYPE_BYTE 0x0000
#define NP_READMODE_BYTE 0x0000
#define NP_UNLIMITED_INSTANCES 0x00FF
#define NP_STATE_DISCONNECTED 1
#define NP_STATE_LISTENING 2
#define NP_STATE_CONNECTED 3
#define NP_STATE_CLOSING 4

struct DATETIME {
  UCHAR hours;
  UCHAR minutes;
  UCHAR seconds;
  UCHAR hundredths;
  UCHAR day;
  UCHAR month;
  USHORT year;
  SHORT timezone;
  UCHAR weekday;  // 0 = Sunday
};

struct AVAILDATA {
  USHORT cbpipe;     // bytes waiting in the pipe
  USHORT cbmessage;  // bytes in the current message
};

// Modules. A module name NAME is the shared object NAME.so, searched in the
// directories of LIBPATH, then beside the running program, then in
// ../lib/ringwatch beside it. failName receives the name of what failed.
OS2API APIRET DosLoadModule(PSZ failName, ULONG failNameLength, PCSZ moduleName, HMODULE* module);
OS2API APIRET DosQueryProcAddr(HMODULE module, ULONG ordinal, PCSZ procName, PFN* proc);

// Threads and time. Threads are never created suspended.
OS2API APIRET DosSleep(ULONG milliseconds);
OS2API APIRET DosCreateThread(PTID tid, PFNTHREAD entry, ULONG param, ULONG flags, ULONG stackSize);
OS2API APIRET DosResumeThread(TID tid);
OS2API APIRET DosGetDateTime(DATETIME* dateTime);

// Profiles. A missing profile file is created empty; an unwritable place gives NULLHANDLE.
OS2API HINI PrfOpenProfile(HAB anchor, PCSZ fileName);
OS2API BOOL PrfCloseProfile(HINI profile);

// 16:16 far addresses: selector in the high word, offset in the low word, 0 for null.
// Each 64 KB tile of the address space gets one selector from a process-wide table.
OS2API ULONG DosFlatToSel(const void* flat);
OS2API PVOID DosSelToFlat(ULONG farAddress);

// Memory. OBJ_TILE memory starts on a tile boundary, so one selector reaches all of it.
OS2API APIRET DosAllocMem(PVOID* base, ULONG size, ULONG flags);
OS2API APIRET DosFreeMem(PVOID base);
// The bytes a far address reaches in tiled memory: from it to the end of its tile, all
// of which is memory. 0 for null, an unknown selector, or a tile that is not tiled
// memory (one named for a variable on a stack, say), of which only the variable is
// known to be there.
OS2API ULONG TiledMemoryRoom(ULONG farAddress);

// Event semaphores with the platform's post counts.
OS2API APIRET DosCreateEventSem(PCSZ name, HEV* sem, ULONG attributes, BOOL32 posted);
OS2API APIRET DosCloseEventSem(HEV sem);
OS2API APIRET DosPostEventSem(HEV sem);
OS2API APIRET DosResetEventSem(HEV sem, PULONG postCount);
OS2API APIRET DosWaitEventSem(HEV sem, ULONG timeoutMs);

// Named pipes (\PIPE\NAME), server side; carried on a Unix domain socket. The pipe
// calls never block. DosWrite also writes to a plain file handle (1 = standard output).
OS2API APIRET DosCreateNPipe(PCSZ name, HPIPE* pipe, ULONG openMode, ULONG pipeMode,
                             ULONG outBufferSize, ULONG inBufferSize, ULONG timeoutMs);
OS2API APIRET DosConnectNPipe(HPIPE pipe);
OS2API APIRET DosDisConnectNPipe(HPIPE pipe);
OS2API APIRET DosPeekNPipe(HPIPE pipe, PVOID buffer, ULONG bufferSize, PULONG bytesRead,
                           AVAILDATA* available, PULONG state);
// Attaches an event semaphore to a pipe, so that a server can wait for the pipe instead of
// polling it. From then on the pipe posts it when a client opens the pipe (also while one
// is served, so that the newcomer can be turned away), when the connected client closes
// its end, and, while part of a line is held back, when write room frees (the next
// DosPeekNPipe or DosWrite sends it). A state that lasts posts once; data a client sends
// posts nothing. DosClose detaches the semaphore; the key is not used.
OS2API APIRET DosSetNPipeSem(HPIPE pipe, HEV sem, ULONG key);
// The event pipe of a pipe name: the socket NAME.events beside the pipe's, under the same
// directory rules, served by up to instances instances at once (each made by a call of
// its own, every one connected, watched and closed like a pipe; the listening socket goes
// with the last). A client that comes while every instance serves one is turned away.
// Unlike a pipe's, an event pipe's DosWrite sends what the socket takes now and says so
// in *written, and while a write was cut short the pipe's semaphore is posted when room
// frees.
OS2API APIRET DosCreateEventPipe(PCSZ name, HPIPE* pipe, ULONG instances, ULONG outBufferSize);
OS2API APIRET DosWrite(HFILE file, const void* buffer, ULONG length, PULONG written);
OS2API APIRET DosClose(HFILE file);

// Reading, and the requests to end the program (SIGTERM, SIGINT, SIGHUP).
// CatchTerminationRequests makes those signals requests that DosRead and
// WaitForTerminationRequest see in place of ending the process; called on the main thread
// before any other thread starts, since it holds them off in every thread started after
// it; a signal ignored at that point stays ignored. DosRead waits for data or the end of
// the file (0 bytes read), and returns ERROR_INTERRUPT, reading nothing, once a request
// has arrived.
OS2API APIRET CatchTerminationRequests();
OS2API APIRET DosRead(HFILE file, PVOID buffer, ULONG length, PULONG bytesRead);
// Waits without using the processor until a request has arrived (ERROR_INTERRUPT), for
// ever when requests are not caught.
OS2API APIRET WaitForTerminationRequest();
