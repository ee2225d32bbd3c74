// Registration with the driver, the adapter family and the signal routine.
#include "capi/registration.h"

#include "base/eventlog.h"
#include "capi/binding.h"
#include "capi/call_monitor.h"
#include "capi/family.h"
#include "capi/pump.h"
#include "clock/waits.h"
#include "wire/capi_wire.h"

// Written by RegisterWithCapi on the main thread before the pump starts; read by the
// pump, the call monitor and ReleaseCapi.
std::atomic<ULONG> ApplicationId;
// Written by RegisterWithCapi before the pump starts; read by the pump to choose its loop.
std::atomic<ULONG> CapiVendor;
// Written by RegisterWithCapi (0) and ReleaseCapi (1); read afresh by the pump each pass.
std::atomic<int> PumpStopRequested;
// Created by RegisterWithCapi; posted by SIGNALROUTINE, waited on and reset by the pump.
HEV MessageSignal;
// Allocated once by RegisterWithCapi and handed to the driver, which owns its contents.
PVOID MessageBuffer;

void RegisterWithCapi() {
  if (CapiEntryPoints.API_INSTALLED() == 0) {
    // Registration is still tried, as it always was: a driver that answers "not
    // installed" may still take the registration.
    LogEvent("ERROR : CAPI not Installed !", 1);
  } else {
    // Aligned so that the driver reaches all 104 bytes through one far address.
    // Cleared, and closed at its last byte after the call, so that a driver that
    // writes nothing or fills every byte still leaves a text that ends inside it.
    alignas(128) char manufacturer[kCapiManufacturerSize] = {};
    CapiEntryPoints.API_GET_MANUFACTURER(DosFlatToSel(manufacturer));
    manufacturer[sizeof manufacturer - 1] = '\0';
    CapiVendor = FindCapiVendor(manufacturer);
  }

  if (MessageBuffer == nullptr)
    DosAllocMem(&MessageBuffer, kCapiMessageBufferSize,
                PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE);

  USHORT dataBlocks = FamilyOf(CapiVendor.load()).dataBlocks;
  ApplicationId =
      CapiEntryPoints.API_REGISTER(DosFlatToSel(MessageBuffer), 40, 2, dataBlocks, 2048);
  if (ApplicationId.load() == 0) LogEvent("ERROR : CAPI not registered !", 1);

  DosCreateEventSem(nullptr, &MessageSignal, 0, 0);
  PumpStopRequested = 0;
  TID pumpThread = 0;
  DosCreateThread(&pumpThread, MessagePump, 0, 0, 32768);
  DosSleep(DesignedWaitMs(kListenPauseMs));
  SendListenRequest();
}

void ReleaseCapi() {
  PumpStopRequested = 1;
  ULONG applId = ApplicationId.load();
  if (applId != 0) CapiEntryPoints.API_RELEASE(static_cast<USHORT>(applId));
}

extern "C" void SIGNALROUTINE(void) {
  DosPostEventSem(MessageSignal);
  DosSleep(1);
}
