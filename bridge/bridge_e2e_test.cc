// The real ringwatch with the CAPI 2.0 bridge (and the real libcapi20 loaded), against the
// fake remote-CAPI peer in both framings: the same call lines as on the simulated line,
// the responses the stack gets, filtered calls, a server that goes away and comes back,
// one that is not there at first, one that never answers, hostile set-up answers and
// frames, a flood, the controllers listened to and a configuration libcapi20 would
// misread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/fake_peer.h"
#include "tests/support/harness.h"

using harness::Process;
using harness::ScopedTempDir;

namespace {

const char* const kBook = "0301234;Office\n089*;Munich\n";
const std::vector<std::string> kOptions = {"-LE:1", "-LE:3", "-LS:1", "-LS:7", "-EI:3:Desk"};

// A monitor run with the bridge, libcapi20 configured for a peer at port.
struct BridgeRun : harness::MonitorRun {
  std::vector<std::string> env;   // added to the monitor's environment
  std::vector<std::string> args;  // added to the monitor's options

  bool Start(int port, Framing framing = Framing::Rcapi) {
    std::string home = MakeCapiHome(dir.path, port, framing);
    return !home.empty() && StartIn(home);
  }
  bool StartIn(const std::string& home) {
    std::vector<std::string> options = {"-PB:" + dir.Write("book", kBook)};
    options.insert(options.end(), kOptions.begin(), kOptions.end());
    options.insert(options.end(), args.begin(), args.end());
    env.insert(env.begin(), {"HOME=" + home, std::string("LIBPATH=") + BRIDGE_DIR});
    return MonitorRun::Start(options, "", env);
  }
};

std::string Where(int port) { return "127.0.0.1:" + std::to_string(port); }

// The bridge's lines on standard error without their time stamps.
std::vector<std::string> BridgeLines(const std::string& errors) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < errors.size();) {
    size_t end = errors.find('\n', at);
    if (end == std::string::npos) end = errors.size();
    std::string line = errors.substr(at, end - at);
    at = end + 1;
    size_t text = line.find("  ringwatch bridge: ");
    lines.push_back(text == 24 ? line.substr(text + 2) : "unexpected: " + line);
  }
  return lines;
}

const char* Name(Framing framing) { return framing == Framing::Fritzbox ? "fritzbox" : "rcapi"; }

// The peer, answering as a stack does now, is registered with and gets the LISTEN_REQ, a
// call it sends is reported, and the connection is the bridge's last line at QUIT.
void ExpectConnectedAndReporting(FakePeer& peer, BridgeRun& run) {
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen, 60000)) << run.monitor.errors;
  ASSERT_EQ(peer.Send(ConnectInd20(1, 0x0101, 1, "1", Calling("0301234"))), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n"));
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(BridgeLines(run.monitor.errors).back(),
            "ringwatch bridge: connected to " + Where(peer.port));
}

class BridgeFraming : public testing::TestWithParam<Framing> {};

}  // namespace

void PrintTo(Framing framing, std::ostream* out) { *out << Name(framing); }

