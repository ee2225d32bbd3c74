// The pipe-name rule, shared by the monitor and the follower: where the socket of a pipe
// name lives, the check of its directory, and why a name is not served. The results are
// the platform's codes (os2/os2.h), though nothing here calls the platform layer.
#pragma once

#include <cstddef>

#include "os2/os2.h"

// The lock of a pipe name: a file beside the socket (its path and this suffix), held
// (flock) for the pipe's whole life, so a live name is told from a socket left by a
// monitor that died without connecting to it (which the running monitor would take for a
// client). Socket names are upper case, so the lower-case suffix never names another
// pipe's socket.
constexpr char kLockSuffix[] = ".lock";
// The event pipe's socket beside a pipe's: lower case too, so it never names a pipe.
constexpr char kEventSuffix[] = ".events";

// Where the socket of a pipe name lives; 0 and the path in path, or nonzero for a name
// that is no valid pipe name (a control character in it makes it invalid too). Shared
// with the follower, which connects by the same name.
APIRET PipeSocketPath(PCSZ name, char* path, ULONG pathSize);
// Where the event pipe of a pipe name lives (its socket path and kEventSuffix); as
// PipeSocketPath.
APIRET EventSocketPath(PCSZ name, char* path, ULONG pathSize);
// The check of the socket directory for a client to make before it connects: a real
// directory (no symlink), the user's own, root's or the service user's (ringwatch), that
// nobody else can write into (mode 0700, or 0750 for its group to read). DosCreateNPipe
// makes the same check but serves only in a directory of the user's own; it makes a
// missing one 0700 and makes its socket 0660 when the directory lets its group in, else
// 0600. 0 when it passes; ERROR_PATH_NOT_FOUND when it does not exist (no pipe is
// served), ERROR_ACCESS_DENIED when it is refused, ERROR_INVALID_NAME for a name that is
// no pipe name. why (may be null) gets the directory's path and what is wrong with it.
APIRET CheckPipeDirectory(PCSZ name, char* why, ULONG whySize);
// The same check by the monitor's rule, the one DosCreateNPipe serves by: only a
// directory of the user's own passes.
APIRET CheckServingDirectory(PCSZ name, char* why, ULONG whySize);
// A short text saying why DosCreateNPipe gave rc for name: the name rule it breaks, the
// name in use by a running pipe, the socket directory's path and the reason it is
// refused, or the socket's or its lock file's path when something else holds its place.
void DescribePipeError(PCSZ name, APIRET rc, char* text, ULONG textSize);
// The text for a socket path (a pipe's or an event pipe's) whose place is held by
// something else: its lock file's path when that is no plain file, else the socket's.
void DescribeTakenSocket(const char* path, char* text, ULONG textSize);

// For DosCreateNPipe: the socket directory opened and checked (pipename.cc says how).
// follow set: by the follower's rule (CheckPipeDirectory), else by the monitor's.
int OpenSocketDirectory(const char* dir, bool create, bool follow, char* why, size_t whySize);
void DirectoryOf(const char* path, char* dir);
