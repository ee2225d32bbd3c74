// The SIP side of the driver: a user agent on sofia-sip's nua in a thread of its own that
// registers as an extension, keeps the registration up, rings (100, 180) for every call
// and never answers one, and tells the driver when a call rings and when it ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sip/account.h"
#include "sip/message.h"

// Calls ringing at once; an INVITE beyond them is answered 486 Busy Here.
constexpr size_t kSipMaxCalls = 64;

// The designed waits of the SIP line (each through DesignedWaitMs):
// how long a stop waits for the un-REGISTER before it ends the agent anyway;
constexpr uint32_t kSipUnregisterWaitMs = 2000;
// the longest a call rings: a proxy ends a call long before, but one whose CANCEL never
// came (lost, or a caller that vanished) would hold its place for good; it is then
// answered 480 and ends as a caller who gave up;
constexpr uint32_t kSipMaxRingMs = 300000;
// how long the agent waits at a time for room in the kit's queue before it looks again.
constexpr uint32_t kSipRoomWaitMs = 1000;

// What the agent tells the driver, on the agent's thread. Call numbers count from 1 and
// name one call from its ring to its end; every call that rang ends exactly once.
struct SipCallEvents {
  void (*rang)(uint32_t call, const SipCallFacts* facts);
  void (*ended)(uint32_t call, bool answeredElsewhere);
};

// Starts the agent for account: it listens on its address, saying on standard error
// while it cannot. 0, or nonzero when it runs already or cannot start a thread.
int StartSipAgent(const SipAccount* account, const SipCallEvents* events);

// The application listens for calls: the agent registers in the background from now on,
// and tries again by the back-off for as long as it runs, saying each change on standard
// error. Until then the registrar rings it for nothing that would be lost.
void SipAgentListen();

// Un-registers (waiting at most 2 s for the registrar) and ends the agent's thread.
// Calls still ringing end without an event.
void StopSipAgent();
