// The program's start and end as a user sees them: usage, driver binding, banner, console loop.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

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

// --help and --version answer on standard output with status 0 and start nothing (no
// profile, no registration), wherever they stand; inside an option they are no answer.
struct HelpCase {
  std::vector<std::string> argv;
  std::string output;  // what standard output starts with
};

const HelpCase kHelpCases[] = {
    {{"ringwatch", "--help"}, kUsage},
    {{"ringwatch", "-LE:1", "--help"}, kUsage},
    {{"ringwatch", "--version"}, "ringwatch 1.7 (ISDN Ringwatch for VIO)\n"},
    {{"ringwatch-follow", "--help"}, "usage: ringwatch-follow PIPENAME "},
    {{"ringwatch-follow", "\\PIPE\\X", "--version"}, "ringwatch-follow 1.7\n"},
    {{"ringwatch-ring", "--help"}, "usage: ringwatch-ring SOCKET "},
    {{"ringwatch-ring", "--version"}, "ringwatch-ring 1.7\n"},
};

class HelpAndVersion : public testing::TestWithParam<HelpCase> {};

TEST_P(HelpAndVersion, AnswerAndStartNothing) {
  HelpCase c = GetParam();
  ScopedTempDir dir;
  c.argv[0] = harness::Program(c.argv[0]);
  Process p;
  ASSERT_TRUE(
      p.Start(c.argv, harness::MonitorEnv({"CAPI_SIM_TRACE=" + dir.File("trace")}), dir.path));
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.output.substr(0, c.output.size()), c.output);
  EXPECT_EQ(p.errors, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "it started";
}

