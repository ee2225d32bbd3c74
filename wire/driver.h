// The calling form of a COMMON-ISDN-API 1.1 driver: the eleven entry points that
// ringwatch binds by name, shared by the program and every driver library of ours.
#pragma once

#include <cstdint>
#include <type_traits>

// A 16:16 far address (selector in the high word, offset in the low word, 0 = null),
// made and undone with DosFlatToSel / DosSelToFlat of the platform layer.
typedef uint32_t CapiFarPointer;

#define CAPI_ENTRY extern "C" __attribute__((visibility("default")))

// The routine a driver calls after queuing a message: no arguments, no result.
typedef void (*CapiSignalRoutine)(void);

typedef uint16_t (*ApiRegisterFn)(CapiFarPointer messageBuffer, uint16_t messageCount,
                                  uint16_t level3Count, uint16_t dataBlockCount,
                                  uint16_t dataBlockLength);
typedef uint16_t (*ApiReleaseFn)(uint16_t applId);
typedef uint16_t (*ApiGetMessageFn)(uint16_t applId, CapiFarPointer messageAddress);
typedef uint16_t (*ApiPutMessageFn)(uint16_t applId, CapiFarPointer message);
typedef uint16_t (*ApiGetManufacturerFn)(CapiFarPointer buffer);
typedef uint16_t (*ApiGetVersionFn)(CapiFarPointer buffer);
typedef uint16_t (*ApiInstalledFn)(void);
typedef uint16_t (*ApiGetSerialNumberFn)(CapiFarPointer buffer);
typedef uint16_t (*ApiSetSignalFn)(uint16_t applId, CapiFarPointer signalRoutine);
typedef uint16_t (*ApiManufacturerFn)(uint16_t function, CapiFarPointer data);
typedef uint16_t (*ApiGetAddressModeFn)(void);

// The eleven entry points of a bound driver, named as it exports them.
struct CapiDriverEntries {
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

// Binds all eleven by name through find(name), which gives the symbol's address or null;
// each is asked for, also after one is missing. The number of entry points not found.
template <typename Find>
int BindCapiDriverEntries(CapiDriverEntries* entries, Find find) {
  int missing = 0;
  auto bind = [&](const char* name, auto* entry) {
    auto found = find(name);
    *entry = reinterpret_cast<std::remove_reference_t<decltype(*entry)>>(found);
    if (found == nullptr) missing++;
  };
  bind("API_REGISTER", &entries->API_REGISTER);
  bind("API_RELEASE", &entries->API_RELEASE);
  bind("API_GET_MESSAGE", &entries->API_GET_MESSAGE);
  bind("API_PUT_MESSAGE", &entries->API_PUT_MESSAGE);
  bind("API_GET_MANUFACTURER", &entries->API_GET_MANUFACTURER);
  bind("API_GET_VERSION", &entries->API_GET_VERSION);
  bind("API_INSTALLED", &entries->API_INSTALLED);
  bind("API_GET_SERIAL_NUMBER", &entries->API_GET_SERIAL_NUMBER);
  bind("API_SET_SIGNAL", &entries->API_SET_SIGNAL);
  bind("API_MANUFACTURER", &entries->API_MANUFACTURER);
  bind("API_GET_ADDRESSMODE", &entries->API_GET_ADDRESSMODE);
  return missing;
}

// What a driver library exports; the sizes of the buffers it fills are in capi_wire.h.
CAPI_ENTRY uint16_t API_REGISTER(CapiFarPointer messageBuffer, uint16_t messageCount,
                                 uint16_t level3Count, uint16_t dataBlockCount,
                                 uint16_t dataBlockLength);
CAPI_ENTRY uint16_t API_RELEASE(uint16_t applId);
CAPI_ENTRY uint16_t API_GET_MESSAGE(uint16_t applId, CapiFarPointer messageAddress);
CAPI_ENTRY uint16_t API_PUT_MESSAGE(uint16_t applId, CapiFarPointer message);
CAPI_ENTRY uint16_t API_GET_MANUFACTURER(CapiFarPointer buffer);
CAPI_ENTRY uint16_t API_GET_VERSION(CapiFarPointer buffer);
CAPI_ENTRY uint16_t API_INSTALLED(void);
CAPI_ENTRY uint16_t API_GET_SERIAL_NUMBER(CapiFarPointer buffer);
CAPI_ENTRY uint16_t API_SET_SIGNAL(uint16_t applId, CapiFarPointer signalRoutine);
CAPI_ENTRY uint16_t API_MANUFACTURER(uint16_t function, CapiFarPointer data);
CAPI_ENTRY uint16_t API_GET_ADDRESSMODE(void);
