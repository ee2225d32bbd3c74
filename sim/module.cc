// The simulated adapter's module: the eleven entry points under their CAPI names, each
// handing its call to the library.
#include "sim/sim.h"
#include "wire/driver.h"

// Gives the adapter its public CAPI entry points and forwards them to the SimApi functions.
// Arguments go through unchanged and in the same order, and the returned word goes back to the
// application as it came. No state is kept and no lock is taken here, so the order of calls, such
// as registering before fetching messages, is a matter for the SimApi side. A change to a
// signature here must be matched there.
CAPI_ENTRY uint16_t API_REGISTER(CapiFarPointer messageBuffer, uint16_t messageCount,
                                 uint16_t level3Count, uint16_t dataBlockCount,
                                 uint16_t dataBlockLength) {
  return SimApiRegister(messageBuffer, messageCount, level3Count, dataBlockCount, dataBlockLength);
}

CAPI_ENTRY uint16_t API_RELEASE(uint16_t applId) { return SimApiRelease(applId); }

CAPI_ENTRY uint16_t API_GET_MESSAGE(uint16_t applId, CapiFarPointer messageAddress) {
  return SimApiGetMessage(applId, messageAddress);
}

CAPI_ENTRY uint16_t API_PUT_MESSAGE(uint16_t applId, CapiFarPointer message) {
  return SimApiPutMessage(applId, message);
}

CAPI_ENTRY uint16_t API_GET_MANUFACTURER(CapiFarPointer buffer) {
  return SimApiGetManufacturer(buffer);
}

CAPI_ENTRY uint16_t API_GET_VERSION(CapiFarPointer buffer) { return SimApiGetVersion(buffer); }

CAPI_ENTRY uint16_t API_INSTALLED(void) { return SimApiInstalled(); }

CAPI_ENTRY uint16_t API_GET_SERIAL_NUMBER(CapiFarPointer buffer) {
  return SimApiGetSerialNumber(buffer);
}

CAPI_ENTRY uint16_t API_SET_SIGNAL(uint16_t applId, CapiFarPointer signalRoutine) {
  return SimApiSetSignal(applId, signalRoutine);
}

CAPI_ENTRY uint16_t API_MANUFACTURER(uint16_t function, CapiFarPointer data) {
  return SimApiManufacturer(function, data);
}

CAPI_ENTRY uint16_t API_GET_ADDRESSMODE(void) { return SimApiGetAddressMode(); }