namespace {

// The call line the simulated adapter gives for the same call, without its time stamp.
std::string SimulatedLine(const std::string& script) {
  harness::MonitorRun run;
  std::vector<std::string> args = {"-PB:" + run.dir.Write("book", kBook)};
  args.insert(args.end(), kOptions.begin(), kOptions.end());
  if (!run.Start(args, script) || !run.monitor.WaitForOutput(" calling ", 15000)) return "";
  run.Quit();
  for (const std::string& text : harness::StripStamps(run.monitor.output))
    if (text.find(" calling ") != std::string::npos) return text;
  return "";
}

TEST_P(BridgeFraming, RealCallsAreReportedAsOnTheSimulatedLine) {
  std::string simulated = SimulatedLine("listening\nring 0891234 eaz=3\n");
  ASSERT_EQ(simulated, "Munich (ext 1234) calling Desk");

  FakePeer peer;
  peer.framing = GetParam();
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port, GetParam()));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for Unkown !\r\n"));

  // EAZ/MSN digits 1 and 3, SI 1 and 7, on CAPI 2.0 controller 1 for every CIP value.
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen));
  ASSERT_EQ(listen.size(), 26u);
  uint8_t a = listen[2], a1 = listen[3];  // the stack's ApplID
  EXPECT_EQ(harness::HexText(listen),
            harness::HexText({0x1A, 0, a, a1,   5,    0x80, 0,    0, 1, 0, 0, 0, 0x40,
                              0,    0, 0, 0xFF, 0x03, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0}));

  ASSERT_EQ(peer.Send(ConnectInd20(0x21, 0x0101, 16, "5553", Calling("0891234"))), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  " + simulated + "\r\n"));

  // The indications of the watched call are answered with CAPI 2.0 responses that carry
  // their message numbers and the stack's PLCI.
  ASSERT_EQ(peer.Send(InfoInd20(0x22, 0x0101, 0x0028, {0x41, 0x42})), 0);
  Bytes response;
  ASSERT_TRUE(peer.Take(kInfoResp20, &response));
  EXPECT_EQ(harness::HexText(response),
            harness::HexText({12, 0, a, a1, 8, 0x83, 0x22, 0, 1, 1, 0, 0}));
  ASSERT_EQ(peer.Send(DisconnectInd20(0x23, 0x0101, 0x3490)), 0);
  ASSERT_TRUE(peer.Take(kDisconnectResp20, &response));
  EXPECT_EQ(harness::HexText(response),
            harness::HexText({12, 0, a, a1, 4, 0x83, 0x23, 0, 1, 1, 0, 0}));

  // A fax call (SI 2) and a call for MSN ...5 are not reported; their DISCONNECT_INDs
  // are still answered. The call after them is.
  ASSERT_EQ(peer.Send(ConnectInd20(0x30, 0x0201, 17, "5553", Calling("0301234"))), 0);
  ASSERT_EQ(peer.Send(ConnectInd20(0x31, 0x0301, 1, "5555", Calling("0301234"))), 0);
  ASSERT_EQ(peer.Send(DisconnectInd20(0x32, 0x0201, 0x3490)), 0);
  ASSERT_EQ(peer.Send(DisconnectInd20(0x33, 0x0301, 0x3490)), 0);
  ASSERT_TRUE(peer.Take(kDisconnectResp20, &response));
  EXPECT_EQ(harness::HexText(response),
            harness::HexText({12, 0, a, a1, 4, 0x83, 0x32, 0, 1, 2, 0, 0}));
  ASSERT_TRUE(peer.Take(kDisconnectResp20, &response));
  EXPECT_EQ(harness::HexText(response),
            harness::HexText({12, 0, a, a1, 4, 0x83, 0x33, 0, 1, 3, 0, 0}));
  ASSERT_EQ(peer.Send(ConnectInd20(0x34, 0x0401, 4, "5551", Calling("0301234"))), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n"));

  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(Process::Count(run.monitor.output, " calling "), 2u) << run.monitor.output;
  EXPECT_EQ(peer.Count(kConnectResp20), 0u) << "the monitor only watches";
  EXPECT_EQ(BridgeLines(run.monitor.errors),
            std::vector<std::string>{"ringwatch bridge: connected to " + Where(peer.port)})
      << "nothing of libcapi20 on the console, one line for the connection";
}

// The CAPI 2.0 reason of a DISCONNECT_IND reaches the monitor as the stack gives it, so
// the event feed tells a call answered elsewhere from one the caller gave up.
TEST(Bridge, TheReasonACallEndedReachesTheFeed) {
  FakePeer peer;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  run.args = {"-PN:\\PIPE\\RINGWATCH"};
  run.env = {"XDG_RUNTIME_DIR=" + run.dir.path};
  ASSERT_TRUE(run.Start(peer.port));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen));
  harness::FeedClient feed;
  ASSERT_TRUE(harness::WaitUntil([&] {
    feed.fd = harness::ConnectUnixSocket(run.dir.path + "/ringwatch-pipes/RINGWATCH.events");
    return feed.fd >= 0;
  }));
  ASSERT_TRUE(feed.WaitForLines(2));
  struct Row {
    uint16_t reason;
    const char* outcome;
  };
  const Row kRows[] = {{0x349A, "answered elsewhere"},
                       {0x3304, "answered elsewhere"},
                       {0x3490, "caller hung up"},
                       {0x0000, "unknown"}};
  uint8_t number = 0x40;
  size_t lines = 2;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.outcome);
    ASSERT_EQ(peer.Send(ConnectInd20(number++, 0x0101, 1, "5551", Calling("0301234"))), 0);
    ASSERT_EQ(peer.Send(DisconnectInd20(number++, 0x0101, row.reason)), 0);
    lines += 2;
    ASSERT_TRUE(feed.WaitForLines(lines));
    EXPECT_EQ(harness::JsonField(feed.lines[lines - 2], "line"), "\"Office calling EAZ/MSN 1\"");
    EXPECT_EQ(harness::JsonField(feed.lines[lines - 1], "outcome"),
              std::string("\"") + row.outcome + "\"");
  }
  EXPECT_EQ(run.Quit(), 0);
}

