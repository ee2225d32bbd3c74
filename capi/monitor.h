// Call monitor: the CAPI 1.1 messages ringwatch builds and reads, and what a received one causes.
#pragma once

#include "os2/os2.h"

// Message codes: Command + 256 x Subcommand, read as one little-endian word at offset 4.
#define CAPI_LISTEN_REQ 0x0005
#define CAPI_CONNECT_IND 0x0202
#define CAPI_DISCONNECT_IND 0x0204
#define CAPI_DISCONNECT_RESP 0x0304
#define CAPI_INFO_IND 0x0207
#define CAPI_INFO_RESP 0x0307

// An outgoing message: 8-byte header and a 128-byte parameter area, zero-filled before
// use. Aligned so that it never crosses a 64 KB tile and one far address reaches it.
struct alignas(256) CapiMessage {
  BYTE bytes[136];
};

// Sends the one LISTEN_REQ built from EazListenFlags and ServiceListenFlags.
void SendListenRequest();
// Handles one received message read in place; null does nothing.
void HandleCapiMessage(const BYTE* message);
// Rewrites a calling party number field (length byte, content) into its digits as text.
void CapiNumberToDigits(BYTE* buffer);
