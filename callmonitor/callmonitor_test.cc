// Tests of the call-monitor driver as the monitor loads it, against the fake box: every
// form of line the box sends and what the application gets of it, the LISTEN_REQ's
// filter, hostile bytes, and a box that goes away and comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "callmonitor/callmonitor.h"
#include "os2/os2.h"
#include "tests/support/capi_app.h"
#include "tests/support/driver_module.h"
#include "tests/support/fake_box.h"
#include "tests/support/helpers.h"
#include "wire/capi_wire.h"

namespace {

using harness::Bytes;

CapiDriverEntries Api;
FakeBox* Box;

// One box and one module for the whole process: the tests take turns on them.
struct BoxEnvironment : testing::Environment {
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the program does
    Box = new FakeBox;
    ASSERT_EQ(Box->Start(), 0);
    setenv("RINGWATCH_CALLMONITOR", ("127.0.0.1:" + std::to_string(Box->port)).c_str(), 1);
    setenv("RINGWATCH_MSNS", "5551234=7", 1);
    ASSERT_EQ(harness::LoadDriverModule(CALLMONITOR_MODULE, &Api), "");
  }
  void TearDown() override { delete Box; }
};
testing::Environment* const kBoxEnvironment = testing::AddGlobalTestEnvironment(new BoxEnvironment);

using harness::TileMemory;

// A registration as the monitor makes it, connected to the box, with a LISTEN_REQ for the
// masks given; its calls' ends are answered with DISCONNECT_RESP as the monitor does.
struct Registration {
  TileMemory buffer{65000}, variable{4}, outgoing{256};
  uint16_t applId = 0;
  int connections = 0;
  std::map<unsigned, std::string> numbers;  // of the calls passed up, by PLCI

  explicit Registration(uint16_t eazMask = 0x03FF, uint16_t siMask = 0x0002) {
    connections = Box->Open();
    applId = Api.API_REGISTER(buffer.Far(), 40, 2, 12, 2048);
    Put({17, 0, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(eazMask),
         static_cast<uint8_t>(eazMask >> 8), static_cast<uint8_t>(siMask),
         static_cast<uint8_t>(siMask >> 8)});
    Fetch();  // the LISTEN_CONF
  }
  ~Registration() {
    if (applId != 0) Api.API_RELEASE(applId);
    harness::WaitUntil([] { return Box->Open() == 0; });
  }
  bool Connected() {
    return harness::WaitUntil([&] { return Box->Open() > connections; });
  }
  uint16_t Put(const Bytes& message) {
    memcpy(outgoing.flat, message.data(), message.size());
    return Api.API_PUT_MESSAGE(applId, outgoing.Far());
  }
  Bytes Fetch(int timeoutMs = 20000) {
    if (!harness::WaitUntil([&] { return Api.API_GET_MESSAGE(applId, variable.Far()) == 0; },
                            timeoutMs))
      return {};
    CapiFarPointer at;
    memcpy(&at, variable.flat, 4);
    const uint8_t* message = static_cast<const uint8_t*>(DosSelToFlat(at));
    return Bytes(message, message + ReadCapiWord(message, 0));
  }
  // The next message as a short text: "ring EAZ si=SI NUMBER", or "end NUMBER INFO" (hex)
  // for the end of the call from NUMBER.
  std::string Next() {
    Bytes message = Fetch();
    if (message.size() < 10) return "nothing";
    uint16_t code = ReadCapiWord(message.data(), 4);
    unsigned plci = ReadCapiWord(message.data(), 8);
    char text[400];
    if (code == CAPI_CONNECT_IND && message.size() >= 15) {
      std::string number(message.begin() + 15, message.end());
      if (!number.empty() && static_cast<uint8_t>(number[0]) == 0x80) number.erase(0, 1);
      if (number == std::string("\x00\xA0", 2)) number = "withheld";
      numbers[plci] = number;
      snprintf(text, sizeof text, "ring %c si=%u ", message[13], message[11]);
      return text + number;
    }
    if (code == CAPI_DISCONNECT_IND && message.size() >= 12) {
      Put({10, 0, 1, 0, 4, 3, message[6], message[7], message[8], message[9]});
      snprintf(text, sizeof text, " %04X", ReadCapiWord(message.data(), 10));
      return "end " + numbers[plci] + text;
    }
    return "other";
  }
};

