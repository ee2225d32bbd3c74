// CAPI 2.0 bridge: a driver on the kit, carried out over Debian's libcapi20 (a kernel CAPI
// device, or remote CAPI to a router such as a FRITZ!Box).
//
// The connection to the stack is made and kept in the background (bridge/connection.h):
// the registration the application gets is the kit's and outlives the stack's, which is
// made again whenever the connection is; the application's LISTEN_REQ is kept and sent
// again each time. What the stack sends is fetched when the application fetches from the
// kit's empty queue, translated, and queued.
#include <cstdio>
#include <cstring>

#include "bridge/bridge.h"
#include "bridge/connection.h"
#include "kit/kit.h"

namespace {

// Stack messages handled in one API_GET_MESSAGE before it returns (the rest are seen
// at the next call): bounds the time of one call when the stack sends only what the
// application does not see.
constexpr int kMaxDropsPerFetch = 64;

// The translation state and the registration on the stack it belongs to; used by the
// thread that fetches (the masks also by the one that puts the LISTEN_REQ).
constinit BridgeState Translation;
constinit unsigned TranslationGeneration = 0;

// Copies a text of the stack into out (size bytes), cut to fit.
void CopyText(char* out, size_t size, const uint8_t* text, size_t textSize) {
  size_t n = strnlen(reinterpret_cast<const char*>(text), textSize);
  if (n >= size) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

int Prepare() { return LinkStart(); }

void Start(unsigned level3Count, unsigned dataBlockCount, unsigned dataBlockLength) {
  Translation.settings = *KitCurrentSettings();
  ResetBridgeState(&Translation);
  LinkRegister(level3Count, dataBlockCount, dataBlockLength);
}

int Manufacturer(char* out, size_t size) {
  uint8_t text[64] = {};
  if (LinkManufacturer(text) != 0) return -1;
  CopyText(out, size, text, sizeof text);
  return 0;
}

int Version(char* out, size_t size) {
  // Four 32-bit words: CAPI major and minor, manufacturer major and minor.
  uint8_t version[16] = {};
  if (LinkVersion(version) != 0) return -1;
  unsigned words[4];
  memcpy(words, version, sizeof words);
  snprintf(out, size, "%u.%u/%u.%u", words[0], words[1], words[2], words[3]);
  return 0;
}

int Serial(char* out, size_t size) {
  uint8_t serial[8] = {};
  if (LinkSerialNumber(serial) != 0) return -1;
  CopyText(out, size, serial, sizeof serial);
  return 0;
}

uint16_t Put(const uint8_t* message11, size_t length) {
  uint8_t message20[26];
  size_t length20 = 0;
  uint16_t refused =
      TranslateDown(&Translation, message11, length, LinkApplId(), message20, &length20);
  if (refused != 0) return refused;
  if (length20 >= 6 && ReadCapiWord(message20, 4) == kListenReq20)
    return LinkListen(message20, length20);
  return LinkSend(message20, length20);
}

uint16_t Refill() {
  uint16_t result = 0;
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
    BridgeUpResult up = TranslateUp(&Translation, message20, length, KitApplId(), message11,
                                    &length11, answer20, &length20);
    if (up == BridgeAnswer) LinkSend(answer20, length20);
    if (up == BridgePassUp && KitQueueMessage(message11, length11) == 0) break;
  }
  LinkFetched();
  return result;
}

}  // namespace

const KitDriver kKitDriver = {"bridge", Prepare, Start, LinkStop, Manufacturer,
                              Version,  Serial,  Put,   Refill};
