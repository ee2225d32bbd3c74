// The SIP agent against the real Kamailio and real SIPp callers, in a network namespace of
// the test's own: what each kind of INVITE says once a real proxy has relayed it, a
// stranger's INVITE, and a wrong password. (Calls through the module are in sip_test.cc,
// through the real ringwatch in sip_e2e_test.cc.)
#include "sip/agent.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/sip_rig.h"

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
    // The back-off and the wait for the un-REGISTER, shortened.
    setenv("RINGWATCH_WAIT_SCALE", "0.05", 1);
    ASSERT_TRUE(registrar.Start());
    std::lock_guard<std::mutex> hold(EventsLock);
    Events.clear();
  }
  void TearDown() override {
    if (started) StopSipAgent();
  }
  void Start(const std::string& password = "pw1001", const std::string& more = "") {
    SipAccount account;
    account = SipAccount{};
    snprintf(account.registrar, sizeof account.registrar, "sip:127.0.0.1:5060");
    snprintf(account.user, sizeof account.user, "1001");
    snprintf(account.password, sizeof account.password, "%s", password.c_str());
    snprintf(account.listen, sizeof account.listen, "127.0.0.1:5070");
    account.expires = more.empty() ? 60 : static_cast<unsigned>(std::stoul(more));
    ASSERT_EQ(StartSipAgent(&account, &kRecorder), 0);
    started = true;
    SipAgentListen();
  }
  // Rings the watcher once through the registrar with SIPp's caller; its exit status.
  int Call(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::vector<std::pair<std::string, std::string>> all = {{"from", "030123"},
                                                            {"fromhost", "127.0.0.1"},
                                                            {"display", "Caller"},
                                                            {"extra1", "X-Test: none"},
                                                            {"extra2", "X-Test: none"}};
    for (const auto& key : keys)
      for (auto& slot : all)
        if (slot.first == key.first) slot.second = key.second;
    SippRun caller;
    if (!caller.Start("caller.xml", "127.0.0.1", 6000, "127.0.0.1:5060", all)) return -1;
    return caller.Wait();
  }
};

TEST_F(SipAgentTest, EachKindOfInviteGivesItsNumbers) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> keys;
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
    ASSERT_EQ(Call(c.keys), 0);
    ASSERT_TRUE(harness::WaitUntil([&] { return EventCount() >= before + 2; }));
    call++;
    std::vector<std::string> events = TakenEvents();
    EXPECT_EQ(events[before], "rang " + std::to_string(call) + " " + c.rang);
    EXPECT_EQ(events[before + 1], "ended " + std::to_string(call) + " caller gave up");
  }
}

TEST_F(SipAgentTest, AStrangersInviteIsRefusedAndNotReported) {
  Start();
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  SippRun stranger;
  ASSERT_TRUE(stranger.Start("stranger.xml", "127.0.0.2", 6002, "127.0.0.1:5070", {}));
  EXPECT_EQ(stranger.Wait(), 0) << stranger.process.errors;
  // The same call through the registrar is reported: nothing of the stranger's is.
  ASSERT_EQ(Call({}), 0);
  ASSERT_TRUE(harness::WaitUntil([] { return EventCount() >= 2; }));
  EXPECT_EQ(TakenEvents()[0], "rang 1 calling=0301231 called=1001");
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

}  // namespace
