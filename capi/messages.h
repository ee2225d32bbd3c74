// CAPI 1.1 messages the monitor builds and reads; the codes are in wire/capi_wire.h.
#pragma once

#include "os2/os2.h"
#include "wire/capi_wire.h"

// An outgoing message: 8-byte header and a 128-byte parameter area, zero-filled before
// use. Aligned so that it never crosses a 64 KB tile and one far address reaches it.
struct alignas(256) CapiMessage {
  BYTE bytes[136];
};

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
// The PLCI of an indication, or -1 when the message ends before it.
int ReadPlci(const BYTE* indication, ULONG length);
// The Info word of a DISCONNECT_IND (how the call ended), or -1 when the message ends
// before it.
int ReadDisconnectInfo(const BYTE* disconnectInd, ULONG length);
// The service indicator of a CONNECT_IND, or -1 when the message ends before it.
int ReadServiceIndicator(const BYTE* connectInd, ULONG length);
// The Info word of a LISTEN_CONF (0 = accepted), or 0 when the message is too short for it.
USHORT ReadListenInfo(const BYTE* listenConf, ULONG length);
// The EAZ byte of a CONNECT_IND, or -1 when the message ends before it.
int ReadCalledEaz(const BYTE* connectInd, ULONG length);
// A length byte, up to 255 content bytes and a NUL.
#define CAPI_NUMBER_FIELD_SIZE 257
// Copies the calling party number field of a CONNECT_IND into field (length byte and
// content, then a NUL); content beyond the message's length is cut off, and a message
// that ends before the length byte gives an empty field.
void ReadCallingPartyNumber(const BYTE* connectInd, ULONG length,
                            BYTE field[CAPI_NUMBER_FIELD_SIZE]);