INSTANTIATE_TEST_SUITE_P(Usage, HelpAndVersion, testing::ValuesIn(kHelpCases),
                         [](const testing::TestParamInfo<HelpCase>& param) {
                           std::string name;
                           for (const std::string& arg : param.param.argv)
                             for (char c : arg)
                               if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

TEST(Usage, HelpInsideAnOptionIsNoAnswer) {
  ScopedTempDir dir;
  Process p;
  ASSERT_TRUE(harness::StartMonitor(p, {"-PB:--help", "--helpful"}, dir.path));
  ASSERT_TRUE(p.WaitForOutput("ISDN Ringwatch for VIO, v1.7\r\n"));
  p.Send("QUIT\n");
  EXPECT_EQ(p.Wait(), 0);
}

// Settings that leave nothing to report are said on standard error, stamped, and only
// there: the console shows what it always showed.
struct WarningCase {
  const char* name;
  std::vector<std::string> args;
  std::string script;
  std::string warnings;  // the texts after the stamp, one a line
};

// A LISTEN_CONF with Info 0x2002 in place of the simulator's own, which says 0.
const char kRefusedListen[] = "listening\nraw 0B 00 01 00 05 01 00 00 00 02 20\nwait 60000\n";

const WarningCase kWarningCases[] = {
    {"NoneWithEverythingSet", {"-LE:1", "-LS:1", "-PB:phonebook"}, "", ""},
    {"NoEaz", {"-LS:1"}, "", "no -LE: given: no call will be reported\n"},
    {"NoService", {"-LE:1", "-ISTEC"}, "", "no -LS: given: no call will be reported\n"},
    {"PhoneBookMissing",
     {"-LE:1", "-LS:1", "-PB:missing"},
     "",
     "phone book missing cannot be read (No such file or directory): calls show their "
     "numbers\n"},
    {"PhoneBookNotAFile",
     {"-LE:1", "-LS:1", "-PB:."},
     "",
     "phone book . cannot be read (not a plain file): calls show their numbers\n"},
    {"ListenRefused",
     {"-LE:1", "-LS:1"},
     kRefusedListen,
     "the driver refused the LISTEN_REQ (Info 0x2002): no call will be reported\n"},
};

class Warnings : public testing::TestWithParam<WarningCase> {};

TEST_P(Warnings, NothingToReportIsSaidOnStandardError) {
  const WarningCase& c = GetParam();
  const std::string stamp = std::string("^") + harness::kStampPattern + "  ringwatch monitor: ";
  harness::MonitorRun run;
  run.dir.Write("phonebook", "0301234;Office\n");
  ASSERT_TRUE(run.Start(c.args, c.script));
  if (!c.script.empty()) {
    ASSERT_TRUE(run.monitor.WaitForErrors("LISTEN_REQ")) << run.monitor.errors;
  }
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started"));
  EXPECT_EQ(run.Quit(), 0);
  std::string texts;
  std::istringstream lines(run.monitor.errors);
  for (std::string line; std::getline(lines, line);) {
    std::smatch stamped;
    EXPECT_TRUE(std::regex_search(line, stamped, std::regex(stamp))) << line;
    texts += stamped.suffix().str() + "\n";
  }
  EXPECT_EQ(texts, c.warnings);
  EXPECT_EQ(run.monitor.output.find("ringwatch monitor"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Warnings, Warnings, testing::ValuesIn(kWarningCases),
                         [](const testing::TestParamInfo<WarningCase>& param) {
                           return std::string(param.param.name);
                         });

// Without a registration and with its input ended, as under a service manager, the
// monitor ends with status 1 after its usual lines, so the service shows as failed;
// while a console is open it waits for QUIT as it always has.
TEST(Console, UnusableCapiEndsWithStatusOneOnceInputHasEnded) {
  harness::MonitorRun run;
  ASSERT_TRUE(run.Start({"-LE:1", "-LS:1"}, "", {"CAPI_SIM_REGISTER=refuse"}));
  run.monitor.CloseInput();
  EXPECT_EQ(run.monitor.Wait(15000), 1);
  EXPECT_NE(run.monitor.output.find("  ERROR : CAPI not registered !\r\n"), std::string::npos)
      << run.monitor.output;
  EXPECT_NE(run.monitor.output.find("  ISDN-Interface started for "), std::string::npos)
      << "the start is written as before";

  harness::MonitorRun console;
  ASSERT_TRUE(console.Start({"-LE:1", "-LS:1"}, "", {"CAPI_SIM_REGISTER=refuse"}));
  ASSERT_TRUE(console.WaitForLine("ERROR : CAPI not registered !"));
  EXPECT_EQ(console.monitor.Wait(1500), -1) << "it ended with a console open";
  EXPECT_EQ(console.Quit(), 0);

  // Registered, though the driver says it is not installed: calls may still come.
  harness::MonitorRun registered;
  ASSERT_TRUE(registered.Start({"-LE:1", "-LS:1"}, "", {"CAPI_SIM_INSTALLED=0"}));
  registered.monitor.CloseInput();
  ASSERT_TRUE(registered.monitor.WaitForOutput("ISDN-Interface started"));
  ASSERT_TRUE(registered.WaitUntilListening());
  EXPECT_EQ(registered.monitor.Wait(500), -1) << "it ended though registered";
  kill(registered.monitor.pid, SIGTERM);
  EXPECT_EQ(registered.monitor.Wait(15000), 0);
}

TEST(Binding, MissingOrIncompleteDriverIsInvalid) {
  ScopedTempDir dir;
  // A copy of the program in the installed layout, with its platform library and without
  // any CAPI.so, beside it or in ../lib/ringwatch.
  std::filesystem::create_directories(dir.File("lib/ringwatch"));
  std::filesystem::create_directory(dir.File("bin"));
  std::filesystem::copy_file(harness::Program("ringwatch"), dir.File("bin/ringwatch"));
  std::filesystem::copy_file(harness::Program("libringwatch-os2.so"),
                             dir.File("lib/ringwatch/libringwatch-os2.so"));
  const std::string program = dir.File("bin/ringwatch");
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    const char* why;
  } cases[] = {
      {{program, "-LE:1"}, {"LIBPATH="}, "no module anywhere"},
      {{program, "-LE:1"}, {"LIBPATH=" + dir.path + "/nowhere"}, "LIBPATH names nothing"},
      {{harness::Program("ringwatch"), "-LE:1"},
       {std::string("LIBPATH=") + RINGWATCH_FIXTURE_DIR + "/incomplete"},
       "a module lacking API_GET_ADDRESSMODE"},
      {{program, "-LE:1"}, {"LIBPATH=" + dir.File("fifo")}, "a FIFO, which would hang"},
      {{program, "-LE:1"},
       {"LIBPATH=" + dir.File("cut")},
       "the simulated adapter cut short, which made the loader fault"},
      {{program, "-LE:1"}, {"LIBPATH=" + dir.File("folder")}, "a directory"},
  };
  for (const char* sub : {"fifo", "cut", "folder"})
    std::filesystem::create_directory(dir.File(sub));
  ASSERT_EQ(mkfifo(dir.File("fifo/CAPI.so").c_str(), 0600), 0);
  std::filesystem::copy_file(harness::Program("CAPI.so"), dir.File("cut/CAPI.so"));
  std::filesystem::resize_file(dir.File("cut/CAPI.so"), 4096);
  std::filesystem::create_directory(dir.File("folder/CAPI.so"));
  for (const Case& c : cases) {
    Process p;
    ASSERT_TRUE(p.Start(c.argv, harness::MonitorEnv(c.env), dir.path));
    EXPECT_EQ(p.Wait(), 255) << c.why;
    EXPECT_EQ(p.errors, "Invalid CAPI.DLL") << c.why;
    EXPECT_EQ(p.output, "") << c.why;
    EXPECT_FALSE(std::filesystem::exists(dir.File("Ringwatch.ini"))) << c.why;
  }
}

class BannerThenQuit : public testing::TestWithParam<const char*> {};

TEST_P(BannerThenQuit, InAnyCase) {
  ScopedTempDir dir;
  Process p;
  ASSERT_TRUE(harness::StartMonitor(p, {"-LE:1", "-LS:1"}, dir.path));
  // The banner is out while the program runs, though its output is a pipe.
  ASSERT_TRUE(p.WaitForOutput("\r\n"));
  EXPECT_TRUE(std::regex_search(p.output, std::regex(kBanner))) << p.output;
  p.Send(GetParam());
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.errors, "");
  EXPECT_TRUE(std::filesystem::exists(dir.File("Ringwatch.ini")));
}

INSTANTIATE_TEST_SUITE_P(Console, BannerThenQuit, testing::Values("QUIT\n", "quit\n", "Quit\r\n"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           std::string name;
                           for (const char* c = param.param; *c; c++)
                             name += std::isalpha(static_cast<unsigned char>(*c)) ? *c : 'X';
                           return name;
                         });

TEST(Console, OnlyTheExactWordEndsTheProgram) {
  ScopedTempDir dir;
  Process p;
  ASSERT_TRUE(harness::StartMonitor(p, {"-LE:1"}, dir.path));
  ASSERT_TRUE(p.WaitForOutput("\r\n"));
  std::string longLine = "QUIT" + std::string(296, 'x');
  p.Send("QUIT \n QUIT\nQUI\n\n" + longLine + "\n" + std::string(300, 'Q') + "QUIT\n");
  // Every line read, and the console loop waiting for the next: none of them ended it.
  ASSERT_TRUE(harness::WaitUntil([&] {
    int unread = -1;
    return ioctl(p.in, FIONREAD, &unread) == 0 && unread == 0 &&
           harness::MainThreadPollsOn(p.pid, 2);
  }));
  EXPECT_EQ(p.Wait(0), -1) << "a line that is not QUIT ended the program";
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

// A profile that cannot be used is no failure. In a directory that others can write to,
// the name may have been made a symlink to anyone's file: it is never followed, so the
// file it points at is neither created nor opened.
struct UnusableProfile {
  const char* why;
  void (*make)(const ScopedTempDir& dir);
};
const UnusableProfile kUnusableProfiles[] = {
    {"a directory",
     [](const ScopedTempDir& d) { std::filesystem::create_directory(d.File("Ringwatch.ini")); }},
    {"a symlink to nothing yet",
     [](const ScopedTempDir& d) {
       std::filesystem::create_symlink(d.File("victim"), d.File("Ringwatch.ini"));
     }},
    {"a symlink to a file",
     [](const ScopedTempDir& d) {
       d.Write("victim", "precious\n");
       std::filesystem::create_symlink(d.File("victim"), d.File("Ringwatch.ini"));
     }},
    {"a FIFO", [](const ScopedTempDir& d) { mkfifo(d.File("Ringwatch.ini").c_str(), 0600); }},
};

class Profile : public testing::TestWithParam<UnusableProfile> {};

TEST_P(Profile, UnusableIsNoFailureAndSymlinksAreNotFollowed) {
  const UnusableProfile& c = GetParam();
  ScopedTempDir dir;
  c.make(dir);
  bool victim = std::filesystem::exists(dir.File("victim"));
  Process p;
  ASSERT_TRUE(harness::StartMonitor(p, {"-LE:1", "-LS:1"}, dir.path));
  ASSERT_TRUE(p.WaitForOutput("ISDN Ringwatch for VIO, v1.7\r\n"));
  p.Send("QUIT\n");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.errors, "");
  EXPECT_EQ(std::filesystem::exists(dir.File("victim")), victim);
  if (victim) {
    EXPECT_EQ(harness::ReadFile(dir.File("victim")), "precious\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Profile, Profile, testing::ValuesIn(kUnusableProfiles),
                         [](const testing::TestParamInfo<UnusableProfile>& param) {
                           std::string name;
                           for (const char* c = param.param.why; *c; c++)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// Started with a standard descriptor closed, the program opens it on /dev/null before
// any file of its own, so the profile is never read as the console (one holding QUIT
// ended the program at once) and no line goes into the profile or the driver's trace.
class ClosedStandardDescriptor : public testing::TestWithParam<int> {};

TEST_P(ClosedStandardDescriptor, IsOpenedOnDevNull) {
  const int closed = GetParam();
  ScopedTempDir dir;
  dir.Write("Ringwatch.ini", "QUIT\n");
  std::string trace = dir.File("trace");
  std::string redirect = std::to_string(closed) + (closed == 0 ? "<&-" : ">&-");
  Process p;
  ASSERT_TRUE(p.Start(
      {"/bin/sh", "-c", "exec \"$0\" -LE:1 -LS:1 " + redirect, harness::Program("ringwatch")},
      harness::MonitorEnv(
          {"CAPI_SIM_TRACE=" + trace, "CAPI_SIM_SCRIPT=" + dir.Write("script",
                                                                     "listening\n"
                                                                     "ring 0301234\n")}),
      dir.path));
  // The CONNECT_IND (ApplID 1, code 0x0202) has been fetched: the console loop runs.
  const std::string fetched = " 00 01 00 02 02 ";
  for (int i = 0; i < 1000 && harness::ReadFile(trace).find(fetched) == std::string::npos; i++)
    p.Drain(10);
  ASSERT_NE(harness::ReadFile(trace).find(fetched), std::string::npos);
  std::error_code error;
  std::string fd = "/proc/" + std::to_string(p.pid) + "/fd/" + std::to_string(closed);
  EXPECT_EQ(std::filesystem::read_symlink(fd, error).string(), "/dev/null");
  if (closed == 0) {
    EXPECT_EQ(p.Wait(200), -1) << "input ended: the program waits, it does not quit";
    return;
  }
  if (closed == 2) {
    EXPECT_TRUE(p.WaitForOutput("0301234 calling EAZ/MSN 1\r\n"));
  }
  p.Send("QUIT\n");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(harness::ReadFile(dir.File("Ringwatch.ini")), "QUIT\n");
  EXPECT_EQ(harness::ReadFile(trace).find("calling"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Console, ClosedStandardDescriptor, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(param.param == 0   ? "Input"
                                              : param.param == 1 ? "Output"
                                                                 : "Errors");
                         });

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
