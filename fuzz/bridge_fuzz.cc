// Fuzz target: whole sequences of calls through the bridge's translation, both ways (the
// stack's indications up, the application's requests and responses down), with the
// number settings taken from the input too; every message passed up or down is checked
// against what came in and against a model of the calls the application knows.
//
// Input: a byte of flags (bit 0: a national prefix follows, bit 1: an international
// prefix, bit 2: an MSN map), each given value as a length byte and its bytes; then
// operations, each a byte whose value modulo 8 says what follows:
//   0 stack message: 16-bit length, the bytes     1 application message: length byte, bytes
//   2 CONNECT_IND: call, CIP, called and calling number (a length byte and content each)
//   3 DISCONNECT_IND: call, 16-bit reason          4 INFO_IND: call, 16-bit number, element
//   5 LISTEN_REQ: 16-bit EAZ mask, 16-bit SI mask
//   6 DISCONNECT_RESP, 7 INFO_RESP: which known call (an index), or any PLCI
// A "call" byte names one of 64 stack PLCIs on four controllers.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "tests/support/helpers.h"

namespace {

constexpr uint16_t kApplId11 = 1;
constexpr uint16_t kApplId20 = 5;

using harness::AppendCapiDword;
using harness::AppendCapiWord;
using harness::Bytes;

void Check(bool holds) {
  if (!holds) std::abort();
}

struct Input {
  const uint8_t* data;
  size_t size;
  bool Empty() const { return size == 0; }
  uint8_t Byte() {
    if (size == 0) return 0;
    size--;
    return *data++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  // Up to length bytes, fewer when the input ends.
  Bytes Take(size_t length) {
    if (length > size) length = size;
    Bytes taken(data, data + length);
    data += length;
    size -= length;
    return taken;
  }
};

// The header of a built message; the length is set once the message is whole.
Bytes Header(uint16_t applId, uint8_t command, uint8_t subcommand, uint16_t number) {
  Bytes message = {0, 0};
  AppendCapiWord(&message, applId);
  message.push_back(command);
  message.push_back(subcommand);
  AppendCapiWord(&message, number);
  return message;
}

void Finish(Bytes* message) {
  (*message)[0] = static_cast<uint8_t>(message->size());
  (*message)[1] = static_cast<uint8_t>(message->size() >> 8);
}

uint32_t StackPlci(uint8_t call) {
  return static_cast<uint32_t>(((call & 0x0F) + 1) << 8 | (((call >> 4) & 0x03) + 1));
}

// The calls as the application knows them: its PLCI -> the stack's.
struct Model {
  std::map<uint16_t, uint32_t> calls;
  uint16_t eazMask = 0;
  uint16_t siMask = 0;
  uint16_t number = 0;  // message numbers of the built stack messages
  const KitSettings* settings = nullptr;

