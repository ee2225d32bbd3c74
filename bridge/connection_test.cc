// Tests of what the bridge's connection decides on its own: libcapi20's configuration
// as libcapi20 would read it, the controller list, and which frames are passed on.
#include "bridge/connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/helpers.h"

using harness::Bytes;

namespace {

// The bridge's designed waits as they ship: the tests run them shortened.
TEST(BridgeLinkTest, ProductionLengths) {
  // The constants themselves are compared, not the waits the tests run with, so a value edited to
  // speed up a run fails here.
  EXPECT_EQ(kLinkSetupTimeoutMs, 10000u) << "the set-up deadline";
  EXPECT_EQ(kLinkReleaseTimeoutMs, 500u) << "the release wait";
  EXPECT_EQ(kLinkStopWaitMs, 2000u);
  EXPECT_EQ(kLinkFirstAttemptWaitMs, 1000u);
}

// A row pairs a configuration text with the result and, for an accepted text, the three fields
// expected in the LinkConfig. In a refused row framing, host and port only fill the columns: the
// loop goes on to the next row before it compares them.
TEST(BridgeLinkTest, ConfigurationIsReadAsLibcapi20ReadsItOrRefused) {
  static const struct {
    const char* text;
    int result;
    LinkFraming framing;
    const char* host;
    unsigned port;
    const char* why;
  } kCases[] = {
      {"", 0, LinkLocal, "", 0, "an empty file: the local stack"},
      {"TRACELEVEL 0\n", 0, LinkLocal, "", 0, "no REMOTE line"},
      {"REMOTE fritzbox 192.168.178.1 5031\n", 0, LinkFritzbox, "192.168.178.1", 5031, ""},
      {"REMOTE rcapi router\t15062\r\n", 0, LinkRcapi, "router", 15062, "tab and CR LF"},
      {"REMOTE rcapi router\n", 0, LinkRcapi, "router", kLinkDefaultPort, "no port"},
      {"REMOTE rcapi router 0\n", 0, LinkRcapi, "router", kLinkDefaultPort, "port 0"},
      {"REMOTE rcapi a 1\nREMOTE fritzbox b 2\n", 0, LinkFritzbox, "b", 2, "the last one wins"},
      {"REMOTE rcapi 127.0.0.1 15062", -1, LinkLocal, "", 0, "no newline: libcapi20 reads 1506"},
      {"TRACELEVEL 1\nREMOTE rcapi h 1\nx", -1, LinkLocal, "", 0, "no newline after another line"},
      {"REMOTE std h 1\n", -1, LinkLocal, "", 0, "a module the bridge does not know"},
      {"REMOTE rcapi\n", -1, LinkLocal, "", 0, "no host"},
      {"REMOTE rcapi h 99999\n", -1, LinkLocal, "", 0, "a port out of range"},
      {"REMOTE rcapi h 50x\n", -1, LinkLocal, "", 0, "a port that is no number"},
  };
  for (const auto& c : kCases) {
    // The config is left unset on purpose of the check: the parser has to fill framing, host and
    // port even for an empty text, where the expected values are LinkLocal, an empty host and 0.
    LinkConfig config;
    char why[200] = "";
    // The size handed over leaves out the closing zero byte, so the parser must keep to the
    // length. The row that ends in "15062" without a newline thus really has '2' as its last
    // character.
    std::string text = c.text;
    EXPECT_EQ(ParseCapiConfig(text.data(), text.size(), &config, why, sizeof why), c.result)
        << c.text << " (" << c.why << ")";
    // The reason starts out empty, so a first character other than zero can only have been written
    // by the call.
    if (c.result != 0) {
      EXPECT_NE(why[0], '\0') << "a refusal says why: " << c.text;
      continue;
    }
    // With two REMOTE lines all three fields must come from the last: "a 1" followed by "b 2" has
    // to give fritzbox, b and 2, with nothing kept from the rcapi line.
    EXPECT_EQ(config.framing, c.framing) << c.text;
    EXPECT_STREQ(config.host, c.host) << c.text;
    EXPECT_EQ(config.port, c.port) << c.text;
  }
}

// One bad entry refuses the whole list: "1," and "1, 2" fail although they begin with a good
// number. A repeated number keeps its first place, so "3,1,3" gives 3, 1. The number of twenty
// digits is there for the conversion, which must not wrap it into the range 1 to 127.
TEST(BridgeLinkTest, ControllerListsAreCheckedWhole) {
  static const struct {
    const char* text;
    int result;
    std::vector<int> controllers;
  } kCases[] = {
      {"1", 0, {1}},        {"1,2", 0, {1, 2}},
      {"3,1,3", 0, {3, 1}}, {"127", 0, {127}},
      {"", -1, {}},         {"0", -1, {}},
      {"128", -1, {}},      {"1,", -1, {}},
      {",1", -1, {}},       {"1;2", -1, {}},
      {"1, 2", -1, {}},     {"x", -1, {}},
      {"-1", -1, {}},       {"99999999999999999999", -1, {}},
  };
  for (const auto& c : kCases) {
    // Room for 127 entries is enough for a list of whatever length, since only 1 to 127 are
    // accepted and each is stored once.
    uint8_t controllers[kLinkMaxControllers];
    int count = -1;
    char why[200] = "";
    // An ASSERT, not an EXPECT: after a wrong result count may still be -1, and the range from
    // controllers to controllers + count below would be invalid.
    ASSERT_EQ(ParseControllerList(c.text, controllers, &count, why, sizeof why), c.result)
        << '"' << c.text << '"';
    if (c.result != 0) {
      EXPECT_NE(why[0], '\0') << c.text;
      continue;
    }
    EXPECT_EQ(std::vector<int>(controllers, controllers + count), c.controllers) << c.text;
  }
}

// A frame in either framing around a message of the given Total length and size.
Bytes Frame(LinkFraming framing, size_t counted, const Bytes& message) {
  // The length is written as given and not taken from the message, so that a row can make the
  // header lie. Fritzbox has the low byte first, rcapi the high byte: a counted of 14 becomes 80
  // 0e 00 in the one and 00 0e in the other. Only 16 bits are kept.
  Bytes frame = framing == LinkFritzbox
                    ? Bytes{0x80, static_cast<uint8_t>(counted), static_cast<uint8_t>(counted >> 8)}
                    : Bytes{static_cast<uint8_t>(counted >> 8), static_cast<uint8_t>(counted)};
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

// The Total length goes into the first two bytes, low byte first, and need not match the size:
// total 100 with size 14 makes the message that claims more than its frame holds. With fewer than
// two bytes there is no room for it and it is left out.
Bytes Message(size_t total, size_t size) {
  Bytes message(size, 0);
  if (size >= 2) {
    message[0] = static_cast<uint8_t>(total);
    message[1] = static_cast<uint8_t>(total >> 8);
  }
  return message;
}

TEST(BridgeLinkTest, OnlyWholeSaneFramesAreLetThrough) {
  // counted: the frame header's length (rcapi counts its own two bytes; fritzbox only the
  // message); sent: the message bytes that are there.
  static const struct {
    size_t counted20;  // for a message of this many bytes
    size_t total;
    size_t sent;
    FrameState state;
    // Counted without the frame header, which the loop adds, so one row serves both framings. It
    // is not compared for FrameBad.
    size_t needed;
    const char* why;
  } kCases[] = {
      {14, 14, 14, FrameWhole, 14, "a DISCONNECT_IND"},
      {22, 14, 22, FrameWhole, 22, "a message shorter than its frame (data behind it)"},
      {kLinkMaxMessage, kLinkMaxMessage, kLinkMaxMessage, FrameWhole, kLinkMaxMessage, "longest"},
      {14, 14, 13, FramePartial, 14, "one byte missing"},
      {14, 14, 0, FramePartial, 14, "only the header"},
      {kLinkMaxMessage + 1, 8, 8, FrameBad, 0, "one byte longer than any message"},
      {4150, 8, 8, FrameBad, 0, "longer than libcapi20's buffer"},
      {65535, 8, 8, FrameBad, 0, "the longest frame a header can state"},
      {7, 7, 7, FrameBad, 0, "shorter than a message header"},
      {0, 0, 20, FrameBad, 0, "length 0 followed by data"},
      {14, 100, 14, FrameBad, 0, "a message that claims to be longer than its frame"},
      {14, 7, 14, FrameBad, 0, "a message that claims less than a header"},
  };
  for (LinkFraming framing : {LinkRcapi, LinkFritzbox}) {
    size_t header = framing == LinkFritzbox ? 3 : 2;
    for (const auto& c : kCases) {
      // A row's 14 becomes 16 in an rcapi header, which counts its own two bytes. A 0 stays 0, so
      // that a stated length of 0 is tested and not one of 2.
      size_t counted = framing == LinkRcapi && (c.counted20 > 0) ? c.counted20 + 2 : c.counted20;
      // 65535 + 2 would be cut to 1 in the two header bytes, and the row would be refused as too
      // short, not as too long.
      if (framing == LinkRcapi && counted > 65535) counted = 65535;
      Bytes frame = Frame(framing, counted, Message(c.total, c.sent));
      size_t needed = 0, messageAt = 0;
      char why[200] = "";
      FrameState state =
          CheckFrame(framing, frame.data(), frame.size(), &needed, &messageAt, why, sizeof why);
      EXPECT_EQ(state, c.state) << c.why << (framing == LinkRcapi ? " (rcapi)" : " (fritzbox)");
      // Holds for refused frames too: CheckFrame sets the offset before it judges anything.
      EXPECT_EQ(messageAt, header);
      if (state != FrameBad) {
        // Once the header is there the size of the whole frame is known, even while bytes are
        // missing: the row with 13 of 14 message bytes needs 17 in fritzbox framing and 16 in
        // rcapi.
        EXPECT_EQ(needed, header + c.needed) << c.why;
      } else {
        EXPECT_NE(why[0], '\0') << c.why;
      }
    }
    // Before the header is whole there is nothing to judge but the fritzbox mark.
    size_t needed = 0, messageAt = 0;
    char why[200];
    // With a length of 0 the null head must not be read; the header's size is the first thing
    // asked for.
    EXPECT_EQ(CheckFrame(framing, nullptr, 0, &needed, &messageAt, why, sizeof why), FramePartial);
    EXPECT_EQ(needed, header);
  }
  const uint8_t unmarked[] = {0x81, 14, 0};
  size_t needed = 0, messageAt = 0;
  char why[200];
  // Only one byte is handed over: a wrong mark is refused at once, without waiting for the two
  // length bytes.
  EXPECT_EQ(CheckFrame(LinkFritzbox, unmarked, 1, &needed, &messageAt, why, sizeof why), FrameBad);
  // A length of 1 is less than the two bytes it should count itself. Subtracting 2 from it
  // unsigned would give a huge message length; CheckFrame takes the message as empty and refuses
  // it as too short.
  const uint8_t rcapiOne[] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(CheckFrame(LinkRcapi, rcapiOne, sizeof rcapiOne, &needed, &messageAt, why, sizeof why),
            FrameBad)
      << "an rcapi length of 1";
}

// Turns the tables' hex text into bytes. Blanks may stand only between pairs: the pointer moves
// two characters at a time, so a group with an odd number of digits would be misread, and at the
// end of the text the step would pass the closing zero byte.
Bytes Hex(const char* text) {
  Bytes bytes;
  for (const char* at = text; *at != '\0';) {
    if (*at == ' ') {
      at++;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(strtoul(std::string(at, 2).c_str(), nullptr, 16)));
    at += 2;
  }
  return bytes;
}

// The requests are the bytes libcapi20's modules send for them (as seen on the wire from
// libcapi20 3.27 with the same counts), so a router sees no difference.
TEST(BridgeLinkTest, SetupRequestsAreLibcapi20sBytes) {
  static const struct {
    LinkFraming framing;
    SetupQuestion question;
    RegisterCounts counts;
    // The counts stand low byte first: 1000 is 0x03e8 and appears as e803. The length in front
    // differs by framing: rcapi's 0017 is 23 bytes with its own two, fritzbox's 1400 is 20 bytes
    // after the three of the header. An empty text expects a length of 0, as fritzbox has no
    // request for that question.
    const char* bytes;
  } kCases[] = {
      {LinkRcapi, AskProfile, {}, "000e 00000000e0ff0000 00000000"},
      {LinkRcapi, AskManufacturer, {}, "000e 00000000faff0000 01000000"},
      {LinkRcapi, AskVersion, {}, "000e 00000000fcff0000 01000000"},
      {LinkRcapi, AskSerialNumber, {}, "000e 00000000feff0000 01000000"},
      {LinkRcapi,
       AskRegister,
       {5, 7, 1000},
       "0017 00000000f2ff0000 00000000 0008 0500 0700 e803 02"},
      {LinkRcapi,
       AskRegister,
       {30, 8, 2048},
       "0017 00000000f2ff0000 00000000 0008 1e00 0800 0008 02"},
      {LinkFritzbox, AskProfile, {}, "801200 120000002080 0100 0200 05 02000200000000"},
      {LinkFritzbox,
       AskRegister,
       {5, 7, 1000},
       "801400 140000002080 0100 0200 09 000006 0500 0700 e803"},
      {LinkFritzbox, AskManufacturer, {}, ""},
      {LinkFritzbox, AskSerialNumber, {}, ""},
  };
  for (const auto& c : kCases) {
    uint8_t request[kSetupRequestRoom];
    size_t length = SetupRequest(c.framing, c.question, c.counts, request);
    EXPECT_EQ(harness::HexText(Bytes(request, request + length)), harness::HexText(Hex(c.bytes)))
        << c.framing << " " << c.question;
  }
  uint8_t release[kSetupRequestRoom];
  // The two bytes of 0x0177 differ, so an ApplID written in the wrong order would show: 7701 is
  // expected.
  size_t length = FritzboxRelease(0x0177, release);
  EXPECT_EQ(harness::HexText(Bytes(release, release + length)),
            harness::HexText(Hex("800e00 0e0077012080 0100 0200 03 010000")));
}

// What the bridge takes from a sane answer, and the shapes it refuses before reading the
// rest (the hostile answers of each kind are in the end-to-end tests).
TEST(BridgeLinkTest, SetupAnswersAreCheckedAgainstTheirQuestion) {
  static const struct {
    LinkFraming framing;
    SetupQuestion question;
    const char* bytes;
    FrameState state;
    // The whole answer with its header. A fritzbox answer has a header of two bytes here, not
    // three, and its length leaves them out: 8012 needs 2 + 18 = 20. An rcapi length includes
    // them: 000e needs 14.
    size_t needed;
    unsigned read;  // the controllers, the ApplID, or a text's third and fourth bytes
    const char* why;
  } kCases[] = {
      {LinkRcapi, AskManufacturer, "000e 0000 0000 fbff 0000 03 41 56 4d", FrameWhole, 14, 0x4d,
       "a text shorter than 64 bytes, Total length 0"},
      {LinkRcapi, AskManufacturer, "004b", FramePartial, 0x4b, 0,
       "the header of the longest answer"},
      {LinkRcapi, AskManufacturer, "004c", FrameBad, 0, 0, "one byte longer: refused at once"},
      {LinkRcapi, AskRegister, "ffff", FrameBad, 0, 0, "the longest frame a header states"},
      {LinkRcapi, AskVersion, "000e 0000 0000 fbff 0000 03 41 56 4d", FrameBad, 0, 0,
       "the answer to another question"},
      {LinkRcapi, AskSerialNumber, "000e 0000 0000 ffff 0000 04 41 56 4d", FrameBad, 0, 0,
       "a text longer than its answer"},
      {LinkRcapi, AskProfile, "000e 0c00 0000 e1ff 0000 0000 0200", FrameWhole, 14, 2,
       "a profile of two controllers"},
      {LinkRcapi, AskProfile, "000e 0c00 0000 e1ff 0000 0100 0200", FrameWhole, 14, 0,
       "a profile that the stack refused"},
      {LinkFritzbox, AskRegister, "8012 0000 7701 0000000000000000000000000000", FrameWhole, 20,
       0x0177, "a registration without the profile's last two bytes"},
      {LinkFritzbox, AskProfile, "8012", FrameBad, 0, 0, "a profile without its controllers"},
      {LinkFritzbox, AskProfile, "8014 0000 0000 0000000000000000000000000000 0300", FrameWhole, 22,
       3, "a profile of three controllers"},
  };
  for (const auto& c : kCases) {
    Bytes answer = Hex(c.bytes);
    size_t needed = 0;
    char why[200] = "";
    FrameState state =
        CheckAnswer(c.framing, c.question, answer.data(), answer.size(), &needed, why, sizeof why);
    EXPECT_EQ(state, c.state) << c.why;
    if (state == FrameBad) {
      EXPECT_NE(why[0], '\0') << c.why;
      continue;
    }
    EXPECT_EQ(needed, c.needed) << c.why;
    // ReadAnswer is given whole, checked answers only; the row with just a header ends here.
    if (state != FrameWhole) continue;
    SetupAnswer read;
    ReadAnswer(c.framing, c.question, answer.data(), needed, &read);
    // One number stands for each kind of answer. The text 41 56 4d leaves 4d as its third byte and
    // 0 as its fourth, read as 0x004d, which also shows that the length byte before the text is
    // not copied and the rest is cleared. A refused profile must give 0 controllers although its
    // bytes state 2.
    unsigned value = c.question == AskProfile    ? static_cast<unsigned>(read.controllers)
                     : c.question == AskRegister ? read.applId
                                                 : ReadCapiWord(read.text, 2);
    EXPECT_EQ(value, c.read) << c.why;
  }
}

}  // namespace
