// The flood rate the CAPI 2.0 bridge holds: the real ringwatch with the bridge over the
// real libcapi20 loaded, against the fake peer, which sends CONNECT_INDs as fast as the
// connection takes them; prints calls per second for each framing, every call reported.
//   bridge_flood [CALLS]   (default 20000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/fake_peer.h"
#include "tests/support/harness.h"

using harness::Process;
using harness::ScopedTempDir;

namespace {

// Seconds from the first call sent to the last line read; negative when a call is missing.
double Flood(Framing framing, int calls) {
  FakePeer peer;
  peer.framing = framing;
  if (peer.Start() != 0) return -1;
  ScopedTempDir dir;
  std::string home = MakeCapiHome(dir.path, peer.port, framing);
  std::string book = dir.Write("book", "0301234;Office\n089*;Munich\n");
  Process monitor;
  if (home.empty() ||
      !harness::StartMonitor(monitor, {"-PB:" + book, "-LE:1", "-LS:1"}, dir.path,
                             {"HOME=" + home, std::string("LIBPATH=") + BRIDGE_DIR}))
    return -1;
  Bytes listen;
  if (!peer.Take(kListenReq20, &listen)) return -1;
  monitor.Drain(200);
  size_t before = Process::Count(monitor.output, " calling ");
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 0; i < calls; i++)
      peer.Send(ConnectInd20(static_cast<uint16_t>(i), 0x0101 + (i % 64 << 8), 1, "1",
                             Calling("089" + std::to_string(100000 + i))));
  });
  // Lines are counted as they arrive; the whole output is kept for the check.
  size_t counted = 0, scan = 0;
  auto deadline = start + std::chrono::seconds(600);
  while (counted < before + static_cast<size_t>(calls) &&
         std::chrono::steady_clock::now() < deadline) {
    monitor.Pump(20);
    for (size_t at = monitor.output.find(" calling ", scan); at != std::string::npos;
         at = monitor.output.find(" calling ", scan)) {
      counted++;
      scan = at + 9;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sender.join();
  monitor.Send("QUIT\n");
  monitor.Wait(15000);
  if (Process::Count(monitor.output, " calling ") != before + static_cast<size_t>(calls) ||
      Process::Count(monitor.output, "<Message lost>") != 0)
    return -1;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (calls <= 0) {
    std::fprintf(stderr, "usage: bridge_flood [CALLS]\n");
    return 2;
  }
  int failed = 0;
  for (Framing framing : {Framing::Rcapi, Framing::Fritzbox}) {
    const char* name = framing == Framing::Rcapi ? "rcapi" : "fritzbox";
    double seconds = Flood(framing, calls);
    if (seconds < 0) {
      std::printf("bridge flood, %-8s: FAILED (a call was not reported)\n", name);
      failed = 1;
      continue;
    }
    std::printf("bridge flood, %-8s: %d calls in %.2f s = %.0f calls/s, every call reported\n",
                name, calls, seconds, calls / seconds);
  }
  return failed;
}