  const uint16_t* PlciOf20(uint32_t plci20) const {
    for (const auto& [plci11, known20] : calls)
      if (known20 == plci20) return &plci11;
    return nullptr;
  }
};

// The content of a 1.1 calling number is the 2.0 content as it came, whole (the field holds
// any number), or the 2.0 content whole with its type made unknown and, behind the
// describing octets, the prefix the settings give that type (or nothing, for digits that
// carry it already).
void CheckCallingNumber(const Model& model, const uint8_t* calling20, const uint8_t* content11,
                        size_t length11) {
  size_t length20 = calling20[0];
  const uint8_t* content20 = calling20 + 1;
  Check(length11 <= kBridgeMaxMessage11 - 15);
  if (length11 <= length20 && memcmp(content11, content20, length11) == 0) {
    Check(length11 == length20);
    return;
  }
  Check(length20 >= 2 && length11 >= length20);
  size_t octets = 0;
  while (octets < length20 && !(content20[octets] & 0x80)) octets++;
  octets++;
  Check(octets < length20);
  Check(content11[0] == (content20[0] & 0x8F) && (content20[0] & 0x0F) <= 1);
  Check(memcmp(content11 + 1, content20 + 1, octets - 1) == 0);
  size_t added = length11 - length20;
  Check(memcmp(content11 + octets + added, content20 + octets, length20 - octets) == 0);
  if (added == 0) return;
  const char* prefix = (content20[0] & 0x70) == 0x20 ? model.settings->nationalPrefix
                                                     : model.settings->internationalPrefix;
  Check((content20[0] & 0x70) == 0x20 || (content20[0] & 0x70) == 0x10);
  Check(strlen(prefix) == added && memcmp(content11 + octets, prefix, added) == 0);
}

// Every live slot of the bridge's table is a call of the model, each stack PLCI once.
void CheckTable(const BridgeState& state, const Model& model) {
  size_t live = 0;
  for (size_t i = 0; i < kBridgeCalls; i++) {
    const BridgeCall& call = state.calls[i];
    if (call.plci20 == 0) continue;
    live++;
    Check(call.plci11 % kBridgeCalls == i);
    auto known = model.calls.find(call.plci11);
    Check(known != model.calls.end() && known->second == call.plci20);
  }
  Check(live == model.calls.size());
}

void Up(BridgeState* state, Model* model, const Bytes& message20) {
  Bytes out11(kBridgeMaxMessage11), out20(12);
  size_t length11 = 0, length20 = 0;
  BridgeUpResult result = TranslateUp(state, message20.data(), message20.size(), kApplId11,
                                      out11.data(), &length11, out20.data(), &length20);
  uint16_t code = message20.size() >= 6 ? ReadCapiWord(&message20[0], 4) : 0;
  uint32_t plci20 = message20.size() >= 12 ? ReadCapiDword(&message20[0], 8) : 0;
  const uint16_t* known = model->PlciOf20(plci20);
  bool ended = code == kDisconnectInd20 && message20.size() >= 14;
  bool informed =
      code == kInfoInd20 && message20.size() >= 15 && 15u + message20[14] <= message20.size();
  if (result == BridgeAnswer) {
    Check(code == kDisconnectInd20 || code == kInfoInd20);
    Check(known == nullptr);
    Check(length20 == 12 && ReadCapiWord(&out20[0], 0) == 12 &&
          ReadCapiWord(&out20[0], 2) == ReadCapiWord(&message20[0], 2));
    Check(out20[4] == message20[4] && out20[5] == 0x83 &&
          ReadCapiWord(&out20[0], 6) == ReadCapiWord(&message20[0], 6));
    Check(ReadCapiDword(&out20[0], 8) == plci20);
    return;
  }
  // The end of a call the application knows, and its information, always reach it.
  if (result == BridgeDrop) {
    Check(!((ended || informed) && known != nullptr));
    return;
  }
  Check(result == BridgePassUp);
  Check(length11 >= 8 && length11 <= kBridgeMaxMessage11 && ReadCapiWord(&out11[0], 0) == length11);
  Check(ReadCapiWord(&out11[0], 2) == kApplId11 &&
        ReadCapiWord(&out11[0], 6) == ReadCapiWord(&message20[0], 6));
  uint16_t code11 = ReadCapiWord(&out11[0], 4);
  switch (code11) {
    case 0x0105:
      Check(code == kListenConf20 && length11 == 11);
      break;
    case 0x0202: {
      Check(code == kConnectInd20 && length11 == 15u + out11[14]);
      uint8_t eaz = out11[13];
      Check(eaz >= '0' && eaz <= '9' && (model->eazMask & (1u << (eaz - '0'))));
      Check(out11[11] <= 15 && (model->siMask & (1u << out11[11])));
      uint16_t plci11 = ReadCapiWord(&out11[0], 8);
      Check(plci11 != 0 && model->calls.count(plci11) == 0);
      const uint8_t* calling = &message20[15] + message20[14];
      CheckCallingNumber(*model, calling, &out11[15], out11[14]);
      // A stack PLCI used again, or a slot taken by a newer call, ends the older call.
      if (known != nullptr) model->calls.erase(*known);
      for (auto it = model->calls.begin(); it != model->calls.end();)
        it = it->first % kBridgeCalls == plci11 % kBridgeCalls ? model->calls.erase(it) : ++it;
      // A stack that names no PLCI can never end the call nor hear of it again.
      if (plci20 != 0) model->calls[plci11] = plci20;
      break;
    }
    case 0x0204:
      Check(code == kDisconnectInd20 && length11 == 12 && known != nullptr &&
            ReadCapiWord(&out11[0], 8) == *known);
      break;
    case 0x0207:
      Check(code == kInfoInd20 && length11 == 13u + out11[12] && known != nullptr &&
            ReadCapiWord(&out11[0], 8) == *known);
      break;
    default:
      Check(false);
  }
}

void Down(BridgeState* state, Model* model, const Bytes& message11) {
  // The bridge translates only a message whose Total length it holds whole.
  if (message11.size() < 2) return;
  size_t length = ReadCapiWord(&message11[0], 0);
  if (length < 8 || length > kKitMaxPut || length > message11.size()) return;
  Bytes message(message11.begin(), message11.begin() + static_cast<long>(length));
  Bytes out20(26);
  size_t length20 = 0;
  uint16_t result =
      TranslateDown(state, message.data(), message.size(), kApplId20, out20.data(), &length20);
  uint16_t code = ReadCapiWord(&message[0], 4);
  bool response = code == 0x0304 || code == 0x0307;
  uint16_t plci11 = length >= 10 ? ReadCapiWord(&message[0], 8) : 0;
  auto known = model->calls.find(plci11);
  if (result != 0) {
    Check(result == CAPI_MESSAGE_ERROR || result == CAPI_COMMAND_ERROR);
    // A response for a call the application was told of is never refused.
    Check(!(response && length >= 10 && known != model->calls.end()));
    return;
  }
  Check(ReadCapiWord(&out20[0], 0) == length20 && ReadCapiWord(&out20[0], 2) == kApplId20);
  Check(ReadCapiWord(&out20[0], 6) == ReadCapiWord(&message[0], 6));
  if (code == 0x0005) {
    Check(length >= 17 && length20 == 26 && out20[4] == 0x05 && out20[5] == 0x80);
    model->eazMask = ReadCapiWord(&message[0], 13);
    model->siMask = ReadCapiWord(&message[0], 15);
    Check(state->eazMask.load() == model->eazMask && state->siMask.load() == model->siMask);
    return;
  }
  Check(response && length20 == 12 && known != model->calls.end());
  Check(out20[4] == (code == 0x0304 ? 0x04 : 0x08) && out20[5] == 0x83);
  Check(ReadCapiDword(&out20[0], 8) == known->second);
  if (code == 0x0304) model->calls.erase(known);
}

Bytes Struct(Input* input) {
  Bytes content = input->Take(input->Byte());
  content.insert(content.begin(), static_cast<uint8_t>(content.size()));
  return content;
}

// A response of the application: for a known call picked by index, or for any PLCI.
Bytes Response(Input* input, const Model& model, uint8_t command) {
  uint8_t pick = input->Byte();
  uint16_t plci11 = input->Word();
  if (!(pick & 0x80) && !model.calls.empty()) {
    auto it = model.calls.begin();
    std::advance(it, pick % model.calls.size());
    plci11 = it->first;
  }
  Bytes message = Header(kApplId11, command, 0x03, input->Word());
  AppendCapiWord(&message, plci11);
  Finish(&message);
  return message;
}

// Runs settings values through the reader with its complaints kept off the fuzzer's log.
void ReadSettings(KitSettings* settings, const char* national, const char* international,
                  const char* msns) {
  static const int kQuiet = open("/dev/null", O_WRONLY);
  static const int kErrors = dup(2);
  dup2(kQuiet, 2);
  KitReadSettings(settings, "bridge", national, international, msns);
  dup2(kErrors, 2);
  // What was taken is a map and prefixes the translation can rely on.
  Check(strlen(settings->nationalPrefix) <= kKitMaxPrefix);
  Check(strlen(settings->internationalPrefix) <= kKitMaxPrefix);
  Check(settings->msnCount <= kKitMsns);
  for (size_t i = 0; i < settings->msnCount; i++) {
    const KitMsn& msn = settings->msns[i];
    size_t length = strlen(msn.digits);
    Check(length >= 1 && length <= kKitMaxMsn && strspn(msn.digits, "0123456789") == length);
    Check(msn.eaz >= '0' && msn.eaz <= '9');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input = {data, size};
  uint8_t flags = input.Byte();
  std::string values[3];
  for (int i = 0; i < 3; i++)
    if (flags & (1 << i)) {
      Bytes value = input.Take(input.Byte());
      values[i].assign(value.begin(), value.end());
    }
  static BridgeState state;
  ResetBridgeState(&state);
  ReadSettings(&state.settings, flags & 1 ? values[0].c_str() : nullptr,
               flags & 2 ? values[1].c_str() : nullptr, flags & 4 ? values[2].c_str() : nullptr);
  Model model;
  model.settings = &state.settings;

  while (!input.Empty()) {
    uint8_t operation = input.Byte();
    Bytes message;
    switch (operation % 8) {
      case 0:
        message = input.Take(input.Word() % (kBridgeMaxMessage20 + 1));
        Up(&state, &model, message);
        break;
      case 1:
        Down(&state, &model, input.Take(input.Byte()));
        break;
      case 2: {
        uint8_t call = input.Byte();
        message = Header(kApplId20, 0x02, 0x82, model.number++);
        AppendCapiDword(&message, StackPlci(call));
        AppendCapiWord(&message, input.Byte());
        Bytes called = Struct(&input);
        Bytes calling = Struct(&input);
        message.insert(message.end(), called.begin(), called.end());
        message.insert(message.end(), calling.begin(), calling.end());
        message.insert(message.end(), 6, 0);  // subaddresses, BC, LLC, HLC, additional info
        Finish(&message);
        Up(&state, &model, message);
        break;
      }
      case 3:
        message = Header(kApplId20, 0x04, 0x82, model.number++);
        AppendCapiDword(&message, StackPlci(input.Byte()));
        AppendCapiWord(&message, input.Word());
        Finish(&message);
        Up(&state, &model, message);
        break;
      case 4: {
        message = Header(kApplId20, 0x08, 0x82, model.number++);
        AppendCapiDword(&message, StackPlci(input.Byte()));
        AppendCapiWord(&message, input.Word());
        Bytes element = Struct(&input);
        message.insert(message.end(), element.begin(), element.end());
        Finish(&message);
        Up(&state, &model, message);
        break;
      }
      case 5:
        message = Header(kApplId11, 0x05, 0x00, 0);
        message.push_back(0);
        AppendCapiDword(&message, 0x40);
        AppendCapiWord(&message, input.Word());
        AppendCapiWord(&message, input.Word());
        Finish(&message);
        Down(&state, &model, message);
        break;
      case 6:
        Down(&state, &model, Response(&input, model, 0x04));
        break;
      case 7:
        Down(&state, &model, Response(&input, model, 0x07));
        break;
    }
    CheckTable(state, model);
  }
  return 0;
}
