// The follower as its users see it: ringwatch-follow against the real monitor and the
// simulated adapter, its --exec runs and its MQTT publishing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <set>

#include "follow/waits.h"
#include "tests/support/broker.h"
#include "tests/support/harness.h"
#include "tests/support/pipe_run.h"

using harness::Broker;
using harness::CheckCallLines;
using harness::kImpostor;
using harness::Payloads;
using harness::PipeRun;
using harness::Process;
using harness::Retained;
using harness::ScopedTempDir;
using harness::WaitForPayloads;

namespace {

// The follower is started before any monitor exists, so its waiting message comes first and the
// later start proves that it finds the pipe by itself. run.Env() is handed to each follower here
// so that they look in the runtime directory where run starts its monitor.
TEST(Follower, FollowsTheMonitorThroughBusyAbsentAndBack) {
  PipeRun run;
  Process follower;
  ASSERT_TRUE(
      follower.Start({harness::Program("ringwatch-follow"), "\\PIPE\\RINGWATCH"}, run.Env()));
  ASSERT_TRUE(follower.WaitForErrors("no monitor on \\PIPE\\RINGWATCH"));

  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  // This needs a long timeout because the follower must first notice, in its own time, that the
  // monitor it waited for has arrived.
  ASSERT_TRUE(follower.WaitForErrors("following \\PIPE\\RINGWATCH", 15000));
  ASSERT_TRUE(run.Ring("listening\nring 0301234 eaz=1 hangup=10\n"));
  ASSERT_TRUE(follower.WaitForOutput("  Office calling EAZ/MSN 1\n"));
  EXPECT_EQ(CheckCallLines(follower.output, run.monitor), 1u) << "no greeting, no CR";

  // The event feed serves several followers at once; a second one only sees new calls.
  Process second;
  // The same pipe is spelt with forward slashes and lower-case letters here. The message repeats
  // the name as it was typed, which is why the awaited text differs from the first follower's.
  ASSERT_TRUE(second.Start({harness::Program("ringwatch-follow"), "/pipe/ringwatch"}, run.Env()));
  ASSERT_TRUE(second.WaitForErrors("following /pipe/ringwatch"));
  // The call is rung only once the second follower is live. The ring of 0301234 came earlier, so
  // if the second follower showed it as well the count below would be 2 instead of 1.
  ASSERT_TRUE(run.Ring("ring 0555 eaz=1 hangup=10\n"));
  ASSERT_TRUE(second.WaitForOutput("  0555 calling EAZ/MSN 1\n"));
  EXPECT_EQ(CheckCallLines(second.output, run.monitor), 1u) << "the replay is not shown again";
  kill(second.pid, SIGTERM);
  EXPECT_EQ(second.Wait(), 0);

  // The first follower is still running when the monitor ends. It must report the loss and stay
  // alive, since the rest of the test needs the same process to connect again.
  EXPECT_EQ(run.Quit(), 0);
  ASSERT_TRUE(follower.WaitForErrors("has gone; waiting for it to come back"));

  Process again;  // a monitor back under the same name, in the same runtime directory
  std::vector<std::string> args = {"-PB:" + run.dir.File("book"), "-LE:1", "-LS:1",
                                   "-PN:\\PIPE\\RINGWATCH"};
  ASSERT_TRUE(harness::StartMonitor(again, args, run.dir.path, run.Env()));
  // The text collected in errors is never cleared here, so waiting for "following" would succeed
  // at once on the first connection's line. Counting up to 2 waits for the second one; the loop
  // gives up after 1000 rounds and leaves the verdict to the check below.
  for (int i = 0; i < 1000 && Process::Count(follower.errors, "following") < 2; i++)
    follower.Pump(20);
  EXPECT_EQ(Process::Count(follower.errors, "following"), 2u) << follower.errors;
  // SIGINT is used here and SIGTERM for the second follower above; both must lead to an orderly
  // end with status 0.
  kill(follower.pid, SIGINT);
  EXPECT_EQ(follower.Wait(), 0);
  again.Send("QUIT\n");
  EXPECT_EQ(again.Wait(15000), 0);
}

// The two kinds of failure have different exit statuses: 2 for a command line that cannot be used,
// 1 for a pipe that answers but does not speak as a ringwatch monitor should.
TEST(Follower, UsageBadNameAndWrongGreeting) {
  ScopedTempDir dir;
  Process usage;
  ASSERT_TRUE(usage.Start({harness::Program("ringwatch-follow")}));
  EXPECT_EQ(usage.Wait(), 2);
  EXPECT_NE(usage.errors.find("usage: ringwatch-follow PIPENAME"), std::string::npos);

  Process badName;
  ASSERT_TRUE(badName.Start({harness::Program("ringwatch-follow"), "\\FOO\\X"}));
  EXPECT_EQ(badName.Wait(), 2);
  EXPECT_NE(badName.errors.find("not a valid pipe name"), std::string::npos);

  // The impostor takes the place of the monitor's event socket, so the directory and its
  // owner-only mode have to be set up by hand before it can bind there.
  std::filesystem::create_directory(dir.File("ringwatch-pipes"));
  std::filesystem::permissions(dir.File("ringwatch-pipes"), std::filesystem::perms::owner_all);
  Process impostor;
  ASSERT_TRUE(impostor.Start(
      {"/usr/bin/env", "python3", "-c", kImpostor, dir.File("ringwatch-pipes/RINGWATCH.events")}));
  // The follower may start only after the socket is there. Without it the follower would see no
  // monitor and wait, as in the test above, instead of ending with status 1.
  ASSERT_TRUE(impostor.WaitForOutput("ready"));
  Process follower;
  ASSERT_TRUE(follower.Start({harness::Program("ringwatch-follow"), "\\PIPE\\RINGWATCH"},
                             {"XDG_RUNTIME_DIR=" + dir.path}));
  EXPECT_EQ(follower.Wait(), 1);
  EXPECT_NE(follower.errors.find("is not a ringwatch pipe: wrong greeting"), std::string::npos)
      << follower.errors;
  // What the impostor sends must not leak to standard output, where a user expects call lines.
  EXPECT_EQ(follower.output, "");
}

// The follower's --exec and --mqtt: a monitor with the simulated adapter, the follower
// on its pipe, programs the test writes, and a real mosquitto broker of the test's own.

// Starts ringwatch-follow on \PIPE\RINGWATCH of run with args and waits until it follows.
bool StartFollower(const PipeRun& run, Process& follower, const std::vector<std::string>& args,
                   std::vector<std::string> env = {}) {
  // The pipe name comes first and args after it, because --exec takes the words that follow it as
  // the program and its arguments; a pipe name added at the end would be swallowed.
  std::vector<std::string> argv = {harness::Program("ringwatch-follow"), "\\PIPE\\RINGWATCH"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> all = run.Env();
  all.insert(all.end(), env.begin(), env.end());
  // The awaited line goes to standard error, so this works for followers started with --quiet too.
  // A failed Start returns false without waiting.
  return follower.Start(argv, all) && follower.WaitForErrors("following \\PIPE\\RINGWATCH", 30000);
}

// Names in dir that start with prefix.
std::vector<std::string> FilesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  // With an error code given, a directory that cannot be opened yields an empty list instead of an
  // exception. The order of the names is whatever the file system returns, so callers must not
  // rely on it.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the very start, so "done.12" matches
    // the prefix "done." and "undone.12" does not.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Waits until dir holds count names with prefix, reading the follower's output meanwhile.
bool WaitForFiles(const std::string& dir, const std::string& prefix, size_t count,
                  Process& follower, int timeoutMs = 30000) {
  // The follower is pumped on each round because a pipe that nobody reads can fill up and block
  // it. The test is for at least count names, so a caller that needs an exact number has to check
  // it afterwards.
  return harness::WaitUntil(
      [&] {
        follower.Pump(20);
        return FilesStarting(dir, prefix).size() >= count;
      },
      timeoutMs);
}

// The stamp of a line ("Www Mmm dd hh:mm:ss yyyy") as ISO 8601 date and time, no offset.
std::string IsoOf(const std::string& stamp) {
  // strptime sets just the fields it parses, so the rest must start at zero.
  std::tm fields{};
  // A stamp that does not parse, the empty one from StampOf included, gives "?", which makes the
  // comparison in the caller fail visibly.
  if (strptime(stamp.c_str(), "%a %b %e %H:%M:%S %Y", &fields) == nullptr) return "?";
  char iso[32];
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &fields);
  return iso;
}

// The stamp of the console line that ends in text.
std::string StampOf(const std::string& console, const std::string& text) {
  // Two spaces part the stamp from the text, and the console ends its lines with CR LF. Including
  // both keeps a text from matching in the middle of a longer line. If the same text was printed
  // twice, the first line wins.
  size_t at = console.find("  " + text + "\r\n");
  // The stamp has 24 characters: 3 + 1 + 3 + 1 + 2 + 1 + 8 + 1 + 4 for weekday, month, day, time
  // and year with their spaces. The check for at < 24 keeps the unsigned subtraction from
  // wrapping. An empty result means that no such line was found.
  return at == std::string::npos || at < 24 ? "" : console.substr(at - 24, 24);
}

// Two calls run a script that writes down its environment, its standard input and its argument in
// files named by process id. The test then works out from the monitor's console what each run
// should have received and compares.
TEST(FollowerExec, EachCallRunsTheProgramWithItsEnvironmentAndLine) {
  PipeRun run;
  // The time is the monitor's, with the offset of its own clock.
  run.extraEnv = {"TZ=RWT-05:30"};
  // The first name contains " calling " itself, so caller and called cannot be told apart by
  // splitting the line at that word. The pattern 0301* matches 0301239 and leaves 239 as the
  // extension. The second name carries an escape sequence and a bell.
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH", "-EI:1:Office"},
                        "0301*;Anna calling Bob\n0555;Wall\x1B[2J\x07 Street\n"));
  std::string out = run.dir.File("out");
  std::filesystem::create_directory(out);
  std::string program = run.dir.File("show.sh");
  // $$ is the shell's process id, which keeps two runs at the same time apart. done.$$ is touched
  // last, so once it exists the other three files are complete. The temporary stream closes the
  // script at the end of this statement, before anything tries to run it.
  std::ofstream(program) << "#!/bin/sh\n"
                            "env | grep '^RINGWATCH_' | sort > \"$1/env.$$\"\n"
                            "cat > \"$1/in.$$\"\n"
                            "echo \"$2\" > \"$1/arg.$$\"\n"
                            "touch \"$1/done.$$\"\n";
  chmod(program.c_str(), 0755);
  Process follower;
  // The follower gets another time zone and a RINGWATCH_CALLER of its own. The time must still
  // carry the monitor's +05:30, and the inherited value must be replaced, not passed on to the
  // program.
  ASSERT_TRUE(StartFollower(run, follower, {"--exec", program, out, "two words"},
                            {"TZ=UTC", "RINGWATCH_CALLER=from outside"}));
  ASSERT_TRUE(run.Ring("listening\nring 0301239 eaz=1 hangup=10\nring 0555 eaz=1 hangup=10\n"));
  ASSERT_TRUE(WaitForFiles(out, "done.", 2, follower)) << follower.errors;
  // The stamps below are cut from the monitor's console, so both lines must have been read from it
  // first; the script's files may be ready sooner.
  ASSERT_TRUE(run.monitor.WaitForOutput(" calling Office\r\n", 10000, 2));

  std::string anna = "Anna calling Bob (ext 239) calling Office";
  std::string wall = "Wall\\x1B[2J\\x07 Street calling Office";
  std::set<std::string> seen;
  // The files come in no fixed order, so each run is matched to its call by the caller found in
  // its environment, not by its position.
  for (const std::string& done : FilesStarting(out, "done.")) {
    std::string pid = done.substr(5);
    std::string env = harness::ReadFile(out + "/env." + pid);
    std::string input = harness::ReadFile(out + "/in." + pid);
    EXPECT_EQ(harness::ReadFile(out + "/arg." + pid), "two words\n") << "arguments as given";
    bool isAnna = env.find("RINGWATCH_CALLER=Anna") != std::string::npos;
    const std::string& text = isAnna ? anna : wall;
    // The console shows the control characters raw while the follower escapes them, so the second
    // call has to be looked up by its raw text.
    std::string stamp =
        StampOf(run.monitor.output, isAnna ? anna : "Wall\x1B[2J\x07 Street calling Office");
    ASSERT_FALSE(stamp.empty()) << run.monitor.output;
    std::string caller = isAnna ? "Anna calling Bob (ext 239)" : "Wall\\x1B[2J\\x07 Street";
    std::set<std::string> variables;
    // Sets are compared, so the order is free, but a missing, changed or additional RINGWATCH_
    // variable fails the test.
    for (const std::string& variable : harness::FileLines(out + "/env." + pid))
      variables.insert(variable);
    // Sixteen variables are expected. Those without a value for a ring, such as the outcome and
    // the end, are set but empty, and so is the extension of 0555, whose phone book entry has no
    // pattern.
    std::set<std::string> expected = {
        "RINGWATCH_EVENT=ring",
        std::string("RINGWATCH_ID=") + (isAnna ? "1" : "2"),
        "RINGWATCH_TIME=" + IsoOf(stamp) + "+05:30",
        "RINGWATCH_CALLER=" + caller,
        "RINGWATCH_CALLED=Office",
        "RINGWATCH_TEXT=" + text,
        std::string("RINGWATCH_NUMBER=") + (isAnna ? "0301239" : "0555"),
        std::string("RINGWATCH_NAME=") + (isAnna ? "Anna calling Bob" : "Wall\\x1B[2J\\x07 Street"),
        std::string("RINGWATCH_EXTENSION=") + (isAnna ? "239" : ""),
        "RINGWATCH_EAZ=1",
        "RINGWATCH_EAZ_NAME=Office",
        "RINGWATCH_SERVICE=1",
        "RINGWATCH_OUTCOME=",
        "RINGWATCH_ENDED=",
        "RINGWATCH_RANG_MS=",
        "RINGWATCH_PIPE=\\PIPE\\RINGWATCH"};
    EXPECT_EQ(variables, expected) << env;
    EXPECT_EQ(input, stamp + "  " + text + "\n") << "the line as the follower shows it";
    seen.insert(caller);
  }
  // One call run twice would also leave two done files; two different callers show that each call
  // had its own run.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(follower.WaitForOutput("  " + wall + "\n")) << follower.output;
  EXPECT_EQ(follower.errors.find("--exec"), std::string::npos) << follower.errors;
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_EQ(run.Quit(), 0);
}

