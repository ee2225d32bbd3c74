// Faults the monitor survives, end to end: a driver that returns garbage and null message
// addresses, messages whose Total length lies, a flood of calls, and a phone book that is
// missing, a directory, replaced, truncated or many megabytes long. In every case the
// monitor keeps reporting calls and "QUIT" still ends it with status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/harness.h"

using harness::Process;
using harness::ScopedTempDir;

namespace {

// A monitor listening to EAZ 1 and service 1.
struct FaultRun : harness::MonitorRun {
  bool Start(const std::string& script, std::vector<std::string> args = {},
             std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"-LE:1", "-LS:1"});
    return MonitorRun::Start(args, script, std::move(env));
  }
  bool Line(const std::string& text, int timeoutMs = 10000) { return WaitForLine(text, timeoutMs); }
};

// One run per receive loop: draining, counted and polling.
class DriverFaultsPerLoop : public testing::TestWithParam<const char*> {};

TEST_P(DriverFaultsPerLoop, GarbageResultsAndNullAddressesAreSurvived) {
  const char* manufacturer = GetParam();
  FaultRun run;
  ASSERT_TRUE(run.Start(
      "listening\n"
      "garbage 3 result=0\nring 111 hangup=0\nwait 300\n"       // null addresses first
      "garbage 1 result=0x1234\nring 222 hangup=0\nwait 300\n"  // a result that means nothing
      "ring 333 hangup=0\nwait 300\n"
      "garbage 1 result=0x1007\nring 444 hangup=0\nwait 300\n"  // a loss that lost nothing
      "ring 555 hangup=0\nwait 300\n"
      // The last 16 bytes of the tiles of the first selectors: stack or message buffer,
      // neither read past its tile's end.
      "garbage 1 result=0 address=0x0001fff0\nring 666 hangup=0\nwait 300\n"
      "garbage 1 result=0 address=0x0002fff0\nring 777 hangup=0\nwait 300\n"
      "garbage 1 result=0 address=0x0003ffff\nring 888 hangup=0\nwait 300\n"
      "signal 12\n",  // late signals, so the counted loop need not wait for its time-out
      {}, {std::string("CAPI_SIM_MANUFACTURER=") + manufacturer}));
  // Each fetch a garbage result took leaves a message for the counted loop's next signal.
  for (const char* number : {"111", "222", "333", "444", "555", "666", "777", "888"})
    EXPECT_TRUE(run.Line(std::string(number) + " calling EAZ/MSN 1", 25000))
        << manufacturer << " " << number << "\n"
        << run.monitor.output;
  EXPECT_TRUE(run.Line("<Message lost>", 100)) << manufacturer;
  for (const char* number : {"111 ", "222 ", "333 ", "444 ", "555 ", "666 ", "777 ", "888 "})
    EXPECT_EQ(Process::Count(run.monitor.output, number), 1u) << manufacturer;
  EXPECT_EQ(run.Quit(), 0) << manufacturer;
}

INSTANTIATE_TEST_SUITE_P(Loops, DriverFaultsPerLoop, testing::Values("TELES", "Diehl", "NCP"));

TEST(DriverFaults, MessagesWhoseTotalLengthLies) {
  FaultRun run;
  ASSERT_TRUE(run.Start(
      "listening\n"
      "raw FF FF 01 00 02 02 01 00 01 01 00 01 00 31 04 81 31 32 33\n"  // claims 65535 bytes
      "raw 03 00 01 00 02 02\n"                                         // too short for a code
      "raw 0E 00 01 00 02 02 02 00 01 01 00 01 00 31 04 81 39 39\n"     // ends at the length byte
      "raw 12 00 01 00 02 02 03 00 01 01 00 01 00 31 C8 81 37 37\n"     // number runs past the end
      "raw 08 00 01 00 04 02 04 00\n"        // DISCONNECT_IND without PLCI
      "raw 00 00 01 00 07 02 05 00 01 01\n"  // Total length 0
      "ring 0301234\n"));
  ASSERT_TRUE(run.Line("123 calling EAZ/MSN 1")) << run.monitor.output;
  ASSERT_TRUE(run.Line("77 calling EAZ/MSN 1")) << run.monitor.output;
  ASSERT_TRUE(run.Line("0301234 calling EAZ/MSN 1")) << run.monitor.output;
  EXPECT_EQ(run.Quit(), 0);
  // The message that ends before its number still gives a line; nothing answers the
  // indications that hold no PLCI.
  EXPECT_EQ(Process::Count(run.monitor.output, " calling EAZ/MSN 1\r\n"), 4u) << run.monitor.output;
  EXPECT_EQ(Process::Count(run.Trace(), "put 0A 00 01 00 04 03 04 00"), 0u);
}

