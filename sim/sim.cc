// Simulated ISDN adapter: a COMMON-ISDN-API 1.1 driver with a line rung from outside.
#include <cstring>

#include "capi/driver.h"
#include "os2/os2.h"

CAPI_ENTRY uint16_t API_REGISTER(CapiFarPointer, uint16_t, uint16_t, uint16_t, uint16_t) { return 1; }
CAPI_ENTRY uint16_t API_RELEASE(uint16_t) { return 0; }
CAPI_ENTRY uint16_t API_GET_MESSAGE(uint16_t, CapiFarPointer) { return CAPI_NO_MESSAGE; }
CAPI_ENTRY uint16_t API_PUT_MESSAGE(uint16_t, CapiFarPointer) { return 0; }
CAPI_ENTRY uint16_t API_GET_MANUFACTURER(CapiFarPointer buffer) {
  char* text = static_cast<char*>(DosSelToFlat(buffer));
  if (text != nullptr) std::strcpy(text, "Simulated ISDN adapter");
  return 0;
}
CAPI_ENTRY uint16_t API_GET_VERSION(CapiFarPointer) { return 0; }
CAPI_ENTRY uint16_t API_INSTALLED(void) { return 1; }
CAPI_ENTRY uint16_t API_GET_SERIAL_NUMBER(CapiFarPointer) { return 0; }
CAPI_ENTRY uint16_t API_SET_SIGNAL(uint16_t, CapiFarPointer) { return 0; }
CAPI_ENTRY uint16_t API_MANUFACTURER(uint16_t, CapiFarPointer) { return 0; }
CAPI_ENTRY uint16_t API_GET_ADDRESSMODE(void) { return 0; }