// Six calls for a program that waits for the test: four run, two wait and run later,
// and the follower shows every line meanwhile. Then a program that fails and one that
// hangs: both reported, neither stops the follower, and every run is reaped.
TEST(FollowerExec, AtMostFourAtOnceFailuresAndHangsAreReported) {
  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  std::string out = run.dir.File("out");
  std::filesystem::create_directory(out);
  std::string program = run.dir.File("slow.sh");
  // Each run marks its start and then blocks until the test creates the file "release", so the
  // test decides how long the four places stay taken.
  std::ofstream(program) << "#!/bin/sh\n"
                            "touch \"$1/start.$$\"\n"
                            "while [ ! -e \"$1/release\" ]; do sleep 0.05; done\n"
                            "touch \"$1/end.$$\"\n";
  chmod(program.c_str(), 0755);
  {
    Process follower;
    // The time limit of 600 s is far beyond the test's length, so no blocked run is stopped for
    // taking too long.
    ASSERT_TRUE(StartFollower(run, follower, {"--exec-timeout", "600", "--exec", program, out}));
    std::string ring = "listening\n";
    // The callers are 7000 to 7005, so waiting for 7005 below proves that the sixth line was shown
    // while its program was still held back.
    for (int i = 0; i < 6; i++) ring += "ring " + std::to_string(7000 + i) + " eaz=1 hangup=10\n";
    ASSERT_TRUE(run.Ring(ring));
    ASSERT_TRUE(WaitForFiles(out, "start.", 4, follower));
    EXPECT_TRUE(follower.WaitForOutput("  7005 calling EAZ/MSN 1\n")) << "it reads on meanwhile";
    // The wait above ends as soon as four files exist. This second of further reading gives a
    // wrongly started fifth run time to show itself before the count is checked.
    follower.Drain(1000);
    EXPECT_EQ(FilesStarting(out, "start.").size(), 4u) << "at most four at once";
    // Opening the stream creates an empty file, which releases the four waiting scripts. The two
    // started later find it already there and end at once.
    std::ofstream(out + "/release");
    ASSERT_TRUE(WaitForFiles(out, "end.", 6, follower)) << "the two that waited ran too";
    EXPECT_EQ(FilesStarting(out, "start.").size(), 6u);
    kill(follower.pid, SIGTERM);
    EXPECT_EQ(follower.Wait(), 0);
    EXPECT_EQ(follower.errors.find("--exec"), std::string::npos) << follower.errors;
  }

  std::string hang = run.dir.File("hang.sh");
  // Caller 0666 exits with 3 before writing anything, so just the hanging run leaves a file. exec
  // replaces the shell with sleep under the same process id, so the number in the file name is
  // that of the very process the follower has to stop.
  std::ofstream(hang) << "#!/bin/sh\n"
                         "case \"$RINGWATCH_CALLER\" in 0666) exit 3;; esac\n"
                         "echo $$ > \"$1/hang.$$\"\n"
                         "exec sleep 600\n";
  chmod(hang.c_str(), 0755);
  Process follower;
  ASSERT_TRUE(StartFollower(run, follower, {"--exec-timeout", "1", "--exec", hang, out}));
  ASSERT_TRUE(run.Ring("ring 0666 eaz=1 hangup=10\nring 0777 eaz=1 hangup=10\n"));
  EXPECT_TRUE(follower.WaitForErrors("hang.sh failed with exit status 3 (call at ", 30000))
      << follower.errors;
  EXPECT_TRUE(follower.WaitForErrors("did not end within 1 s and is stopped", 30000))
      << follower.errors;
  ASSERT_TRUE(WaitForFiles(out, "hang.", 1, follower));
  // "hang." has 5 characters, and what follows is the process id. The single file makes index 0
  // valid after the wait above.
  std::string pid = FilesStarting(out, "hang.")[0].substr(5);
  // Stopped and reaped: no process, not even a zombie, is left of the run.
  harness::WaitUntil([&] {
    follower.Pump(20);
    return !std::filesystem::exists("/proc/" + pid);
  });
  // If the process is still there, its stat line in the failure message shows the state it is in.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid))
      << harness::ReadFile("/proc/" + pid + "/stat");
  ASSERT_TRUE(run.Ring("ring 0888 eaz=1 hangup=10\n"));
  EXPECT_TRUE(follower.WaitForOutput("  0888 calling EAZ/MSN 1\n")) << "the follower goes on";
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_EQ(run.Quit(), 0);
}