TEST(CallMonitorTest, EachLineFormGivesWhatALineWouldGive) {
  static const struct {
    const char* why;
    std::string lines;
    std::vector<std::string> expected;
  } rows[] = {
      {"newer firmware: the final ;", RingLine(0, "0301234", "5553"), {"ring 3 si=1 0301234"}},
      {"older firmware: no final ;",
       RingLine(1, "0301234", "5553", "SIP0", true),
       {"ring 3 si=1 0301234"}},
      {"a withheld caller", RingLine(2, "", "5553"), {"ring 3 si=1 withheld"}},
      {"own number with its area code, mapped",
       RingLine(3, "089123", "0305551234", "ISDN"),
       {"ring 7 si=1 089123"}},
      {"own number without it, mapped",
       RingLine(4, "089123", "5551234", "POTS"),
       {"ring 7 si=1 089123"}},
      {"an empty line field (older firmware)", RingLine(5, "089", "5552", ""), {"ring 2 si=1 089"}},
      {"a provider number as the line", RingLine(6, "089", "5552", "5550000"), {"ring 2 si=1 089"}},
      {"a trailing # on both numbers",
       RingLine(7, "0301234#", "5559#", "SIP12"),
       {"ring 9 si=1 0301234"}},
      {"CR LF line ends", "18.12.26 23:06:01;RING;8;0301;5553;SIP0;\r\n", {"ring 3 si=1 0301"}},
      {"an outgoing call is no call",
       CallLine(9, "0891234") + ConnectLine(9) + DisconnectLine(9),
       {}},
      {"answered elsewhere, then its end",
       ConnectLine(0) + DisconnectLine(0, 42),
       {"end 0301234 349A"}},
      {"the caller gives up", DisconnectLine(1), {"end 0301234 3490"}},
      {"unknown ids", ConnectLine(77) + DisconnectLine(78) + DisconnectLine(1), {}},
      {"several calls at once, ended in another order",
       RingLine(10, "1", "5551") + RingLine(11, "2", "5552") + DisconnectLine(11) + ConnectLine(10),
       {"ring 1 si=1 1", "ring 2 si=1 2", "end 2 3490", "end 1 349A"}},
      {"a reused id is a new call",
       RingLine(0, "3", "5553") + DisconnectLine(0),
       {"ring 3 si=1 3", "end 3 3490"}},
  };
  Registration app;
  ASSERT_TRUE(app.Connected());
  int sentinel = 1000;
  for (const auto& row : rows) {
    // A call after the row's lines shows that nothing else came of them.
    ASSERT_EQ(Box->Send(row.lines + RingLine(sentinel, "end-of-row", "5550")), 0);
    std::vector<std::string> got;
    for (std::string next = app.Next(); next.find("end-of-row") == std::string::npos;
         next = app.Next()) {
      got.push_back(next);
      if (next == "nothing") break;
    }
    EXPECT_EQ(got, row.expected) << row.why;
    ASSERT_EQ(Box->Send(DisconnectLine(sentinel++)), 0);
    EXPECT_EQ(app.Next().substr(0, 4), "end ") << row.why;
  }
}

// The driver's designed waits as they ship: the tests run them shortened.
TEST(CallMonitorTest, ProductionLengths) {
  EXPECT_EQ(kCallMonitorPassedOverSayMs, 60000u) << "lines passed over are said once a minute";
  EXPECT_EQ(kCallMonitorRoomWaitMs, 1000u);
  EXPECT_EQ(kCallMonitorPort, 1012u);
}

