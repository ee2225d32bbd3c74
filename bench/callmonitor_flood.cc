// The flood rate the call-monitor driver holds, beside its anchor: the real ringwatch with
// the driver against the fake box, which sends RING and DISCONNECT lines as fast as the
// connection takes them, and the same lines sent to a reader that only counts them (the
// box's raw send rate), in alternating rounds; then the idle cost with a box that is
// connected and silent (wake-ups of the whole monitor per second).
//   callmonitor_flood [CALLS [ROUNDS [IDLE_SECONDS]]]   (default 20000 3 10)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_box.h"
#include "tests/support/harness.h"

using harness::Process;
using harness::ScopedTempDir;

namespace {

std::string Flood(int calls) {
  std::string lines;
  for (int i = 0; i < calls; i++)
    lines +=
        RingLine(i % 100, "089" + std::to_string(100000 + i), "5551") + DisconnectLine(i % 100);
  return lines;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool StartMonitor(Process& monitor, const ScopedTempDir& dir, int port) {
  std::string book = dir.Write("book", "0301234;Office\n089*;Munich\n");
  return harness::StartMonitor(monitor, {"-PB:" + book, "-LE:1", "-LS:1"}, dir.path,
                               {std::string("LIBPATH=") + CALLMONITOR_DIR,
                                "RINGWATCH_CALLMONITOR=127.0.0.1:" + std::to_string(port)});
}

// Rings until the monitor reports a call: from then on its LISTEN_REQ holds.
bool Listening(FakeBox& box, Process& monitor) {
  if (!box.WaitForConnections(1)) return false;
  for (int i = 0; i < 2000; i++) {
    box.Send(RingLine(99, "0301234", "5551") + DisconnectLine(99));
    if (monitor.WaitForOutput(" calling ", 10)) return true;
  }
  return false;
}

// Seconds from the first line sent to the last call line read; negative when a call is
// missing.
double MonitorRound(const std::string& lines, int calls) {
  FakeBox box;
  ScopedTempDir dir;
  Process monitor;
  if (box.Start() != 0 || !StartMonitor(monitor, dir, box.port) || !Listening(box, monitor))
    return -1;
  monitor.Drain(100);
  size_t before = Process::Count(monitor.output, " calling ");
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] { box.Send(lines); });
  monitor.WaitForOutput(" calling ", 600000, before + static_cast<size_t>(calls));
  double seconds = Since(start);
  sender.join();
  monitor.Send("QUIT\n");
  monitor.Wait(15000);
  if (Process::Count(monitor.output, " calling ") != before + static_cast<size_t>(calls) ||
      Process::Count(monitor.output, "<Message lost>") != 0)
    return -1;
  return seconds;
}

// The same lines to a client that reads them in large pieces and counts their line feeds.
double RawRound(const std::string& lines) {
  FakeBox box;
  if (box.Start() != 0) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(box.port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !box.WaitForConnections(1))
    return -1;
  size_t expected = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] { box.Send(lines); });
  size_t seen = 0;
  std::vector<char> buffer(1 << 16);
  while (seen < expected) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    seen += static_cast<size_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
  }
  double seconds = Since(start);
  sender.join();
  close(fd);
  return seen == expected ? seconds : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int idle = argc > 3 ? std::atoi(argv[3]) : 10;
  if (calls <= 0 || rounds <= 0 || idle <= 0) {
    std::fprintf(stderr, "usage: callmonitor_flood [CALLS [ROUNDS [IDLE_SECONDS]]]\n");
    return 2;
  }
  std::string lines = Flood(calls);
  std::vector<double> monitor, raw;
  for (int round = 0; round < rounds; round++) {
    double m = MonitorRound(lines, calls);
    double r = RawRound(lines);
    if (m < 0 || r < 0) {
      std::printf("call monitor flood: FAILED (%s)\n",
                  m < 0 ? "a call was not reported" : "the raw send did not arrive whole");
      return 1;
    }
    monitor.push_back(calls / m);
    raw.push_back(calls / r);
  }
  auto [mLow, mHigh] = std::minmax_element(monitor.begin(), monitor.end());
  auto [rLow, rHigh] = std::minmax_element(raw.begin(), raw.end());
  std::printf(
      "call monitor flood: %.0f calls/s (%.0f..%.0f), every call reported; the box's raw "
      "send %.0f calls/s (%.0f..%.0f); ratio %.2f (median of %d interleaved rounds, %d "
      "calls each)\n",
      Median(monitor), *mLow, *mHigh, Median(raw), *rLow, *rHigh, Median(monitor) / Median(raw),
      rounds, calls);

  // Idle: connected to a box that says nothing.
  FakeBox box;
  ScopedTempDir dir;
  Process process;
  if (box.Start() != 0 || !StartMonitor(process, dir, box.port) || !Listening(box, process)) {
    std::printf("call monitor idle: FAILED (no connection)\n");
    return 1;
  }
  process.Drain(1500);  // the pump's first waits and the console settle
  long woken = process.WakeUps();
  long ticks = process.CpuTicks();
  process.Drain(idle * 1000);
  long wakeUps = process.WakeUps() - woken;
  long used = process.CpuTicks() - ticks;
  process.Send("QUIT\n");
  process.Wait(15000);
  std::printf(
      "call monitor idle, box connected and silent: %.2f wake-ups/s, %ld processor ticks "
      "in %d s\n",
      static_cast<double>(wakeUps) / idle, used, idle);
  return 0;
}