// Whatever the phone book or the number holds, the follower writes no control
// character but the line end, on standard output or standard error.
TEST(FollowerOutput, NoControlCharacterButTheLineEnd) {
  PipeRun run;
  // The entry holds ESC, BEL, tab, CR, DEL and the UTF-8 bytes C2 9B of the control character
  // U+009B. The literal is split before "1m" because a hex escape takes in every hex digit that
  // follows, so \x9B1 would be read as one value.
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"},
                        "0301234;\x1B]0;owned\x07\x1B[2J\tBank\r (ext 110)\x7F\xC2\x9B"
                        "1m\n"));
  Process follower;
  // The program always fails, so that a report is written to standard error as well and the check
  // at the end has something to look at in both streams.
  ASSERT_TRUE(StartFollower(run, follower, {"--exec", "/bin/sh", "-c", "exit 1"}));
  ASSERT_TRUE(run.Ring("listening\nring 0301234 eaz=1 hangup=10\n"));
  // Each control byte becomes \x and two hex digits, so a tab reads \x09 and U+009B reads
  // \xC2\x9B, while printable text around them stays as it is.
  ASSERT_TRUE(follower.WaitForOutput(
      "  \\x1B]0;owned\\x07\\x1B[2J\\x09Bank\\x0D (ext 110)\\x7F\\xC2\\x9B1m calling EAZ/MSN 1\n"))
      << follower.output;
  ASSERT_TRUE(follower.WaitForErrors("failed with exit status 1"));
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  // The cast matters because char may be signed: a byte such as 0xC3 would be negative and fail
  // the comparison with 0x20. Bytes from 0x80 up pass here; the escaping of U+009B is checked by
  // the line awaited above.
  for (const std::string* stream : {&follower.output, &follower.errors})
    for (char c : *stream)
      EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F))
          << static_cast<int>(c) << " in " << *stream;
  EXPECT_EQ(run.Quit(), 0);
}

