#!/usr/bin/env python3
"""Figures of the running monitor against the simulated adapter.

Prints: the time from a ring on the simulator's control socket to the call line on
standard output (median and 99th percentile) per adapter family; calls per second
through driver, pump, phone book and console with a pipe client reading; the processor
time the idle monitor uses over 10 s without and with a pipe; its peak memory.

    bench/monitor_bench.py BUILD_DIR [--calls N] [--quick]
"""
import argparse
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

FAMILIES = [
    ("Diehl", "counted receive, signalled"),
    ("TELES", "draining receive, signalled"),
    ("NCP", "polling receive, 5 ms"),
]


class Monitor:
    def __init__(self, build, workdir, manufacturer, args=(), pipe=None):
        self.control = os.path.join(workdir, "control")
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("CAPI_SIM_") or k == "LIBPATH":
                del env[k]
        env["CAPI_SIM_MANUFACTURER"] = manufacturer
        env["CAPI_SIM_CONTROL"] = self.control
        env["XDG_RUNTIME_DIR"] = workdir
        argv = [os.path.join(os.path.abspath(build), "bin", "ringwatch"), "-LE:1", "-LS:1", *args]
        if pipe:
            argv.append("-PN:" + pipe)
        self.proc = subprocess.Popen(argv, cwd=workdir, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, bufsize=0)
        self.buffer = b""
        self.read_until(b"ISDN-Interface started for", 10)
        deadline = time.time() + 10
        while not os.path.exists(self.control) and time.time() < deadline:
            time.sleep(0.01)
        time.sleep(1.1)  # the LISTEN_REQ goes out one second after registration
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.control)

    def ring(self, number, hangup):
        self.sock.sendall(b"ring %s eaz=1 hangup=%d\n" % (number.encode(), hangup))
        try:  # the simulator answers each line; nobody needs the answers here
            self.sock.recv(65536, socket.MSG_DONTWAIT)
        except BlockingIOError:
            pass

    def read_until(self, needle, timeout):
        deadline = time.monotonic() + timeout
        while needle not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("timed out waiting for %r" % needle)
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise RuntimeError("monitor ended")
                self.buffer += chunk
        at = self.buffer.index(needle) + len(needle)
        self.buffer = self.buffer[at:]

    def cpu_seconds(self):
        fields = open("/proc/%d/stat" % self.proc.pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_kib(self):
        for line in open("/proc/%d/status" % self.proc.pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        return -1

    def quit(self):
        self.sock.close()
        self.proc.stdin.write(b"QUIT\n")
        self.proc.stdin.flush()
        self.proc.wait(20)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def latency(build, calls):
    print("Latency from a ring on the control socket to the call line (%d calls each)" % calls)
    for manufacturer, loop in FAMILIES:
        with tempfile.TemporaryDirectory() as work:
            m = Monitor(build, work, manufacturer)
            samples = []
            for i in range(calls):
                number = "49%08d" % i
                t0 = time.perf_counter()
                m.ring(number, 0)  # no hang-up: the line holds 256 calls at most
                m.read_until(b"  %s calling" % number.encode(), 10)
                samples.append((time.perf_counter() - t0) * 1000)
                time.sleep(0.002)
            m.quit()
        print("  %-6s %-30s median %6.2f ms   p99 %6.2f ms   max %6.2f ms"
              % (manufacturer, loop, statistics.median(samples), percentile(samples, 99),
                 max(samples)))


def make_book(path, lines):
    with open(path, "w") as book:
        for i in range(lines):
            book.write("0%09d;Person %d\n" % (i, i))


def throughput(build, calls):
    print("Throughput: calls rung in batches of 15 (each call is a CONNECT_IND and a"
          " DISCONNECT_IND; the queue holds 40), pipe client reading")
    for label, lines in (("no phone book", 0), ("100,000-line phone book", 100000)):
        with tempfile.TemporaryDirectory() as work:
            args = []
            if lines:
                make_book(os.path.join(work, "book"), lines)
                args.append("-PB:" + os.path.join(work, "book"))
            m = Monitor(build, work, "TELES", args, pipe="\\PIPE\\BENCH")
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(os.path.join(work, "ringwatch-pipes", "BENCH"))
            client.settimeout(5)
            greeting = b""
            while len(greeting) < 22:
                greeting += client.recv(22 - len(greeting))
            client.setblocking(False)
            received = bytearray()
            t0 = time.perf_counter()
            done = 0
            while done < calls:
                batch = min(15, calls - done)
                for i in range(batch):
                    m.ring("7%08d" % (done + i), 1)
                m.read_until(b"  7%08d calling" % (done + batch - 1), 60)
                done += batch
                try:
                    while True:
                        chunk = client.recv(65536)
                        if not chunk:
                            break
                        received += chunk
                except BlockingIOError:
                    pass
            elapsed = time.perf_counter() - t0
            time.sleep(0.2)
            try:
                received += client.recv(1 << 20)
            except BlockingIOError:
                pass
            client.close()
            peak = m.peak_kib()
            m.quit()
        print("  %-24s %8.0f calls/s   (%d calls, %d lines reached the pipe client)"
              "   peak memory %d KiB" % (label, calls / elapsed, calls, received.count(b"\n"), peak))


def idle(build):
    print("Processor time of the idle monitor over 10 s")
    for label, pipe in (("without a pipe", None), ("with -PN: (polls every 1 ms)", "\\PIPE\\IDLE")):
        with tempfile.TemporaryDirectory() as work:
            m = Monitor(build, work, "TELES", pipe=pipe)
            before = m.cpu_seconds()
            time.sleep(10)
            used = m.cpu_seconds() - before
            peak = m.peak_kib()
            m.quit()
        print("  %-30s %6.3f s of CPU (%.2f %%)   peak memory %d KiB"
              % (label, used, used / 10 * 100, peak))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--calls", type=int, default=250, help="calls per latency run (at most 256)")
    parser.add_argument("--quick", action="store_true", help="fewer calls, no idle run")
    options = parser.parse_args()
    calls = 100 if options.quick else options.calls
    latency(options.build, calls)
    throughput(options.build, calls * 8)
    if not options.quick:
        idle(options.build)


if __name__ == "__main__":
    sys.exit(main())
