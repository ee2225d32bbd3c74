// Translation between CAPI 1.1 and CAPI 2.0 messages, the bridge's call filter and its
// table of PLCIs.
#include <cstring>

#include "bridge/bridge.h"

namespace {

constexpr uint8_t kListenCommand = 0x05;
constexpr uint8_t kDisconnectCommand = 0x04;
constexpr uint8_t kInfo11Command = 0x07;
constexpr uint8_t kInfo20Command = 0x08;
constexpr uint8_t kRequest20 = 0x80;
constexpr uint8_t kResponse20 = 0x83;
constexpr uint8_t kConfirmation11 = 0x01;
constexpr uint8_t kIndication11 = 0x02;

// Every CIP value the stack knows: the bridge listens to all calls and filters them itself.
constexpr uint32_t kEveryCip = 0x1FFF03FF;

// The 8-byte header of a built message; the message number travels unchanged both ways,
// so the application's responses carry the numbers of the stack's indications.
void PutHeader(uint8_t* out, size_t length, uint16_t applId, uint8_t command, uint8_t subcommand,
               uint16_t number) {
  WriteCapiWord(out, 0, static_cast<uint16_t>(length));
  WriteCapiWord(out, 2, applId);
  out[4] = command;
  out[5] = subcommand;
  WriteCapiWord(out, 6, number);
}

// CAPI 1.1 counts controllers from 0, CAPI 2.0 from 1; the low seven bits of a CAPI 2.0
// PLCI or controller word name the controller.
uint8_t Controller11(uint32_t controller20) {
  uint32_t number = controller20 & 0x7F;
  return static_cast<uint8_t>(number > 0 ? number - 1 : 0);
}

BridgeCall* FindCall20(BridgeState* state, uint32_t plci20) {
  if (plci20 == 0) return nullptr;
  for (BridgeCall& call : state->calls)
    if (call.plci20 == plci20) return &call;
  return nullptr;
}

BridgeCall* FindCall11(BridgeState* state, uint16_t plci11) {
  BridgeCall& call = state->calls[plci11 % kBridgeCalls];
  return call.plci20 != 0 && call.plci11 == plci11 ? &call : nullptr;
}

// A new 16-bit PLCI for the call, never 0; its slot is plci11 modulo the table size, so
// a PLCI handed out names its call until kBridgeCalls more calls have come.
uint16_t AddCall(BridgeState* state, uint32_t plci20) {
  if (BridgeCall* stale = FindCall20(state, plci20)) stale->plci20 = 0;
  uint16_t plci11 = static_cast<uint16_t>(state->lastPlci11 + 1);
  if (plci11 == 0) plci11 = 1;
  state->lastPlci11 = plci11;
  state->calls[plci11 % kBridgeCalls] = {plci20, plci11};
  return plci11;
}

// The stack's own answer to an indication the application is not told of: the response
// with the indication's message number and PLCI.
BridgeUpResult Answer(const uint8_t* message20, uint8_t* out20, size_t* length20) {
  PutHeader(out20, 12, ReadCapiWord(message20, 2), message20[4], kResponse20,
            ReadCapiWord(message20, 6));
  WriteCapiDword(out20, 8, ReadCapiDword(message20, 8));
  *length20 = 12;
  return BridgeAnswer;
}

BridgeUpResult ConnectIndUp(BridgeState* state, const uint8_t* message20, size_t length,
                            uint16_t applId11, uint8_t* out11, size_t* length11) {
  // PLCI, CIP value, then the called and the calling party number structs.
  if (length < 15) return BridgeDrop;
  const uint8_t* called = message20 + 14;
  size_t callingAt = 15 + called[0];
  if (callingAt >= length || callingAt + 1 + message20[callingAt] > length) return BridgeDrop;
  const uint8_t* calling = message20 + callingAt;

  uint8_t eaz = EazOfCalledNumber(&state->settings, called);
  int si = ServiceIndicatorOfCip(ReadCapiWord(message20, 12));
  if (si < 0 || si > 15) return BridgeDrop;
  if (!(state->eazMask.load() & (1u << (eaz - '0')))) return BridgeDrop;
  if (!(state->siMask.load() & (1u << si))) return BridgeDrop;

  size_t carried = CallingNumber11(&state->settings, calling, out11 + 15, kBridgeMaxMessage11 - 15);
  uint32_t plci20 = ReadCapiDword(message20, 8);
  size_t total = 15 + carried;
  PutHeader(out11, total, applId11, 0x02, kIndication11, ReadCapiWord(message20, 6));
  WriteCapiWord(out11, 8, AddCall(state, plci20));
  out11[10] = Controller11(plci20);
  out11[11] = static_cast<uint8_t>(si);
  out11[12] = 0;  // additional information: CAPI 2.0 does not give it
  out11[13] = eaz;
  out11[14] = static_cast<uint8_t>(carried);
  *length11 = total;
  return BridgePassUp;
}

// Type of number (bits 7 to 5 of the type/plan octet).
constexpr uint8_t kTypeOfNumber = 0x70;
constexpr uint8_t kInternationalNumber = 0x10;

// Whether digits (length bytes) already carry the prefix: they begin with it, or, for an
// international number, with the "+" that stands for any international prefix.
bool CarriesPrefix(const uint8_t* digits, size_t length, const char* prefix, uint8_t typeAndPlan) {
  size_t prefixLength = strlen(prefix);
  if (length >= prefixLength && memcmp(digits, prefix, prefixLength) == 0) return true;
  return (typeAndPlan & kTypeOfNumber) == kInternationalNumber && digits[0] == '+';
}

}  // namespace