// Each row is a command line that must be refused with status 2 and a message containing the given
// text. A refused option must end the follower before it begins to wait for a monitor, as none
// runs here and it would otherwise not end.
TEST(Follower, OptionErrors) {
  ScopedTempDir dir;
  // Both files hold a usable user and password. Their modes are what sets them apart: 0644 lets
  // others read the first, 0600 keeps the second to its owner.
  std::string open = dir.Write("open-auth", "user\npassword\n");
  chmod(open.c_str(), 0644);
  std::string owned = dir.Write("auth", "user\npassword\n");
  chmod(owned.c_str(), 0600);
  std::string link = dir.File("linked-auth");
  // The link points to the file with the right mode, so the link itself is the one thing left to
  // object to.
  ASSERT_EQ(symlink(owned.c_str(), link.c_str()), 0);
  struct Row {
    std::vector<std::string> args;
    const char* message;
    bool mqtt;  // the row needs a follower built with --mqtt
  };
  const Row kRows[] = {
      {{"\\PIPE\\R", "--exec"}, "--exec needs a program", false},
      {{"\\PIPE\\R", "--exec", "/nonexistent/program"}, "no such program", false},
      {{"\\PIPE\\R", "--exec", "no-such-program-on-the-path"}, "no such program", false},
      {{"\\PIPE\\R", "--topic", "a/b"}, "need --mqtt", false},
      {{"\\PIPE\\R", "--bogus"}, "unknown option --bogus", false},
      {{"\\PIPE\\R", "--exec-timeout", "0", "--exec", "/bin/true"}, "1 to 86400", false},
      {{"\\PIPE\\R", "\\PIPE\\S"}, "one pipe name only", false},
      {{"\\PIPE\\R\x1B[2J"}, "\\PIPE\\R\\x1B[2J is not a valid pipe name", false},
      {{"\\PIPE\\R", "--mqtt", "host:99999"}, "not HOST, HOST:PORT", true},
      {{"\\PIPE\\R", "--mqtt", "host:"}, "not HOST, HOST:PORT", true},
      {{"\\PIPE\\R", "--mqtt", "::1"}, "not HOST, HOST:PORT", true},
      {{"\\PIPE\\R", "--mqtt", "host", "--topic", "a/#"}, "not a topic to publish to", true},
      {{"\\PIPE\\R", "--mqtt", "host", "--topic", "a/+/b"}, "not a topic to publish to", true},
      {{"\\PIPE\\R", "--mqtt", "host", "--mqtt-auth", open},
       "is open to other users (it must be owner-only: chmod 600)",
       true},
      {{"\\PIPE\\R", "--mqtt", "host", "--mqtt-auth", link}, "auth: is a symbolic link", true},
      {{"\\PIPE\\R", "--mqtt", "host", "--mqtt-auth", dir.File("none")},
       "No such file or directory",
       true},
      {{"\\PIPE\\R", "--mqtt", "host", "--mqtt-auth", dir.path}, "is not a regular file", true},
      {{"\\PIPE\\R", "--mqtt", "host", "--cafile", dir.File("none")}, "--cafile", true},
  };
  for (const Row& row : kRows) {
#ifndef RINGWATCH_FOLLOW_MQTT
    if (row.mqtt) continue;
#endif
    std::vector<std::string> argv = {harness::Program("ringwatch-follow")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Process follower;
    ASSERT_TRUE(follower.Start(argv, {"XDG_RUNTIME_DIR=" + dir.path}));
    EXPECT_EQ(follower.Wait(), 2) << row.message;
    EXPECT_NE(follower.errors.find(row.message), std::string::npos) << follower.errors;
    // The messages quote what was typed, and one row has ESC in its pipe name; it must come out
    // escaped, as that row's text expects.
    EXPECT_EQ(follower.errors.find('\x1B'), std::string::npos) << follower.errors;
  }
#ifndef RINGWATCH_FOLLOW_MQTT
  Process follower;
  // A well-formed --mqtt is refused too when the follower was built without it, with a message
  // that says why.
  ASSERT_TRUE(follower.Start({harness::Program("ringwatch-follow"), "\\PIPE\\R", "--mqtt", "h"}));
  EXPECT_EQ(follower.Wait(), 2);
  EXPECT_NE(follower.errors.find("built without MQTT"), std::string::npos) << follower.errors;
  // The skip comes last, after the rows that need no MQTT have been checked, so the report shows
  // that the others were left out.
  GTEST_SKIP() << "ringwatch-follow was built without MQTT (libmosquitto-dev missing): "
                  "the --mqtt rows were not run";
#endif
}

#ifdef RINGWATCH_FOLLOW_MQTT

// Without --topic the topics are made from the pipe's name: \PIPE\RINGWATCH gives
// ringwatch/RINGWATCH/, followed by "ring" for calls and "status" for the state.
const char kCallTopic[] = "ringwatch/RINGWATCH/ring";
const char kStatusTopic[] = "ringwatch/RINGWATCH/status";

// Waits until the last status mosquitto_sub printed for topic is status. The follower
// says offline at first when the broker takes it before the monitor's feed is live.
bool WaitForStatus(Process& sub, const std::string& topic, const std::string& status) {
  return harness::WaitUntil([&] {
    sub.Pump(20);
    std::vector<std::string> payloads = Payloads(sub.output, topic);
    return !payloads.empty() && payloads.back() == status;
  });
}

TEST(FollowerMqtt, CallsArriveAsJsonAndTheStatusTellsOnlineAndOffline) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Process all;
  // The subscriber is there before the follower starts and takes every topic, so it sees each
  // message as it is sent, whether or not the broker retains it.
  ASSERT_TRUE(broker.Subscribe(all, "#"));
  PipeRun run;
  run.extraEnv = {"TZ=RWT-05:30"};
  // The quotes in the called name, and the ESC and backslash in the second caller's, each need a
  // different escape in JSON.
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH", "-EI:1:Office \"HQ\""},
                        "0301*;Anna calling Bob\n0555;\x1B[31mRed\\Blue\n"));
  Process follower;
  ASSERT_TRUE(StartFollower(run, follower, {"--quiet", "--mqtt", broker.Address()}));
  ASSERT_TRUE(WaitForStatus(all, kStatusTopic, "online"));
  // The subscriber above saw the message live. This asks the broker for what it keeps for later
  // subscribers, who would otherwise not learn the state until it changed.
  EXPECT_EQ(Retained(broker, kStatusTopic), "online\n");

  ASSERT_TRUE(run.Ring("listening\nring 0301239 eaz=1 hangup=10\nring 0555 eaz=1 hangup=10\n"));
  ASSERT_TRUE(WaitForPayloads(all, kCallTopic, 2)) << all.output << follower.errors;
  ASSERT_TRUE(run.monitor.WaitForOutput(" calling Office \"HQ\"\r\n", 10000, 2));
  std::vector<std::string> calls = Payloads(all.output, kCallTopic);
  std::string anna = "Anna calling Bob (ext 239) calling Office \"HQ\"";
  // Every field of the ring, the monitor's time and offset, the monitor's start last.
  const std::regex started(",\"monitor_started\":\"\\d{4}-[-0-9T:.]+\\+05:30\"\\}$");
  EXPECT_TRUE(std::regex_search(calls[0], started)) << calls[0];
  // The start time differs from run to run, so it is cut off here and its form checked by the
  // pattern above. The rest is compared as one string, which fixes the order of the fields, their
  // names and their types.
  EXPECT_EQ(calls[0].substr(0, calls[0].find(",\"monitor_started\"")),
            "{\"event\":\"ring\",\"id\":1,\"time\":\"" + IsoOf(StampOf(run.monitor.output, anna)) +
                "+05:30\",\"caller\":\"Anna calling Bob (ext 239)\","
                "\"called\":\"Office \\\"HQ\\\"\",\"text\":\"Anna calling Bob (ext 239) "
                "calling Office \\\"HQ\\\"\",\"number\":\"0301239\",\"shown\":\"0301239\","
                "\"name\":\"Anna calling Bob\",\"extension\":\"239\",\"eaz\":1,\"service\":1");
  std::string red = "\x1B[31mRed\\Blue calling Office \"HQ\"";
  // Here a missing extension is null, whereas the --exec environment gives an empty value for it.
  // The id counts on to 2, as a number without quotes.
  EXPECT_EQ(calls[1].substr(0, calls[1].find(",\"monitor_started\"")),
            "{\"event\":\"ring\",\"id\":2,\"time\":\"" + IsoOf(StampOf(run.monitor.output, red)) +
                "+05:30\",\"caller\":\"\\u001b[31mRed\\\\Blue\","
                "\"called\":\"Office \\\"HQ\\\"\",\"text\":\"\\u001b[31mRed\\\\Blue "
                "calling Office \\\"HQ\\\"\",\"number\":\"0555\",\"shown\":\"0555\","
                "\"name\":\"\\u001b[31mRed\\\\Blue\",\"extension\":null,\"eaz\":1,\"service\":1");
  EXPECT_EQ(follower.output, "") << "--quiet";

  // A clean end says offline and leaves it retained.
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  ASSERT_TRUE(WaitForStatus(all, kStatusTopic, "offline"));
  EXPECT_EQ(Retained(broker, kStatusTopic), "offline\n");
  // Calls that could not be delivered are reported with these words at the end, so their absence
  // shows that nothing was left behind.
  EXPECT_EQ(follower.errors.find("not sent"), std::string::npos) << follower.errors;

  // A follower that dies says offline through its will; --topic moves its topics.
  Process killed;
  ASSERT_TRUE(StartFollower(run, killed, {"--mqtt", broker.Address(), "--topic", "home/phone"}));
  ASSERT_TRUE(WaitForStatus(all, "home/phone/status", "online"));
  ASSERT_TRUE(run.Ring("ring 0301234 eaz=1 hangup=10\n"));
  ASSERT_TRUE(WaitForPayloads(all, "home/phone/ring", 1));
  EXPECT_NE(
      Payloads(all.output, "home/phone/ring")[0].find("\"caller\":\"Anna calling Bob (ext 234)\""),
      std::string::npos);
  // SIGKILL cannot be caught, so the follower has no chance to send a farewell; the offline that
  // follows must come from the broker, which publishes the will left with it at connection.
  kill(killed.pid, SIGKILL);
  killed.Wait();
  ASSERT_TRUE(WaitForStatus(all, "home/phone/status", "offline"));
  EXPECT_EQ(Retained(broker, "home/phone/status"), "offline\n");
  EXPECT_EQ(run.Quit(), 0);
}

