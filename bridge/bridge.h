// The CAPI 2.0 bridge's translation between the CAPI 1.1 messages of the monitor and the
// CAPI 2.0 messages of libcapi20: pure functions over byte arrays and the call table,
// which carries the stack's PLCIs and message numbers both ways. The settings for
// numbers are the kit's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kit/kit.h"
#include "wire/capi20_wire.h"
#include "wire/capi_wire.h"

// The longest CAPI 1.1 message the bridge writes into the application's message buffer: a
// CONNECT_IND whose calling number fills its field (255 bytes after the length byte), as
// long as the kit delivers. Cut to the 180 bytes of a message put to a driver, a long
// number would reach the monitor shortened and unmarked; the monitor reads a message as far
// as its buffer goes. What the application puts the kit takes up to kKitMaxPut.
constexpr size_t kBridgeMaxMessage11 = kCapiConnectIndFixedLength + 255;
static_assert(kBridgeMaxMessage11 <= kKitMaxMessage, "the kit delivers every message whole");
// The longest CAPI 2.0 message the bridge copies out of libcapi20 (the size of a data
// message with its header, larger than any message the bridge reads).
constexpr size_t kBridgeMaxMessage20 = 128 + 2048;

// Calls passed up and not yet over. A slot is reused by the call that comes kBridgeCalls
// calls later; an indication for a call whose slot was reused is answered by the bridge.
constexpr size_t kBridgeCalls = 64;

struct BridgeCall {
  uint32_t plci20;  // the stack's PLCI, 0 = free slot
  uint16_t plci11;  // the PLCI of the bridge's own that the application knows
};

// One registration's translation state. The masks are written by a LISTEN_REQ put from
// any thread and read where messages are fetched; the call table is only used by the
// thread that fetches the indications and answers them.
struct BridgeState {
  std::atomic<uint16_t> eazMask{0};
  std::atomic<uint16_t> siMask{0};
  BridgeCall calls[kBridgeCalls] = {};
  uint16_t lastPlci11 = 0;  // the PLCI handed out last; the next one follows it
  KitSettings settings;     // kept across ResetBridgeState
};

// Empties the call table and the masks, as at a new registration.
void ResetBridgeState(BridgeState* state);

// The 1TR6 service indicator of a CAPI 2.0 CIP value, -1 for a CIP value without one.
int ServiceIndicatorOfCip(uint16_t cip);

// The EAZ character of a called party number struct (length byte, type/plan octet,
// digits), by the kit's rule (KitEazOfMsn).
uint8_t EazOfCalledNumber(const KitSettings* settings, const uint8_t* called);

// The content of the CAPI 1.1 calling party number for a CAPI 2.0 calling party number
// struct (length byte, type/plan octet, presentation/screening octet, digits), written to
// content (room bytes): a national or international number gets its prefix in front of
// its digits and the type "unknown" (the digits are then as one dials them). A number
// that has no room for its prefix goes up as it came, cut to room if it must be. Returns
// the content's length, at most room.
size_t CallingNumber11(const KitSettings* settings, const uint8_t* calling20, uint8_t* content,
                       size_t room);

// What a CAPI 2.0 message from the stack turns into.
enum BridgeUpResult {
  BridgeDrop = 0,    // nothing: a message the application does not use, or a filtered call
  BridgePassUp = 1,  // a CAPI 1.1 message for the application is in out11
  BridgeAnswer = 2,  // a CAPI 2.0 response for the stack is in out20
};

// Translates one CAPI 2.0 message (length bytes) from the stack. out11 takes up to
// kBridgeMaxMessage11 bytes, out20 up to 12. applId11 goes into a message passed up.
BridgeUpResult TranslateUp(BridgeState* state, const uint8_t* message20, size_t length,
                           uint16_t applId11, uint8_t* out11, size_t* length11, uint8_t* out20,
                           size_t* length20);

// Translates one CAPI 1.1 message (length bytes, its Total length already checked to be
// within them) from the application into out20 (up to 26 bytes) for applId20. 0 and the
// length in length20, or CAPI_MESSAGE_ERROR / CAPI_COMMAND_ERROR for a message that is
// not sent: malformed, for an unknown call, or a command the bridge does not pass down
// (CONNECT_RESP among them: the monitor only watches).
uint16_t TranslateDown(BridgeState* state, const uint8_t* message11, size_t length,
                       uint16_t applId20, uint8_t* out20, size_t* length20);
