// CAPI 2.0 bridge: the eleven CAPI 1.1 entry points of a driver library, carried out over
// Debian's libcapi20 (a kernel CAPI device, or remote CAPI to a router such as a FRITZ!Box).
//
// The connection to the stack is made and kept in the background (bridge/link.h): the
// registration the application gets is the bridge's own and outlives the stack's, which
// is made again whenever the connection is; the application's LISTEN_REQ is kept and sent
// again each time. One registration at a time.
#include "bridge/bridge.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bridge/link.h"
#include "os2/os2.h"
#include "wire/capi_wire.h"

namespace {

// The ApplID the application gets: the bridge's own, whatever the stack's is.
constexpr uint16_t kBridgeApplId = 1;
// Stack messages handled in one API_GET_MESSAGE before it returns (the rest are seen
// at the next call): bounds the time of one call when the stack sends only what the
// application does not see.
constexpr int kMaxDropsPerFetch = 64;

// The registration. Written by API_REGISTER and API_RELEASE, read by the others.
constinit std::atomic<uint16_t> RegisteredApplId{0};
constinit uint8_t* MessageBuffer11;  // where messages for the application are written
constinit CapiFarPointer MessageBufferFar;
// The translation state and the registration on the stack it belongs to; used by the
// thread that fetches (the masks also by the one that puts the LISTEN_REQ).
constinit BridgeState Translation;
constinit unsigned TranslationGeneration = 0;

bool IsRegistered(uint16_t applId) { return applId != 0 && applId == RegisteredApplId.load(); }

// Copies a text into a buffer of the application of size bytes, cut to fit.
void CopyText(char* out, size_t size, const uint8_t* text, size_t textSize) {
  size_t n = strnlen(reinterpret_cast<const char*>(text), textSize);
  if (n >= size) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

// The flat address of an application buffer of size bytes, null when the far address
// is null, unknown, or does not reach that far.
uint8_t* ApplicationBuffer(CapiFarPointer address, size_t size) {
  if (TileRoom(address) < size) return nullptr;
  return static_cast<uint8_t*>(DosSelToFlat(address));
}

}  // namespace

CAPI_ENTRY uint16_t API_INSTALLED(void) { return LinkStart() == 0 ? 1 : 0; }

CAPI_ENTRY uint16_t API_GET_MANUFACTURER(CapiFarPointer buffer) {
  char* out = reinterpret_cast<char*>(ApplicationBuffer(buffer, kCapiManufacturerSize));
  if (out == nullptr) return CAPI_MESSAGE_ERROR;
  out[0] = '\0';
  uint8_t text[64] = {};
  if (LinkStart() != 0 || LinkManufacturer(text) != 0) return CAPI_MESSAGE_ERROR;
  CopyText(out, kCapiManufacturerSize, text, sizeof text);
  return 0;
}

CAPI_ENTRY uint16_t API_GET_VERSION(CapiFarPointer buffer) {
  char* out = reinterpret_cast<char*>(ApplicationBuffer(buffer, kCapiVersionSize));
  if (out == nullptr) return CAPI_MESSAGE_ERROR;
  out[0] = '\0';
  // Four 32-bit words: CAPI major and minor, manufacturer major and minor.
  uint8_t version[16] = {};
  if (LinkStart() != 0 || LinkVersion(version) != 0) return CAPI_MESSAGE_ERROR;
  unsigned words[4];
  memcpy(words, version, sizeof words);
  snprintf(out, kCapiVersionSize, "%u.%u/%u.%u", words[0], words[1], words[2], words[3]);
  return 0;
}

CAPI_ENTRY uint16_t API_GET_SERIAL_NUMBER(CapiFarPointer buffer) {
  char* out = reinterpret_cast<char*>(ApplicationBuffer(buffer, kCapiVersionSize));
  if (out == nullptr) return CAPI_MESSAGE_ERROR;
  out[0] = '\0';
  uint8_t serial[8] = {};
  if (LinkStart() != 0 || LinkSerialNumber(serial) != 0) return CAPI_MESSAGE_ERROR;
  CopyText(out, kCapiVersionSize, serial, sizeof serial);
  return 0;
}

CAPI_ENTRY uint16_t API_REGISTER(CapiFarPointer messageBuffer, uint16_t messageCount,
                                 uint16_t level3Count, uint16_t dataBlockCount,
                                 uint16_t dataBlockLength) {
  (void)messageCount;  // CAPI 2.0 sizes its queue itself
  if (RegisteredApplId.load() != 0) return 0;
  uint8_t* buffer = ApplicationBuffer(messageBuffer, kBridgeMaxMessage11);
  if (buffer == nullptr || LinkStart() != 0) return 0;
  LoadBridgeSettings(&Translation.settings);
  ResetBridgeState(&Translation);
  MessageBuffer11 = buffer;
  MessageBufferFar = messageBuffer;
  RegisteredApplId.store(kBridgeApplId);
  // Answered at once: the stack is registered with as soon as it can be reached.
  LinkRegister(level3Count, dataBlockCount, dataBlockLength);
  return kBridgeApplId;
}

CAPI_ENTRY uint16_t API_RELEASE(uint16_t applId) {
  if (!IsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  RegisteredApplId.store(0);
  LinkStop();
  return 0;
}

CAPI_ENTRY uint16_t API_SET_SIGNAL(uint16_t applId, CapiFarPointer signalRoutine) {
  if (!IsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  void* routine = DosSelToFlat(signalRoutine);
  if (routine == nullptr) return CAPI_MESSAGE_ERROR;
  LinkSetSignal(reinterpret_cast<CapiSignalRoutine>(routine));
  return 0;
}

CAPI_ENTRY uint16_t API_GET_MESSAGE(uint16_t applId, CapiFarPointer messageAddress) {
  if (!IsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  CapiFarPointer* address =
      reinterpret_cast<CapiFarPointer*>(ApplicationBuffer(messageAddress, sizeof(CapiFarPointer)));
  if (address == nullptr) return CAPI_MESSAGE_ERROR;
  uint16_t result = CAPI_NO_MESSAGE;
  for (int handled = 0; handled < kMaxDropsPerFetch; handled++) {
    uint8_t message20[kLinkMaxMessage];
    size_t length = 0;
    unsigned generation = 0;
    uint16_t got = LinkReceive(message20, &length, &generation);
    if (got != 0) {
      if (got == CAPI_MESSAGE_LOST) result = got;
      break;
    }
    if (generation != TranslationGeneration) {
      // The calls of a registration that is gone are over; what the application still
      // answers of them is not passed on. The listen masks stay.
      for (BridgeCall& call : Translation.calls) call = {0, 0};
      TranslationGeneration = generation;
    }
    uint8_t message11[kBridgeMaxMessage11];
    uint8_t answer20[12];
    size_t length11 = 0, length20 = 0;
    BridgeUpResult up = TranslateUp(&Translation, message20, length, applId, message11, &length11,
                                    answer20, &length20);
    if (up == BridgeAnswer) LinkSend(answer20, length20);
    if (up != BridgePassUp) continue;
    memcpy(MessageBuffer11, message11, length11);
    *address = MessageBufferFar;
    result = 0;
    break;
  }
  LinkFetched();
  return result;
}

CAPI_ENTRY uint16_t API_PUT_MESSAGE(uint16_t applId, CapiFarPointer message) {
  if (!IsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  const uint8_t* message11 = ApplicationBuffer(message, 8);
  if (message11 == nullptr) return CAPI_MESSAGE_ERROR;
  size_t length = ReadCapiWord(message11, 0);
  if (length < 8 || length > kBridgeMaxPut11 || length > TileRoom(message))
    return CAPI_MESSAGE_ERROR;
  uint8_t copy[kBridgeMaxPut11];
  memcpy(copy, message11, length);
  uint8_t message20[26];
  size_t length20 = 0;
  uint16_t refused = TranslateDown(&Translation, copy, length, LinkApplId(), message20, &length20);
  if (refused != 0) return refused;
  if (length20 >= 6 && ReadCapiWord(message20, 4) == kListenReq20)
    return LinkListen(message20, length20);
  return LinkSend(message20, length20);
}

// Manufacturer-specific functions: the bridge has none.
CAPI_ENTRY uint16_t API_MANUFACTURER(uint16_t function, CapiFarPointer data) {
  (void)function;
  (void)data;
  return CAPI_COMMAND_ERROR;
}

CAPI_ENTRY uint16_t API_GET_ADDRESSMODE(void) { return 0; }