TEST(FollowerMqtt, EveryPipeNameHasATopicOfItsOwn) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Process all;
  ASSERT_TRUE(broker.Subscribe(all, "#"));
  // Its directories only: without a monitor each follower says offline, on its own topic.
  PipeRun run;
  // In a topic the name is in capitals, a backslash becomes a dot, and characters such as '+',
  // space and '%' become '%' with two hex digits. In the id, '_' with two hex digits does that
  // work, and also stands for '_' and '.'. So a+b gives A_2BB, while a%2Bb gives A_252BB: its '%'
  // turns into _25 and the two stay apart.
  static const struct {
    const char* pipe;
    const char* topic;
    const char* device;  // Home Assistant's id, in the letters, digits and '_' it allows
  } rows[] = {
      {"\\PIPE\\a+b", "ringwatch/A%2BB/status", "ringwatch_A_2BB"},
      {"\\PIPE\\a b", "ringwatch/A%20B/status", "ringwatch_A_20B"},
      {"\\PIPE\\a_b", "ringwatch/A_B/status", "ringwatch_A_5FB"},
      {"\\PIPE\\a%2Bb", "ringwatch/A%252BB/status", "ringwatch_A_252BB"},
      {"\\PIPE\\isdn\\calls", "ringwatch/ISDN.CALLS/status", "ringwatch_ISDN_2ECALLS"},
  };
  // The followers are held by pointer, so each Process keeps its address while the vector grows.
  // They run side by side until the last loop, which puts the different names on the broker at the
  // same time.
  std::vector<std::unique_ptr<Process>> followers;
  for (const auto& row : rows) {
    followers.push_back(std::make_unique<Process>());
    ASSERT_TRUE(followers.back()->Start(
        {harness::Program("ringwatch-follow"), row.pipe, "--quiet", "--mqtt", broker.Address()},
        run.Env()));
    ASSERT_TRUE(WaitForPayloads(all, row.topic, 1)) << row.pipe << ": " << all.output;
    EXPECT_EQ(Payloads(all.output, row.topic)[0], "offline") << row.pipe;
    // The device description for Home Assistant is published without a monitor too, and its
    // identifier must equal the id in its topic.
    std::string device = std::string("homeassistant/device/") + row.device + "/config";
    ASSERT_TRUE(WaitForPayloads(all, device, 1)) << row.pipe << ": " << all.output;
    EXPECT_NE(Payloads(all.output, device)[0].find(std::string("\"identifiers\":[\"") + row.device +
                                                   "\"]"),
              std::string::npos)
        << row.pipe;
  }
  for (auto& follower : followers) {
    kill(follower->pid, SIGTERM);
    EXPECT_EQ(follower->Wait(), 0);
  }
}

// Runs a tool of the test's to its end; true when it succeeded.
bool RunTool(const std::vector<std::string>& argv) {
  Process tool;
  if (!tool.Start(argv)) return false;
  if (tool.Wait(60000) == 0) return true;
  // The tool's own output goes into the failure, since the caller's assertion shows no more than
  // false.
  ADD_FAILURE() << argv[0] << ": " << tool.output << tool.errors;
  return false;
}

// In dir: a certificate authority NAME.crt, and a broker certificate NAME-broker.crt
// for 127.0.0.1 signed by it, with its key, valid for days (-1: expired yesterday).
bool MakeCertificates(const std::string& dir, const std::string& name,
                      const std::string& days = "2") {
  std::string ca = dir + "/" + name;
  std::string broker = ca + "-broker";
  // The address has to be in the subjectAltName, where a client looks when it connects to an IP
  // address. The name localhost is left out, and the TLS test further down relies on that.
  std::ofstream(broker + ".ext") << "subjectAltName=IP:127.0.0.1\n";
  // Three steps, each needing the files of the one before: a self-signed authority, a key and
  // request for the broker, and the request signed by the authority. The authority is valid for 2
  // days in each case, so with days at -1 the broker's certificate alone has expired.
  return RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                  "-subj", "/CN=" + name, "-keyout", ca + ".key", "-out", ca + ".crt"}) &&
         RunTool({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj",
                  "/CN=127.0.0.1", "-keyout", broker + ".key", "-out", broker + ".csr"}) &&
         RunTool({"/usr/bin/openssl", "x509", "-req", "-in", broker + ".csr", "-CA", ca + ".crt",
                  "-CAkey", ca + ".key", "-CAcreateserial", "-days", days, "-extfile",
                  broker + ".ext", "-out", broker + ".crt"});
}

