// Tests of the drivers' kit: the settings reader, the back-off, and the CAPI 1.1 side as
// the monitor meets it through the entry points, driven by a driver of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "clock/waits.h"
#include "kit/keeper.h"
#include "kit/kit.h"
#include "os2/os2.h"
#include "tests/support/capi_app.h"
#include "tests/support/helpers.h"

namespace {

using harness::Bytes;
using harness::HexText;

// Diagnostic lines without their stamps and the two blanks after them.
std::string Unstamped(const std::string& errors) {
  // Takes one line per turn. The stamp and the two blanks fill the first 26 characters, so a line
  // of 30 keeps its last 4.
  std::string texts;
  for (size_t at = 0; at < errors.size();) {
    size_t end = errors.find('\n', at);
    // A last line without a newline runs to the end of the text; it still gets a newline in the
    // result, so the expected texts always end in one.
    if (end == std::string::npos) end = errors.size();
    texts += errors.substr(at + 26 <= end ? at + 26 : end, end - at - 26) + "\n";
    at = end + 1;
  }
  return texts;
}

// Nothing sets these back between tests. The first application test expects Starts and Stops to be
// exactly 1, so it has to be the first in the process to register.
std::atomic<int> Starts{0}, Stops{0}, Signals{0};

int Ready() { return 0; }
void Started(unsigned, unsigned, unsigned) { Starts++; }
void Stopped() { Stops++; }
// One function serves as the manufacturer, version and serial hook alike.
int Text(char* out, size_t size) {
  snprintf(out, size, "Test driver");
  return 0;
}
void CountSignal() { Signals++; }

}  // namespace

// It stands outside the unnamed namespaces because kit.h declares it extern and the kit links
// against it. With put and refill null the kit itself takes LISTEN_REQ and DISCONNECT_RESP, which
// the tests below rely on.
const KitDriver kKitDriver = {"test", Ready, Started, Stopped, Text, Text, Text, nullptr, nullptr};

