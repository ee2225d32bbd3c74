#!/usr/bin/env python3
"""What the monitor costs while nothing happens, and how fast it stops and sees a client go.

Prints, for the real monitor against the simulated adapter:
- processor seconds and wake-ups (voluntary and involuntary context switches of all its
  threads, from /proc/PID/task/*/status) over SECONDS of idling, without a pipe, with
  -PN: and no client, and with a connected client that reads;
- the time from writing "QUIT" to the end of the process, without and with a client;
- the time from a client's close to "Pipe client disconnected!" on standard output.

    bench/idle.py BUILD_DIR [--seconds S] [--runs N]
"""
import argparse
import glob
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor_bench import Monitor  # noqa: E402

PIPE = "\\PIPE\\IDLE"


def wake_ups(pid):
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            for line in open(status):
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total


def connect_client(work):
    """A client that has read its greeting, and a thread that reads on as a follower does."""
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(os.path.join(work, "ringwatch-pipes", "IDLE"))
    greeting = b""
    while len(greeting) < 22:
        greeting += client.recv(22 - len(greeting))

    def read_on():
        try:
            while client.recv(65536):
                pass
        except OSError:
            pass

    threading.Thread(target=read_on, daemon=True).start()
    return client


def idle(build, seconds):
    print("Idle over %g s: processor time and wake-ups (context switches of all threads)"
          % seconds)
    for label, pipe, with_client in (("without a pipe", None, False),
                                     ("-PN:, no client", PIPE, False),
                                     ("-PN:, a client that reads", PIPE, True)):
        with tempfile.TemporaryDirectory() as work:
            m = Monitor(build, work, "TELES", pipe=pipe)
            client = connect_client(work) if with_client else None
            if client:
                m.read_until(b"Pipe client connected!", 10)
            time.sleep(0.5)
            cpu, woken, t0 = m.cpu_seconds(), wake_ups(m.proc.pid), time.monotonic()
            time.sleep(seconds)
            cpu, woken = m.cpu_seconds() - cpu, wake_ups(m.proc.pid) - woken
            elapsed = time.monotonic() - t0
            m.quit()
            if client:
                client.close()
        print("  %-28s %7.3f s of CPU (%.3f s per minute)   %7d wake-ups (%.2f per second)"
              % (label, cpu, cpu * 60 / elapsed, woken, woken / elapsed))


def quit_time(build, runs):
    print("From writing QUIT to the end of the process (%d runs each)" % runs)
    for label, with_client in (("-PN:, no client", False), ("-PN:, a client connected", True)):
        samples = []
        for _ in range(runs):
            with tempfile.TemporaryDirectory() as work:
                m = Monitor(build, work, "TELES", pipe=PIPE)
                client = connect_client(work) if with_client else None
                if client:
                    m.read_until(b"Pipe client connected!", 10)
                m.sock.close()
                t0 = time.perf_counter()
                m.proc.stdin.write(b"QUIT\n")
                m.proc.stdin.flush()
                m.proc.wait(20)
                samples.append((time.perf_counter() - t0) * 1000)
                if client:
                    client.close()
        print("  %-28s median %6.2f ms   max %6.2f ms"
              % (label, statistics.median(samples), max(samples)))


def departure_time(build, runs):
    print("From a client's close to \"Pipe client disconnected!\" (%d clients)" % runs)
    samples = []
    with tempfile.TemporaryDirectory() as work:
        m = Monitor(build, work, "TELES", pipe=PIPE)
        path = os.path.join(work, "ringwatch-pipes", "IDLE")
        for _ in range(runs):
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(path)
            m.read_until(b"Pipe client connected!", 10)
            time.sleep(0.005)  # the notifier is back in its wait
            t0 = time.perf_counter()
            client.close()
            m.read_until(b"Pipe client disconnected!", 10)
            samples.append((time.perf_counter() - t0) * 1000)
        m.quit()
    ordered = sorted(samples)
    print("  median %6.3f ms   p99 %6.3f ms   max %6.3f ms"
          % (statistics.median(samples), ordered[int(0.99 * (len(ordered) - 1))], ordered[-1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=60, help="idle time per case")
    parser.add_argument("--runs", type=int, default=10, help="monitors started per stop case")
    options = parser.parse_args()
    idle(options.build, options.seconds)
    quit_time(options.build, options.runs)
    departure_time(options.build, options.runs * 20)


if __name__ == "__main__":
    sys.exit(main())