// The server goes away while the monitor runs: the monitor stays idle while it tries
// again with a growing pause, and reports calls again once the server is back.
TEST_P(BridgeFraming, AServerThatRestartsIsConnectedToAgain) {
  FakePeer peer;
  peer.framing = GetParam();
  ASSERT_EQ(peer.Start(), 0);
  int port = peer.port;
  BridgeRun run;
  ASSERT_TRUE(run.Start(port, GetParam()));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen))
      << (run.monitor.Drain(100), run.monitor.output) << run.monitor.errors;
  ASSERT_EQ(peer.Send(ConnectInd20(1, 0x0101, 1, "1", Calling("0301234"))), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n"));

  peer.Stop();
  ASSERT_TRUE(run.monitor.WaitForErrors("lost connection to " + Where(port) +
                                        ": the server closed the connection; next try in 1 s\n"));
  long before = run.monitor.CpuTicks();
  long wokenBefore = run.monitor.WakeUps();
  run.monitor.Drain(3000);
  long used = run.monitor.CpuTicks() - before;
  long woken = run.monitor.WakeUps() - wokenBefore;
  ASSERT_GE(before, 0);
  // A loop on a connection that reads as ready forever takes the whole 3 s (300 ticks)
  // or, throttled by the signal routine's 1-ms pause, wakes up thousands of times; the
  // monitor that waits to try again wakes a few times.
  EXPECT_LT(used, 30) << "processor ticks in 3 s after the server left";
  EXPECT_LT(woken, 300) << "wake-ups in 3 s after the server left";
  ASSERT_TRUE(run.monitor.WaitForErrors("cannot connect to " + Where(port) +
                                        ": Connection refused; next try in 2 s\n"));

  ASSERT_EQ(peer.Start(port), 0);
  ASSERT_TRUE(peer.Take(kListenReq20, &listen, 60000)) << run.monitor.errors;
  ASSERT_EQ(peer.Send(ConnectInd20(2, 0x0201, 1, "1", Calling("0891717"))), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  Munich (ext 1717) calling EAZ/MSN 1\r\n"));
  EXPECT_EQ(run.Quit(), 0);
  std::vector<std::string> lines = BridgeLines(run.monitor.errors);
  ASSERT_GE(lines.size(), 4u) << run.monitor.errors;
  EXPECT_EQ(lines.front(), "ringwatch bridge: connected to " + Where(port));
  EXPECT_EQ(lines.back(), "ringwatch bridge: connected to " + Where(port));
  EXPECT_EQ(Process::Count(run.monitor.output, "ERROR"), 0u) << run.monitor.output;
}

// No server when the monitor starts: it starts as usual (no error lines), says why it
// cannot connect, and reports calls once the server is there.
TEST_P(BridgeFraming, AServerThatIsNotThereAtFirstIsWaitedFor) {
  int port = 0;
  int held = HoldUnreachablePort(&port);
  ASSERT_GE(held, 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(port, GetParam()));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for Unkown !\r\n"));
  ASSERT_TRUE(run.monitor.WaitForErrors("ringwatch bridge: cannot connect to " + Where(port) +
                                        ": Connection refused; next try in 1 s\n"));
  EXPECT_EQ(run.monitor.status, -1) << "still running, waiting for QUIT";
  EXPECT_EQ(Process::Count(run.monitor.output, "\r\n"), 2u)
      << "the banner and the pump's line, no error lines:\n"
      << run.monitor.output;

  close(held);
  FakePeer peer;
  peer.framing = GetParam();
  ASSERT_EQ(peer.Start(port), 0);
  ExpectConnectedAndReporting(peer, run);
}

// A server that takes the registration and never answers it: the monitor runs, tries
// again after a time-out, and "QUIT" ends it while it waits for the answer.
TEST_P(BridgeFraming, AServerThatNeverAnswersTheRegistrationHoldsUpNothing) {
  FakePeer peer;
  peer.framing = GetParam();
  peer.silent = true;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port, GetParam()));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for Unkown !\r\n"));
  ASSERT_TRUE(peer.WaitForRegistrationRequests(1));
  ASSERT_TRUE(
      run.monitor.WaitForErrors("ringwatch bridge: cannot connect to " + Where(peer.port) +
                                    ": no answer from the server in 10 s; next try in 1 s\n",
                                60000));
  ASSERT_TRUE(peer.WaitForRegistrationRequests(2, 60000));
  EXPECT_EQ(run.Quit(), 0) << "QUIT while the registration waits for its answer";
}

