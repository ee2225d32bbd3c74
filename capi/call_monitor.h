// Call monitor: the LISTEN_REQ, and what a received message causes.
#pragma once

#include <cstddef>

#include "os2/os2.h"

// The pause after each reported call with -ISTEC (a designed wait: clock/waits.h).
constexpr ULONG kIstecPauseMs = 3000;

// Sends the one LISTEN_REQ built from EazListenFlags and ServiceListenFlags.
void SendListenRequest();
// Handles one received message read in place; null does nothing. room is how many bytes
// from message on may be read at all (for a message from the driver, up to the end of
// the tile it starts in): a message that claims more is read as ending there.
void HandleCapiMessage(const BYTE* message, ULONG room);
// Rewrites a calling party number field (length byte, content) into its digits, followed by
// a NUL; returns how many digits there are, since a digit may itself be a NUL byte.
size_t CapiNumberToDigits(BYTE* buffer);
