// The real ringwatch with the CAPI 2.0 bridge over the real libcapi20, against the fake
// remote-CAPI peer: the same call lines as on the simulated line, the responses the stack
// gets, filtered calls, a peer that goes away and one that is not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_peer.h"
#include "tests/support/harness.h"

using harness::Process;
using harness::ScopedTempDir;

namespace {

// Voluntary context switches of all the process's threads so far: how often it woke up.
long WakeUps(pid_t pid) {
  long total = 0;
  std::error_code ignored;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::string status = harness::ReadFile(task.path().string() + "/status");
    size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at != std::string::npos) total += std::atol(status.c_str() + at + 26);
  }
  return total;
}

const char* const kBook = "0301234;Office\n089*;Munich\n";
const std::vector<std::string> kOptions = {"-LE:1", "-LE:3", "-LS:1", "-LS:7", "-EI:3:Desk"};

// A monitor run with the bridge, libcapi20 configured for a peer at port.
struct BridgeRun : harness::MonitorRun {
  std::vector<std::string> env;  // added to the monitor's environment

  bool Start(int port) {
    std::string home = MakeCapiHome(dir.path, port);
    if (home.empty()) return false;
    std::vector<std::string> args = {"-PB:" + dir.Write("book", kBook)};
    args.insert(args.end(), kOptions.begin(), kOptions.end());
    env.insert(env.begin(), {"HOME=" + home, std::string("LIBPATH=") + BRIDGE_DIR});
    return MonitorRun::Start(args, "", env);
  }
};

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

TEST(BridgeE2eTest, RealCallsAreReportedAsOnTheSimulatedLine) {
  std::string simulated = SimulatedLine("listening\nring 0891234 eaz=3\n");
  ASSERT_EQ(simulated, "Munich (ext 1234) calling Desk");

  FakePeer peer;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for Unkown !\r\n"));

  // EAZ/MSN digits 1 and 3, SI 1 and 7, on CAPI 2.0 controller 1 for every CIP value.
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen));
  ASSERT_EQ(listen.size(), 26u);
  uint8_t a = listen[2];
  EXPECT_EQ(harness::HexText(listen),
            harness::HexText({0x1A, 0, a, 0,    5,    0x80, 0,    0, 1, 0, 0, 0, 0x40,
                              0,    0, 0, 0xFF, 0x03, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0}));

  ASSERT_EQ(peer.Send(ConnectInd20(0x21, 0x0101, 16, "5553", Calling("0891234"))), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  " + simulated + "\r\n"));

  // The indications of the watched call are answered with CAPI 2.0 responses that carry
  // their message numbers and the stack's PLCI.
  ASSERT_EQ(peer.Send(InfoInd20(0x22, 0x0101, 0x0028, {0x41, 0x42})), 0);
  Bytes response;
  ASSERT_TRUE(peer.Take(kInfoResp20, &response));
  EXPECT_EQ(harness::HexText(response),
            harness::HexText({12, 0, a, 0, 8, 0x83, 0x22, 0, 1, 1, 0, 0}));
  ASSERT_EQ(peer.Send(DisconnectInd20(0x23, 0x0101, 0x3490)), 0);
  ASSERT_TRUE(peer.Take(kDisconnectResp20, &response));
  EXPECT_EQ(harness::HexText(response),
            harness::HexText({12, 0, a, 0, 4, 0x83, 0x23, 0, 1, 1, 0, 0}));

  // A fax call (SI 2) and a call for MSN ...5 are not reported; their DISCONNECT_INDs
  // are still answered. The call after them is.
  ASSERT_EQ(peer.Send(ConnectInd20(0x30, 0x0201, 17, "5553", Calling("0301234"))), 0);
  ASSERT_EQ(peer.Send(ConnectInd20(0x31, 0x0301, 1, "5555", Calling("0301234"))), 0);
  ASSERT_EQ(peer.Send(DisconnectInd20(0x32, 0x0201, 0x3490)), 0);
  ASSERT_EQ(peer.Send(DisconnectInd20(0x33, 0x0301, 0x3490)), 0);
  ASSERT_TRUE(peer.Take(kDisconnectResp20, &response));
  EXPECT_EQ(harness::HexText(response),
            harness::HexText({12, 0, a, 0, 4, 0x83, 0x32, 0, 1, 2, 0, 0}));
  ASSERT_TRUE(peer.Take(kDisconnectResp20, &response));
  EXPECT_EQ(harness::HexText(response),
            harness::HexText({12, 0, a, 0, 4, 0x83, 0x33, 0, 1, 3, 0, 0}));
  ASSERT_EQ(peer.Send(ConnectInd20(0x34, 0x0401, 4, "5551", Calling("0301234"))), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n"));

  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(Process::Count(run.monitor.output, " calling "), 2u) << run.monitor.output;
  EXPECT_EQ(peer.Count(kConnectResp20), 0u) << "the monitor only watches";
  EXPECT_EQ(run.monitor.errors, "") << "nothing of libcapi20 on the console";
}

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

  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(run.monitor.errors,
            "ringwatch bridge: RINGWATCH_MSNS entry \"5559=x\" ignored: the EAZ/MSN digit must be "
            "one of 0 to 9\n");
}