// A broker of our own on loopback that misbehaves after each CONNECT: "silent" never
// answers it; "huge" accepts it and then announces a packet of 268 MB, sending 1000 bytes
// of it. Given a certificate and its key, it speaks TLS. It prints its port, then a line
// for each connection.
const char kHostileBroker[] = R"(
import socket, ssl, sys
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(8)
tls = None
if len(sys.argv) > 2:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[2], sys.argv[3])
print(server.getsockname()[1], flush=True)
kept = []
while True:
    client, _ = server.accept()
    kept.append(client)
    if tls:
        try:
            client = tls.wrap_socket(client, server_side=True)
        except (OSError, ssl.SSLError):
            continue
        kept.append(client)
    client.recv(4096)
    print('connection', flush=True)
    if sys.argv[1] == 'huge':
        client.sendall(bytes([0x20, 2, 0, 0, 0x30, 0xFF, 0xFF, 0xFF, 0x7F]) + b'x' * 1000)
)";

// The follower's peak of virtual memory in kB, from /proc.
long PeakKb(pid_t pid) {
  // This must be read while the process still runs, because an ended one has no such line. The
  // peak never falls, so it covers everything the follower has done up to now. The result is -1 if
  // the line is not found.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmPeak:", 0) == 0) return std::atol(line.c_str() + 7);
  return -1;
}

// Each misbehaviour is named and the broker tried again, with TLS as without: the relay
// checks the broker's packets after it has unsealed them.
TEST(FollowerMqtt, AHostileBrokerIsToldApartAndTriedAgain) {
  // PORT stands in for the port the broker picks when it starts, and is replaced in each row's
  // text below.
  const std::string noConnack =
      "mqtt cannot reach 127.0.0.1:PORT: the broker took the connection but did not accept it "
      "(no CONNACK) in 10 s; trying again";
  // 268435455 is 2^28 - 1, the largest length that the four length bytes of an MQTT packet can
  // express.
  const std::string huge =
      "127.0.0.1:PORT: the broker announced a packet of 268435455 bytes; the follower takes at "
      "most 4096 (it only needs acknowledgements)";
  static const struct {
    const char* mode;
    // The two flags differ in the last two rows. There a broker without TLS receives a TLS
    // greeting: the silent one leaves the handshake hanging, and the huge one answers with MQTT
    // bytes that are no TLS at all, hence the different reports.
    bool brokerTls, followerTls;
    const std::string& report;
  } rows[] = {
      {"silent", false, false, noConnack},
      {"huge", false, false, huge},
      {"silent", true, true, noConnack},
      {"huge", true, true, huge},
      {"silent", false, true,
       "mqtt cannot reach 127.0.0.1:PORT: the broker took the connection but did not finish "
       "the TLS handshake in 10 s; trying again"},
      {"huge", false, true, "mqtt cannot reach 127.0.0.1:PORT: TLS failed: "},
  };
  ScopedTempDir certificates;
  bool tls = access("/usr/bin/openssl", X_OK) == 0;
  if (tls) {
    ASSERT_TRUE(MakeCertificates(certificates.path, "hostile-ca"));
  }
  std::string ca = certificates.File("hostile-ca");
  // The peak of the latest silent row is the yardstick for the huge row after it. The rows must
  // therefore stay in pairs, silent before huge, with the same TLS flags.
  long silentKb = 0;
  for (const auto& row : rows) {
    std::string what = std::string(row.mode) + (row.brokerTls ? " over TLS" : "") +
                       (row.followerTls && !row.brokerTls ? " to a follower with TLS" : "");
    if (row.followerTls && !tls) {
      // A missing tool counts as a failure rather than a skip, and the rows without TLS are still
      // tried.
      ADD_FAILURE() << "/usr/bin/openssl is missing: " << what << " was not tried";
      continue;
    }
    std::vector<std::string> brokerArgs = {"/usr/bin/env", "python3", "-c", kHostileBroker,
                                           row.mode};
    if (row.brokerTls) {
      brokerArgs.push_back(ca + "-broker.crt");
      brokerArgs.push_back(ca + "-broker.key");
    }
    Process broker;
    ASSERT_TRUE(broker.Start(brokerArgs));
    // The port is the first line the broker prints, and it prints it after it has begun to listen.
    // Waiting for the line end ensures that the number is complete.
    ASSERT_TRUE(broker.WaitForOutput("\n"));
    std::string port = broker.output.substr(0, broker.output.find('\n'));
    // No monitor is started here: the follower contacts the broker without one, and run supplies
    // just the environment and directories.
    PipeRun run;
    std::vector<std::string> env = run.Env();
    // The expected reports still speak of 10 s with this setting in place.
    env.push_back("RINGWATCH_WAIT_SCALE=0.01");
    std::vector<std::string> argv = {harness::Program("ringwatch-follow"), "\\PIPE\\RINGWATCH",
                                     "--quiet", "--mqtt", "127.0.0.1:" + port};
    if (row.followerTls) {
      argv.push_back("--cafile");
      argv.push_back(ca + ".crt");
    }
    Process follower;
    ASSERT_TRUE(follower.Start(argv, env));
    std::string report = row.report;
    // The text is copied first because some rows share one string, which must keep its PORT for
    // the next of them.
    report.replace(report.find("PORT"), 4, port);
    EXPECT_TRUE(follower.WaitForErrors(report, 30000)) << what << ": " << follower.errors;
    // The broker prints this line once for each connection it has read from, so a second one shows
    // that the follower came back after the report.
    EXPECT_TRUE(broker.WaitForOutput("connection\n", 30000, 2)) << what << ": tried again";
    // The 268 MB were never set aside, not even as address space: the follower that was
    // offered them grew no more than the one that was offered nothing on the same terms.
    long peakKb = PeakKb(follower.pid);
    if (std::string(row.mode) == "silent") silentKb = peakKb;
    if (std::string(row.mode) == "huge") {
      // The limit is 65536 kB. Reserving the announced packet would add about 262144 kB, four
      // times as much, so ordinary variation passes and a reservation does not.
      EXPECT_LT(peakKb - silentKb, 64 * 1024) << what;
    }
    kill(follower.pid, SIGTERM);
    EXPECT_EQ(follower.Wait(), 0) << what;
    // The broker's loop has no end of its own, so a signal ends it and its status is not checked.
    kill(broker.pid, SIGTERM);
    broker.Wait();
  }
}

// The numbers in the caller fields of the call payloads, in order, without repeats
// (QoS 1 may deliver a call twice after a reconnection, never out of order).
std::vector<std::string> CallersOnce(const std::vector<std::string>& payloads) {
  std::vector<std::string> callers;
  std::set<std::string> seen;
  for (const std::string& json : payloads) {
    size_t at = json.find("\"caller\":\"");
    if (at == std::string::npos) continue;
    // The key with its quotes and colon and the value's opening quote make 10 characters. The
    // value is taken up to the next quote, which suits plain numbers but would cut a name with an
    // escaped quote short.
    at += 10;
    std::string caller = json.substr(at, json.find('"', at) - at);
    // insert reports false for a caller seen before, so a repeat is dropped and the first arrival
    // keeps its place. A call that arrived late would still show up as a wrong order.
    if (seen.insert(caller).second) callers.push_back(caller);
  }
  return callers;
}