size_t CallingNumber11(const KitSettings* settings, const uint8_t* calling20, uint8_t* content,
                       size_t room) {
  size_t length = calling20[0];
  const uint8_t* field = calling20 + 1;
  // The octets that describe the number end at the first one with its top bit set; the
  // digits follow them, in both versions.
  size_t octets = 0;
  while (octets < length && !(field[octets] & 0x80)) octets++;
  octets++;
  const char* prefix = octets < length ? KitPrefixOfNumber(settings, field[0]) : nullptr;
  if (prefix != nullptr && prefix[0] != '\0') {
    const uint8_t* digits = field + octets;
    size_t digitCount = length - octets;
    size_t added = CarriesPrefix(digits, digitCount, prefix, field[0]) ? 0 : strlen(prefix);
    // A number too long for the message with its prefix goes up as it came (its type
    // still saying what its digits are) rather than lose digits.
    if (length + added <= room) {
      memcpy(content, field, octets);
      content[0] = static_cast<uint8_t>(field[0] & ~kTypeOfNumber);
      memcpy(content + octets, prefix, added);
      memcpy(content + octets + added, digits, digitCount);
      return length + added;
    }
  }
  size_t carried = length < room ? length : room;
  memcpy(content, field, carried);
  return carried;
}

void ResetBridgeState(BridgeState* state) {
  state->eazMask.store(0);
  state->siMask.store(0);
  for (BridgeCall& call : state->calls) call = {0, 0};
  state->lastPlci11 = 0;
}

int ServiceIndicatorOfCip(uint16_t cip) {
  // From the CIP value of CAPI 2.0 to the 1TR6 service indicator of CAPI 1.1, as Linux's
  // CAPI driver mapped them: speech, 3.1 kHz audio, 7 kHz audio, unrestricted digital
  // with tones, telephony and 7 kHz telephony are telephony (1); fax group 2/3 is 2; fax
  // group 4 is 4; teletex basic/mixed is 10; teletex basic/processable and teletex basic
  // are 9; videotex is 15; both video telephony values are 16; no predefined profile,
  // unrestricted and restricted digital, video, packet mode, 56 kbit/s, telex, X.400 and
  // X.200 are data (7). Reserved values have no indicator.
  static const int8_t kSiOfCip[] = {
      7,  1,  7,  7,  1,  1,  7,  7, 7, 1,     // CIP 0 to 9
      -1, -1, -1, -1, -1, -1,                  // 10 to 15, reserved
      1,  2,  4,  10, 9,  9,  15, 7, 7, 7, 1,  // 16 to 26
      16, 16,                                  // 27 and 28
  };
  return cip < sizeof kSiOfCip ? kSiOfCip[cip] : -1;
}

uint8_t EazOfCalledNumber(const KitSettings* settings, const uint8_t* called) {
  // Without an EAZ on the line (Euro-ISDN), the called MSN stands for it; the first
  // content byte is the type/plan octet, not a digit.
  if (called[0] < 2) return '0';
  return KitEazOfMsn(settings, called + 2, called[0] - 1u);
}

