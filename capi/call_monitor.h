// Call monitor: the LISTEN_REQ, and what a received message causes.
#pragma once

#include "os2/os2.h"

// Sends the one LISTEN_REQ built from EazListenFlags and ServiceListenFlags.
void SendListenRequest();
// Handles one received message read in place; null does nothing.
void HandleCapiMessage(const BYTE* message);
// Rewrites a calling party number field (length byte, content) into its digits as text.
void CapiNumberToDigits(BYTE* buffer);
