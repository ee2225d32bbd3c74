// Registration with the driver: the application id, the message buffer and the signal routine.
#pragma once

#include <atomic>

#include "os2/os2.h"

// The pause between starting the pump and the LISTEN_REQ: the pump sets up its signal
// before the first indication can come; a fixed second, as the monitor has always waited,
// so drivers see the pace they know (a designed wait: clock/waits.h).
constexpr ULONG kListenPauseMs = 1000;

// Registration state. ApplicationId and CapiVendor are written by RegisterWithCapi
// before the pump starts; PumpStopRequested by ReleaseCapi, read afresh by the pump.
extern std::atomic<ULONG> ApplicationId;
extern std::atomic<ULONG> CapiVendor;
extern std::atomic<int> PumpStopRequested;
extern HEV MessageSignal;
extern PVOID MessageBuffer;

// Registers, starts the pump and sends the LISTEN_REQ; every failure is logged and the
// monitor goes on.
void RegisterWithCapi();
void ReleaseCapi();

// The one export of the program: the driver calls it after queuing a message.
extern "C" __attribute__((visibility("default"))) void SIGNALROUTINE(void);
