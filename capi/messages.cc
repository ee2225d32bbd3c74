// CAPI 1.1 message layouts: building requests and responses, reading indications.
#include <cstring>

#include "capi/messages.h"

namespace {

constexpr ULONG kListenInfo = 0x40;

// Whether a received message of length bytes holds the field of the given width at offset.
bool Holds(ULONG length, ULONG offset, ULONG width) { return offset + width <= length; }

// Clears the whole buffer first, so it must run before any parameter is written; parameters a
// builder does not set stay zero.
void BuildHeader(CapiMessage* message, USHORT totalLength, USHORT applId, USHORT code,
                 USHORT messageNumber) {
  std::memset(message->bytes, 0, sizeof message->bytes);
  WriteCapiWord(message->bytes, kCapiTotalLength, totalLength);
  WriteCapiWord(message->bytes, kCapiApplId, applId);
  WriteCapiWord(message->bytes, kCapiCode, code);
  WriteCapiWord(message->bytes, kCapiMessageNumber, messageNumber);
}

}  // namespace

void BuildListenRequest(CapiMessage* message, USHORT applId, USHORT eazMask, USHORT siMask) {
  BuildHeader(message, kCapiListenReqLength, applId, CAPI_LISTEN_REQ, 0);
  message->bytes[kCapiListenController] = 0;
  WriteCapiDword(message->bytes, kCapiListenInfoMask, kListenInfo);
  WriteCapiWord(message->bytes, kCapiListenEazMask, eazMask);
  WriteCapiWord(message->bytes, kCapiListenSiMask, siMask);
}

// With room 100, a Total length of 40 gives 40 and one of 500 gives 100. A result of 0 makes the
// readers below return their missing-field values.
ULONG ReceivedLength(const BYTE* message, ULONG room) {
  if (!Holds(room, kCapiTotalLength, 2)) return 0;
  ULONG total = ReadCapiWord(message, kCapiTotalLength);
  return total < room ? total : room;
}

int BuildIndicationResponse(CapiMessage* message, USHORT applId, const BYTE* indication,
                            ULONG length) {
  // Checked before BuildHeader so that a refused indication leaves message untouched. It also
  // covers the message number, which is read without its own check and lies ahead of the PLCI.
  if (!Holds(length, kCapiPlci, 2)) return 1;
  BuildHeader(message, kCapiResponseLength, applId,
              CapiResponseCode(CapiMessageCode(indication, length)),
              ReadCapiWord(indication, kCapiMessageNumber));
  // The indication is read again after message was cleared, so the two must not share a buffer.
  WriteCapiWord(message->bytes, kCapiPlci, ReadCapiWord(indication, kCapiPlci));
  return 0;
}

USHORT CapiMessageCode(const BYTE* message, ULONG length) {
  return Holds(length, kCapiCode, 2) ? ReadCapiWord(message, kCapiCode) : 0;
}

USHORT ReadListenInfo(const BYTE* listenConf, ULONG length) {
  return Holds(length, kCapiListenConfInfo, 2) ? ReadCapiWord(listenConf, kCapiListenConfInfo) : 0;
}

// Returns int so that -1 stays distinct from every word value, 0 to 65535.
int ReadPlci(const BYTE* indication, ULONG length) {
  return Holds(length, kCapiPlci, 2) ? ReadCapiWord(indication, kCapiPlci) : -1;
}

int ReadDisconnectInfo(const BYTE* disconnectInd, ULONG length) {
  return Holds(length, kCapiDisconnectInfo, 2) ? ReadCapiWord(disconnectInd, kCapiDisconnectInfo)
                                               : -1;
}

int ReadServiceIndicator(const BYTE* connectInd, ULONG length) {
  return Holds(length, kCapiConnectSi, 1) ? connectInd[kCapiConnectSi] : -1;
}

int ReadCalledEaz(const BYTE* connectInd, ULONG length) {
  return Holds(length, kCapiConnectEaz, 1) ? connectInd[kCapiConnectEaz] : -1;
}

void ReadCallingPartyNumber(const BYTE* connectInd, ULONG length,
                            BYTE field[CAPI_NUMBER_FIELD_SIZE]) {
  ULONG content = 0;
  if (Holds(length, kCapiConnectNumber, 1)) {
    content = connectInd[kCapiConnectNumber];
    // If the length byte says 20 but 5 bytes remain, content becomes 5. The subtraction cannot
    // wrap, because the check above proved the length byte itself lies inside the message.
    if (kCapiConnectNumber + 1 + content > length) content = length - kCapiConnectNumber - 1;
  }
  // Stores the count after cutting, so the length byte agrees with the bytes copied.
  field[0] = static_cast<BYTE>(content);
  if (content > 0) std::memcpy(field + 1, connectInd + kCapiConnectNumber + 1, content);
  // At the largest content, 255, the NUL lands at index 256, the last byte of field.
  field[content + 1] = 0;
}