// What the LISTEN_REQ did not ask for is not passed up, nor its end.
TEST(CallMonitorTest, OnlyTheDigitsAndServicesListenedToArePassedUp) {
  {
    Registration app(1 << 3, 0x0002);
    ASSERT_TRUE(app.Connected());
    ASSERT_EQ(
        Box->Send(RingLine(1, "111", "5554") + DisconnectLine(1) + RingLine(2, "222", "5553") +
                  RingLine(3, "333", "0305551234") + ConnectLine(3)),
        0);
    EXPECT_EQ(app.Next(), "ring 3 si=1 222") << "EAZ 4 and the mapped EAZ 7 are not listened to";
  }
  {
    Registration app(0x03FF, 1 << 7);
    ASSERT_TRUE(app.Connected());
    ASSERT_EQ(Box->Send(RingLine(1, "111", "5553")), 0);
    EXPECT_TRUE(app.Fetch(500).empty()) << "data only: a telephone call is not passed up";
  }
}

// Anything the box sends is untrusted: each bad line is passed over, said at most once a
// minute with its control bytes visible, and the next good line still counts.
TEST(CallMonitorTest, HostileBytesArePassedOverAndTheNextCallCounts) {
  Registration app;
  ASSERT_TRUE(app.Connected());
  std::string longest(254, '9');
  testing::internal::CaptureStderr();
  ASSERT_EQ(Box->Send(std::string("\x1b]0;owned\x07\x00\xff;RING;1;2;3;\n", 26) +
                      std::string(100000, 'x') + "\n" +                 // an endless line
                      std::string(600, ';') + "\n" +                    // many fields
                      "18.12.26 23:06:01;RING;12345678901;1;5553;\n" +  // an id of 11 digits
                      "18.12.26 23:06:01;RING;x;1;5553;\n" +            // an id that is no number
                      "18.1.26 23:06:01;RING;1;1;5553;\n" +             // a time of another shape
                      "18.12.26 23:06:01;RING;1;1\n" +                  // too few fields
                      "18.12.26 23:06:01;HANGUP;1;\n" +                 // no event of the four
                      RingLine(2, longest + "0", "5553") +  // more than a CONNECT_IND holds
                      RingLine(3, longest, "5553") +
                      RingLine(4,
                               std::string("0\x00"
                                           "9",
                                           3),
                               "5553")),
            0);
  EXPECT_EQ(app.Next(), "ring 3 si=1 " + longest) << "the longest number is carried whole";
  EXPECT_EQ(app.Next(), "ring 3 si=1 " + std::string("0\x00"
                                                     "9",
                                                     3))
      << "a NUL byte too";
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(harness::Count(errors, "ringwatch callmonitor: passed over"), 1u) << errors;
  EXPECT_NE(errors.find("passed over 1 line that is no call monitor line, the last: "
                        "\"\\x1B]0;owned\\x07\\x00"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find('\x1b'), std::string::npos) << "no control byte reaches the terminal";
}

// A box that goes away (a reboot: the connection ends, then it refuses) is connected to
// again, and its calls are numbered afresh.
TEST(CallMonitorTest, ABoxThatRebootsIsConnectedToAgain) {
  Registration app;
  ASSERT_TRUE(app.Connected());
  ASSERT_EQ(Box->Send(RingLine(1, "111", "5553")), 0);
  EXPECT_EQ(app.Next(), "ring 3 si=1 111");
  int port = Box->port;
  Box->Stop();
  ASSERT_EQ(Box->Start(port), 0);
  ASSERT_TRUE(harness::WaitUntil([] { return Box->Open() == 1; }));
  ASSERT_EQ(Box->Send(DisconnectLine(1) + RingLine(1, "222", "5553") + DisconnectLine(1)), 0);
  EXPECT_EQ(app.Next(), "ring 3 si=1 222") << "the old call 1 is forgotten";
  EXPECT_EQ(app.Next(), "end 222 3490");
}

}  // namespace