BridgeUpResult TranslateUp(BridgeState* state, const uint8_t* message20, size_t length,
                           uint16_t applId11, uint8_t* out11, size_t* length11, uint8_t* out20,
                           size_t* length20) {
  if (length < 8) return BridgeDrop;
  uint16_t code = ReadCapiWord(message20, 4);
  uint16_t number = ReadCapiWord(message20, 6);
  switch (code) {
    case kListenConf20:
      if (length < 14) return BridgeDrop;
      PutHeader(out11, 11, applId11, kListenCommand, kConfirmation11, number);
      out11[8] = Controller11(ReadCapiDword(message20, 8));
      WriteCapiWord(out11, 9, ReadCapiWord(message20, 12));
      *length11 = 11;
      return BridgePassUp;
    case kConnectInd20:
      return ConnectIndUp(state, message20, length, applId11, out11, length11);
    case kDisconnectInd20: {
      if (length < 14) return BridgeDrop;
      BridgeCall* call = FindCall20(state, ReadCapiDword(message20, 8));
      if (call == nullptr) return Answer(message20, out20, length20);
      PutHeader(out11, 12, applId11, kDisconnectCommand, kIndication11, number);
      WriteCapiWord(out11, 8, call->plci11);
      WriteCapiWord(out11, 10, ReadCapiWord(message20, 12));  // the reason, as the stack gives it
      *length11 = 12;
      return BridgePassUp;
    }
    case kInfoInd20: {
      if (length < 15 || 15 + static_cast<size_t>(message20[14]) > length) return BridgeDrop;
      BridgeCall* call = FindCall20(state, ReadCapiDword(message20, 8));
      if (call == nullptr) return Answer(message20, out20, length20);
      size_t carried = message20[14];
      static_assert(13 + 255 <= kBridgeMaxMessage11, "an info element of any length fits");
      PutHeader(out11, 13 + carried, applId11, kInfo11Command, kIndication11, number);
      WriteCapiWord(out11, 8, call->plci11);
      WriteCapiWord(out11, 10, ReadCapiWord(message20, 12));
      out11[12] = static_cast<uint8_t>(carried);
      memcpy(out11 + 13, message20 + 15, carried);
      *length11 = 13 + carried;
      return BridgePassUp;
    }
    default:
      return BridgeDrop;
  }
}

uint16_t TranslateDown(BridgeState* state, const uint8_t* message11, size_t length,
                       uint16_t applId20, uint8_t* out20, size_t* length20) {
  if (length < 8) return CAPI_MESSAGE_ERROR;
  uint16_t code = ReadCapiWord(message11, 4);
  uint16_t number = ReadCapiWord(message11, 6);
  switch (code) {
    case CAPI_LISTEN_REQ:
      if (length < 17) return CAPI_MESSAGE_ERROR;
      state->eazMask.store(ReadCapiWord(message11, 13));
      state->siMask.store(ReadCapiWord(message11, 15));
      PutHeader(out20, 26, applId20, kListenCommand, kRequest20, number);
      WriteCapiDword(out20, 8, static_cast<uint32_t>(message11[8]) + 1);
      WriteCapiDword(out20, 12,
                     ReadCapiDword(message11, 9));  // the info mask, as the application asks
      WriteCapiDword(out20, 16, kEveryCip);
      WriteCapiDword(out20, 20, 0);
      out20[24] = 0;  // no calling party number of our own
      out20[25] = 0;  // nor a calling subaddress
      *length20 = 26;
      return 0;
    case CAPI_DISCONNECT_RESP:
    case CAPI_INFO_RESP: {
      if (length < 10) return CAPI_MESSAGE_ERROR;
      BridgeCall* call = FindCall11(state, ReadCapiWord(message11, 8));
      if (call == nullptr) return CAPI_MESSAGE_ERROR;
      uint8_t command = code == CAPI_INFO_RESP ? kInfo20Command : kDisconnectCommand;
      PutHeader(out20, 12, applId20, command, kResponse20, number);
      WriteCapiDword(out20, 8, call->plci20);
      if (code == CAPI_DISCONNECT_RESP) call->plci20 = 0;
      *length20 = 12;
      return 0;
    }
    default:
      return CAPI_COMMAND_ERROR;
  }
}
