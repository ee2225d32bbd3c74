// The real ringwatch with the call-monitor driver, against the fake box: calls reported as
// on a line, a box that reboots while the monitor runs, one that is not there at start, a
// silent one and QUIT, garbage before a good call, a flood, and a missing setting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fake_box.h"
#include "tests/support/harness.h"

using harness::Process;

namespace {

const char* const kBook = "0301234;Office\n089*;Munich\n";

// A monitor run with the driver, RINGWATCH_CALLMONITOR naming the box at port.
struct BoxRun : harness::MonitorRun {
  std::vector<std::string> env;  // added to the monitor's environment

  bool Start(int port,
             std::vector<std::string> options = {"-LE:1", "-LE:3", "-LS:1", "-EI:3:Desk"}) {
    std::vector<std::string> args = {"-PB:" + dir.Write("book", kBook)};
    args.insert(args.end(), options.begin(), options.end());
    env.insert(env.begin(), {std::string("LIBPATH=") + CALLMONITOR_DIR,
                             "RINGWATCH_CALLMONITOR=127.0.0.1:" + std::to_string(port)});
    return MonitorRun::Start(args, "", env);
  }
};

std::string Said(int port, const std::string& what) {
  return "ringwatch callmonitor: " + what + " 127.0.0.1:" + std::to_string(port);
}

// A port of 127.0.0.1 that refuses connections while the descriptor is open.
int HoldRefusingPort(int* port) {
  FakeBox box;
  if (box.Start() != 0) return -1;
  *port = box.port;
  box.Stop();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(*port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

TEST(CallMonitorE2eTest, CallsAreReportedAndTheBoxIsFollowedThroughAReboot) {
  FakeBox box;
  ASSERT_EQ(box.Start(), 0);
  int port = box.port;
  BoxRun run;
  ASSERT_TRUE(run.Start(port));
  ASSERT_TRUE(box.WaitForConnections(1)) << (run.monitor.Drain(100), run.monitor.errors);
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for Unkown !\r\n"));
  // The LISTEN_REQ comes a moment after the start; calls before it are not reported, as on
  // a line, so the test rings until one is.
  ASSERT_TRUE(harness::WaitUntil([&] {
    box.Send(RingLine(1, "0891234", "5553") + DisconnectLine(1));
    return run.monitor.WaitForOutput("  Munich (ext 1234) calling Desk\r\n", 50);
  }));

  box.Stop();
  ASSERT_TRUE(
      run.monitor.WaitForErrors(Said(port, "lost connection to") +
                                ": the other end closed the connection; next try in 1 s\n"));
  ASSERT_TRUE(run.monitor.WaitForErrors(Said(port, "cannot connect to") +
                                        ": Connection refused; next try in 2 s\n"));
  ASSERT_EQ(box.Start(port), 0);
  ASSERT_TRUE(box.WaitForConnections(1, 60000)) << run.monitor.errors;
  ASSERT_EQ(box.Send(RingLine(1, "0301234", "5551") + ConnectLine(1)), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n"));
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(Process::Count(run.monitor.errors, Said(port, "connected to") + "\n"), 2u)
      << run.monitor.errors;
  EXPECT_EQ(Process::Count(run.monitor.output, "ERROR"), 0u) << run.monitor.output;
}

TEST(CallMonitorE2eTest, ABoxThatIsNotThereAtFirstIsWaitedFor) {
  int port = 0;
  int held = HoldRefusingPort(&port);
  ASSERT_GE(held, 0);
  BoxRun run;
  ASSERT_TRUE(run.Start(port));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for Unkown !\r\n"));
  ASSERT_TRUE(run.monitor.WaitForErrors(Said(port, "cannot connect to") +
                                        ": Connection refused; next try in 1 s\n"));
  close(held);
  FakeBox box;
  ASSERT_EQ(box.Start(port), 0);
  ASSERT_TRUE(box.WaitForConnections(1, 60000)) << run.monitor.errors;
  ASSERT_TRUE(harness::WaitUntil([&] {
    box.Send(RingLine(1, "0301234", "5553") + DisconnectLine(1));
    return run.monitor.WaitForOutput("  Office calling Desk\r\n", 50);
  }));
  EXPECT_EQ(run.Quit(), 0);
}

// How the box says a call ended reaches the event feed: a CONNECT line while it rings
// (another telephone answered) and a DISCONNECT line (the caller gave up).
TEST(CallMonitorE2eTest, HowACallEndedReachesTheEventFeed) {
  FakeBox box;
  ASSERT_EQ(box.Start(), 0);
  BoxRun run;
  run.env = {"XDG_RUNTIME_DIR=" + run.dir.path};
  ASSERT_TRUE(
      run.Start(box.port, {"-LE:1", "-LE:3", "-LS:1", "-EI:3:Desk", "-PN:\\PIPE\\RINGWATCH"}));
  ASSERT_TRUE(box.WaitForConnections(1));
  harness::FeedClient feed;
  ASSERT_TRUE(harness::WaitUntil([&] {
    feed.fd = harness::ConnectUnixSocket(run.dir.path + "/ringwatch-pipes/RINGWATCH.events");
    return feed.fd >= 0;
  }));
  ASSERT_TRUE(feed.WaitForLines(2));  // the greeting and the mark of the live events
  ASSERT_TRUE(harness::WaitUntil([&] {
    box.Send(RingLine(0, "0301234", "5553") + DisconnectLine(0));
    return run.monitor.WaitForOutput("  Office calling Desk\r\n", 50);
  }));

  // The event of the feed with the given "event" and key value, or "".
  auto find = [&](const std::string& event, const std::string& key, const std::string& value) {
    for (const std::string& line : feed.lines)
      if (harness::JsonField(line, "event") == "\"" + event + "\"" &&
          harness::JsonField(line, key) == value)
        return line;
    return std::string();
  };
  static const struct {
    const char* number;
    bool answered;  // a CONNECT line, else a DISCONNECT line
    const char* outcome;
  } rows[] = {
      {"0891111", true, "\"answered elsewhere\""},
      {"0892222", false, "\"caller hung up\""},
  };
  int id = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number);
    ASSERT_EQ(box.Send(RingLine(id, row.number, "5553") +
                       (row.answered ? ConnectLine(id) : DisconnectLine(id))),
              0);
    std::string ring, end;
    ASSERT_TRUE(harness::WaitUntil([&] {
      feed.Pump(5);
      ring = find("ring", "number", std::string("\"") + row.number + "\"");
      end = ring.empty() ? "" : find("end", "id", harness::JsonField(ring, "id"));
      return !end.empty();
    })) << ring;
    EXPECT_EQ(harness::JsonField(end, "outcome"), row.outcome) << end;
    id++;
  }
  EXPECT_EQ(run.Quit(), 0);
}

// A box that takes the connection and says nothing holds up nothing: QUIT ends the monitor.
TEST(CallMonitorE2eTest, QuitEndsAMonitorWhoseBoxIsSilent) {
  FakeBox box;
  ASSERT_EQ(box.Start(), 0);
  BoxRun run;
  ASSERT_TRUE(run.Start(box.port));
  ASSERT_TRUE(box.WaitForConnections(1));
  ASSERT_TRUE(run.monitor.WaitForErrors(Said(box.port, "connected to") + "\n"));
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(Process::Count(run.monitor.output, " calling "), 0u);
}

// Garbage and an endless line, then a good call: the call is reported, the garbage said.
TEST(CallMonitorE2eTest, GarbageAndAnEndlessLineAreFollowedByAGoodCall) {
  FakeBox box;
  ASSERT_EQ(box.Start(), 0);
  BoxRun run;
  ASSERT_TRUE(run.Start(box.port));
  ASSERT_TRUE(box.WaitForConnections(1));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for Unkown !\r\n"));
  ASSERT_EQ(box.Send(std::string("\x01\x02\xfe\x1b[2J garbage\n") + std::string(1 << 20, 'A')), 0);
  ASSERT_TRUE(harness::WaitUntil([&] {
    box.Send("\n" + RingLine(1, "0301234", "5553") + DisconnectLine(1));
    return run.monitor.WaitForOutput("  Office calling Desk\r\n", 50);
  }));
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_NE(run.monitor.errors.find("ringwatch callmonitor: passed over 1 line that is no call "
                                    "monitor line, the last: \"\\x01\\x02\xfe\\x1B[2J garbage\""),
            std::string::npos)
      << run.monitor.errors;
}

// Every call of a flood is reported, none lost, none twice.
TEST(CallMonitorE2eTest, EveryCallOfAFloodIsReported) {
  constexpr int kCalls = 3000;
  FakeBox box;
  ASSERT_EQ(box.Start(), 0);
  BoxRun run;
  ASSERT_TRUE(run.Start(box.port));
  ASSERT_TRUE(box.WaitForConnections(1));
  ASSERT_TRUE(harness::WaitUntil([&] {
    box.Send(RingLine(0, "0301234", "5553") + DisconnectLine(0));
    return run.monitor.WaitForOutput("  Office calling Desk\r\n", 50);
  }));
  std::string flood;
  for (int i = 0; i < kCalls; i++)
    flood += RingLine(i % 100, "7" + std::to_string(10000 + i), "5551") + DisconnectLine(i % 100);
  ASSERT_EQ(box.Send(flood), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput(" calling EAZ/MSN 1\r\n", 120000, kCalls))
      << Process::Count(run.monitor.output, " calling EAZ/MSN 1") << " lines\n"
      << run.monitor.errors;
  EXPECT_EQ(run.Quit(), 0);
  for (int i : {0, 1, kCalls / 2, kCalls - 1})
    EXPECT_EQ(Process::Count(run.monitor.output, "  7" + std::to_string(10000 + i) + " calling "),
              1u);
  EXPECT_EQ(Process::Count(run.monitor.output, "<Message lost>"), 0u);
}

// Without RINGWATCH_CALLMONITOR (or with a bad one) there is no line: the monitor says CAPI
// is not installed, and the driver says why.
TEST(CallMonitorE2eTest, AMissingOrBadSettingIsSaid) {
  static const struct {
    const char* value;
    const char* said;
  } rows[] = {
      {"", "RINGWATCH_CALLMONITOR is not set; it names the router: HOST[:PORT]"},
      {"fritz.box:99999",
       "RINGWATCH_CALLMONITOR=\"fritz.box:99999\": the port must be a number "
       "from 1 to 65535"},
      {"::1", "RINGWATCH_CALLMONITOR=\"::1\": an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"box\x1b[2J",
       "RINGWATCH_CALLMONITOR=\"box\\x1B[2J\": a blank or control character in the "
       "host name"},
  };
  for (const auto& row : rows) {
    harness::MonitorRun run;
    ASSERT_TRUE(run.Start({"-LE:1", "-LS:1"}, "",
                          {std::string("LIBPATH=") + CALLMONITOR_DIR,
                           std::string("RINGWATCH_CALLMONITOR=") + row.value}));
    ASSERT_TRUE(run.monitor.WaitForOutput("CAPI not Installed", 20000)) << row.value;
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_NE(run.monitor.errors.find(row.said), std::string::npos) << run.monitor.errors;
  }
}

}  // namespace
