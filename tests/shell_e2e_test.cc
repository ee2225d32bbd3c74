// The program's start and end as a user sees them: usage, driver binding, banner, console loop.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/harness.h"

using harness::Process;
using harness::ScopedTempDir;

namespace {

const char kUsage[] =
    "\r\nISDN Ringwatch for VIO (1.7)\r\n\r\n"
    "-PB:<filename>      phonebook file\r\n"
    "-PN:<pipename>      pipe name\r\n"
    "-LE:<0..9>          EAZ/MSN to listen to\r\n"
    "-EI:<0..9>:<name>   identify EAZ/MSN\r\n"
    "-LS:<0..15>         service to be monitored\r\n"
    "-ISTEC              enable ISTEC workaround\r\n\r\n";

const std::string kBanner =
    std::string("^") + harness::kStampPattern + "  ISDN Ringwatch for VIO, v1\\.7\r\n";

TEST(Usage, NoArgumentsAndValuesOutOfRangeShowTheUsageText) {
  const std::vector<std::vector<std::string>> cases = {
      {},            // no argument at all
      {"-LE:12"},    // EAZ/MSN index past 9
      {"-LS:16"},    // service index past 15
      {"-LS:-1"},    // negative index
      {"-EI:10:x"},  // slot past 9
      {"-EI:3"},     // no name part
      {"-EI:1:twenty-one-characters"},
  };
  for (const auto& args : cases) {
    ScopedTempDir dir;
    Process p;
    ASSERT_TRUE(harness::StartMonitor(p, args, dir.path));
    EXPECT_EQ(p.Wait(), 254) << (args.empty() ? "no arguments" : args[0]);
    EXPECT_EQ(p.errors, kUsage);
    EXPECT_EQ(p.output, "");
    EXPECT_FALSE(std::filesystem::exists(dir.File("Ringwatch.ini"))) << "profile opened";
  }
}

TEST(Binding, MissingOrIncompleteDriverIsInvalid) {
  ScopedTempDir dir;
  // A copy of the program alone in a directory finds no CAPI.so beside it.
  std::filesystem::copy_file(harness::Program("ringwatch"), dir.File("ringwatch"));
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    const char* why;
  } cases[] = {
      {{dir.File("ringwatch"), "-LE:1"}, {"LIBPATH="}, "no module anywhere"},
      {{dir.File("ringwatch"), "-LE:1"},
       {"LIBPATH=" + dir.path + "/nowhere"},
       "LIBPATH names nothing"},
      {{harness::Program("ringwatch"), "-LE:1"},
       {std::string("LIBPATH=") + RINGWATCH_FIXTURE_DIR + "/incomplete"},
       "a module lacking API_GET_ADDRESSMODE"},
  };
  for (const Case& c : cases) {
    Process p;
    ASSERT_TRUE(p.Start(c.argv, harness::MonitorEnv(c.env), dir.path));
    EXPECT_EQ(p.Wait(), 255) << c.why;
    EXPECT_EQ(p.errors, "Invalid CAPI.DLL") << c.why;
    EXPECT_EQ(p.output, "") << c.why;
    EXPECT_FALSE(std::filesystem::exists(dir.File("Ringwatch.ini"))) << c.why;
  }
}

TEST(Console, BannerThenQuitInAnyCase) {
  for (const char* quit : {"QUIT\n", "quit\n", "Quit\r\n"}) {
    ScopedTempDir dir;
    Process p;
    ASSERT_TRUE(harness::StartMonitor(p, {"-LE:1"}, dir.path));
    // The banner is out while the program runs, though its output is a pipe.
    ASSERT_TRUE(p.WaitForOutput("\r\n"));
    EXPECT_TRUE(std::regex_search(p.output, std::regex(kBanner))) << p.output;
    p.Send(quit);
    EXPECT_EQ(p.Wait(), 0) << quit;
    EXPECT_EQ(p.errors, "");
    EXPECT_TRUE(std::filesystem::exists(dir.File("Ringwatch.ini")));
  }
}

TEST(Console, OnlyTheExactWordEndsTheProgram) {
  ScopedTempDir dir;
  Process p;
  ASSERT_TRUE(harness::StartMonitor(p, {"-LE:1"}, dir.path));
  ASSERT_TRUE(p.WaitForOutput("\r\n"));
  std::string longLine = "QUIT" + std::string(296, 'x');
  p.Send("QUIT \n QUIT\nQUI\n\n" + longLine + "\n" + std::string(300, 'Q') + "QUIT\n");
  EXPECT_EQ(p.Wait(2500), -1) << "a line that is not QUIT ended the program";
  p.Send("qUiT\n");
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Console, WaitsWithoutProcessorTimeOnceInputHasEnded) {
  ScopedTempDir dir;
  Process p;
  ASSERT_TRUE(
      harness::StartMonitor(p, {"-LE:1"}, dir.path, {"CAPI_SIM_TRACE=" + dir.File("trace")}));
  p.CloseInput();
  ASSERT_TRUE(p.WaitForOutput("\r\n"));
  // Registration holds the main thread until the LISTEN_REQ is out.
  ASSERT_TRUE(harness::WaitUntil([&] {
    return harness::ReadFile(dir.File("trace")).find("put 11 00 ") != std::string::npos;
  }));
  p.Drain(20);
  long before = p.CpuTicks();
  p.Drain(2000);
  long after = p.CpuTicks();
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 5) << "ticks used in 2 s while waiting";
  EXPECT_EQ(p.Wait(100), -1) << "the program ended at the end of its input";
}

TEST(Profile, UnopenableProfileIsNoFailure) {
  ScopedTempDir dir;
  std::filesystem::create_directory(dir.File("Ringwatch.ini"));
  Process p;
  ASSERT_TRUE(harness::StartMonitor(p, {"-LE:1"}, dir.path));
  ASSERT_TRUE(p.WaitForOutput("ISDN Ringwatch for VIO, v1.7\r\n"));
  p.Send("QUIT\n");
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Binding, SignalRoutineIsTheProgramsOnlyExportedFunction) {
  Process nm;
  ASSERT_TRUE(
      nm.Start({"/usr/bin/env", "nm", "-D", "--defined-only", harness::Program("ringwatch")}));
  ASSERT_EQ(nm.Wait(), 0) << nm.errors;
  // Copy-relocated data of the C library (stdout and the like) also stands in the table;
  // of code, only the routine the driver calls back.
  std::vector<std::string> code;
  std::istringstream lines(nm.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, kind, name;
    fields >> address >> kind >> name;
    if (kind == "T" || kind == "t" || kind == "W" || kind == "i") code.push_back(name);
  }
  EXPECT_EQ(code, std::vector<std::string>{"SIGNALROUTINE"}) << nm.output;
}

}  // namespace
