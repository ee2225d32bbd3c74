// CAPI 1.1 message layouts: building requests and responses, reading indications.
#include <cstring>

#include "capi/messages.h"

namespace {

// Field offsets, header included.
constexpr ULONG kTotalLength = 0;
constexpr ULONG kApplId = 2;
constexpr ULONG kCode = 4;
constexpr ULONG kMessageNumber = 6;
constexpr ULONG kPlci = 8;
constexpr ULONG kListenController = 8;
constexpr ULONG kListenInfoMask = 9;
constexpr ULONG kListenEazMask = 13;
constexpr ULONG kListenSiMask = 15;
constexpr ULONG kListenConfInfo = 9;
constexpr ULONG kConnectEaz = 13;
constexpr ULONG kConnectNumber = 14;

constexpr USHORT kListenLength = 17;
constexpr USHORT kResponseLength = 10;
constexpr ULONG kListenInfo = 0x40;

// Whether a received message of length bytes holds the field of the given width at offset.
bool Holds(ULONG length, ULONG offset, ULONG width) { return offset + width <= length; }

void BuildHeader(CapiMessage* message, USHORT totalLength, USHORT applId, USHORT code,
                 USHORT messageNumber) {
  std::memset(message->bytes, 0, sizeof message->bytes);
  WriteCapiWord(message->bytes, kTotalLength, totalLength);
  WriteCapiWord(message->bytes, kApplId, applId);
  WriteCapiWord(message->bytes, kCode, code);
  WriteCapiWord(message->bytes, kMessageNumber, messageNumber);
}

}  // namespace

void BuildListenRequest(CapiMessage* message, USHORT applId, USHORT eazMask, USHORT siMask) {
  BuildHeader(message, kListenLength, applId, CAPI_LISTEN_REQ, 0);
  message->bytes[kListenController] = 0;
  WriteCapiDword(message->bytes, kListenInfoMask, kListenInfo);
  WriteCapiWord(message->bytes, kListenEazMask, eazMask);
  WriteCapiWord(message->bytes, kListenSiMask, siMask);
}

ULONG ReceivedLength(const BYTE* message, ULONG room) {
  if (!Holds(room, kTotalLength, 2)) return 0;
  ULONG total = ReadCapiWord(message, kTotalLength);
  return total < room ? total : room;
}

int BuildIndicationResponse(CapiMessage* message, USHORT applId, const BYTE* indication,
                            ULONG length) {
  if (!Holds(length, kPlci, 2)) return 1;
  BuildHeader(message, kResponseLength, applId, CapiMessageCode(indication, length) | 0x0100,
              ReadCapiWord(indication, kMessageNumber));
  WriteCapiWord(message->bytes, kPlci, ReadCapiWord(indication, kPlci));
  return 0;
}

USHORT CapiMessageCode(const BYTE* message, ULONG length) {
  return Holds(length, kCode, 2) ? ReadCapiWord(message, kCode) : 0;
}

USHORT ReadListenInfo(const BYTE* listenConf, ULONG length) {
  return Holds(length, kListenConfInfo, 2) ? ReadCapiWord(listenConf, kListenConfInfo) : 0;
}

int ReadCalledEaz(const BYTE* connectInd, ULONG length) {
  return Holds(length, kConnectEaz, 1) ? connectInd[kConnectEaz] : -1;
}

void ReadCallingPartyNumber(const BYTE* connectInd, ULONG length,
                            BYTE field[CAPI_NUMBER_FIELD_SIZE]) {
  ULONG content = 0;
  if (Holds(length, kConnectNumber, 1)) {
    content = connectInd[kConnectNumber];
    if (kConnectNumber + 1 + content > length) content = length - kConnectNumber - 1;
  }
  field[0] = static_cast<BYTE>(content);
  if (content > 0) std::memcpy(field + 1, connectInd + kConnectNumber + 1, content);
  field[content + 1] = 0;
}
