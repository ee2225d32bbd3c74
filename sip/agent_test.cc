// The SIP agent against the real Kamailio and real SIPp callers, in a network namespace of
// the test's own: what each kind of INVITE says once a real proxy has relayed it, a
// stranger's INVITE and garbage, more callers than calls can ring at once, and a wrong
// password. (Calls through the module are in sip_test.cc,
// through the real ringwatch in sip_e2e_test.cc.)
#include "sip/agent.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/sip_rig.h"

using harness::CallerKeys;
using harness::CallOnce;
using harness::Registrar;
using harness::SippRun;

namespace {

// What the agent reported, in order, as text: "rang N ..." and "ended N ...".
std::mutex EventsLock;
std::vector<std::string> Events;

void Rang(uint32_t call, const SipCallFacts* facts) {
  std::lock_guard<std::mutex> hold(EventsLock);
  Events.push_back("rang " + std::to_string(call) + " calling=" + facts->calling +
                   (facts->international ? " international" : "") +
                   (facts->withheld ? " withheld" : "") + " called=" + facts->called);
}

void Ended(uint32_t call, bool answeredElsewhere) {
  std::lock_guard<std::mutex> hold(EventsLock);
  Events.push_back("ended " + std::to_string(call) +
                   (answeredElsewhere ? " answered elsewhere" : " caller gave up"));
}

std::vector<std::string> TakenEvents() {
  std::lock_guard<std::mutex> hold(EventsLock);
  return Events;
}

size_t EventCount() { return TakenEvents().size(); }

const SipCallEvents kRecorder = {Rang, Ended};

class SipAgentTest : public testing::Test {
 protected:
  Registrar registrar;
  harness::ScopedTempDir dir;
  bool started = false;

  void SetUp() override {
    std::string why;
    if (harness::EnterPrivateNetwork(&why) != 0) GTEST_SKIP() << why;
    // The back-off, the wait for the un-REGISTER and the longest ring (5 min: 3 s),
    // shortened.
    setenv("RINGWATCH_WAIT_SCALE", "0.01", 1);
    ASSERT_TRUE(registrar.Start());
    std::lock_guard<std::mutex> hold(EventsLock);
    Events.clear();
  }
  void TearDown() override {
    if (started) StopSipAgent();
  }
  void Start(const std::string& password = "pw1001", const std::string& listen = "127.0.0.1:5070",
             const std::string& registrarUri = "sip:127.0.0.1:5060") {
    SipAccount account;
    account = SipAccount{};
    snprintf(account.registrar, sizeof account.registrar, "%s", registrarUri.c_str());
    snprintf(account.user, sizeof account.user, "1001");
    snprintf(account.password, sizeof account.password, "%s", password.c_str());
    snprintf(account.listen, sizeof account.listen, "%s", listen.c_str());
    account.expires = 60;
    ASSERT_EQ(StartSipAgent(&account, &kRecorder), 0);
    started = true;
    SipAgentListen();
  }
};

// The designed waits as they ship: the tests run them shortened (RINGWATCH_WAIT_SCALE).
TEST(SipWaits, ProductionLengths) {
  EXPECT_EQ(kSipUnregisterWaitMs, 2000u) << "at most 2 s for the un-REGISTER";
  EXPECT_EQ(kSipMaxRingMs, 300000u) << "a call rings 5 minutes at most";
  EXPECT_EQ(kSipRoomWaitMs, 1000u);
}

TEST_F(SipAgentTest, EachKindOfInviteGivesItsNumbers) {
  struct Case {
    const char* why;
    harness::SipKeys keys;
    const char* rang;  // after "rang N "
  };
  const Case kCases[] = {
      {"the From user", {}, "calling=0301231 called=1001"},
      {"an asserted identity wins over From",
       {{"extra1", "P-Asserted-Identity: <sip:+49301234567@127.0.0.1;user=phone>"}},
       "calling=49301234567 international called=1001"},
      {"a tel: identity with visual separators",
       {{"extra1", "P-Asserted-Identity: \"Anna\" <tel:+49-30-123-4567>"}},
       "calling=49301234567 international called=1001"},
      {"Privacy: id withholds an asserted identity",
       {{"extra1", "Privacy: id"}, {"extra2", "P-Asserted-Identity: <sip:0301234567@127.0.0.1>"}},
       "calling= withheld called=1001"},
      {"an anonymous From",
       {{"display", "Anonymous"}, {"fromhost", "anonymous.invalid"}},
       "calling= withheld called=1001"},
      {"the called own number from P-Called-Party-ID",
       {{"extra1", "P-Called-Party-ID: <sip:+4930555123@127.0.0.1>"}},
       "calling=0301231 called=4930555123"},
  };
  Start();
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  uint32_t call = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    size_t before = EventCount();
    ASSERT_EQ(CallOnce(c.keys), 0);
    ASSERT_TRUE(harness::WaitUntil([&] { return EventCount() >= before + 2; }));
    call++;
    std::vector<std::string> events = TakenEvents();
    EXPECT_EQ(events[before], "rang " + std::to_string(call) + " " + c.rang);
    EXPECT_EQ(events[before + 1], "ended " + std::to_string(call) + " caller gave up");
  }
}