// A server that takes the connection and answers nothing at all: every wait of the
// set-up has the deadline, each missed one costs one attempt, and the server that turns
// healthy later is connected to and reports calls.
TEST_P(BridgeFraming, AServerThatAnswersNothingCostsAnAttemptUntilItAnswers) {
  FakePeer peer;
  peer.framing = GetParam();
  peer.mute = true;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port, GetParam()));
  ASSERT_TRUE(run.monitor.WaitForErrors("ringwatch bridge: cannot connect to " + Where(peer.port) +
                                        ": no answer from the server in 10 s; next try in 1 s\n"))
      << run.monitor.errors;
  ASSERT_TRUE(run.monitor.WaitForErrors("ringwatch bridge: cannot connect to " + Where(peer.port) +
                                        ": no answer from the server in 10 s; next try in 2 s\n"))
      << run.monitor.errors;
  peer.mute = false;
  ExpectConnectedAndReporting(peer, run);
}

// A server that stops in the middle of a frame: nothing is read of it, "QUIT" still ends
// the monitor.
TEST_P(BridgeFraming, QuitEndsAMonitorWhoseServerStallsInTheMiddleOfAFrame) {
  FakePeer peer;
  peer.framing = GetParam();
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port, GetParam()));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen));
  Bytes frame = peer.Frame(ConnectInd20(1, 0x0101, 1, "1", Calling("0301234")));
  ASSERT_EQ(peer.SendRaw(Bytes(frame.begin(), frame.begin() + 12)), 0);
  run.monitor.Drain(500);
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(Process::Count(run.monitor.output, " calling "), 0u);
}

// Every call of a flood is reported, none lost, none twice.
TEST_P(BridgeFraming, EveryCallOfAFloodIsReported) {
  constexpr int kCalls = 2000;
  FakePeer peer;
  peer.framing = GetParam();
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port, GetParam()));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen)) << (run.monitor.Drain(100), run.monitor.errors);
  for (int i = 0; i < kCalls; i++)
    ASSERT_EQ(peer.Send(ConnectInd20(static_cast<uint16_t>(i), 0x0101 + (i % 64 << 8), 1, "1",
                                     Calling("7" + std::to_string(10000 + i)))),
              0);
  ASSERT_TRUE(run.monitor.WaitForOutput(" calling ", 120000, kCalls))
      << Process::Count(run.monitor.output, " calling ") << " lines\n"
      << run.monitor.errors;
  EXPECT_EQ(run.Quit(), 0);
  for (int i : {0, 1, kCalls / 2, kCalls - 1})
    EXPECT_EQ(Process::Count(run.monitor.output, "  7" + std::to_string(10000 + i) + " calling "),
              1u);
  EXPECT_EQ(Process::Count(run.monitor.output, "<Message lost>"), 0u);
  EXPECT_EQ(BridgeLines(run.monitor.errors).size(), 1u) << run.monitor.errors;
}

// The same checks hold when the bridge connects again after a loss.
TEST_P(BridgeFraming, AHostileAnswerAtAReconnectionCostsThatAttemptOnly) {
  FakePeer peer;
  peer.framing = GetParam();
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port, GetParam()));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen)) << run.monitor.errors;
  peer.hostileTo = Question::Register;
  peer.hostile = Hostile::TooLong;
  peer.CloseRegistration();
  std::string cannot =
      "ringwatch bridge: cannot connect to " + Where(peer.port) + ": an answer of length ";
  ASSERT_TRUE(run.monitor.WaitForErrors(cannot)) << run.monitor.errors;
  ASSERT_TRUE(run.monitor.WaitForErrors(" to the registration question, longer than its "))
      << run.monitor.errors;
  peer.hostile = Hostile::None;
  ExpectConnectedAndReporting(peer, run);
}

INSTANTIATE_TEST_SUITE_P(Framings, BridgeFraming,
                         testing::Values(Framing::Rcapi, Framing::Fritzbox),
                         [](const testing::TestParamInfo<Framing>& param) {
                           return std::string(Name(param.param));
                         });

