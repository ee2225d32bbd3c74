// The eleven CAPI 1.1 entry points of a driver module, over the kit's application side
// and the driver's hooks (kKitDriver). Built once, into every driver module.
#include <cstring>

#include "kit/application.h"
#include "os2/os2.h"

namespace {

// The flat address of an application buffer of size bytes, null when the far address
// is null, unknown, or does not reach that far.
uint8_t* ApplicationBuffer(CapiFarPointer address, size_t size) {
  if (TileRoom(address) < size) return nullptr;
  return static_cast<uint8_t*>(DosSelToFlat(address));
}

// A text of the driver into an application buffer of size bytes; empty when the
// driver knows none.
uint16_t GetText(CapiFarPointer buffer, size_t size, int (*text)(char*, size_t)) {
  char* out = reinterpret_cast<char*>(ApplicationBuffer(buffer, size));
  if (out == nullptr) return CAPI_MESSAGE_ERROR;
  out[0] = '\0';
  if (kKitDriver.prepare() != 0 || text(out, size) != 0) {
    out[0] = '\0';
    return CAPI_MESSAGE_ERROR;
  }
  out[size - 1] = '\0';
  return 0;
}

}  // namespace

CAPI_ENTRY uint16_t API_INSTALLED(void) { return kKitDriver.prepare() == 0 ? 1 : 0; }

CAPI_ENTRY uint16_t API_GET_MANUFACTURER(CapiFarPointer buffer) {
  return GetText(buffer, kCapiManufacturerSize, kKitDriver.manufacturer);
}

CAPI_ENTRY uint16_t API_GET_VERSION(CapiFarPointer buffer) {
  return GetText(buffer, kCapiVersionSize, kKitDriver.version);
}

CAPI_ENTRY uint16_t API_GET_SERIAL_NUMBER(CapiFarPointer buffer) {
  return GetText(buffer, kCapiVersionSize, kKitDriver.serial);
}

CAPI_ENTRY uint16_t API_REGISTER(CapiFarPointer messageBuffer, uint16_t messageCount,
                                 uint16_t level3Count, uint16_t dataBlockCount,
                                 uint16_t dataBlockLength) {
  (void)messageCount;  // the kit's queue has a size of its own
  if (KitApplId() != 0) return 0;
  uint8_t* buffer = ApplicationBuffer(messageBuffer, kKitMaxMessage);
  if (buffer == nullptr || kKitDriver.prepare() != 0) return 0;
  KitSettings settings;
  KitLoadSettings(&settings, kKitDriver.part);
  uint16_t applId = KitBeginRegistration(buffer, messageBuffer, &settings);
  // Answered at once: the driver's source is reached in the background.
  if (applId != 0) kKitDriver.start(level3Count, dataBlockCount, dataBlockLength);
  return applId;
}

CAPI_ENTRY uint16_t API_RELEASE(uint16_t applId) {
  if (!KitIsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  KitEndRegistration();
  kKitDriver.stop();
  return 0;
}

CAPI_ENTRY uint16_t API_SET_SIGNAL(uint16_t applId, CapiFarPointer signalRoutine) {
  if (!KitIsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  void* routine = DosSelToFlat(signalRoutine);
  if (routine == nullptr) return CAPI_MESSAGE_ERROR;
  KitSetSignalRoutine(reinterpret_cast<CapiSignalRoutine>(routine));
  return 0;
}

CAPI_ENTRY uint16_t API_GET_MESSAGE(uint16_t applId, CapiFarPointer messageAddress) {
  if (!KitIsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  CapiFarPointer* address =
      reinterpret_cast<CapiFarPointer*>(ApplicationBuffer(messageAddress, sizeof(CapiFarPointer)));
  if (address == nullptr) return CAPI_MESSAGE_ERROR;
  CapiFarPointer at = 0;
  uint16_t result = KitFetch(&at);
  if (result != 0 && kKitDriver.refill != nullptr) {
    uint16_t refilled = kKitDriver.refill();
    result = KitFetch(&at);
    if (result != 0 && refilled == CAPI_MESSAGE_LOST) result = refilled;
  }
  if (result == 0) *address = at;
  return result;
}

CAPI_ENTRY uint16_t API_PUT_MESSAGE(uint16_t applId, CapiFarPointer message) {
  if (!KitIsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  const uint8_t* bytes = ApplicationBuffer(message, 8);
  if (bytes == nullptr) return CAPI_MESSAGE_ERROR;
  size_t length = ReadCapiWord(bytes, 0);
  if (length < 8 || length > kKitMaxPut || length > TileRoom(message)) return CAPI_MESSAGE_ERROR;
  // A copy: the application may change its buffer while the driver reads it.
  uint8_t copy[kKitMaxPut];
  memcpy(copy, bytes, length);
  if (kKitDriver.put != nullptr) return kKitDriver.put(copy, length);
  return KitTake(copy, length);
}

// Manufacturer-specific functions: no driver of ours has any.
CAPI_ENTRY uint16_t API_MANUFACTURER(uint16_t function, CapiFarPointer data) {
  (void)function;
  (void)data;
  return CAPI_COMMAND_ERROR;
}

CAPI_ENTRY uint16_t API_GET_ADDRESSMODE(void) { return 0; }
