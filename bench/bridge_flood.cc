// The flood rate the CAPI 2.0 bridge holds: the real ringwatch with the bridge over the
// real libcapi20 loaded, against the fake peer, which sends CONNECT_INDs as fast as the
// connection takes them, every call reported. Its anchor, in alternating rounds: the
// fake peer's raw send, the same frames written the same way, one send per frame under
// a lock, into a loopback connection whose reader only counts the bytes, four times as
// many calls so that its far shorter round is not lost in the machine's noise. Prints
// the median and spread of the rates of each, per framing, and the ratio.
//   bridge_flood [CALLS [ROUNDS]]   (default 50000 calls, 7 rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_peer.h"
#include "tests/support/harness.h"

using harness::Process;
using harness::ScopedTempDir;

namespace {

// Seconds from the first call sent to the last line read; negative when a call is missing.
Bytes FloodCall(int i) {
  return ConnectInd20(static_cast<uint16_t>(i), 0x0101 + (i % 64 << 8), 1, "1",
                      Calling("089" + std::to_string(100000 + i)));
}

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
    for (int i = 0; i < calls; i++) peer.Send(FloodCall(i));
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

// The anchor sends this many times the flood's calls in a round.
constexpr int kRawCallsPerFloodCall = 4;

// Seconds from the first frame sent to the last byte read; negative on a failure.
double RawSend(Framing framing, int calls) {
  FakePeer framer;  // only for its framing, never started
  framer.framing = framing;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sender < 0 || connect(sender, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    close(listener);
    if (sender >= 0) close(sender);
    return -1;
  }
  int reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (reader < 0) {
    close(sender);
    return -1;
  }
  size_t expected = 0;
  for (int i = 0; i < calls; i++) expected += framer.Frame(FloodCall(i)).size();
  auto start = std::chrono::steady_clock::now();
  std::thread counter([&] {
    std::vector<char> buffer(65536);
    for (size_t got = 0; got < expected;) {
      ssize_t n = read(reader, buffer.data(), buffer.size());
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
  });
  std::mutex sendLock;
  for (int i = 0; i < calls; i++) {
    Bytes frame = framer.Frame(FloodCall(i));
    std::lock_guard<std::mutex> hold(sendLock);
    send(sender, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  counter.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(sender);
  close(reader);
  return seconds;
}

// The median, lowest and highest of the rounds' figures.
struct Rates {
  double median, low, high;
};
Rates RatesOf(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  size_t n = rates.size();
  double median = n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
  return {median, rates.front(), rates.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 50000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (calls <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bridge_flood [CALLS [ROUNDS]]\n");
    return 2;
  }
  std::printf("%d calls per round, %d rounds, the flood and its anchor alternating\n", calls,
              rounds);
  int failed = 0;
  for (Framing framing : {Framing::Rcapi, Framing::Fritzbox}) {
    const char* name = framing == Framing::Rcapi ? "rcapi" : "fritzbox";
    std::vector<double> flood, raw;
    for (int round = 0; round < rounds; round++) {
      double seconds = Flood(framing, calls);
      double rawSeconds = RawSend(framing, kRawCallsPerFloodCall * calls);
      if (seconds <= 0 || rawSeconds <= 0) break;
      flood.push_back(calls / seconds);
      raw.push_back(kRawCallsPerFloodCall * calls / rawSeconds);
    }
    if (static_cast<int>(flood.size()) != rounds) {
      std::printf(
          "bridge flood, %-8s: FAILED in round %zu (a call was not reported, or the "
          "anchor's connection could not be made)\n",
          name, flood.size() + 1);
      failed = 1;
      continue;
    }
    // Each round's ratio is taken from the two measurements next to each other in time,
    // so that a change of the machine's load between rounds reaches both.
    std::vector<double> ratios;
    for (size_t i = 0; i < flood.size(); i++) ratios.push_back(flood[i] / raw[i]);
    Rates f = RatesOf(flood), r = RatesOf(raw), q = RatesOf(ratios);
    std::printf("bridge flood, %-8s: median %.0f calls/s (%.0f to %.0f), every call reported\n",
                name, f.median, f.low, f.high);
    std::printf("  anchor: raw send  : median %.0f calls/s (%.0f to %.0f)\n", r.median, r.low,
                r.high);
    std::printf("  flood / raw, per round: median %.3f (%.3f to %.3f)\n", q.median, q.low, q.high);
  }
  return failed;
}