TEST(BridgeE2eTest, NumbersAndMsnsFollowTheSettings) {
  FakePeer peer;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  run.env = {"RINGWATCH_INTERNATIONAL_PREFIX=+", "RINGWATCH_MSNS=5551234=1,5559871=3,5559=x"};
  ASSERT_TRUE(run.Start(peer.port));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen)) << run.monitor.errors;

  // A national number gets the default 0 and matches the book; MSN ...1 is mapped to 3.
  Bytes national = {0x21, 0x80, '3', '0', '1', '2', '3', '4'};
  ASSERT_EQ(peer.Send(ConnectInd20(1, 0x0101, 1, "5551234", national)), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n")) << run.monitor.output;
  Bytes international = {0x11, 0x80, '4', '9', '8', '9', '1', '2'};
  ASSERT_EQ(peer.Send(ConnectInd20(2, 0x0201, 1, "5559871", international)), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  +498912 calling Desk\r\n")) << run.monitor.output;

  // The longest number the field holds (no room left for its prefix), and one with a NUL
  // byte among its digits, reach the console whole.
  Bytes longest = {0x21, 0x80};
  longest.resize(255, '9');
  longest.back() = '7';
  ASSERT_EQ(peer.Send(ConnectInd20(3, 0x0301, 1, "5551234", longest)), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  " + std::string(252, '9') + "7 calling EAZ/MSN 1\r\n"))
      << run.monitor.output;
  Bytes nul = {0x21, 0x80, '3', '0', 0, ' ', '9', '9'};
  ASSERT_EQ(peer.Send(ConnectInd20(4, 0x0401, 1, "5551234", nul)), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  030\\x00 99 calling EAZ/MSN 1\r\n"))
      << run.monitor.output;

  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(Process::Count(run.monitor.errors,
                           "ringwatch bridge: RINGWATCH_MSNS entry \"5559=x\" ignored: the "
                           "EAZ/MSN digit must be one of 0 to 9\n"),
            1u)
      << run.monitor.errors;
}

// Frames no stack sends. Each one ends the connection (nothing of it is used), is
// named on standard error, and the bridge connects again; the call before it and the
// call after the new connection are both reported.
struct HostileFrame {
  const char* name;
  Bytes (*frame)(Framing framing);
  const char* reason;
};

Bytes Header(Framing framing, size_t message) {
  if (framing == Framing::Fritzbox)
    return {0x80, static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8)};
  size_t counted = message + 2 > 0xFFFF ? 0xFFFF : message + 2;
  return {static_cast<uint8_t>(counted >> 8), static_cast<uint8_t>(counted)};
}

Bytes WithBody(Bytes header, size_t size, uint16_t total) {
  Bytes frame = std::move(header);
  size_t at = frame.size();
  frame.resize(at + size, 0x41);
  if (size >= 8) {
    frame[at] = static_cast<uint8_t>(total);
    frame[at + 1] = static_cast<uint8_t>(total >> 8);
    frame[at + 4] = 0x02;
    frame[at + 5] = 0x82;
  }
  return frame;
}

const HostileFrame kHostileFrames[] = {
    {"Oversized", [](Framing f) { return WithBody(Header(f, 5000), 5000, 5000); },
     "a frame of 500"},
    {"LongestHeader", [](Framing f) { return WithBody(Header(f, 65533), 65533, 100); },
     "longer than any message"},
    {"LengthZeroThenData",
     [](Framing f) {
       Bytes frame = f == Framing::Fritzbox ? Bytes{0x80, 0, 0} : Bytes{0, 0};
       return WithBody(frame, 40, 40);
     },
     "too short for a message"},
    {"ShorterThanAHeader", [](Framing f) { return WithBody(Header(f, 6), 6, 6); },
     "too short for a message"},
    {"LyingTotalLength", [](Framing f) { return WithBody(Header(f, 20), 20, 200); },
     "a message of 200 bytes in a frame of 20"},
    {"Truncated", [](Framing f) { return Bytes(WithBody(Header(f, 30), 12, 30)); },
     "the server closed the connection in the middle of a frame"},
    {"NoFrameMark",
     [](Framing f) {
       return f == Framing::Fritzbox ? Bytes{0x81, 20, 0, 20, 0, 1, 0, 2, 0x82}
                                     : WithBody(Header(f, 7), 7, 7);
     },
     ""},
};

void PrintTo(const HostileFrame& frame, std::ostream* out) { *out << frame.name; }

class BridgeHostileFrame : public testing::TestWithParam<std::tuple<Framing, HostileFrame>> {};

TEST_P(BridgeHostileFrame, EndsTheConnectionAndTheNextOneReportsCalls) {
  auto [framing, hostile] = GetParam();
  FakePeer peer;
  peer.framing = framing;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port, framing));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen)) << (run.monitor.Drain(100), run.monitor.errors);

  Bytes bytes = peer.Frame(ConnectInd20(1, 0x0101, 1, "1", Calling("0301234")));
  Bytes frame = hostile.frame(framing);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  ASSERT_EQ(peer.SendRaw(bytes), 0);
  if (std::string(hostile.name) == "Truncated") peer.CloseRegistration();
  ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n"));
  std::string lost = "lost connection to " + Where(peer.port) + ": ";
  ASSERT_TRUE(run.monitor.WaitForErrors(lost)) << run.monitor.errors;
  ASSERT_TRUE(run.monitor.WaitForErrors("; next try in 1 s\n"));
  std::string reason = run.monitor.errors.substr(run.monitor.errors.find(lost) + lost.size());
  std::string expected = hostile.reason[0] != '\0'      ? hostile.reason
                         : framing == Framing::Fritzbox ? "a frame that begins with 0x81, not 0x80"
                                                        : "too short for a message";
  EXPECT_NE(reason.find(expected), std::string::npos) << reason;

  ASSERT_TRUE(peer.Take(kListenReq20, &listen, 60000)) << "connected again";
  ASSERT_EQ(peer.Send(ConnectInd20(2, 0x0201, 1, "1", Calling("0891717"))), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  Munich (ext 1717) calling EAZ/MSN 1\r\n"));
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(Process::Count(run.monitor.output, " calling "), 2u) << run.monitor.output;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BridgeHostileFrame,
    testing::Combine(testing::Values(Framing::Rcapi, Framing::Fritzbox),
                     testing::ValuesIn(kHostileFrames)),
    [](const testing::TestParamInfo<std::tuple<Framing, HostileFrame>>& param) {
      return std::string(Name(std::get<0>(param.param))) + "_" + std::get<1>(param.param).name;
    });