// Sends text as one UDP datagram from 127.0.0.2 to the agent's port, as anyone on the
// network can; the status line of the answer when one is awaited, else "".
std::string SendDatagram(const std::string& text, bool answered = false) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  from.sin_port = htons(6003);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(5070);
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::string status;
  // A final answer, skipping 100 Trying; a request always gets one, so this waits for
  // an event (at most 20 s).
  for (int tries = 0; answered && tries < 3; tries++) {
    pollfd wait = {fd, POLLIN, 0};
    char reply[2048];
    ssize_t n = poll(&wait, 1, 20000) == 1 ? recv(fd, reply, sizeof reply, 0) : -1;
    if (n <= 0) break;
    status.assign(reply, static_cast<size_t>(n));
    status = status.substr(0, status.find('\r'));
    if (status.find(" 100 ") == std::string::npos) break;
  }
  close(fd);
  return status;
}

// A request from the stranger: one inside a dialog (CANCEL, BYE) for a call that does not
// exist, any other as a new one.
std::string Request(const std::string& method, const std::string& extra = "") {
  bool inDialog = method == "CANCEL" || method == "BYE";
  return method +
         " sip:1001@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:6003;branch=z9hG4bKx\r\n"
         "From: <sip:1@127.0.0.2>;tag=a\r\nTo: <sip:1001@127.0.0.1>" +
         (inDialog ? ";tag=b" : "") + "\r\nCall-ID: nobody@127.0.0.2\r\nCSeq: 1 " + method +
         "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

TEST_F(SipAgentTest, StrangersAndGarbageAreRefusedAndTheNextCallCounts) {
  Start();
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  SippRun stranger;
  ASSERT_TRUE(stranger.Start("stranger.xml", "127.0.0.2", 6002, "127.0.0.1:5070", {}));
  EXPECT_EQ(stranger.Wait(), 0) << "refused with 403: " << stranger.process.errors;
  // What scanners and broken peers send: bytes that are no SIP, a header far longer than
  // any real one, a CANCEL and a BYE for calls that do not exist.
  SendDatagram(std::string("\x00\xff\r\n\r\nINVITE", 12));
  static const struct {
    const char* method;
    const char* status;
  } kAnswers[] = {
      {"INVITE", "SIP/2.0 403 Forbidden"},
      {"OPTIONS", "SIP/2.0 403 Forbidden"},
      {"MESSAGE", "SIP/2.0 405 Method Not Allowed"},
      {"SUBSCRIBE", "SIP/2.0 405 Method Not Allowed"},
      {"REFER", "SIP/2.0 405 Method Not Allowed"},
      {"NOTIFY", "SIP/2.0 405 Method Not Allowed"},
      {"INFO", "SIP/2.0 405 Method Not Allowed"},
      {"PUBLISH", "SIP/2.0 405 Method Not Allowed"},
      {"BYE", "SIP/2.0 481 Call Does Not Exist"},
  };
  for (const auto& answer : kAnswers)
    EXPECT_EQ(SendDatagram(Request(answer.method), true), answer.status) << answer.method;
  EXPECT_EQ(SendDatagram(Request("INVITE", "Subject: " + std::string(60000, 'x') + "\r\n"), true),
            "SIP/2.0 403 Forbidden");
  SendDatagram(Request("CANCEL"), true);
  // The next call through the registrar is reported, and nothing of the others is.
  ASSERT_EQ(CallOnce(), 0);
  ASSERT_TRUE(harness::WaitUntil([] { return EventCount() >= 2; }));
  EXPECT_EQ(TakenEvents(), (std::vector<std::string>{"rang 1 calling=0301231 called=1001",
                                                     "ended 1 caller gave up"}));
}

TEST_F(SipAgentTest, AWrongPasswordIsSaidWithTheStatusAndTriedAgain) {
  harness::CapturedOutput errors(2, dir.File("stderr"));
  Start("wrong");
  ASSERT_TRUE(harness::WaitUntil(
      [&] { return errors.Text().find("next try in 2 s") != std::string::npos; }));
  std::string text = errors.Text();
  EXPECT_NE(text.find("  ringwatch sip: cannot register at sip:127.0.0.1:5060: 401 Unauthorized; "
                      "next try in 1 s\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("wrong"), std::string::npos) << "the password was shown";
  EXPECT_EQ(registrar.Saved("1001"), 0u);
}

TEST_F(SipAgentTest, CallsBeyondTheBoundAreBusyAndTheRestStillCount) {
  Start();
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  // Twenty more callers than calls can ring at once, all ringing for 1.5 s.
  constexpr int kCallers = static_cast<int>(kSipMaxCalls) + 20;
  SippRun crowd;
  ASSERT_TRUE(
      crowd.Start("caller.xml", "127.0.0.1", 7000, "127.0.0.1:5060", CallerKeys({{"from", "0302"}}),
                  {"-m", std::to_string(kCallers), "-r", "1000", "-l", "1000", "-d", "1500"}));
  EXPECT_NE(crowd.Wait(120000), 0) << "the callers beyond the bound heard 486";
  // SIPp's statistics: the calls that rang passed, the others met the 486 unexpected.
  EXPECT_TRUE(std::regex_search(
      crowd.process.output,
      std::regex("Successful call +\\| +0 +\\| +" + std::to_string(kSipMaxCalls) + " ")))
      << crowd.process.output;
  EXPECT_TRUE(std::regex_search(crowd.process.output, std::regex("Failed call +\\| +0 +\\| +20 ")));
  std::vector<std::string> events = TakenEvents();
  size_t rang = 0, ended = 0;
  for (const std::string& event : events) {
    rang += event.rfind("rang ", 0) == 0;
    ended += event.rfind("ended ", 0) == 0;
  }
  EXPECT_EQ(rang, kSipMaxCalls);
  EXPECT_EQ(ended, kSipMaxCalls);
  // Every slot is free again.
  ASSERT_EQ(CallOnce(), 0);
  ASSERT_TRUE(harness::WaitUntil([&] { return EventCount() >= events.size() + 2; }));
}

TEST_F(SipAgentTest, ACallThatRingsTooLongIsEndedAndItsSlotFreed) {
  Start();
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  // A caller whose CANCEL would come after a minute: the agent ends the call first (480),
  // which the caller does not expect.
  SippRun forgotten;
  ASSERT_TRUE(forgotten.Start("caller.xml", "127.0.0.1", 7000, "127.0.0.1:5060", CallerKeys(),
                              {"-d", "60000"}));
  EXPECT_NE(forgotten.Wait(), 0) << "the caller met an answer it did not expect";
  ASSERT_TRUE(harness::WaitUntil([] { return EventCount() >= 2; }));
  EXPECT_EQ(TakenEvents()[1], "ended 1 caller gave up");
  ASSERT_EQ(CallOnce(), 0);
  ASSERT_TRUE(harness::WaitUntil([] { return EventCount() >= 4; }));
}

// The registrar over UDP with no listen address given, and over TCP.
class SipAgentTransport : public SipAgentTest,
                          public testing::WithParamInterface<std::pair<const char*, const char*>> {
};

TEST_P(SipAgentTransport, RegistersAndTakesCalls) {
  Start("pw1001", GetParam().second, GetParam().first);
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  ASSERT_EQ(CallOnce(), 0);
  ASSERT_TRUE(harness::WaitUntil([] { return EventCount() >= 2; }));
  EXPECT_EQ(TakenEvents()[1], "ended 1 caller gave up");
}

INSTANTIATE_TEST_SUITE_P(
    Sip, SipAgentTransport,
    testing::Values(std::make_pair("sip:127.0.0.1:5060", ""),  // where it reaches the registrar
                    std::make_pair("sip:127.0.0.1:5060;transport=tcp", "127.0.0.1:5070")),
    [](const auto& param) { return std::string(param.index == 0 ? "DefaultListen" : "Tcp"); });

}  // namespace