// The broker keeps the test's subscription (a persistent session) across its restart,
// so that everything the follower sends while nobody reads can be read afterwards.
TEST(FollowerMqtt, BrokerAwayAndBackLosesNoCallAndKeepsTheOrder) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  ASSERT_TRUE(broker.StartKeeping());
  // -c asks mosquitto_sub for a session that outlives the connection, and -i gives it a fixed id.
  // The broker collects calls under that id until a subscriber with the same id returns.
  std::vector<std::string> session = {"-c", "-i", "ringwatch-test-watcher"};
  {
    Process once;
    ASSERT_TRUE(broker.Subscribe(once, kCallTopic, session));
  }
  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  Process follower;
  ASSERT_TRUE(StartFollower(run, follower, {"--quiet", "--mqtt", broker.Address()}));
  // The first connection must be on record before the broker stops, because the test later counts
  // on exactly two of them.
  ASSERT_TRUE(follower.WaitForErrors("mqtt connected to " + broker.Address()));

  auto ring = [&](int from, int to) {
    std::string commands = "listening\n";
    for (int i = from; i <= to; i++)
      commands += "ring " + std::to_string(1000 + i) + " eaz=1 hangup=10\n";
    return run.Ring(commands);
  };
  // Nothing waits for these five to reach the broker before it stops. Whether they were delivered,
  // unacknowledged or still queued at that moment, the final list has to be the same.
  ASSERT_TRUE(ring(1, 5));
  ASSERT_EQ(broker.Stop(), 0);
  ASSERT_TRUE(follower.WaitForErrors("mqtt lost the connection to " + broker.Address(), 30000))
      << follower.errors;
  ASSERT_TRUE(ring(6, 15));
  // The last of calls 6 to 15 must have rung before the broker returns; otherwise some would not
  // be calls made during its absence.
  ASSERT_TRUE(run.monitor.WaitForOutput("1015 calling EAZ/MSN 1\r\n"));
  ASSERT_TRUE(broker.Restart());
  // These five ring while the follower is getting its connection back, so new calls meet the
  // queued ones and must stay behind them.
  ASSERT_TRUE(ring(16, 20));
  std::string connected = "mqtt connected to " + broker.Address();
  harness::WaitUntil(
      [&] {
        follower.Pump(20);
        return Process::Count(follower.errors, connected) >= 2;
      },
      60000);
  ASSERT_EQ(Process::Count(follower.errors, connected), 2u) << follower.errors;

  Process watcher;
  ASSERT_TRUE(broker.Subscribe(watcher, kCallTopic, session));
  std::vector<std::string> expected;
  for (int i = 1; i <= 20; i++) expected.push_back(std::to_string(1000 + i));
  harness::WaitUntil(
      [&] {
        watcher.Pump(20);
        return CallersOnce(Payloads(watcher.output, kCallTopic)).size() >= expected.size();
      },
      60000);
  // One comparison checks both promises: 1001 to 1020 complete, and in the order in which they
  // rang.
  EXPECT_EQ(CallersOnce(Payloads(watcher.output, kCallTopic)), expected) << watcher.output;
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_EQ(follower.errors.find("not sent"), std::string::npos) << follower.errors;
  EXPECT_EQ(run.Quit(), 0);
}

// A monitor of the test's own that sends the greeting and count call lines at once,
// faster than any adapter rings.
const char kFastMonitor[] = R"(
import os, socket, sys
os.makedirs(os.path.dirname(sys.argv[1]), mode=0o700, exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(1)
print('ready', flush=True)
c, _ = s.accept()
ring = ('{"event":"ring","id":%d,"time":"2026-12-18T18:17:10+01:00","number":"%d","shown":"%d",'
        '"name":null,"extension":null,"eaz":1,"called":"Office","service":1,'
        '"line":"%d calling Office","replayed":false}\n')
lines = ''.join(ring % (i + 1, 100000 + i, 100000 + i, 100000 + i)
                for i in range(int(sys.argv[2])))
c.sendall(('{"event":"hello","program":"ISDN Ringwatch for VIO","version":"1.7",'
           '"pipe":"\\\\PIPE\\\\RINGWATCH","started":"2026-12-18T18:00:00.000+01:00"}\n'
           '{"event":"live"}\n' + lines).encode())
sys.stdin.read()
)";

// With no broker, the queue takes 10000 calls; the ones beyond are reported one by
// one; the 10000 arrive in order once the broker is there.
TEST(FollowerMqtt, BeyondTheQueueBoundCallsAreReportedNotDropped) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  ASSERT_TRUE(broker.StartKeeping());
  std::vector<std::string> session = {"-c", "-i", "ringwatch-test-watcher"};
  {
    Process once;
    ASSERT_TRUE(broker.Subscribe(once, kCallTopic, session));
  }
  // The broker is stopped before the follower starts, so that no call can leave and each one has
  // to go into the queue.
  ASSERT_EQ(broker.Stop(), 0);

  ScopedTempDir runtime;
  Process monitor;
  // 10050 calls are 50 more than the queue takes. Their numbers run from 100000 to 110049, so
  // 100000 to 109999 fill it and 110000 to 110049 are turned away.
  ASSERT_TRUE(monitor.Start({"/usr/bin/env", "python3", "-c", kFastMonitor,
                             runtime.path + "/ringwatch-pipes/RINGWATCH.events", "10050"}));
  ASSERT_TRUE(monitor.WaitForOutput("ready"));
  Process follower;
  ASSERT_TRUE(follower.Start({harness::Program("ringwatch-follow"), "\\PIPE\\RINGWATCH", "--quiet",
                              "--mqtt", broker.Address(), "--no-discovery"},
                             {"XDG_RUNTIME_DIR=" + runtime.path}));
  ASSERT_TRUE(follower.WaitForErrors("mqtt cannot reach " + broker.Address()));
  const std::string full = "queue full (10000 calls); not sent: ring at 2026-12-18T18:17:10";
  harness::WaitUntil(
      [&] {
        follower.Pump(20);
        return Process::Count(follower.errors, full) >= 50;
      },
      60000);
  // Just the first 2000 characters are shown on failure, since the text may hold a great many
  // lines.
  EXPECT_EQ(Process::Count(follower.errors, full), 50u) << follower.errors.substr(0, 2000);
  // The two checks pin the boundary from both sides: the last call is reported, and the last that
  // still fitted is not. The space before the number and the line end after it make sure that a
  // whole number is matched.
  EXPECT_NE(follower.errors.find(" from 110049\n"), std::string::npos) << "the last one";
  EXPECT_EQ(follower.errors.find(" from 109999\n"), std::string::npos) << "the last one queued";

  ASSERT_TRUE(broker.Restart());
  // The follower names the length of its queue when it connects; the full 10000 shows that the
  // refused calls pushed none of the earlier ones out.
  std::string connected = "mqtt connected to " + broker.Address() + " (10000 calls queued)";
  ASSERT_TRUE(follower.WaitForErrors(connected, 90000)) << follower.errors.substr(0, 2000);
  Process watcher;
  ASSERT_TRUE(broker.Subscribe(watcher, kCallTopic, session));
  std::vector<std::string> expected;
  for (int i = 0; i < 10000; i++) expected.push_back(std::to_string(100000 + i));
  harness::WaitUntil(
      [&] {
        watcher.Pump(20);
        return CallersOnce(Payloads(watcher.output, kCallTopic)).size() >= expected.size();
      },
      90000);
  // The lists are compared inside EXPECT_TRUE so that a failure prints the number of calls and not
  // two lists of 10000.
  EXPECT_TRUE(CallersOnce(Payloads(watcher.output, kCallTopic)) == expected)
      << CallersOnce(Payloads(watcher.output, kCallTopic)).size() << " calls arrived";
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  // At its end the follower adds up the calls it had to refuse. The failure message shows the last
  // 2000 characters, and the size is compared first because the unsigned subtraction would wrap on
  // a shorter text.
  EXPECT_NE(follower.errors.find("50 calls in all were not sent (queue full)"), std::string::npos)
      << follower.errors.substr(follower.errors.size() > 2000 ? follower.errors.size() - 2000 : 0);
}