// Hostile answers to each question of the set-up, in both framings: the attempt ends
// with the reason (nothing of the answer is used), the monitor runs on, and once the
// server answers as a stack does the bridge connects and reports calls.
struct HostileSetup {
  Framing framing;
  Question question;
  Hostile kind;
  std::string reason;  // a part of the "cannot connect" line
};

const char* const kQuestionNames[] = {"Profile", "Manufacturer", "Version", "SerialNumber",
                                      "Register"};
const char* const kHostileNames[] = {"",          "TooLong",         "LengthZero",
                                     "LengthOne", "LongerThanFrame", "CutOff"};

std::vector<HostileSetup> HostileSetups() {
  const char* const said[] = {"profile", "manufacturer", "version", "serial number",
                              "registration"};
  const std::string cutOff = "the server closed the connection in the middle of an answer";
  std::vector<HostileSetup> setups;
  for (Question question : {Question::Profile, Question::Manufacturer, Question::Version,
                            Question::SerialNumber, Question::Register}) {
    std::string asked = std::string(" the ") + said[static_cast<int>(question)] + " question";
    setups.push_back({Framing::Rcapi, question, Hostile::TooLong, asked + ", longer than its "});
    setups.push_back({Framing::Rcapi, question, Hostile::LengthZero,
                      "an answer frame of length 0, too short for" + asked});
    setups.push_back({Framing::Rcapi, question, Hostile::LengthOne,
                      "an answer frame of length 1, too short for" + asked});
    setups.push_back({Framing::Rcapi, question, Hostile::LongerThanFrame, " bytes in a frame of "});
    setups.push_back({Framing::Rcapi, question, Hostile::CutOff, cutOff});
  }
  for (Question question : {Question::Profile, Question::Register}) {
    std::string asked = std::string(" the ") + said[static_cast<int>(question)] + " question";
    setups.push_back({Framing::Fritzbox, question, Hostile::TooLong,
                      "an answer of length 220 to" + asked + ", longer than its 20"});
    setups.push_back({Framing::Fritzbox, question, Hostile::LengthZero,
                      "an answer of length 0, too short for" + asked});
    setups.push_back({Framing::Fritzbox, question, Hostile::LengthOne,
                      "an answer of length 1, too short for" + asked});
    setups.push_back({Framing::Fritzbox, question, Hostile::LongerThanFrame,
                      "no answer from the server in 10 s"});
    setups.push_back({Framing::Fritzbox, question, Hostile::CutOff, cutOff});
  }
  return setups;
}

std::string Name(const HostileSetup& setup) {
  return std::string(Name(setup.framing)) + "_" + kQuestionNames[static_cast<int>(setup.question)] +
         "_" + kHostileNames[static_cast<int>(setup.kind)];
}

