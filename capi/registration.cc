// Registration with the driver, the adapter family and the signal routine.
#include "capi/capi.h"
#include "capi/monitor.h"
#include "shell/shell.h"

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

namespace {

struct VendorRow {
  const char* text;
  size_t compared;  // leading characters that must agree
  CapiVendorKind vendor;
};

// Tried in this order; "High Soft" is compared on its first seven characters only.
const VendorRow kVendorRows[] = {
    {"Diehl", 5, Diehl},        {"G.Diehl", 7, Diehl}, {"TELES", 5, Teles},
    {"High Soft", 7, HighSoft}, {"NCP", 3, Ncp},
};

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The first n characters of text equal those of row, letters A to Z in any case; a
// text that ends sooner does not match.
bool MatchesLeading(const char* text, const char* row, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (text[i] == '\0' || UpperAscii(text[i]) != UpperAscii(row[i])) return false;
  }
  return true;
}

}  // namespace

CapiVendorKind FindCapiVendor(const char* manufacturer) {
  if (manufacturer == nullptr) return Unrecognised;
  for (const VendorRow& row : kVendorRows) {
    if (MatchesLeading(manufacturer, row.text, row.compared)) return row.vendor;
  }
  return Unrecognised;
}

void RegisterWithCapi() {
  if (CapiEntryPoints.API_INSTALLED() == 0) {
    LogEvent("ERROR : CAPI not Installed !", 1);
  } else {
    // Aligned so that the driver reaches all 104 bytes through one far address.
    // Cleared, and closed at its last byte after the call, so that a driver that
    // writes nothing or fills every byte still leaves a text that ends inside it.
    alignas(128) char manufacturer[104] = {};
    CapiEntryPoints.API_GET_MANUFACTURER(DosFlatToSel(manufacturer));
    manufacturer[sizeof manufacturer - 1] = '\0';
    CapiVendor = FindCapiVendor(manufacturer);
  }

  if (MessageBuffer == nullptr)
    DosAllocMem(&MessageBuffer, 65000, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE);

  USHORT dataBlocks = CapiVendor.load() == Diehl ? 27 : 12;
  ApplicationId =
      CapiEntryPoints.API_REGISTER(DosFlatToSel(MessageBuffer), 40, 2, dataBlocks, 2048);
  if (ApplicationId.load() == 0) LogEvent("ERROR : CAPI not registered !", 1);

  DosCreateEventSem(nullptr, &MessageSignal, 0, 0);
  PumpStopRequested = 0;
  TID pumpThread = 0;
  DosCreateThread(&pumpThread, MessagePump, 0, 0, 32768);
  // The pump sets up its signal before the first LISTEN_REQ can bring an indication.
  DosSleep(1000);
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
