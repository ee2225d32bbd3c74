// The SIP driver as the monitor meets it, its entry points built into the test, against
// the real Kamailio and SIPp in a network namespace of the test's own: the CONNECT_IND of
// each kind of call byte for byte by the number settings, the DISCONNECT_IND's cause for
// a caller who gave up and for a call another telephone answered, the DISCONNECT_RESP
// that ends it, and calls the LISTEN_REQ did not ask for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/capi_app.h"
#include "tests/support/sip_rig.h"

using harness::Bytes;
using harness::HexText;
using harness::Registrar;
using harness::SippRun;

namespace {

class SipDriver : public testing::Test {
 protected:
  Registrar registrar;
  harness::ScopedTempDir dir;

  void SetUp() override {
    std::string why;
    if (harness::EnterPrivateNetwork(&why) != 0) GTEST_SKIP() << why;
    ASSERT_TRUE(registrar.Start());
    std::string account = dir.Write("account",
                                    "registrar = sip:127.0.0.1:5060\nuser = 1001\n"
                                    "password = pw1001\nlisten = 127.0.0.1:5070\n");
    chmod(account.c_str(), 0600);
    setenv("RINGWATCH_SIP", account.c_str(), 1);
    setenv("RINGWATCH_WAIT_SCALE", "0.05", 1);
  }
};

// The calling number's content of a CONNECT_IND, its EAZ byte and its service.
std::string Connected(const Bytes& message) {
  if (message.size() < 15 || ReadCapiWord(message.data(), 4) != CAPI_CONNECT_IND)
    return "not a CONNECT_IND: " + HexText(message);
  Bytes number(message.begin() + 15, message.end());
  return HexText(number) + " eaz=" + static_cast<char>(message[13]) +
         " si=" + std::to_string(message[11]);
}

// Answers a DISCONNECT_IND as the monitor does; its Info word, or -1 when it was none.
int Disconnected(harness::CapiApp& app, const Bytes& message) {
  if (message.size() < 12 || ReadCapiWord(message.data(), 4) != CAPI_DISCONNECT_IND) return -1;
  Bytes response = {10, 0, 1, 0, 4, 3, message[6], message[7], message[8], message[9]};
  EXPECT_EQ(app.Put(response), 0);
  EXPECT_NE(app.Put(response), 0) << "the call is over once answered";
  return ReadCapiWord(message.data(), 10);
}

TEST_F(SipDriver, CallsBecomeConnectIndicationsByTheNumberSettings) {
  setenv("RINGWATCH_INTERNATIONAL_PREFIX", "+", 1);
  setenv("RINGWATCH_MSNS", "5559874=3", 1);
  harness::CapiApp app;
  ASSERT_EQ(app.applId, 1);
  ASSERT_TRUE(app.Listen(1 << 1 | 1 << 3, 1 << 1));
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1)) << "the LISTEN_REQ starts the registration";
  struct Case {
    const char* why;
    harness::SipKeys keys;
    const char* connected;  // empty: not passed up
  } const kCases[] = {
      {"the From user as dialled, EAZ 1 from the To user 1001",
       {},
       "80 30 33 30 31 32 33 31 eaz=1 si=1"},
      {"an international identity with the prefix +",
       {{"extra1", "P-Asserted-Identity: <sip:+4930123@127.0.0.1>"}},
       "80 2B 34 39 33 30 31 32 33 eaz=1 si=1"},
      {"withheld", {{"extra1", "Privacy: id"}}, "00 A0 eaz=1 si=1"},
      {"a called MSN the settings map",
       {{"extra1", "P-Called-Party-ID: <sip:+49305559874@127.0.0.1>"}},
       "80 30 33 30 31 32 33 31 eaz=3 si=1"},
      {"an own number not listened to",
       {{"extra1", "P-Called-Party-ID: <sip:5552@127.0.0.1>"}},
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(harness::CallOnce(c.keys), 0) << "the caller heard 180 and gave up";
    if (c.connected[0] == '\0') continue;
    EXPECT_EQ(Connected(app.FetchWaiting()), c.connected);
    EXPECT_EQ(Disconnected(app, app.FetchWaiting()), 0x3490) << "the caller gave up";
  }
  EXPECT_EQ(HexText(app.Fetch()), "") << "nothing of the call not listened to";
}

TEST_F(SipDriver, ACallAnotherTelephoneAnswersEndsAsAnsweredElsewhere) {
  harness::CapiApp app;
  ASSERT_TRUE(app.Listen(1 << 1, 1 << 1));
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  SippRun registration;
  ASSERT_TRUE(registration.Start("register.xml", "127.0.0.1", 7001, "127.0.0.1:5060", {}));
  ASSERT_EQ(registration.Wait(), 0);
  ASSERT_TRUE(registrar.WaitForSaved("1001", 2));
  SippRun phone;
  ASSERT_TRUE(phone.Start("phone.xml", "127.0.0.1", 7001, "127.0.0.1:5060", {}));
  ASSERT_TRUE(harness::WaitUntil([] { return harness::UdpPortTaken("127.0.0.1", 7001); }));
  SippRun caller;
  ASSERT_TRUE(caller.Start("answered_caller.xml", "127.0.0.1", 7000, "127.0.0.1:5060",
                           {{"from", "0301234"}}));
  EXPECT_EQ(caller.Wait(), 0) << caller.process.errors;
  EXPECT_EQ(phone.Wait(), 0) << phone.process.errors;
  EXPECT_EQ(Connected(app.FetchWaiting()), "80 30 33 30 31 32 33 34 eaz=1 si=1");
  EXPECT_EQ(Disconnected(app, app.FetchWaiting()), 0x349A);
}

}  // namespace
