// CAPI link: binding the driver module, registration, the signal routine and the message pump.
#pragma once

#include <atomic>

#include "capi/driver.h"
#include "os2/os2.h"

// The bound driver: filled once by LoadCapiEntryPoints. Tests put a double's
// functions here in place of a loaded module.
struct CapiEntryPointTable {
  HMODULE module;
  ApiRegisterFn API_REGISTER;
  ApiReleaseFn API_RELEASE;
  ApiGetMessageFn API_GET_MESSAGE;
  ApiPutMessageFn API_PUT_MESSAGE;
  ApiGetManufacturerFn API_GET_MANUFACTURER;
  ApiGetVersionFn API_GET_VERSION;
  ApiInstalledFn API_INSTALLED;
  ApiGetSerialNumberFn API_GET_SERIAL_NUMBER;
  ApiSetSignalFn API_SET_SIGNAL;
  ApiManufacturerFn API_MANUFACTURER;
  ApiGetAddressModeFn API_GET_ADDRESSMODE;
};
extern CapiEntryPointTable CapiEntryPoints;

// Loads the module "CAPI" and resolves its eleven entry points; 0 when all were found.
int LoadCapiEntryPoints();

enum CapiVendorKind : ULONG { Unrecognised = 0, Diehl = 1, Teles = 2, HighSoft = 3, Ncp = 4 };

// Registration state. ApplicationId and CapiVendor are written by RegisterWithCapi
// before the pump starts; PumpStopRequested by ReleaseCapi, read afresh by the pump.
extern std::atomic<ULONG> ApplicationId;
extern std::atomic<ULONG> CapiVendor;
extern std::atomic<int> PumpStopRequested;
// 1 while the pump fetches a message and handles it, so the shutdown can let a call that
// was already fetched reach the console before the process ends.
extern std::atomic<int> PumpHandlingMessage;
extern HEV MessageSignal;
extern PVOID MessageBuffer;
extern const char* const VendorDisplayNames[5];

// The adapter family a manufacturer text names.
CapiVendorKind FindCapiVendor(const char* manufacturer);
void RegisterWithCapi();
void ReleaseCapi();

// The one export of the program: the driver calls it after queuing a message.
extern "C" __attribute__((visibility("default"))) void SIGNALROUTINE(void);

// The pump thread and its receive loops. Each loop returns when it sees a stop request.
void MessagePump(ULONG param);
USHORT FetchCapiMessage();
void PollingReceive();
void CountedReceive();
void DrainingReceive();