void PrintTo(const HostileSetup& setup, std::ostream* out) { *out << Name(setup); }

class BridgeHostileSetup : public testing::TestWithParam<HostileSetup> {};

TEST_P(BridgeHostileSetup, CostsAnAttemptWithTheReasonUntilTheServerAnswersSanely) {
  const HostileSetup& setup = GetParam();
  FakePeer peer;
  peer.framing = setup.framing;
  peer.hostileTo = setup.question;
  peer.hostile = setup.kind;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port, setup.framing));
  ASSERT_TRUE(run.monitor.WaitForErrors("; next try in 1 s\n")) << run.monitor.errors;
  std::string first = BridgeLines(run.monitor.errors).front();
  EXPECT_EQ(first.rfind("ringwatch bridge: cannot connect to " + Where(peer.port) + ": ", 0), 0u)
      << first;
  EXPECT_NE(first.find(setup.reason), std::string::npos) << first;
  EXPECT_EQ(Process::Count(run.monitor.output, "ERROR"), 0u) << run.monitor.output;

  peer.hostile = Hostile::None;
  ExpectConnectedAndReporting(peer, run);
}

INSTANTIATE_TEST_SUITE_P(Answers, BridgeHostileSetup, testing::ValuesIn(HostileSetups()),
                         [](const testing::TestParamInfo<HostileSetup>& param) {
                           return Name(param.param);
                         });

// Controllers: every one the stack reports, or those RINGWATCH_CONTROLLERS names; a bad
// list is said and every controller is listened to.
TEST(BridgeE2eTest, TheLISTEN_REQGoesToEveryControllerListenedTo) {
  static const struct {
    const char* list;  // RINGWATCH_CONTROLLERS, "" for none
    std::vector<int> controllers;
    const char* said;
  } kCases[] = {
      {"", {1, 2}, ""},
      {"2", {2}, ""},
      {"2,1", {2, 1}, ""},
      {"1,x",
       {1, 2},
       "ringwatch bridge: RINGWATCH_CONTROLLERS=\"1,x\": not a comma list of controller "
       "numbers 1 to 127; listening on every controller"},
      {"1\x1b[2J",
       {1, 2},
       "ringwatch bridge: RINGWATCH_CONTROLLERS=\"1\\x1B[2J\": not a comma list of controller "
       "numbers 1 to 127; listening on every controller"},
  };
  for (const auto& c : kCases) {
    FakePeer peer;
    peer.controllers = 2;
    ASSERT_EQ(peer.Start(), 0);
    BridgeRun run;
    run.env = {std::string("RINGWATCH_CONTROLLERS=") + c.list};
    ASSERT_TRUE(run.Start(peer.port));
    std::vector<int> listened;
    for (size_t i = 0; i < c.controllers.size(); i++) {
      Bytes listen;
      ASSERT_TRUE(peer.Take(kListenReq20, &listen)) << c.list;
      listened.push_back(listen[8]);
    }
    EXPECT_EQ(listened, c.controllers) << c.list;
    // A call on the second controller is reported like one on the first.
    ASSERT_EQ(peer.Send(ConnectInd20(1, 0x0102, 1, "1", Calling("0301234"))), 0);
    ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n")) << c.list;
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_EQ(peer.Count(kListenReq20), c.controllers.size()) << c.list;
    std::vector<std::string> lines = BridgeLines(run.monitor.errors);
    if (c.said[0] != '\0') {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), c.said);
    }
    EXPECT_EQ(lines.back(), "ringwatch bridge: connected to " + Where(peer.port)) << c.list;
  }
}

// libcapi20 cuts the last character of a line without a newline, so a configuration
// like that would connect to another port: it is refused with the reason, and the CAPI
// is reported as not installed.
TEST(BridgeE2eTest, AConfigurationWithoutAFinalNewlineIsRefusedWithTheReason) {
  FakePeer peer;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  std::string home = run.dir.File("home");
  ASSERT_TRUE(std::filesystem::create_directory(home));
  std::ofstream(home + "/.capi20rc") << "REMOTE rcapi 127.0.0.1 " << peer.port;
  ASSERT_TRUE(run.StartIn(home));
  ASSERT_TRUE(run.monitor.WaitForOutput("  ERROR : CAPI not Installed !\r\n"));
  ASSERT_TRUE(run.monitor.WaitForOutput("  ERROR : CAPI not registered !\r\n"));
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(BridgeLines(run.monitor.errors),
            std::vector<std::string>{"ringwatch bridge: " + home +
                                     "/.capi20rc: the last line does not end in a newline, so "
                                     "libcapi20 would lose its last character; add a newline at "
                                     "the end of the file"});
  EXPECT_FALSE(peer.WaitForRegistrationRequests(1, 200)) << "no connection to any port";
}

