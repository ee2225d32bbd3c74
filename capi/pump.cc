// Message pump: the thread that fetches every message and hands it to the call monitor.
#include "capi/pump.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/eventlog.h"
#include "capi/binding.h"
#include "capi/call_monitor.h"
#include "capi/family.h"
#include "capi/registration.h"
#include "clock/waits.h"
#include "wire/capi_wire.h"

// Written by the pump around each fetch and what the message causes; read by StopMonitor.
std::atomic<int> PumpHandlingMessage;

namespace {

// Held around the wait of AwaitMessageInHand and the pump's notice that a message in
// hand is done, so the notice cannot fall between that wait's look and its sleep.
std::mutex MessageInHandLock;
std::condition_variable MessageInHandDone;

// Posts counted by the last reset of MessageSignal; per thread, so the loops can be
// run on a thread of a test's own. CountedReceive fetches this many times per pass.
constinit thread_local ULONG PostCount = 0;

// Waits for the driver's signal and, when it came, takes the count of posts since the
// last reset into PostCount; a time-out leaves PostCount as it was.
void AwaitSignal() {
  if ((DosWaitEventSem(MessageSignal, DesignedWaitMs(kPumpSignalWaitMs)) & 0xFFFF) != NO_ERROR)
    return;
  DosResetEventSem(MessageSignal, &PostCount);
}

}  // namespace

void MessagePump(ULONG) {
  PostCount = 0;
  const AdapterFamily& family = FamilyOf(CapiVendor.load());
  char line[64];
  std::snprintf(line, sizeof line, "ISDN-Interface started for %s !", family.displayName);
  PostLogMessage({line}, 1);

  if (family.loop == PollingLoop) {
    PollingReceive();
    return;
  }
  DosResetEventSem(MessageSignal, &PostCount);
  CapiEntryPoints.API_SET_SIGNAL(static_cast<USHORT>(ApplicationId.load()),
                                 DosFlatToSel(reinterpret_cast<const void*>(&SIGNALROUTINE)));
  if (family.loop == CountedLoop) {
    CountedReceive();
  } else {
    DrainingReceive();
  }
}

USHORT FetchCapiMessage() {
  PumpHandlingMessage = 1;
  // Four bytes on a four-byte boundary never cross a tile, so one far address reaches
  // them. Null until the driver stores an address.
  alignas(4) CapiFarPointer messageAddress = 0;
  USHORT result = CapiEntryPoints.API_GET_MESSAGE(static_cast<USHORT>(ApplicationId.load()),
                                                  DosFlatToSel(&messageAddress));
  if (result == 0) {
    const BYTE* message =
        messageAddress == 0 ? nullptr : static_cast<const BYTE*>(DosSelToFlat(messageAddress));
    // What the address reaches of tiled memory, which a driver delivers into: a message
    // is never read past the end of its tile, whatever its Total length says, and one
    // anywhere else (a garbage address) is read as holding nothing.
    HandleCapiMessage(message, TiledMemoryRoom(messageAddress));
  } else if (result == CAPI_MESSAGE_LOST) {
    PostLogMessage({"<Message lost>"}, 1);
  }
  PumpHandlingMessage = 0;
  // Only a stop waits for the end of a message in hand; without one nothing is woken.
  if (PumpStopRequested.load() != 0) {
    std::lock_guard<std::mutex> hold(MessageInHandLock);
    MessageInHandDone.notify_all();
  }
  return result;
}

void AwaitMessageInHand(ULONG timeoutMs) {
  std::unique_lock<std::mutex> hold(MessageInHandLock);
  MessageInHandDone.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [] { return PumpHandlingMessage.load() == 0; });
}

void PollingReceive() {
  for (;;) {
    DosSleep(5);
    FetchCapiMessage();
    if (PumpStopRequested.load() != 0) return;
  }
}

void CountedReceive() {
  for (;;) {
    AwaitSignal();
    // Exactly the counted number of fetches: neither a lost message nor an empty
    // queue ends the run early.
    for (ULONG i = 0; i < PostCount; i++) FetchCapiMessage();
    if (PumpStopRequested.load() != 0) return;
  }
}

void DrainingReceive() {
  for (;;) {
    AwaitSignal();
    // At least one fetch, also after a time-out, so a missed signal holds a message
    // back for one wait at most.
    while (FetchCapiMessage() == 0) {
    }
    if (PumpStopRequested.load() != 0) return;
  }
}
