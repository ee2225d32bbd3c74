// Tests of the bridge's translation: CAPI 2.0 messages up, CAPI 1.1 messages down, the
// call filter and the PLCI table, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "tests/support/helpers.h"

namespace {

using harness::Bytes;

using harness::ParseHex;

// What one TranslateUp call gave, kept together so that a table row can check the verdict and the
// bytes side by side. An answer goes back to the stack and a passed message goes to the
// application, yet both land in the same field, so the result must be read to know which protocol
// the bytes are in.
struct Up {
  BridgeUpResult result;
  Bytes bytes;  // the message passed up or the answer, empty for a drop
};

// Runs TranslateUp with application id 1, which is why the expected CAPI 1.1 messages carry 01 00
// at bytes 2 and 3, while an answer keeps the stack's own id from the incoming message. Twelve
// bytes are enough for out20, since Answer writes a 12-byte response and nothing else goes there.
// Each length is used only under the result that sets it.
Up TranslateUpBytes(BridgeState* state, const Bytes& message20) {
  uint8_t out11[kBridgeMaxMessage11] = {};
  uint8_t out20[12] = {};
  size_t length11 = 0, length20 = 0;
  BridgeUpResult result =
      TranslateUp(state, message20.data(), message20.size(), 1, out11, &length11, out20, &length20);
  if (result == BridgePassUp) return {result, Bytes(out11, out11 + length11)};
  if (result == BridgeAnswer) return {result, Bytes(out20, out20 + length20)};
  return {result, {}};
}

// The counterpart of Up for the other direction. The result is the CAPI error word, 0 when a
// message was built; for any other value the bytes stay empty, so a refused row expects an empty
// string.
struct Down {
  uint16_t result;
  Bytes bytes;
};

// Runs TranslateDown with application id 5, seen as 05 00 at bytes 2 and 3 of what is expected.
// The buffer holds 26 bytes because the LISTEN_REQ is the longest message built on the way down; a
// longer one would need a larger buffer here too.
Down TranslateDownBytes(BridgeState* state, const Bytes& message11) {
  uint8_t out20[26] = {};
  size_t length20 = 0;
  uint16_t result = TranslateDown(state, message11.data(), message11.size(), 5, out20, &length20);
  return {result, result == 0 ? Bytes(out20, out20 + length20) : Bytes()};
}

// A CONNECT_IND of the stack for PLCI 0x0101, message number 0x33, CIP 1 (speech), called
// MSN 123, calling number 4567 with a presentation/screening octet.
const char* const kConnectInd =
    "20 00 07 00 02 82 33 00  01 01 00 00  01 00  04 81 31 32 33  06 01 80 34 35 36 37"
    "  00 00 00 00 00 00";

// Each row looks up one CIP value. The table in the code has 29 entries, 0 to 28, so 28 is the
// last one read from it, 29 is the first stopped by the bound, and 0xFFFF is the largest value the
// parameter can hold. The reserved values 10 and 15 lie inside the table and get their -1 from an
// entry instead.
TEST(BridgeTranslateTest, CipValuesGiveTheirServiceIndicators) {
  static const struct {
    uint16_t cip;
    int si;
    const char* why;
  } rows[] = {
      {1, 1, "speech"},
      {4, 1, "3.1 kHz audio"},
      {5, 1, "7 kHz audio"},
      {9, 1, "digital with tones"},
      {16, 1, "telephony"},
      {26, 1, "7 kHz telephony"},
      {17, 2, "fax group 2/3"},
      {18, 4, "fax group 4"},
      {19, 10, "teletex mixed"},
      {20, 9, "teletex processable"},
      {21, 9, "teletex basic"},
      {22, 15, "videotex"},
      {27, 16, "video telephony"},
      {28, 16, "video telephony"},
      {0, 7, "no profile"},
      {2, 7, "unrestricted digital"},
      {3, 7, "restricted digital"},
      {6, 7, "video"},
      {7, 7, "packet mode"},
      {8, 7, "56 kbit/s"},
      {23, 7, "telex"},
      {24, 7, "X.400"},
      {25, 7, "X.200"},
      {10, -1, "reserved"},
      {15, -1, "reserved"},
      {29, -1, "past the table"},
      {0xFFFF, -1, "past the table"},
  };
  // The reason is printed on failure, because several rows share the same indicator and the
  // numbers alone would not tell them apart.
  for (const auto& row : rows) EXPECT_EQ(ServiceIndicatorOfCip(row.cip), row.si) << row.why;
}

// The called struct is a length byte, the type/plan octet and then the digits. For 04 81 31 32 33
// the lookup gets the 3 bytes from offset 2; a length below 2 leaves no digit and gives '0' before
// the MSN map is asked, which is why an empty struct gives '0' with a map as well. When several
// mapped MSNs end the called number, the longest one wins whatever its place in the list.
TEST(BridgeTranslateTest, TheCalledMsnsMappedDigitOrItsLastDigitIsTheEaz) {
  static const struct {
    const char* msns;  // RINGWATCH_MSNS, null when unset
    const char* called;
    uint8_t eaz;
    const char* why;
  } rows[] = {
      {nullptr, "04 81 31 32 33", '3', "last of three digits"},
      {nullptr, "02 81 37", '7', "one digit"},
      {nullptr, "01 81", '0', "type/plan octet alone: no digit"},
      {nullptr, "00", '0', "empty struct"},
      {nullptr, "03 81 31 23", '0', "ends in '#', not a digit"},
      {nullptr, "02 81 81", '0', "the octet behind the type is no digit"},
      {"5551234=1,5559874=2", "08 81 35 35 35 31 32 33 34", '1', "a mapped MSN"},
      {"5551234=1,5559874=2", "08 81 35 35 35 39 38 37 34", '2', "same last digit, other MSN"},
      {"5551234=1,5559874=2", "08 81 35 35 35 39 39 39 34", '4', "an MSN not in the map"},
      {"5551234=1,5559874=2", "0a 81 33 30 35 35 35 31 32 33 34", '1',
       "the MSN behind an area code"},
      {"5551234=1,5559874=2", "05 81 31 32 33 34", '4', "a number shorter than the MSN"},
      {"1234=7,5551234=1", "08 81 35 35 35 31 32 33 34", '1', "the longest MSN it ends in"},
      {"1234=7,5551234=1", "09 81 35 35 35 39 31 32 33 34", '7', "a shorter MSN it ends in"},
      {"5551234=1", "00", '0', "empty struct with a map"},
  };
  for (const auto& row : rows) {
    // New settings for each row, so that a map read for one row cannot answer for the next.
    KitSettings settings;
    ASSERT_EQ(KitReadSettings(&settings, "bridge", nullptr, nullptr, row.msns), 0) << row.why;
    // The parsed bytes are a temporary that lives until the end of the full expression, so the
    // pointer stays good during the call but must not be kept beyond it.
    EXPECT_EQ(EazOfCalledNumber(&settings, ParseHex(row.called).data()), row.eaz) << row.why;
  }
}

// Worked through for the first row: the struct's length is 8, the octet 21 has its top bit clear
// and 80 has it set, so two octets describe the number and six digits follow. The type bits of 21
// ask for the national prefix, they are cleared to give 01, and "0" goes between the octets and
// the digits, which makes 9 bytes. The result has no length byte; ConnectIndUp writes that itself.
TEST(BridgeTranslateTest, CallingNumbersGetThePrefixOfTheirType) {
  // The room ConnectIndUp really gives: a CAPI 1.1 CONNECT_IND has 15 bytes before the calling
  // number's content. If that layout changes, this must change with it.
  constexpr size_t kRoom = kBridgeMaxMessage11 - 15;
  static const struct {
    const char* national;  // the prefix variables, null when unset
    const char* international;
    // The rows with a small room pin the limit. With room 9, 8 bytes and the one-digit prefix just
    // fit; 9 bytes and the prefix would need 10, so the number is copied unchanged with its type
    // still 21; with room 5 the unchanged copy is cut to 5 bytes.
    size_t room;
    const char* calling20;  // the CAPI 2.0 struct, length byte first
    const char* content11;  // the CAPI 1.1 field's content
    const char* why;
  } rows[] = {
      {nullptr, nullptr, kRoom, "08 21 80 33 30 31 32 33 34", "01 80 30 33 30 31 32 33 34",
       "national: 0 in front, type unknown, plan and presentation kept"},
      {nullptr, nullptr, kRoom, "06 11 80 34 39 33 30", "01 80 30 30 34 39 33 30",
       "international: 00 in front"},
      {nullptr, nullptr, kRoom, "07 a1 33 30 31 32 33 34", "81 30 33 30 31 32 33 34",
       "national without a presentation octet"},
      {nullptr, nullptr, kRoom, "05 20 80 33 30 31", "00 80 30 33 30 31",
       "national in an unknown numbering plan"},
      {nullptr, nullptr, kRoom, "06 01 80 30 33 30 31", "01 80 30 33 30 31",
       "unknown type passes as it came"},
      {nullptr, nullptr, kRoom, "06 41 80 31 32 33 34", "41 80 31 32 33 34",
       "subscriber number passes as it came"},
      {nullptr, nullptr, kRoom, "05 31 80 31 32 33", "31 80 31 32 33",
       "network-specific number passes as it came"},
      {nullptr, nullptr, kRoom, "05 29 80 31 32 33", "29 80 31 32 33",
       "a national number of a private plan has no public prefix"},
      {nullptr, nullptr, kRoom, "06 21 80 30 33 30 31", "01 80 30 33 30 31",
       "national digits that carry their 0 already"},
      {nullptr, nullptr, kRoom, "06 11 80 30 30 34 39", "01 80 30 30 34 39",
       "international digits that carry their 00 already"},
      {nullptr, nullptr, kRoom, "05 11 80 2b 34 39", "01 80 2b 34 39",
       "international digits written with +"},
      {nullptr, "+", kRoom, "05 11 80 34 39 33", "01 80 2b 34 39 33", "+ as international prefix"},
      {"", "", kRoom, "05 21 80 33 30 31", "21 80 33 30 31", "empty national prefix: as it came"},
      {"", "", kRoom, "05 11 80 34 39 33", "11 80 34 39 33",
       "empty international prefix: as it came"},
      {"9", "8800", kRoom, "05 11 80 34 39 33", "01 80 38 38 30 30 34 39 33",
       "a prefix of the user's own"},
      {"9", "8800", kRoom, "05 21 80 33 30 31", "01 80 39 33 30 31", "a prefix of the user's own"},
      {nullptr, nullptr, kRoom, "02 21 a3", "21 a3", "withheld: no digits, no prefix"},
      {nullptr, nullptr, kRoom, "00", "", "no calling number"},
      {nullptr, nullptr, kRoom, "07 21 80 33 30 00 39 39", "01 80 30 33 30 00 39 39",
       "a NUL among the digits: the digits behind it are carried too"},
      {nullptr, nullptr, kRoom, "03 21 00 31", "21 00 31",
       "no octet ends the description: no digits"},
      {nullptr, nullptr, 9, "08 21 80 33 30 31 32 33 34", "01 80 30 33 30 31 32 33 34",
       "the prefixed number fills the field exactly"},
      {nullptr, nullptr, 9, "09 21 80 33 30 31 32 33 34 35", "21 80 33 30 31 32 33 34 35",
       "no room for the prefix: as it came, whole"},
      {nullptr, nullptr, 5, "09 21 80 33 30 31 32 33 34 35", "21 80 33 30 31",
       "longer than the field: as it came, cut"},
  };
  for (const auto& row : rows) {
    // Read afresh for each row, because a null prefix variable gives the default prefix while an
    // empty one turns the prefix off, and neither may linger from the row before.
    KitSettings settings;
    ASSERT_EQ(KitReadSettings(&settings, "bridge", row.national, row.international, nullptr), 0)
        << row.why;
    // Exactly room bytes, so that a write past them is caught by the sanitizer.
    Bytes content(row.room);
    // The returned count becomes the size, so the comparison below checks the length as well as
    // the content. The count is never above the room, so this only shortens the buffer and cannot
    // pad it with zeros.
    content.resize(
        CallingNumber11(&settings, ParseHex(row.calling20).data(), content.data(), row.room));
    EXPECT_EQ(harness::HexText(content), harness::HexText(ParseHex(row.content11))) << row.why;
  }
}

// Every row starts from an empty table, sends one stack message and compares the outcome with the
// whole expected message. In the CONNECT_IND used most, the called struct at byte 14 is 4 long, so
// the calling struct starts at 15 + 4 = 19 and ends at 26, inside the 32 bytes; its 6 content
// bytes make a CAPI 1.1 message of 15 + 6 = 21, or 0x15.
TEST(BridgeTranslateTest, StackMessagesTranslateUp) {
  static const struct {
    const char* why;
    // Bit n of the EAZ mask lets digit n through and bit n of the other mask service indicator n.
    // 0x03F7 is all ten digits without bit 3, and 0xFFFD is all indicators without bit 1, so each
    // of those rows closes one filter while the other stays open.
    uint16_t eazMask, siMask;
    bool callKnown;  // a CONNECT_IND for PLCI 0x0101 was passed up first (its 1.1 PLCI is 1)
    const char* message20;
    BridgeUpResult result;
    const char* expected;
  } rows[] = {
      {"LISTEN_CONF goes up as CAPI 1.1 LISTEN_CONF 0x0105, controller 1 -> 0", 0, 0, false,
       "0e 00 07 00 05 81 09 00  01 00 00 00  00 00", BridgePassUp,
       "0b 00 01 00 05 01 09 00  00  00 00"},
      {"a refused LISTEN_REQ keeps its Info", 0, 0, false,
       "0e 00 07 00 05 81 00 00  01 00 00 00  07 20", BridgePassUp,
       "0b 00 01 00 05 01 00 00  00  07 20"},
      {"CONNECT_IND: own PLCI 1, SI 1, EAZ '3', calling struct as it stands", 1 << 3, 1 << 1, false,
       kConnectInd, BridgePassUp,
       "15 00 01 00 02 02 33 00  01 00  00  01  00  33  06 01 80 34 35 36 37"},
      {"calling type octet with its top bit set and no presentation octet", 1 << 3, 1 << 1, false,
       "1d 00 07 00 02 82 01 00  01 01 00 00  01 00  04 81 31 32 33  03 81 39 38  00 00 00 00 00 "
       "00",
       BridgePassUp, "12 00 01 00 02 02 01 00  01 00  00  01  00  33  03 81 39 38"},
      {"a national calling number goes up with its 0 and the type unknown", 1 << 3, 1 << 1, false,
       "20 00 07 00 02 82 33 00  01 01 00 00  01 00  04 81 31 32 33  06 21 80 34 35 36 37  00 00 "
       "00 00 00 00",
       BridgePassUp, "16 00 01 00 02 02 33 00  01 00  00  01  00  33  07 01 80 30 34 35 36 37"},
      {"a withheld calling number stays empty", 1 << 3, 1 << 1, false,
       "1a 00 07 00 02 82 01 00  01 01 00 00  01 00  04 81 31 32 33  00  00 00 00 00 00 00",
       BridgePassUp, "0f 00 01 00 02 02 01 00  01 00  00  01  00  33  00"},
      {"fax on controller 2: SI 2, controller 1", 1 << 3, 1 << 2, false,
       "20 00 07 00 02 82 01 00  02 01 00 00  11 00  04 81 31 32 33  06 01 80 34 35 36 37  00 00 "
       "00 00 00 00",
       BridgePassUp, "15 00 01 00 02 02 01 00  01 00  01  02  00  33  06 01 80 34 35 36 37"},
      {"no called digit: EAZ '0'", 1 << 0, 1 << 1, false,
       "1d 00 07 00 02 82 01 00  01 01 00 00  01 00  01 81  06 01 80 34 35 36 37  00 00 00 00 00 "
       "00",
       BridgePassUp, "15 00 01 00 02 02 01 00  01 00  00  01  00  30  06 01 80 34 35 36 37"},
      {"EAZ 3 not listened to", 0x03F7, 0xFFFF, false, kConnectInd, BridgeDrop, ""},
      {"SI 1 not listened to", 0x03FF, 0xFFFD, false, kConnectInd, BridgeDrop, ""},
      {"nothing listened to before a LISTEN_REQ", 0, 0, false, kConnectInd, BridgeDrop, ""},
      {"video telephony is SI 16, which no 16-bit mask selects", 0x03FF, 0xFFFF, false,
       "20 00 07 00 02 82 01 00  01 01 00 00  1b 00  04 81 31 32 33  06 01 80 34 35 36 37  00 00 "
       "00 00 00 00",
       BridgeDrop, ""},
      {"a reserved CIP value has no service indicator", 0x03FF, 0xFFFF, false,
       "20 00 07 00 02 82 01 00  01 01 00 00  0c 00  04 81 31 32 33  06 01 80 34 35 36 37  00 00 "
       "00 00 00 00",
       BridgeDrop, ""},
      {"called struct longer than the message", 0x03FF, 0xFFFF, false,
       "12 00 07 00 02 82 01 00  01 01 00 00  01 00  09 81 31 32", BridgeDrop, ""},
      {"calling struct longer than the message", 0x03FF, 0xFFFF, false,
       "16 00 07 00 02 82 01 00  01 01 00 00  01 00  04 81 31 32 33  06 01 80", BridgeDrop, ""},
      {"CONNECT_IND cut before its called number", 0x03FF, 0xFFFF, false,
       "0e 00 07 00 02 82 01 00  01 01 00 00  01 00", BridgeDrop, ""},
      {"DISCONNECT_IND of a call passed up: own PLCI, reason as given", 0, 0, true,
       "0e 00 07 00 04 82 44 00  01 01 00 00  04 34", BridgePassUp,
       "0c 00 01 00 04 02 44 00  01 00  04 34"},
      {"DISCONNECT_IND of a call not passed up is answered by the bridge", 0, 0, false,
       "0e 00 07 00 04 82 44 00  01 02 00 00  04 34", BridgeAnswer,
       "0c 00 07 00 04 83 44 00  01 02 00 00"},
      {"INFO_IND of a call passed up: command 0x07, element carried", 0, 0, true,
       "12 00 07 00 08 82 45 00  01 01 00 00  28 00  03 41 42 43", BridgePassUp,
       "10 00 01 00 07 02 45 00  01 00  28 00  03 41 42 43"},
      {"INFO_IND of a controller is answered by the bridge", 0, 0, true,
       "0f 00 07 00 08 82 46 00  01 00 00 00  28 00  00", BridgeAnswer,
       "0c 00 07 00 08 83 46 00  01 00 00 00"},
      {"INFO_IND element longer than the message", 0, 0, true,
       "10 00 07 00 08 82 45 00  01 01 00 00  28 00  05 41", BridgeDrop, ""},
      {"CONNECT_ACTIVE_IND is passed over", 0x03FF, 0xFFFF, true,
       "0d 00 07 00 03 82 01 00  01 01 00 00  00", BridgeDrop, ""},
      {"FACILITY_IND is passed over", 0x03FF, 0xFFFF, true,
       "0f 00 07 00 80 82 01 00  01 00 00 00  01 00 00", BridgeDrop, ""},
      {"a message shorter than its header", 0x03FF, 0xFFFF, true, "06 00 07 00 02 82", BridgeDrop,
       ""},
  };
  for (const auto& row : rows) {
    // A state of its own for each row: the PLCI counter starts at 0, so the first call passed up
    // gets 1, the number the expected bytes contain.
    BridgeState state;
    ResetBridgeState(&state);
    // The call has to go through the filter to get into the table, so both masks are opened for it
    // first and replaced by the row's own afterwards.
    if (row.callKnown) {
      state.eazMask = 0x03FF;
      state.siMask = 0xFFFF;
      ASSERT_EQ(TranslateUpBytes(&state, ParseHex(kConnectInd)).result, BridgePassUp);
    }
    // The filter is applied to CONNECT_IND alone. The rows for a known call set both masks to 0
    // and still expect its DISCONNECT_IND and INFO_IND to go up, because those are found through
    // the table.
    state.eazMask = row.eazMask;
    state.siMask = row.siMask;
    Up up = TranslateUpBytes(&state, ParseHex(row.message20));
    EXPECT_EQ(up.result, row.result) << row.why;
    // For a dropped message both sides are empty text, so this also holds when nothing was built.
    EXPECT_EQ(harness::HexText(up.bytes), harness::HexText(ParseHex(row.expected))) << row.why;
  }
}

// Goes to the largest values a one-byte struct length can express. Both rows use stack PLCI 0x0101
// on the same state, so the second replaces the first in the table, and the INFO_IND at the end
// depends on that call still being there.
TEST(BridgeTranslateTest, FieldsOfEveryLengthPassWhole) {
  BridgeState state;
  ResetBridgeState(&state);
  state.eazMask = 0x03FF;
  state.siMask = 0xFFFF;
  static const struct {
    size_t digits;      // national digits behind the type and presentation octets
    uint8_t type;       // the type/plan octet passed up
    // In the first row the literal is split after the escape, since a 0 written directly behind
    // \x80 would be read as part of the hex number.
    const char* front;  // what comes before the digits
    const char* why;
  } rows[] = {
      {252, 0x01,
       "\x80"
       "0",
       "the longest national number that takes its prefix"},
      {253, 0x21, "\x80", "the longest number: no room for the prefix, as it came, whole"},
  };
  for (const auto& row : rows) {
    // A template with an empty calling number: its last three bytes are the struct's length, the
    // type octet and the presentation octet. Nothing follows the number, so the struct ends
    // exactly where the message does, which the length check in ConnectIndUp has to accept.
    Bytes connect = ParseHex("00 00 07 00 02 82 01 00  01 01 00 00  01 00  02 81 35  00 21 80");
    // Must come before the digits are added, while the length byte is still third from the end.
    // The length counts the two octets as well: 252 digits give 254 and 253 give 255.
    connect[connect.size() - 3] = static_cast<uint8_t>(2 + row.digits);
    connect.resize(connect.size() + row.digits, '9');
    // A last digit unlike the others shows up if the number loses its final byte or is shifted.
    connect.back() = '7';
    WriteCapiWord(connect.data(), 0, static_cast<uint16_t>(connect.size()));
    Up up = TranslateUpBytes(&state, connect);
    ASSERT_EQ(up.result, BridgePassUp) << row.why;
    std::string number(up.bytes.begin() + 15, up.bytes.end());
    std::string expected = std::string(1, static_cast<char>(row.type)) + row.front +
                           std::string(row.digits - 1, '9') + "7";
    EXPECT_EQ(number, expected) << row.why;
    // Both rows arrive at 255: 1 + 2 + 252 with the prefix and 1 + 1 + 253 without it. That is the
    // most this length byte can say, so a prefix on the longer number would overflow it.
    EXPECT_EQ(up.bytes[14], expected.size()) << row.why;
    EXPECT_EQ(ReadCapiWord(up.bytes.data(), 0), up.bytes.size()) << row.why;
  }

  // The info element's length byte is ff, and 255 bytes follow it. The PLCI is the one the rows
  // above connected; for an unknown PLCI the bridge would answer the stack and pass nothing up.
  Bytes info = ParseHex("00 00 07 00 08 82 01 00  01 01 00 00  28 00  ff");
  info.resize(info.size() + 255, 'x');
  WriteCapiWord(info.data(), 0, static_cast<uint16_t>(info.size()));
  Up up = TranslateUpBytes(&state, info);
  ASSERT_EQ(up.result, BridgePassUp);
  // The CAPI 1.1 INFO_IND has 13 bytes before the element, two fewer than the stack's message,
  // because its PLCI takes a word where CAPI 2.0 has a double word.
  EXPECT_EQ(up.bytes.size(), 13u + 255);
  EXPECT_EQ(up.bytes[12], 255);
}

// Both called numbers end in 4, so the last digit could not tell them apart; only the map gives
// them EAZ 2 and EAZ 1. With just bit 2 open, the first call passes and the second is dropped.
TEST(BridgeTranslateTest, MappedMsnsPassTheCallFilterUnderTheirDigit) {
  BridgeState state;
  ResetBridgeState(&state);
  ASSERT_EQ(KitReadSettings(&state.settings, "bridge", nullptr, nullptr, "5551234=1,5559874=2"), 0);
  ResetBridgeState(&state);  // a new registration keeps the settings
  // Set after the reset, which clears both masks and would otherwise leave every call filtered
  // out.
  state.eazMask = 1 << 2;
  state.siMask = 1 << 1;
  const char* toMsn2 =
      "23 00 07 00 02 82 01 00  01 01 00 00  01 00  08 81 35 35 35 39 38 37 34  02 01 80  00 00 "
      "00 00 00 00";
  Up up = TranslateUpBytes(&state, ParseHex(toMsn2));
  ASSERT_EQ(up.result, BridgePassUp);
  EXPECT_EQ(up.bytes[13], '2');
  const char* toMsn1 =
      "23 00 07 00 02 82 02 00  02 01 00 00  01 00  08 81 35 35 35 31 32 33 34  02 01 80  00 00 "
      "00 00 00 00";
  EXPECT_EQ(TranslateUpBytes(&state, ParseHex(toMsn1)).result, BridgeDrop)
      << "an MSN that also ends in 4 is not listened to";
}

// The LISTEN_REQ is checked first, both for the message it becomes and for the filter it leaves in
// the state; the responses then run against a call that was passed up.
TEST(BridgeTranslateTest, ApplicationMessagesTranslateDown) {
  BridgeState state;
  ResetBridgeState(&state);
  // The monitor's LISTEN_REQ for EAZ/MSN digits 1 and 3 and service indicators 1 and 7.
  Down listen =
      TranslateDownBytes(&state, ParseHex("11 00 01 00 05 00 00 00 00 40 00 00 00 0a 00 82 00"));
  EXPECT_EQ(listen.result, 0);
  EXPECT_EQ(
      harness::HexText(listen.bytes),
      harness::HexText(ParseHex(
          "1a 00 05 00 05 80 00 00  01 00 00 00  40 00 00 00  ff 03 ff 1f  00 00 00 00  00  00")))
      << "controller 1, the info mask as asked, every CIP value, no calling number";
  // The two masks do not travel to the stack, which is asked for every CIP value. TranslateDown
  // stores them in the state, where the next CONNECT_IND is measured against them.
  EXPECT_EQ(state.eazMask.load(), 0x000A);
  EXPECT_EQ(state.siMask.load(), 0x0082);

  state.eazMask = 0x03FF;
  state.siMask = 0xFFFF;
  // On this fresh counter the call gets CAPI 1.1 PLCI 1 for the stack's 0x0101, so the rows name
  // it as 01 00 at byte 8 and expect 01 01 00 00 in return.
  ASSERT_EQ(TranslateUpBytes(&state, ParseHex(kConnectInd)).result, BridgePassUp);

  // The rows share one state and their order matters. The INFO_RESP rows leave the call in the
  // table, the first DISCONNECT_RESP takes it out, and the second one is refused for that reason;
  // an INFO_RESP for PLCI 1 placed after them would be refused as well.
  static const struct {
    const char* why;
    const char* message11;
    uint16_t result;
    const char* expected;
  } rows[] = {
      {"INFO_RESP: CAPI 2.0 command 0x08, the stack's PLCI, the number unchanged",
       "0a 00 01 00 07 03 45 00 01 00", 0, "0c 00 05 00 08 83 45 00  01 01 00 00"},
      {"INFO_RESP keeps the call", "0a 00 01 00 07 03 47 00 01 00", 0,
       "0c 00 05 00 08 83 47 00  01 01 00 00"},
      {"DISCONNECT_RESP: the stack's PLCI, the number unchanged", "0a 00 01 00 04 03 44 00 01 00",
       0, "0c 00 05 00 04 83 44 00  01 01 00 00"},
      {"a second DISCONNECT_RESP names a call that is over", "0a 00 01 00 04 03 44 00 01 00",
       CAPI_MESSAGE_ERROR, ""},
      {"a response for a PLCI never handed out", "0a 00 01 00 07 03 45 00 07 00",
       CAPI_MESSAGE_ERROR, ""},
      {"CONNECT_RESP is never passed down: the monitor only watches",
       "0b 00 01 00 02 03 33 00 01 00 00", CAPI_COMMAND_ERROR, ""},
      {"CONNECT_REQ is not a command the bridge passes", "0a 00 01 00 02 00 00 00 00 00",
       CAPI_COMMAND_ERROR, ""},
      {"a LISTEN_REQ cut short", "0d 00 01 00 05 00 00 00 00 40 00 00 00", CAPI_MESSAGE_ERROR, ""},
      {"a response cut before its PLCI", "08 00 01 00 04 03 44 00", CAPI_MESSAGE_ERROR, ""},
      {"shorter than a header", "06 00 01 00 04 03", CAPI_MESSAGE_ERROR, ""},
  };
  for (const auto& row : rows) {
    Down down = TranslateDownBytes(&state, ParseHex(row.message11));
    EXPECT_EQ(down.result, row.result) << row.why;
    // A refused message must produce no bytes, so its empty expectation is checked here too.
    EXPECT_EQ(harness::HexText(down.bytes), harness::HexText(ParseHex(row.expected))) << row.why;
  }
}

// The 16-bit PLCI of a 1.1 CONNECT_IND, and the 2.0 PLCI its DISCONNECT_RESP goes down with.
uint16_t ConnectUp(BridgeState* state, uint32_t plci20) {
  Bytes connect = ParseHex(kConnectInd);
  // Writes the PLCI over bytes 8 to 11, lowest byte first: 0x0401 becomes 01 04 00 00. The rest
  // stays as it is, so the state's masks must let EAZ 3 and service indicator 1 through.
  for (int i = 0; i < 4; i++) connect[8 + i] = static_cast<uint8_t>(plci20 >> (8 * i));
  Up up = TranslateUpBytes(state, connect);
  // 0 can mean that the call was not passed up, because AddCall skips 0 when it hands out numbers.
  return up.result == BridgePassUp ? static_cast<uint16_t>(up.bytes[8] | up.bytes[9] << 8) : 0;
}

// Gives 0 when the bridge refuses the response. On success the call is also removed from the
// table, so asking twice for the same PLCI gives 0 the second time.
uint32_t DisconnectDown(BridgeState* state, uint16_t plci11) {
  Bytes response = ParseHex("0a 00 01 00 04 03 01 00 00 00");
  response[8] = static_cast<uint8_t>(plci11);
  response[9] = static_cast<uint8_t>(plci11 >> 8);
  Down down = TranslateDownBytes(state, response);
  if (down.result != 0) return 0;
  return down.bytes[8] | down.bytes[9] << 8 | down.bytes[10] << 16 | down.bytes[11] << 24;
}

// Follows the numbers AddCall hands out on one state: 1 and 2 for the first pair, 3 and 4 for the
// reused stack PLCI, 5 for the oldest call. Every step builds on the counter and table left by the
// one before.
TEST(BridgeTranslateTest, EachCallHasItsOwnPlciUntilTheTableComesRound) {
  BridgeState state;
  ResetBridgeState(&state);
  state.eazMask = 0x03FF;
  state.siMask = 0xFFFF;
  uint16_t first = ConnectUp(&state, 0x0101);
  uint16_t second = ConnectUp(&state, 0x0201);
  EXPECT_NE(first, 0);
  EXPECT_NE(first, second);
  // Ended in the opposite order to their start, so a lookup that simply took the latest call would
  // fail on the second one.
  EXPECT_EQ(DisconnectDown(&state, second), 0x0201u);
  EXPECT_EQ(DisconnectDown(&state, first), 0x0101u);

  // A stack PLCI used again starts a new call; the old 1.1 PLCI is gone with it.
  uint16_t again = ConnectUp(&state, 0x0301);
  // AddCall finds the entry that already holds 0x0301 and clears it before it fills the next slot,
  // so one stack PLCI never has two live entries.
  uint16_t reused = ConnectUp(&state, 0x0301);
  EXPECT_NE(again, reused);
  EXPECT_EQ(DisconnectDown(&state, again), 0u);
  EXPECT_EQ(DisconnectDown(&state, reused), 0x0301u);

  // kBridgeCalls calls later the oldest slot is taken: that call's DISCONNECT_IND is
  // answered by the bridge, the newer ones still go up.
  uint16_t oldest = ConnectUp(&state, 0x0401);
  // The oldest call has PLCI 5 and these take the numbers after it; the last is 5 + kBridgeCalls,
  // which falls into the same slot modulo the table size. The stack PLCIs all differ, so none of
  // these calls clears another's entry, and they start above 0, which marks a free slot.
  for (uint32_t n = 0; n < kBridgeCalls; n++) ConnectUp(&state, 0x010000 + n);
  // The slot is in use again but holds a different CAPI 1.1 PLCI. FindCall11 compares the full
  // number as well as the slot, so the old number does not reach the new call.
  EXPECT_EQ(DisconnectDown(&state, oldest), 0u);
  EXPECT_EQ(
      TranslateUpBytes(&state, ParseHex("0e 00 07 00 04 82 44 00  01 04 00 00  00 00")).result,
      BridgeAnswer);
  // The bytes 3f 00 01 00 are PLCI 0x0001003F, the call made in the loop with n = 63, whose entry
  // has not been overwritten.
  EXPECT_EQ(
      TranslateUpBytes(&state, ParseHex("0e 00 07 00 04 82 44 00  3f 00 01 00  00 00")).result,
      BridgePassUp);

  // The 16-bit PLCI wraps round without ever being 0.
  state.lastPlci11 = 0xFFFF;
  EXPECT_EQ(ConnectUp(&state, 0x0501), 1);
}

}  // namespace