TEST(BridgeE2eTest, APeerThatGoesAwayLeavesTheMonitorIdle) {
  FakePeer peer;
  ASSERT_EQ(peer.Start(), 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(peer.port));
  Bytes listen;
  ASSERT_TRUE(peer.Take(kListenReq20, &listen))
      << (run.monitor.Drain(100), run.monitor.output) << run.monitor.errors;
  ASSERT_EQ(peer.Send(ConnectInd20(1, 0x0101, 1, "1", Calling("0301234"))), 0);
  ASSERT_TRUE(run.monitor.WaitForOutput("  Office calling EAZ/MSN 1\r\n"));

  peer.CloseRegistration();
  run.monitor.Drain(1500);  // the bridge sees the end at the next signal
  long before = run.monitor.CpuTicks();
  long wokenBefore = WakeUps(run.monitor.pid);
  run.monitor.Drain(3000);
  long used = run.monitor.CpuTicks() - before;
  long woken = WakeUps(run.monitor.pid) - wokenBefore;
  ASSERT_GE(before, 0);
  // A loop on a connection that reads as ready forever takes the whole 3 s (300 ticks)
  // or, throttled by the signal routine's 1-ms pause, wakes up thousands of times; the
  // idle monitor wakes a few times a second.
  EXPECT_LT(used, 30) << "processor ticks in 3 s after the peer left";
  EXPECT_LT(woken, 300) << "wake-ups in 3 s after the peer left";
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(run.monitor.errors, "");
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
  EXPECT_EQ(run.monitor.errors, "");
}

TEST(BridgeE2eTest, AnUnreachablePeerGivesTheMonitorsErrorLines) {
  int port = 0;
  int held = HoldUnreachablePort(&port);
  ASSERT_GE(held, 0);
  BridgeRun run;
  ASSERT_TRUE(run.Start(port));
  ASSERT_TRUE(run.monitor.WaitForOutput("  ERROR : CAPI not Installed !\r\n"));
  ASSERT_TRUE(run.monitor.WaitForOutput("  ERROR : CAPI not registered !\r\n"));
  ASSERT_TRUE(run.monitor.WaitForOutput("ISDN-Interface started for Unkown !\r\n"));
  run.monitor.Drain(1500);
  EXPECT_EQ(run.monitor.status, -1) << "still running, waiting for QUIT";
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(Process::Count(run.monitor.output, "\r\n"), 4u)
      << "banner, the two error lines, the pump's line and nothing else:\n"
      << run.monitor.output;
  EXPECT_EQ(run.monitor.errors, "");
  close(held);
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
