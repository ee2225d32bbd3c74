// The bridge's connection to the CAPI 2.0 stack through libcapi20: read from libcapi20's
// configuration, made and kept in the background (again after a loss, with a back-off);
// a remote stack is spoken to by the bridge itself, every answer and frame checked before
// it is used, and passed on in whole, sane frames only. The connection signals the application
// through the kit (KitSignal) when a message waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bridge/bridge.h"
#include "wire/capi_wire.h"

// How libcapi20 reaches the stack: the kernel's CAPI device, or a remote stack in one of
// the two framings libcapi20 speaks.
enum LinkFraming { LinkLocal = 0, LinkRcapi = 1, LinkFritzbox = 2 };

struct LinkConfig {
  LinkFraming framing;
  char host[256];
  unsigned port;
};

// libcapi20's port when a REMOTE line gives none (or 0).
constexpr unsigned kLinkDefaultPort = 2662;
// The longest message a frame from the stack may carry: the longest the bridge copies;
// and the most controllers listened to.
constexpr size_t kLinkMaxMessage = kBridgeMaxMessage20;
constexpr int kLinkMaxControllers = 127;

// The time the server has to answer each stage of the set-up (the stack's texts, the
// registration), and the time a release has; how long a stop waits for the thread before it lets it
// end on its own, and how long the first question for the stack's texts waits for the first attempt
// (all through DesignedWaitMs).
constexpr uint32_t kLinkSetupTimeoutMs = 10000;
constexpr uint32_t kLinkReleaseTimeoutMs = 500;
constexpr uint32_t kLinkStopWaitMs = 2000;
constexpr uint32_t kLinkFirstAttemptWaitMs = 1000;

// Reads a libcapi20 configuration text the way libcapi20 reads it: the last REMOTE line
// names module, host and port; no REMOTE line means the local stack. 0 on success;
// nonzero, with a reason in why, for a text libcapi20 would misread or cannot use.
int ParseCapiConfig(const char* text, size_t length, LinkConfig* config, char* why, size_t whySize);

// Reads a comma list of controller numbers ("1,2"); 0 and the numbers in order, each once,
// or nonzero with a reason in why.
int ParseControllerList(const char* text, uint8_t* controllers, int* count, char* why,
                        size_t whySize);

// What the bytes received at the head of a remote connection hold.
enum FrameState {
  FramePartial = 0,  // not yet a whole frame: at least *needed bytes must be there first
  FrameWhole = 1,    // a whole, sane frame of *needed bytes, its message *messageAt bytes in
  FrameBad = 2,      // a frame that no stack sends: the connection is of no further use
};
FrameState CheckFrame(LinkFraming framing, const uint8_t* head, size_t length, size_t* needed,
                      size_t* messageAt, char* why, size_t whySize);

// The questions a remote stack answers while a connection is set up: its profile and
// texts on one connection, the registration on the next.
enum SetupQuestion {
  AskProfile = 0,
  AskManufacturer = 1,
  AskVersion = 2,
  AskSerialNumber = 3,
  AskRegister = 4,
};
// The registration's counts, sent with AskRegister.
struct RegisterCounts {
  unsigned level3Count, dataBlockCount, dataBlockLength;
};
// Room for the longest set-up request.
constexpr size_t kSetupRequestRoom = 32;
// The longest answer to a set-up question with its frame header.
constexpr size_t kSetupAnswerRoom = 2 + 74;

// The request for a question in the framing (the bytes libcapi20's module sends for it),
// written to out (kSetupRequestRoom bytes); its length.
size_t SetupRequest(LinkFraming framing, SetupQuestion question, const RegisterCounts& counts,
                    uint8_t* out);
// The request that ends a fritzbox registration of this ApplID (out as for SetupRequest).
size_t FritzboxRelease(unsigned applId, uint8_t* out);
// What the bytes received so far hold as the answer to a question: FramePartial (at least
// *needed bytes must be there first), FrameWhole (an answer of *needed bytes), or
// FrameBad (the reason in why) for an answer of the wrong size or kind for its question.
FrameState CheckAnswer(LinkFraming framing, SetupQuestion question, const uint8_t* head,
                       size_t length, size_t* needed, char* why, size_t whySize);

// What a whole, checked answer says.
struct SetupAnswer {
  unsigned info;     // 0, or why the stack refused the registration
  unsigned applId;   // the registration's ApplID (fritzbox), 0 when it gives none
  int controllers;   // from the profile, 0 when it gives none
  uint8_t text[64];  // a text or the version, cut to 64 bytes, the rest 0
};
void ReadAnswer(LinkFraming framing, SetupQuestion question, const uint8_t* answer, size_t length,
                SetupAnswer* out);

// Loads libcapi20 and reads its configuration (once), then starts the connection in the
// background; 0 when libcapi20 is usable, -1 when it is missing, cannot start, or its
// configuration cannot be used (said on standard error).
int LinkStart();
// Ends the connection and its thread, releasing the registration on the stack; a thread
// held up in a name lookup is waited for at most a moment and left to end on its own.
void LinkStop();
// Asks for a registration with these counts; the connection registers as soon as it can.
void LinkRegister(unsigned level3Count, unsigned dataBlockCount, unsigned dataBlockLength);

// The stack's texts, as the connection last read them: 0, or nonzero while none has been
// read (the first attempt is waited for a moment). version holds four 32-bit words.
int LinkManufacturer(uint8_t text[64]);
int LinkVersion(uint8_t version[16]);
int LinkSerialNumber(uint8_t serial[8]);

// The next message from the stack (at most kLinkMaxMessage bytes into message20):
// 0 and its length, or nonzero when none is waiting or the connection is down. Never
// blocks. *generation counts the registrations on the stack: it changes when the
// messages come from a new one.
uint16_t LinkReceive(uint8_t* message20, size_t* length, unsigned* generation);
// Tells the connection that the application has fetched, so it looks again (the thread is
// woken only when it waits for that).
void LinkFetched();
// Sends a message to the stack under the current registration; 0 when it was sent.
uint16_t LinkSend(const uint8_t* message20, size_t length);
// Keeps the application's LISTEN_REQ and sends it to every controller listened to, now
// when connected and again after every new registration; only the first confirmation
// of each request the application puts reaches it. 0 when kept.
uint16_t LinkListen(const uint8_t* listen20, size_t length);
// The ApplID of the current registration on the stack, 0 while there is none.
uint16_t LinkApplId();
