// A file of the user's own that nobody else can read or change: where the follower and the
// SIP line take passwords from, never from a command line or the environment.
#pragma once

#include <cstddef>

// Opens path for reading if it is a regular file of the effective user's with no group or
// other bits, without following a symbolic link or waiting on a FIFO. Returns the
// descriptor; -1 with why (whySize bytes) saying so after the path: "PATH: REASON" when it
// cannot be opened, "PATH REASON" when it is refused.
int OpenOwnFile(const char* path, char* why, size_t whySize);
