// The monitor and the simulated adapter together: registration, the pump of every adapter
// family, the LISTEN_REQ, call lines, responses and the error lines.
#include <gtest/gtest.h>

#include <cctype>

#include "tests/support/harness.h"

using harness::Process;
using harness::ScopedTempDir;

namespace {

// A monitor run against the simulator with a phone book.
struct SimRun : harness::MonitorRun {
  // Written to disk by Start, so a test that wants other entries must assign this first. The part
  // of a number that a star matches is shown as the extension: 0891717 against 089* gives "Munich
  // (ext 1717)".
  std::string book = "0301234;Office\n089*;Munich\n";

  bool Start(const std::vector<std::string>& args, const std::string& script,
             std::vector<std::string> env = {}) {
    std::vector<std::string> all = {"-PB:" + dir.Write("book", book)};
    all.insert(all.end(), args.begin(), args.end());
    // The base class has to be named: a plain Start would pick this same method and recurse
    // without end.
    return MonitorRun::Start(all, script, std::move(env));
  }
  // Until the simulator has traced the monitor's LISTEN_REQ (also one it refused).
  bool WaitForListenRequest() {
    // Recognises the request by its Total length, 0x11 = 17 bytes, low byte first. The trace is
    // read anew on each try, as the simulator keeps adding to it.
    return harness::WaitUntil([&] { return Trace().find("put 11 00 ") != std::string::npos; });
  }
};

// What the simulator gives as its manufacturer, the name the start line must then show, and the
// block count the monitor must register with.
struct Family {
  const char* manufacturer;
  const char* displayName;
  int dataBlocks;
};

class AdapterFamily : public testing::TestWithParam<Family> {};

TEST_P(AdapterFamily, StartsItsLoopAndReportsACall) {
  const Family& f = GetParam();
  SimRun run;
  ASSERT_TRUE(run.Start({"-LE:1", "-LS:1"}, "listening\nring 0301234 eaz=1 plci=7 hangup=100\n",
                        {std::string("CAPI_SIM_MANUFACTURER=") + f.manufacturer}));
  const std::string start = std::string("  ISDN-Interface started for ") + f.displayName + " !\r\n";
  ASSERT_TRUE(run.monitor.WaitForOutput(start)) << run.monitor.output;
  ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n")) << run.monitor.output;
  // The caller hangs up; the DISCONNECT_IND is answered with ApplID 1 and PLCI 7.
  for (int i = 0; i < 100 && run.Trace().find("put 0A 00 01 00 04 03") == std::string::npos; i++)
    run.monitor.Drain(20);
  // The loop above gives up quietly after 100 rounds. If the response never came, the checks on
  // this copy fail and print it.
  std::string trace = run.Trace();
  // Only the third number depends on the family: 27 for the two Diehl rows, 12 for the others.
  EXPECT_NE(trace.find("register 40 2 " + std::to_string(f.dataBlocks) + " 2048\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find(" 04 03 "), std::string::npos) << trace;
  // The PLCI is the last word of the response, low byte first, so 7 ends the traced line as 07 00.
  EXPECT_NE(trace.find(" 07 00\n"), std::string::npos) << "PLCI 7 in the response\n" << trace;
  EXPECT_EQ(run.Quit(), 0);
  // Has to read the trace again after Quit, since the copy above was taken while the monitor was
  // still registered.
  EXPECT_NE(run.Trace().find("release 1\n"), std::string::npos);
  // Banner, start line and call line, nothing else.
  EXPECT_EQ(Process::Count(run.monitor.output, "\r\n"), 3u) << run.monitor.output;
}

INSTANTIATE_TEST_SUITE_P(Families, AdapterFamily,
                         testing::Values(Family{"Diehl ISDN GmbH", "Diehl", 27},
                                         Family{"g.diehl", "Diehl", 27},
                                         Family{"TELES AG", "Teles", 12},
                                         Family{"High Soft Tech", "NCP", 12},
                                         Family{"NCP engineering", "NCP_ACTIVE", 12},
                                         Family{"Simulated ISDN adapter", "Unkown", 12}),
                         [](const testing::TestParamInfo<Family>& param) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // and they must differ within the suite: "g.diehl" becomes "gdiehl".
                           std::string name;
                           // The cast matters because isalnum is undefined for a negative char.
                           for (const char* c = param.param.manufacturer; *c; c++)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

struct RegistrationCase {
  std::vector<std::string> env;
  std::vector<std::string> lines;  // console texts after the banner, in order
};

const RegistrationCase kRegistrationCases[] = {
    {{"CAPI_SIM_INSTALLED=0"},
     {"ERROR : CAPI not Installed !", "ISDN-Interface started for Unkown !"}},
    {{"CAPI_SIM_REGISTER=refuse", "CAPI_SIM_MANUFACTURER=TELES"},
     {"ERROR : CAPI not registered !", "ISDN-Interface started for Teles !"}},
    {{"CAPI_SIM_INSTALLED=0", "CAPI_SIM_REGISTER=refuse"},
     {"ERROR : CAPI not Installed !", "ERROR : CAPI not registered !",
      "ISDN-Interface started for Unkown !"}},
};

class RegistrationErrors : public testing::TestWithParam<RegistrationCase> {};

// A failed registration does not stop the monitor: it prints its start line, still puts a
// LISTEN_REQ and ends with status 0 on QUIT.
TEST_P(RegistrationErrors, LinesAndTheMonitorStillWaitsForQuit) {
  const RegistrationCase& c = GetParam();
  SimRun run;
  ASSERT_TRUE(run.Start({"-LE:1", "-LS:1"}, "", c.env));
  // Waiting for the last expected line is enough, as the earlier ones must stand before it; the
  // loop below checks that.
  ASSERT_TRUE(run.monitor.WaitForOutput(c.lines.back())) << run.monitor.output;
  ASSERT_TRUE(run.WaitForListenRequest()) << run.Trace();
  run.monitor.Drain(20);
  size_t at = run.monitor.output.find("ISDN Ringwatch for VIO, v1.7\r\n");
  ASSERT_NE(at, std::string::npos);
  for (const std::string& line : c.lines) {
    // Searching from the previous match is what proves the order: a line printed too early is not
    // found from there.
    size_t next = run.monitor.output.find("  " + line + "\r\n", at);
    ASSERT_NE(next, std::string::npos) << line << " in order\n" << run.monitor.output;
    at = next;
  }
  // The extra one is the banner. With both faults set that makes 3 + 1 = 4 lines, so an additional
  // message fails the test.
  EXPECT_EQ(Process::Count(run.monitor.output, "\r\n"), c.lines.size() + 1);
  EXPECT_EQ(run.Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Registration, RegistrationErrors, testing::ValuesIn(kRegistrationCases),
                         [](const testing::TestParamInfo<RegistrationCase>& param) {
                           return std::to_string(param.index);
                         });

struct ListenCase {
  std::vector<std::string> args;
  // Each option sets the bit of its number, and each mask is traced low byte first. EAZ 1 and 3
  // give 2 + 8 = 0x000A, so "0A 00"; EAZ 0 and 9 give 0x0201, so "01 02"; services 0 and 15 give
  // 0x8001, so "01 80".
  const char* masks;  // EAZ mask then SI mask, as traced
};

const ListenCase kListenCases[] = {
    {{"-LE:1", "-LE:3", "-LS:1", "-LS:7"}, "0A 00 82 00"},
    {{"-PN:"}, "00 00 00 00"},
    {{"-LE:0", "-LE:9", "-LS:0", "-LS:15"}, "01 02 01 80"},
};

class ListenMasks : public testing::TestWithParam<ListenCase> {};

TEST_P(ListenMasks, RequestCarriesTheMasksOfTheOptions) {
  const ListenCase& c = GetParam();
  SimRun run;
  ASSERT_TRUE(run.Start(c.args, ""));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for"));
  ASSERT_TRUE(run.WaitForListenRequest()) << run.Trace();
  EXPECT_EQ(run.Quit(), 0);
  // The fixed 13 bytes and the 4 of the masks make up the 17 that the first word announces. The
  // newline at the end makes sure that nothing follows the masks.
  EXPECT_NE(
      run.Trace().find(std::string("put 11 00 01 00 05 00 00 00 00 40 00 00 00 ") + c.masks + "\n"),
      std::string::npos)
      << run.Trace();
}

INSTANTIATE_TEST_SUITE_P(Listen, ListenMasks, testing::ValuesIn(kListenCases),
                         [](const testing::TestParamInfo<ListenCase>& param) {
                           return std::to_string(param.index);
                         });

// The first call has the wrong EAZ, the second the wrong service. The matching call comes last, so
// its line shows that the monitor has got past the other two.
TEST(Listen, CallsNotListenedToGiveNoLine) {
  SimRun run;
  ASSERT_TRUE(run.Start({"-LE:1", "-LS:1"},
                        "listening\nring 111 eaz=2\nring 222 si=7\nring 333 eaz=1 si=1\n"));
  ASSERT_TRUE(run.monitor.WaitForOutput("  333 calling EAZ/MSN 1\r\n")) << run.monitor.output;
  // Gives an unwanted line that comes late the time to show up before its absence is checked.
  run.monitor.Drain(200);
  EXPECT_EQ(run.monitor.output.find("111"), std::string::npos);
  EXPECT_EQ(run.monitor.output.find("222"), std::string::npos);
  EXPECT_EQ(run.Quit(), 0);
}

TEST(PhoneBook, ALineWithAnEmptyPatternNamesAWithheldNumber) {
  SimRun run;
  // The empty pattern matches only the empty number; a "*" line after it still names
  // every other caller, and one before it would take the withheld calls as well.
  run.book = "0301234;Office\n;Withheld\n*;Unknown\n";
  ASSERT_TRUE(run.Start({"-LE:1", "-LS:1"},
                        "listening\nring - hangup=0\nring - type= hangup=0\n"
                        "ring - type=21,A3 hangup=0\nring 0301234 hangup=0\nring 555 hangup=0\n"));
  // This is the script's last call, so the lines of the four before it can be counted once it is
  // there.
  ASSERT_TRUE(run.monitor.WaitForOutput("  Unknown (ext 555) calling EAZ/MSN 1\r\n"))
      << run.monitor.output;
  EXPECT_EQ(Process::Count(run.monitor.output, "  Withheld calling EAZ/MSN 1\r\n"), 3u)
      << "the type octet alone, no content at all, presentation restricted\n"
      << run.monitor.output;
  EXPECT_EQ(Process::Count(run.monitor.output, "  Office calling EAZ/MSN 1\r\n"), 1u);
  EXPECT_EQ(run.Quit(), 0);
}

TEST(Pump, MessagesLostWhileTheIstecPauseHoldsThePump) {
  // The first call's line starts the pause (600 ms at this run's scale); the INFO_INDs
  // that follow 100 ms later overflow the queue of 40 before the pump fetches again.
  std::string script = "listening\nring 0891717 eaz=1 plci=5 hangup=0\nwait 100\n";
  // 45 messages against a queue of 40 leave at least 5 without room while the pump is held.
  for (int i = 0; i < 45; i++) script += "info 5\n";
  SimRun run;
  ASSERT_TRUE(run.Start({"-LE:1", "-LS:1", "-ISTEC"}, script, {"RINGWATCH_WAIT_SCALE=0.2"}));
  ASSERT_TRUE(run.monitor.WaitForOutput("  Munich (ext 1717) calling EAZ/MSN 1\r\n"));
  ASSERT_TRUE(run.monitor.WaitForOutput("  <Message lost>\r\n", 8000)) << run.monitor.output;
  run.monitor.Drain(300);
  // Both counts below must come from one copy: the monitor is still running, and a second read
  // could hold more messages than the first.
  std::string trace = run.Trace();
  EXPECT_GE(Process::Count(trace, "\nlost\n"), 1u) << trace;
  // Every INFO_IND that was queued is answered once.
  EXPECT_EQ(Process::Count(trace, "put 0A 00 01 00 07 03"), Process::Count(trace, "get ") - 2)
      << "LISTEN_CONF and CONNECT_IND get no response\n"
      << trace;
  EXPECT_EQ(run.Quit(), 0);
}

}  // namespace
