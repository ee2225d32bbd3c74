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
// Handles one received message read in place; null does nothing. room is how many bytes
// from message on may be read at all (for a message from the driver, up to the end of
// the tile it starts in): a message that claims more is read as ending there.
void HandleCapiMessage(const BYTE* message, ULONG room);
// Rewrites a calling party number field (length byte, content) into its digits as text.
void CapiNumberToDigits(BYTE* buffer);

// Little-endian fields at any byte offset: CAPI parameters are packed without alignment.
USHORT ReadCapiWord(const BYTE* bytes, ULONG offset);
void WriteCapiWord(BYTE* bytes, ULONG offset, USHORT value);
void WriteCapiDword(BYTE* bytes, ULONG offset, ULONG value);

// Outgoing messages, each built complete in a zero-filled CapiMessage.
void BuildListenRequest(CapiMessage* message, USHORT applId, USHORT eazMask, USHORT siMask);
// Received messages are read in place and never past their length: the Total length
// (offset 0), or the room there is to read when that is less.
ULONG ReceivedLength(const BYTE* message, ULONG room);

// The DISCONNECT_RESP or INFO_RESP to an indication of length bytes; nonzero (and
// nothing built) when the indication ends before its PLCI, so there is nothing valid to
// answer.
int BuildIndicationResponse(CapiMessage* message, USHORT applId, const BYTE* indication,
                            ULONG length);
// The code word, or 0 for a message too short to hold one.
USHORT CapiMessageCode(const BYTE* message, ULONG length);
// The EAZ byte of a CONNECT_IND, or -1 when the message ends before it.
int ReadCalledEaz(const BYTE* connectInd, ULONG length);
// A length byte, up to 255 content bytes and a NUL.
#define CAPI_NUMBER_FIELD_SIZE 257
// Copies the calling party number field of a CONNECT_IND into field (length byte and
// content, then a NUL); content beyond the message's length is cut off, and a message
// that ends before the length byte gives an empty field.
void ReadCallingPartyNumber(const BYTE* connectInd, ULONG length,
                            BYTE field[CAPI_NUMBER_FIELD_SIZE]);