TEST(DriverFaults, FloodFasterThanThePumpReportsEveryCallOnceOrALoss) {
  std::string script = "listening\n";
  const int calls = 250;  // the simulated line holds at most 256 calls at once
  for (int i = 0; i < calls; i++) script += "ring 9" + std::to_string(1000 + i) + " hangup=0\n";
  FaultRun run;
  ASSERT_TRUE(run.Start(script, {"-PB:" + std::string("/nonexistent/book")}));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for"));
  // Wait until every call is either reported or traced as lost.
  size_t reported = 0, lost = 0;
  for (int i = 0; i < 500; i++) {
    run.monitor.Drain(20);
    reported = Process::Count(run.monitor.output, " calling EAZ/MSN 1\r\n");
    lost = Process::Count(run.Trace(), "\nlost");
    if (reported + lost >= static_cast<size_t>(calls)) break;
  }
  EXPECT_EQ(reported + lost, static_cast<size_t>(calls));
  for (int i = 0; i < calls; i++)
    EXPECT_LE(Process::Count(run.monitor.output, "  9" + std::to_string(1000 + i) + " "), 1u);
  if (lost > 0) {
    EXPECT_GE(Process::Count(run.monitor.output, "  <Message lost>\r\n"), 1u);
  }
  EXPECT_EQ(run.Quit(), 0);
}

TEST(PhoneBookFaults, MissingDirectoryReplacedTruncatedAndHugeBooks) {
  FaultRun run;
  std::string book = run.dir.File("book");
  ASSERT_TRUE(run.Start("", {"-PB:" + book}));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for"));
  ASSERT_TRUE(run.WaitUntilListening());

  ASSERT_TRUE(run.Ring("ring 0301"));  // no file yet
  EXPECT_TRUE(run.Line("0301 calling EAZ/MSN 1"));

  std::filesystem::create_directory(book);
  ASSERT_TRUE(run.Ring("ring 0302"));
  EXPECT_TRUE(run.Line("0302 calling EAZ/MSN 1"));
  std::filesystem::remove(book);

  run.dir.Write("book", "0303;First book\n");
  ASSERT_TRUE(run.Ring("ring 0303"));
  EXPECT_TRUE(run.Line("First book calling EAZ/MSN 1"));
  // Replaced by rename, as editors save.
  run.dir.Write("book.new", "0304;Second book\n");
  std::filesystem::rename(run.dir.File("book.new"), book);
  ASSERT_TRUE(run.Ring("ring 0304"));
  EXPECT_TRUE(run.Line("Second book calling EAZ/MSN 1"));
  // Truncated in place.
  std::filesystem::resize_file(book, 3);
  ASSERT_TRUE(run.Ring("ring 0304"));
  EXPECT_TRUE(run.Line("0304 calling EAZ/MSN 1"));

  {
    std::ofstream huge(book, std::ios::binary | std::ios::trunc);
    std::string line = "0123456789;Someone who does not call at all\n";
    for (int i = 0; i < 400000; i++) huge << line;  // about 17 MB
    huge << "0305;At the very end\n";
  }
  ASSERT_TRUE(run.Ring("ring 0305"));
  EXPECT_TRUE(run.Line("At the very end calling EAZ/MSN 1", 20000));
  EXPECT_EQ(run.Quit(), 0);
}

TEST(PipeFaults, ClientsConnectingAndLeavingInATightLoop) {
  FaultRun run;
  std::string runtime = run.dir.File("runtime");
  std::filesystem::create_directory(runtime);
  std::string script = "listening\n";
  for (int i = 0; i < 50; i++) script += "ring 8" + std::to_string(100 + i) + " hangup=0\nwait 5\n";
  ASSERT_TRUE(run.Start(script, {"-PN:\\PIPE\\FAULTS"}, {"XDG_RUNTIME_DIR=" + runtime}));
  // Half of the clients close at once, half wait a little; none reads.
  const char kChurn[] = R"(
import socket, sys, time
for i in range(300):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(sys.argv[1])
        if i % 2:
            time.sleep(0.003)
    except OSError:
        time.sleep(0.001)
    s.close()
)";
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for"));
  Process churn;
  ASSERT_TRUE(
      churn.Start({"/usr/bin/env", "python3", "-c", kChurn, runtime + "/ringwatch-pipes/FAULTS"}));
  EXPECT_EQ(churn.Wait(30000), 0) << churn.errors;
  for (int i = 0; i < 50; i++)
    EXPECT_TRUE(run.Line("8" + std::to_string(100 + i) + " calling EAZ/MSN 1")) << i;
  run.monitor.Drain(100);
  EXPECT_EQ(Process::Count(run.monitor.output, "  Pipe client connected!\r\n"),
            Process::Count(run.monitor.output, "  Pipe client disconnected!\r\n"));
  EXPECT_EQ(run.Quit(), 0);
}

}  // namespace