TEST(FollowerMqtt, UserAndPasswordFromAFileOfTheUsersOwn) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  std::string passwords = broker.dir.File("passwords");
  // The password has a space and a colon in it, so a file format that split at either would not
  // log in.
  ASSERT_TRUE(
      RunTool({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords, "ringwatch", "pass word:1"}));
  ASSERT_TRUE(broker.Start("allow_anonymous false\npassword_file " + passwords + "\n"));
  // The broker refuses anonymous clients, so the test's own subscriber needs the login as well,
  // and it has to be set before Subscribe.
  broker.clientArgs = {"-u", "ringwatch", "-P", "pass word:1"};
  Process all;
  ASSERT_TRUE(broker.Subscribe(all, "ringwatch/#"));

  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  // This file has CR LF line ends. The login succeeds just when the CR is not taken as part of the
  // user or the password.
  std::string good = run.dir.Write("good", "ringwatch\r\npass word:1\r\n");
  std::string wrong = run.dir.Write("wrong", "ringwatch\nguessed\n");
  chmod(good.c_str(), 0600);
  // Mode 0400 is accepted like 0600: both give nothing to other users, so the wrong file gets as
  // far as the broker's refusal.
  chmod(wrong.c_str(), 0400);
  {
    Process refused;
    // A refusing broker does not keep the follower from its monitor, since StartFollower returns
    // true only once it follows.
    ASSERT_TRUE(StartFollower(run, refused, {"--mqtt", broker.Address(), "--mqtt-auth", wrong}));
    ASSERT_TRUE(refused.WaitForErrors("mqtt " + broker.Address() + " refused the connection: "))
        << refused.errors;
    // Two more attempts at least: after the first back-off, 1 s, and the second, 2 s.
    refused.Drain(static_cast<int>(DesignedWaitMs(kFirstBackOffMs * 7 / 2)));
    EXPECT_EQ(Process::Count(refused.errors, "refused the connection"), 1u) << "told once";
    kill(refused.pid, SIGTERM);
    EXPECT_EQ(refused.Wait(), 0);
  }
  Process follower;
  ASSERT_TRUE(StartFollower(run, follower, {"--mqtt", broker.Address(), "--mqtt-auth", good}));
  ASSERT_TRUE(follower.WaitForErrors("mqtt connected to " + broker.Address())) << follower.errors;
  ASSERT_TRUE(run.Ring("listening\nring 0301234 eaz=1 hangup=10\n"));
  ASSERT_TRUE(WaitForPayloads(all, kCallTopic, 1));
  EXPECT_NE(Payloads(all.output, kCallTopic)[0].find("\"caller\":\"Office\""), std::string::npos);
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  // The password must not appear in any message, however the connection went.
  EXPECT_EQ(follower.errors.find("pass word"), std::string::npos) << follower.errors;
  EXPECT_EQ(run.Quit(), 0);
}

TEST(FollowerMqtt, CafileTurnsOnTls) {
  SKIP_WITHOUT_BROKER();
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "/usr/bin/openssl is missing";
  Broker broker;
  ASSERT_TRUE(MakeCertificates(broker.dir.path, "test-ca"));
  // This second authority has not signed the certificate the broker shows, which makes it the
  // wrong one to trust in the first refusal below.
  ASSERT_TRUE(MakeCertificates(broker.dir.path, "other-ca"));
  std::string ca = broker.dir.File("test-ca");
  auto tlsSettings = [](const std::string& authority) {
    return "allow_anonymous true\ncafile " + authority + ".crt\ncertfile " + authority +
           "-broker.crt\nkeyfile " + authority + "-broker.key\n";
  };
  ASSERT_TRUE(broker.Start(tlsSettings(ca)));
  broker.clientArgs = {"--cafile", ca + ".crt"};
  // The certificate is fixed in a broker's settings when it starts, so the expired one needs a
  // broker of its own beside the good one.
  Broker expired;
  ASSERT_TRUE(MakeCertificates(expired.dir.path, "old-ca", "-1"));
  ASSERT_TRUE(expired.Start(tlsSettings(expired.dir.File("old-ca"))));
  Process all;
  ASSERT_TRUE(broker.Subscribe(all, "ringwatch/#"));

  PipeRun run;
  ASSERT_TRUE(run.Start({"-PN:\\PIPE\\RINGWATCH"}));
  // Each failed check of the broker's certificate is named; no call goes out.
  const std::string port = std::to_string(broker.port);
  const struct {
    std::string address;
    std::string cafile;
    std::string reason;
  } refusals[] = {
      {broker.Address(), broker.dir.File("other-ca.crt"),
       "the broker's certificate is not vouched for by " + broker.dir.File("other-ca.crt")},
      {"localhost:" + port, ca + ".crt", "the broker's certificate is not made out to localhost"},
      {expired.Address(), expired.dir.File("old-ca.crt"), "the broker's certificate has expired"},
  };
  for (const auto& refusal : refusals) {
    Process untrusting;
    ASSERT_TRUE(
        StartFollower(run, untrusting, {"--mqtt", refusal.address, "--cafile", refusal.cafile}));
    std::string shown =
        refusal.address.rfind("localhost", 0) == 0 ? "localhost:" + port : refusal.address;
    EXPECT_TRUE(untrusting.WaitForErrors("mqtt cannot reach " + shown + ": " + refusal.reason))
        << untrusting.errors;
    kill(untrusting.pid, SIGTERM);
    EXPECT_EQ(untrusting.Wait(), 0);
    // The reason alone is not enough: the follower must also not have connected after naming it.
    EXPECT_EQ(untrusting.errors.find("mqtt connected"), std::string::npos) << untrusting.errors;
  }
  Process follower;
  ASSERT_TRUE(StartFollower(run, follower, {"--mqtt", broker.Address(), "--cafile", ca + ".crt"}));
  ASSERT_TRUE(follower.WaitForErrors("mqtt connected to " + broker.Address())) << follower.errors;
  ASSERT_TRUE(run.Ring("listening\nring 0301234 eaz=1 hangup=10\n"));
  // The one call of this test is rung after the refusals, so its arrival shows that the right
  // authority is accepted and that messages pass through TLS.
  ASSERT_TRUE(WaitForPayloads(all, kCallTopic, 1));
  EXPECT_NE(Payloads(all.output, kCallTopic)[0].find("\"caller\":\"Office\""), std::string::npos);
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_EQ(run.Quit(), 0);
}

#else

// Without this test the MQTT suite would simply be absent from the report; as a skipped test it
// shows that nothing of it was checked.
TEST(FollowerMqtt, NotBuilt) {
  GTEST_SKIP() << "ringwatch-follow was built without MQTT (libmosquitto-dev missing): "
                  "no MQTT test ran";
}

#endif  // RINGWATCH_FOLLOW_MQTT

}  // namespace
