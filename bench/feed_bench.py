#!/usr/bin/env python3
"""The event feed's rate: the highest call rate at which 16 reading feed clients get
every ring and every end, none dropped, beside the console's rate in the same run.

    bench/feed_bench.py BUILD_DIR [--quick]

Each call is a CONNECT_IND and 1 ms later a DISCONNECT_IND from the simulated adapter
(TELES family), rung open loop at a rate that doubles per step; a step counts as held
when the console shows every line with no message lost (as bench/monitor_bench.py
counts it) and each of the 16 clients has read the ring and the end of every call.
The clients are read by one thread that only counts line ends, so that they are never
the slowest part.
"""
import argparse
import atexit
import os
import selectors
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitor_bench as mb  # noqa: E402  (the monitor, its console reader and the sweep step)

CLIENTS = 16


class FeedReaders:
    """One thread that reads every client and counts its lines; a client whose stream
    ends (dropped by the monitor) is marked."""

    def __init__(self, path, count):
        self.socks = []
        for _ in range(count):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(path)
            sock.setblocking(False)
            self.socks.append(sock)
        self.lines = [0] * count
        self.ended = [False] * count
        self.lock = threading.Lock()
        self.selector = selectors.DefaultSelector()
        for i, sock in enumerate(self.socks):
            self.selector.register(sock, selectors.EVENT_READ, i)
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            for key, _ in self.selector.select():
                i = key.data
                try:
                    chunk = self.socks[i].recv(1 << 20)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                with self.lock:
                    if not chunk:
                        self.ended[i] = True
                        self.selector.unregister(self.socks[i])
                    else:
                        self.lines[i] += chunk.count(b"\n")

    def wait_for_all(self, count, timeout):
        """True once every client has read count lines; False when one ended or time is up."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if any(self.ended):
                    return False
                if min(self.lines) >= count:
                    return True
            time.sleep(0.002)
        return False

    def snapshot(self):
        with self.lock:
            return list(self.lines), any(self.ended)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="1 s steps")
    options = parser.parse_args()
    atexit.register(mb.end_all)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(number, lambda *_: sys.exit("bench: stopped by a signal or the time limit"))
    signal.alarm(240)
    seconds = 1 if options.quick else 3
    rates = [250, 500, 1000, 2000, 4000, 8000, 16000, 32000]
    with tempfile.TemporaryDirectory() as workdir:
        m = mb.Monitor(os.path.abspath(options.build), workdir, pipe="\\PIPE\\BENCH")
        if not m.started() or not m.listening():
            print("feed: the monitor did not start")
            return 1
        path = m.pipe_path("BENCH.events")
        for _ in range(1000):
            if os.path.exists(path):
                break
            time.sleep(0.01)
        readers = FeedReaders(path, CLIENTS)
        if not readers.wait_for_all(2, 10):  # the greeting and the live mark
            print("feed: the clients got no greeting")
            return 1
        print("Event feed: %d clients reading, each call a ring and an end (2 events);"
              " %g s per step, calls/s tried (c = console missed, f = a feed client missed"
              " or was dropped)." % (CLIENTS, seconds))
        first, expected = 0, 2
        feed_best = console_best = 0
        tried = []
        failed = None
        steps = list(rates)
        while steps:
            rate = steps.pop(0)
            calls, got, lost, lag = mb.rate_step(m, rate, seconds, first)
            first += calls
            expected += 2 * calls
            console_ok = got == calls and lost == 0 and lag is not None and lag < 0.5
            feed_ok = readers.wait_for_all(expected, 2.0)
            counts, dropped = readers.snapshot()
            tried.append("%d%s%s" % (rate, "" if console_ok else "c", "" if feed_ok else "f"))
            if console_ok:
                console_best = rate
            if feed_ok and console_ok:
                feed_best = rate
            if not feed_ok or not console_ok:
                note = "at %d/s: console %d of %d lines, %d lost; feed clients read %d..%d of %d" \
                       " lines%s" % (rate, got, calls, lost, min(counts), max(counts), expected,
                                     ", one was dropped" if dropped else "")
                if failed is not None or feed_best == 0 or dropped:
                    break
                # One step between the last rate held and the first one missed; the
                # lines of a missed step are counted on, so the next step still adds up.
                failed = rate
                expected = min(counts)
                steps = [int((feed_best * failed) ** 0.5)]
        if failed is None:
            note = "every step held"
        print("  steps: %s" % " ".join(tried))
        print("  feed to %d clients, none lost: %d calls/s (%d events/s per client, %d lines/s"
              " in all)" % (CLIENTS, feed_best, 2 * feed_best, 2 * feed_best * CLIENTS))
        print("  console in the same run:       %d calls/s" % console_best)
        print("  first step missed: %s" % note)
        m.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
