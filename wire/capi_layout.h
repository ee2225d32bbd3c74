// The CAPI 1.1 message layout: where each field sits, counted from the message's first
// byte (its 8-byte header included), and the lengths of the messages of fixed size.
#pragma once

#include <cstddef>
#include <cstdint>

// The header of every message.
constexpr size_t kCapiTotalLength = 0;    // word: the whole message's length
constexpr size_t kCapiApplId = 2;         // word
constexpr size_t kCapiCode = 4;           // word: Command, then Subcommand
constexpr size_t kCapiCommand = 4;        // byte
constexpr size_t kCapiSubcommand = 5;     // byte
constexpr size_t kCapiMessageNumber = 6;  // word
constexpr size_t kCapiHeaderLength = 8;

// The PLCI word of CONNECT_IND, DISCONNECT_IND, INFO_IND and their responses.
constexpr size_t kCapiPlci = 8;
constexpr size_t kCapiResponseLength = 10;

// LISTEN_REQ: controller byte, info mask dword, EAZ mask word, service mask word.
constexpr size_t kCapiListenController = 8;
constexpr size_t kCapiListenInfoMask = 9;
constexpr size_t kCapiListenEazMask = 13;
constexpr size_t kCapiListenSiMask = 15;
constexpr size_t kCapiListenReqLength = 17;

// LISTEN_CONF: controller byte, Info word.
constexpr size_t kCapiListenConfController = 8;
constexpr size_t kCapiListenConfInfo = 9;
constexpr size_t kCapiListenConfLength = 11;

// CONNECT_IND: PLCI, controller, service indicator, additional service information, the
// EAZ byte, then the calling party number (a length byte, then that many content bytes).
constexpr size_t kCapiConnectController = 10;
constexpr size_t kCapiConnectSi = 11;
constexpr size_t kCapiConnectAddInfo = 12;
constexpr size_t kCapiConnectEaz = 13;
constexpr size_t kCapiConnectNumber = 14;
constexpr size_t kCapiConnectIndFixedLength = 15;  // up to the number's content

// DISCONNECT_IND: PLCI, Info word (the reason).
constexpr size_t kCapiDisconnectInfo = 10;
constexpr size_t kCapiDisconnectIndLength = 12;

// INFO_IND: PLCI, info number word, then the info element (a length byte, its content).
constexpr size_t kCapiInfoNumber = 10;
constexpr size_t kCapiInfoElement = 12;
constexpr size_t kCapiInfoIndFixedLength = 13;  // up to the element's content

// No CAPI 1.1 message passed by value is longer: all that a driver takes from
// API_PUT_MESSAGE. A driver delivers a CONNECT_IND longer than this when its calling
// number needs the room.
constexpr size_t kCapiMaxMessageLength = 180;

// Where the digits of a calling party number's content (length bytes, after its length
// byte) start: the octets that describe the number (type, plan, presentation) end at the
// first one with its top bit set. length when there are no digits.
inline size_t CallingNumberDigitsStart(const uint8_t* content, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (content[i] & 0x80) return i + 1;
  return length;
}
