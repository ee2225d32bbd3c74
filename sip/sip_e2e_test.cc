// The real ringwatch with the SIP line (LIBPATH=build/sip) against the real Kamailio and
// SIPp, in a network namespace of the test's own: the call lines a user reads, an account
// file that is refused, a registrar that restarts under a running monitor, a flood, and
// the un-REGISTER at QUIT and at SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/sip_rig.h"

using harness::CallerKeys;
using harness::CallOnce;
using harness::Registrar;
using harness::SippRun;

namespace {

const char kBook[] = "0301231;Anna\n;Withheld\n0049301234567;Berlin\n";

class SipLine : public testing::Test {
 protected:
  Registrar registrar;
  harness::MonitorRun run;
  std::string account;

  void SetUp() override {
    std::string why;
    if (harness::EnterPrivateNetwork(&why) != 0) GTEST_SKIP() << why;
    ASSERT_TRUE(registrar.Start());
    account = WriteAccount(run, 60);
  }
  static std::string WriteAccount(const harness::MonitorRun& in, unsigned expires) {
    std::string path = in.dir.Write("account",
                                    "registrar = sip:127.0.0.1:5060\nuser = 1001\n"
                                    "password = pw1001\nlisten = 127.0.0.1:5070\nexpires = " +
                                        std::to_string(expires) + "\n");
    chmod(path.c_str(), 0600);
    return path;
  }
  // A monitor on the SIP line with the account in its directory, listening to EAZ/MSN 1
  // and 3 for telephony.
  static bool StartMonitor(harness::MonitorRun& monitor, std::vector<std::string> env = {}) {
    env.insert(env.end(),
               {std::string("LIBPATH=") + SIP_MODULE_DIR,
                "RINGWATCH_SIP=" + monitor.dir.File("account"), "RINGWATCH_WAIT_SCALE=0.05"});
    return monitor.Start(
        {"-PB:" + monitor.dir.Write("book", kBook), "-LE:1", "-LE:3", "-LS:1", "-EI:3:Office"}, "",
        env);
  }
  bool StartMonitor(std::vector<std::string> env = {}) { return StartMonitor(run, env); }
};

TEST_F(SipLine, CallsShowTheirCallersAndTheCalledOwnNumber) {
  ASSERT_TRUE(StartMonitor({"RINGWATCH_MSNS=4930555123=3"}));
  // The registration follows the monitor's LISTEN_REQ: from now on calls count.
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  struct Case {
    harness::SipKeys keys;
    const char* line;
  } const kCases[] = {
      {{}, "Anna calling EAZ/MSN 1"},
      {{{"extra1", "Privacy: id"}, {"extra2", "P-Asserted-Identity: <sip:0301231@127.0.0.1>"}},
       "Withheld calling EAZ/MSN 1"},
      {{{"extra1", "P-Asserted-Identity: <tel:+49-30-1234567>"}}, "Berlin calling EAZ/MSN 1"},
      {{{"extra1", "P-Called-Party-ID: <sip:+4930555123@127.0.0.1>"}}, "Anna calling Office"},
  };
  size_t shown = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CallOnce(c.keys), 0);
    EXPECT_TRUE(run.WaitForLine(c.line)) << run.monitor.output;
    shown++;
  }
  // A call for an own number the monitor does not listen to still rings (the caller
  // hears 180 and passes) and shows nothing; the next call shows as usual.
  EXPECT_EQ(CallOnce({{"extra1", "P-Called-Party-ID: <sip:5559874@127.0.0.1>"}}), 0);
  EXPECT_EQ(CallOnce({{"from", "0301"}}), 0);
  EXPECT_TRUE(run.WaitForLine("03011 calling EAZ/MSN 1"));
  EXPECT_EQ(harness::StripStamps(run.monitor.output).size(), 2 + shown + 1) << run.monitor.output;
  EXPECT_EQ(run.Quit(), 0);
}

TEST_F(SipLine, AnAccountOthersCanReadIsRefusedWithTheReason) {
  chmod(account.c_str(), 0640);
  ASSERT_TRUE(StartMonitor());
  EXPECT_TRUE(run.WaitForLine("ERROR : CAPI not Installed !"));
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_NE(run.monitor.errors.find("  ringwatch sip: cannot use the account: " + account +
                                    " is open to other users (it must be owner-only: chmod "
                                    "600)\n"),
            std::string::npos)
      << run.monitor.errors;
  EXPECT_EQ(harness::Count(run.monitor.errors, "ringwatch sip:"), 1u) << "said once";
  EXPECT_EQ(registrar.Saved("1001"), 0u);
}

TEST_F(SipLine, ARegistrarThatRestartsRingsTheLineAgain) {
  WriteAccount(run, 2);
  ASSERT_TRUE(StartMonitor());
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  registrar.Stop();
  Registrar restarted;
  ASSERT_TRUE(restarted.Start());
  // The refresh finds a registrar that forgot the contact and registers it again.
  ASSERT_TRUE(restarted.WaitForSaved("1001", 1));
  EXPECT_EQ(CallOnce(), 0);
  EXPECT_TRUE(run.WaitForLine("Anna calling EAZ/MSN 1"));
  EXPECT_EQ(run.Quit(), 0);
}

TEST_F(SipLine, AFloodIsReportedCallByCall) {
  ASSERT_TRUE(StartMonitor());
  ASSERT_TRUE(registrar.WaitForSaved("1001", 1));
  constexpr int kCalls = 300;
  SippRun flood;
  ASSERT_TRUE(flood.Start("caller.xml", "127.0.0.1", 7000, "127.0.0.1:5060",
                          CallerKeys({{"from", "0301"}}),
                          {"-m", std::to_string(kCalls), "-r", "100", "-l", "60"}));
  EXPECT_EQ(flood.Wait(120000), 0) << flood.process.output;
  ASSERT_TRUE(run.monitor.WaitForOutput(" calling EAZ/MSN 1\r\n", 20000, kCalls));
  run.monitor.Drain(200);
  std::set<std::string> lines;
  size_t calls = 0;
  for (const std::string& text : harness::StripStamps(run.monitor.output)) {
    if (text.find(" calling ") == std::string::npos) continue;
    calls++;
    lines.insert(text);
  }
  EXPECT_EQ(calls, size_t{kCalls});
  EXPECT_EQ(lines.size(), size_t{kCalls}) << "each call once";
  EXPECT_EQ(run.Quit(), 0);
}

TEST_F(SipLine, QuitAndSigtermUnregister) {
  for (bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "QUIT" : "SIGTERM");
    size_t before = registrar.Saved("1001");
    harness::MonitorRun monitor;
    WriteAccount(monitor, 60);
    ASSERT_TRUE(StartMonitor(monitor));
    ASSERT_TRUE(registrar.WaitForSaved("1001", before + 1));
    if (quit) {
      EXPECT_EQ(monitor.Quit(), 0);
    } else {
      kill(monitor.monitor.pid, SIGTERM);
      EXPECT_EQ(monitor.monitor.Wait(15000), 0);
    }
    EXPECT_EQ(registrar.Saved("1001"), before + 2);
    EXPECT_EQ(harness::Count(registrar.process.errors, "saved 1001 expires 0 "), quit ? 1u : 2u);
  }
}

}  // namespace