// A service manager stops the monitor with SIGTERM: the registration is released as at
// "QUIT", so libcapi20's machine-wide table gets its application id back.
TEST(BridgeE2eTest, SigtermReleasesTheRegistration) {
  FakePeer peer;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen));
  kill(run.monitor.pid, SIGTERM);
  EXPECT_TRUE(peer.WaitForReleases(1, 15000));
  EXPECT_EQ(run.monitor.Wait(15000), 0);
  EXPECT_EQ(BridgeLines(run.monitor.errors),
            std::vector<std::string>{"ringwatch bridge: connected to " + Where(peer.port)});
}

// Another local user who fills libcapi20's machine-wide segment keeps libcapi20 from giving
// any application id; a registration with a remote stack is the bridge's own and takes none.
// Needs a private mount namespace; skipped where none can be made.
TEST(BridgeE2eTest, ASpoiltSharedSegmentKeepsNoRemoteRegistrationFromTheStack) {
  Process probe;
  ASSERT_TRUE(probe.Start({"/usr/bin/unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /dev/shm"}));
  if (probe.Wait() != 0) GTEST_SKIP() << "no private mount namespace here";

  FakePeer peer;
  ASSERT_EQ(peer.Start(), 0);
  ScopedTempDir dir;
  std::string home = MakeCapiHome(dir.path, peer.port);
  ASSERT_FALSE(home.empty());
  std::string segment = "/dev/shm/CAPI20_shared_memory.v01000010";
  std::string command =
      "mount -t tmpfs tmpfs /dev/shm && head -c 90128 /dev/zero | tr '\\0' "
      "'\\377' >" +
      segment + " && chmod 666 " + segment + " && exec " + harness::Program("ringwatch") +
      " -LE:1 -LS:1";
  Process monitor;
  ASSERT_TRUE(monitor.Start(
      {"/usr/bin/unshare", "-m", "sh", "-c", command},
      harness::MonitorEnv({"HOME=" + home, std::string("LIBPATH=") + BRIDGE_DIR}), dir.path));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen)) << monitor.errors;
  ASSERT_EQ(peer.Send(ConnectInd20(1, 0x0101, 1, "1", Calling("0301234"))), 0);
  EXPECT_TRUE(monitor.WaitForOutput("  0301234 calling EAZ/MSN 1\r\n")) << monitor.output;
  EXPECT_EQ(BridgeLines(monitor.errors),
            std::vector<std::string>{"ringwatch bridge: connected to " + Where(peer.port)});
  monitor.Send("QUIT\n");
  EXPECT_EQ(monitor.Wait(15000), 0);
}

// libcapi20 ends (or crashes) the process that loads it when it cannot make its segment
// under /dev/shm; the bridge sees that beforehand, so the monitor only reports the CAPI
// as not installed. Needs a private mount namespace; skipped where none can be made.
TEST(BridgeE2eTest, AnUnusableSharedMemoryDirectoryIsNotInstalledNotACrash) {
  Process probe;
  ASSERT_TRUE(
      probe.Start({"/usr/bin/unshare", "-m", "sh", "-c", "mount -t tmpfs -o ro tmpfs /dev/shm"}));
  if (probe.Wait() != 0) GTEST_SKIP() << "no private mount namespace here";

  FakePeer peer;
  ASSERT_EQ(peer.Start(), 0);
  ScopedTempDir dir;
  std::string home = MakeCapiHome(dir.path, peer.port);
  ASSERT_FALSE(home.empty());
  std::string command = "mount -t tmpfs -o ro tmpfs /dev/shm && exec " +
                        harness::Program("ringwatch") + " -LE:1 -LS:1";
  Process monitor;
  ASSERT_TRUE(monitor.Start(
      {"/usr/bin/unshare", "-m", "sh", "-c", command},
      harness::MonitorEnv({"HOME=" + home, std::string("LIBPATH=") + BRIDGE_DIR}), dir.path));
  ASSERT_TRUE(monitor.WaitForOutput("  ERROR : CAPI not Installed !\r\n"));
  ASSERT_TRUE(monitor.WaitForOutput("  ERROR : CAPI not registered !\r\n"));
  monitor.Send("QUIT\n");
  EXPECT_EQ(monitor.Wait(15000), 0);
  EXPECT_EQ(monitor.errors, "");
}

}  // namespace