namespace {

// The kit's designed waits as they ship: the tests run them shortened.
TEST(KitWaitsTest, ProductionLengths) {
  // The lengths are written out as numbers, so a change to one of the constants has to be made
  // here too.
  EXPECT_EQ(kKitFirstDelayS, 1u);
  EXPECT_EQ(kKitMaxDelayS, 30u);
  EXPECT_EQ(kKitStableMs, 30000u) << "a connection that lasted this starts the back-off afresh";
  EXPECT_EQ(kKitConnectTimeoutMs, 10000u);
  EXPECT_EQ(kKitStopWaitMs, 2000u);
}

TEST(KitBackoffTest, WaitsDoubleToTheirMostAndStartAfreshAfterALongConnection) {
  KitBackoff backoff;
  unsigned waits[7];
  // Each call returns nextS and stores its double: after 16 the double would be 32, which is cut
  // to 30, and from then on 60 is cut to 30 as well.
  for (unsigned& wait : waits) wait = KitBackoffDelay(&backoff);
  EXPECT_EQ(std::vector<unsigned>(waits, waits + 7),
            (std::vector<unsigned>{1, 2, 4, 8, 16, 30, 30}));
  // The limit goes through DesignedWaitMs just as in KitBackoffConnectionLasted, so the two values
  // lie right on either side of its comparison even when the waits are shortened.
  KitBackoffConnectionLasted(&backoff, DesignedWaitMs(kKitStableMs) - 1);
  EXPECT_EQ(KitBackoffDelay(&backoff), 30u) << "a short connection keeps the back-off";
  KitBackoffConnectionLasted(&backoff, DesignedWaitMs(kKitStableMs));
  EXPECT_EQ(KitBackoffDelay(&backoff), 1u);
}

using harness::TileMemory;

// A registration as the monitor makes it, its signals counted.
struct App : harness::CapiApp {
  App() : CapiApp(CountSignal) {}
  // ASSERT_TRUE needs a function that returns void, and a failure leaves only this one: the
  // calling test goes on.
  void Listen(uint16_t eazMask, uint16_t siMask) { ASSERT_TRUE(CapiApp::Listen(eazMask, siMask)); }
};

KitResult Ring(uint64_t tag, const std::string& called, uint8_t service = 1,
               const std::string& number = "0301234") {
  // KitDialledNumber writes at most 255 bytes, one type octet and 254 digits, so 256 are enough
  // for a number of any length.
  uint8_t calling[256];
  size_t length =
      KitDialledNumber(reinterpret_cast<const uint8_t*>(number.data()), number.size(), calling);
  KitRing ring = {tag,           calling, length, reinterpret_cast<const uint8_t*>(called.data()),
                  called.size(), service, 0};
  return KitCallRang(&ring);
}

TEST(KitApplicationTest, CallsAreFilteredNumberedEndedAndAnsweredAsOnALine) {
  // Set before App registers, because the kit reads its settings at the registration and not for
  // each call.
  setenv("RINGWATCH_MSNS", "5551234=7", 1);
  {
    // The inner block ends app, and its registration with it, before Stops is read below.
    App app;
    ASSERT_EQ(app.applId, 1);
    EXPECT_EQ(Starts.load(), 1);
    EXPECT_EQ(Ring(1, "5553"), KitFiltered) << "nothing is passed up before a LISTEN_REQ";
    // Bit n of the first mask stands for EAZ n and bit n of the second for service n: 0x0088 takes
    // EAZ 3 and 7, 0x0002 telephony alone.
    app.Listen(1 << 3 | 1 << 7, 1 << 1);
    EXPECT_TRUE(app.Fetch().empty()) << "the application drains the queue, then waits";
    // Read after the empty fetch, which makes the application one that waits for a signal; the
    // calls below are then measured as a difference.
    int signals = Signals.load();

    static const struct {
      const char* called;
      uint8_t service;
      KitResult result;
      const char* why;
    } rows[] = {
        {"5553", 1, KitQueued, "EAZ 3 from the last digit, telephony"},
        {"0305551234", 1, KitQueued, "the mapped MSN behind an area code gives EAZ 7"},
        {"5554", 1, KitFiltered, "EAZ 4 not listened to"},
        {"5553", 2, KitFiltered, "fax not listened to"},
        {"5553", 16, KitFiltered, "no service indicator above 15"},
        {"", 1, KitFiltered, "no called number: EAZ 0"},
    };
    // The tag goes up for filtered rows too: 100 and 101 are the two queued calls, 102 is the call
    // for EAZ 4 that was not passed on.
    uint64_t tag = 100;
    for (const auto& row : rows)
      EXPECT_EQ(Ring(tag++, row.called, row.service), row.result) << row.why;
    EXPECT_EQ(Signals.load(), signals + 1)
        << "a signal for an application that waits, none while it drains";

    // Words have their low byte first. Byte 14 is the length of the calling number, 8 for the type
    // octet 0x80 and seven digits, which makes 15 + 8 = 23 bytes in all.
    EXPECT_EQ(HexText(app.Fetch()), HexText({23, 0,   1, 0,    2,   2,   0,   0,   1,   0,   0,  1,
                                             0,  '3', 8, 0x80, '0', '3', '0', '1', '2', '3', '4'}));
    Bytes second = app.Fetch();
    // An ASSERT, as the lines below index into the message and must not run on a shorter one.
    ASSERT_EQ(second.size(), 23u);
    EXPECT_EQ(second[8], 2) << "each call its own PLCI";
    EXPECT_EQ(second[13], '7');
    EXPECT_TRUE(app.Fetch().empty());

    // The first call is answered elsewhere, the second caller gives up; an end told twice,
    // and one for a tag that never rang, pass nothing up.
    EXPECT_EQ(KitCallEnded(100, 0x349A), KitQueued);
    // The tag is forgotten with the first end, although the PLCI stays taken until the
    // DISCONNECT_RESP.
    EXPECT_EQ(KitCallEnded(100, 0x3490), KitUnknown);
    EXPECT_EQ(KitCallEnded(102, 0x3490), KitUnknown) << "a filtered call is not known";
    EXPECT_EQ(KitCallEnded(101, 0x3490), KitQueued);
    // The message numbers 2 and 3 go on from the two CONNECT_INDs, which had 0 and 1. The PLCI
    // follows, then the info word, 0x349A as 0x9A, 0x34.
    EXPECT_EQ(HexText(app.Fetch()), HexText({12, 0, 1, 0, 4, 2, 2, 0, 1, 0, 0x9A, 0x34}));
    EXPECT_EQ(HexText(app.Fetch()), HexText({12, 0, 1, 0, 4, 2, 3, 0, 2, 0, 0x90, 0x34}));

    // Each DISCONNECT_RESP is taken once; anything else the monitor does not send is refused.
    EXPECT_EQ(app.Put({10, 0, 1, 0, 4, 3, 2, 0, 1, 0}), 0);
    EXPECT_EQ(app.Put({10, 0, 1, 0, 4, 3, 2, 0, 1, 0}), CAPI_MESSAGE_ERROR);
    EXPECT_EQ(app.Put({10, 0, 1, 0, 4, 3, 3, 0, 9, 0}), CAPI_MESSAGE_ERROR) << "unknown PLCI";
    EXPECT_EQ(app.Put({11, 0, 1, 0, 2, 3, 0, 0, 2, 0, 0}), CAPI_COMMAND_ERROR) << "CONNECT_RESP";
    EXPECT_EQ(app.Put({9, 0, 1, 0, 5, 0, 0, 0, 0}), CAPI_MESSAGE_ERROR) << "a short LISTEN_REQ";
  }
  EXPECT_EQ(Stops.load(), 1);
  EXPECT_EQ(Ring(1, "5553"), KitFiltered) << "nothing after the release";
  // Otherwise the map would reach the registrations that later tests make in this process.
  unsetenv("RINGWATCH_MSNS");
}

TEST(KitApplicationTest, AFullQueueHoldsTheDriverUntilTheApplicationFetches) {
  App app;
  // Bits 0 to 9 take every EAZ and 0xFFFF every service, so that only a full queue can refuse a
  // call.
  app.Listen(0x03FF, 0xFFFF);
  // Both the count and the next tag: tags 0 to 255 are queued, and the call refused is tag 256,
  // the one said again further down.
  size_t queued = 0;
  while (Ring(queued, "1") == KitQueued) queued++;
  EXPECT_EQ(queued, kKitQueue);
  EXPECT_EQ(KitCallEnded(0, 0x3490), KitFull);
  EXPECT_FALSE(KitWaitForRoom(1)) << "no room without a fetch";

  std::atomic<bool> room{false};
  // The minute is only an upper bound. Whether the fetch comes before or after the wait begins,
  // there is room and the result is true.
  std::thread driver([&] { room = KitWaitForRoom(60000); });
  EXPECT_EQ(app.Fetch().size(), 23u);
  driver.join();
  EXPECT_TRUE(room.load());
  // This also fills the queue again; with a place left, the waiter below would return true at once
  // instead of waiting for the release.
  EXPECT_EQ(Ring(queued, "1"), KitQueued) << "the call said again";

  // A release wakes a driver that waits.
  std::thread waiter([&] { room = KitWaitForRoom(60000); });
  API_RELEASE(app.applId);
  app.applId = 0;
  waiter.join();
  EXPECT_FALSE(room.load());
}

TEST(KitApplicationTest, ALongNumberIsCarriedWholeAndBadAddressesAreRefused) {
  // A result of 0 is a refusal. This call and the next come before App registers, so that the
  // buffer is the reason and not a registration that exists already.
  EXPECT_EQ(API_REGISTER(0, 40, 2, 12, 2048), 0) << "null message buffer";
  TileMemory small(65536);
  // Offset 0xFFF0 leaves 16 bytes of the 65536.
  EXPECT_EQ(API_REGISTER(small.Far(0xFFF0), 40, 2, 12, 2048), 0) << "no room for a message";
  App app;
  EXPECT_EQ(API_REGISTER(app.buffer.Far(), 40, 2, 12, 2048), 0) << "one registration at a time";
  EXPECT_EQ(API_GET_MESSAGE(app.applId, 0), CAPI_MESSAGE_ERROR);
  EXPECT_EQ(API_GET_MESSAGE(2, app.variable.Far()), CAPI_WRONG_APPL_ID);
  Bytes tooLong = {181, 0, 1, 0, 5, 0, 0, 0};
  // Padded so that the bytes sent agree with the Total length of 181 in the message.
  tooLong.resize(181);
  EXPECT_EQ(app.Put(tooLong), CAPI_MESSAGE_ERROR);
  EXPECT_EQ(API_GET_MANUFACTURER(small.Far(0xFFF0)), CAPI_MESSAGE_ERROR) << "104 bytes do not fit";
  EXPECT_EQ(API_GET_MANUFACTURER(app.outgoing.Far()), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(app.outgoing.flat), "Test driver");

  app.Listen(0x03FF, 0x0002);
  // 254 digits and the type octet make 255, the most that the one length byte can tell.
  EXPECT_EQ(Ring(1, "1", 1, std::string(254, '9')), KitQueued);
  Bytes connect = app.Fetch();
  ASSERT_EQ(connect.size(), kKitMaxMessage);
  EXPECT_EQ(connect[14], 255);
  // Counted from byte 16, behind the length at 14 and the type octet at 15.
  EXPECT_EQ(std::count(connect.begin() + 16, connect.end(), '9'), 254);
  EXPECT_EQ(Ring(2, "1", 1, ""), KitQueued);
  Bytes withheld = app.Fetch();
  EXPECT_EQ(HexText(Bytes(withheld.begin() + 14, withheld.end())), HexText({2, 0x00, 0xA0}))
      << "a withheld number: presentation restricted, no digits";
}

}  // namespace
TEST(KitSettingsTest, SettingsTakeGoodValuesAndReportBadOnes) {
  static const struct {
    const char* national;
    const char* international;
    const char* msns;
    const char* prefixes;  // national and international prefix taken, then the map
    const char* errors;    // standard error, exactly
  } rows[] = {
      {nullptr, nullptr, nullptr, "0|00|", ""},
      {"", "+", "", "|+|", ""},
      {"0", "00", " 5551234=1, 5559874 = 2 ,,", "0|00|5551234=1,5559874=2,", ""},
      {"0\x1b[2J", "123456789", nullptr, "0|00|",
       "ringwatch bridge: RINGWATCH_NATIONAL_PREFIX \"0\\x1B[2J\" is not a dialling prefix (at "
       "most 8 of 0-9 + * #); using \"0\"\n"
       "ringwatch bridge: RINGWATCH_INTERNATIONAL_PREFIX \"123456789\" is not a dialling prefix "
       "(at most 8 of 0-9 + * #); using \"00\"\n"},
      {"0 ", nullptr, nullptr, "0|00|",
       "ringwatch bridge: RINGWATCH_NATIONAL_PREFIX \"0 \" is not a dialling prefix (at most 8 "
       "of 0-9 + * #); using \"0\"\n"},
      {nullptr, nullptr, "5551234:1,=1,555=12,555=x,55a=1,555=3,555=4", "0|00|555=3,",
       "ringwatch bridge: RINGWATCH_MSNS entry \"5551234:1\" ignored: not MSN=DIGIT (for example "
       "5551234=1)\n"
       "ringwatch bridge: RINGWATCH_MSNS entry \"=1\" ignored: the MSN must be 1 to 24 digits\n"
       "ringwatch bridge: RINGWATCH_MSNS entry \"555=12\" ignored: the EAZ/MSN digit must be one "
       "of 0 to 9\n"
       "ringwatch bridge: RINGWATCH_MSNS entry \"555=x\" ignored: the EAZ/MSN digit must be one of "
       "0 to 9\n"
       "ringwatch bridge: RINGWATCH_MSNS entry \"55a=1\" ignored: the MSN must be 1 to 24 digits\n"
       "ringwatch bridge: RINGWATCH_MSNS entry \"555=4\" ignored: the MSN is mapped already\n"},
      {nullptr, nullptr, "1234567890123456789012345=1,\x7f=1", "0|00|",
       "ringwatch bridge: RINGWATCH_MSNS entry \"1234567890123456789012345=1\" ignored: the MSN "
       "must be 1 to 24 digits\n"
       "ringwatch bridge: RINGWATCH_MSNS entry \"\\x7F=1\" ignored: the MSN must be 1 to 24 "
       "digits\n"},
  };
  // Of the entries for 555, "12" and "x" are refused for their digit before the map is searched,
  // so "555=3" is the first one taken and "555=4" the duplicate.
  for (const auto& row : rows) {
    KitSettings settings;
    testing::internal::CaptureStderr();
    int reported = KitReadSettings(&settings, "bridge", row.national, row.international, row.msns);
    std::string errors = Unstamped(testing::internal::GetCapturedStderr());
    std::string taken =
        std::string(settings.nationalPrefix) + "|" + settings.internationalPrefix + "|";
    // The map is written in the order of its entries; eaz holds the character '3' and not the
    // number 3, hence the cast to char.
    for (size_t i = 0; i < settings.msnCount; i++)
      taken += std::string(settings.msns[i].digits) + "=" + char(settings.msns[i].eaz) + ",";
    EXPECT_EQ(taken, row.prefixes) << row.errors;
    EXPECT_EQ(errors, row.errors);
    EXPECT_EQ(reported, static_cast<int>(std::count(errors.begin(), errors.end(), '\n')));
  }

  // The map holds 32 MSNs; the next is reported, the others are kept.
  std::string many;
  // Entries 100 to 132, all different, so the last is refused for the map's size alone; the comma
  // at the end leaves an empty entry, which is not reported.
  for (int i = 0; i < 33; i++) many += std::to_string(100 + i) + "=1,";
  KitSettings settings;
  testing::internal::CaptureStderr();
  EXPECT_EQ(KitReadSettings(&settings, "bridge", nullptr, nullptr, many.c_str()), 1);
  EXPECT_EQ(Unstamped(testing::internal::GetCapturedStderr()),
            "ringwatch bridge: RINGWATCH_MSNS entry \"132=1\" ignored: more than 32 MSNs\n");
  // Checked before the next read, since KitReadSettings starts by clearing the settings it is
  // given.
  EXPECT_EQ(settings.msnCount, kKitMsns);
  // A long value is shown cut to a line's worth.
  testing::internal::CaptureStderr();
  EXPECT_EQ(KitReadSettings(&settings, "bridge", std::string(300, 'x').c_str(), nullptr, nullptr),
            1);
  EXPECT_EQ(Unstamped(testing::internal::GetCapturedStderr()),
            "ringwatch bridge: RINGWATCH_NATIONAL_PREFIX \"" + std::string(40, 'x') +
                "...\" is not a dialling prefix (at most 8 of 0-9 + * #); using \"0\"\n");
}
