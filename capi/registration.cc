// Registration with the driver, the adapter family and the signal routine.
#include "capi/capi.h"

std::atomic<ULONG> ApplicationId;
std::atomic<ULONG> CapiVendor;
std::atomic<int> PumpStopRequested;
HEV MessageSignal;
PVOID MessageBuffer;

CapiVendorKind FindCapiVendor(const char*) { return Unrecognised; }
void RegisterWithCapi() {}
void ReleaseCapi() {}
extern "C" void SIGNALROUTINE(void) {}
