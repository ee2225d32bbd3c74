// The kit's inside, between its entry points (entry.cc, built into each module) and the
// application side they share with the driver (application.cc): not for drivers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/kit.h"

// A registration with the application's message buffer (kKitMaxMessage bytes at flat,
// far address far) and the settings read for it: its ApplID, 0 when one exists already.
uint16_t KitBeginRegistration(uint8_t* flat, CapiFarPointer far, const KitSettings* settings);
// Ends the registration: the queue and the calls are emptied, a waiting driver woken.
void KitEndRegistration();
bool KitIsRegistered(uint16_t applId);
void KitSetSignalRoutine(CapiSignalRoutine routine);
// Moves the next queued message into the message buffer; 0 and its far address in *at,
// or CAPI_NO_MESSAGE.
uint16_t KitFetch(CapiFarPointer* at);
// A message the application puts, for a driver without a put hook: LISTEN_REQ and
// DISCONNECT_RESP are taken, anything else refused.
uint16_t KitTake(const uint8_t* message, size_t length);
