#!/usr/bin/env python3
"""Figures of the running monitor against the simulated adapter, each next to its anchor,
measured in alternating rounds (or call for call) so that the machine's load reaches both.

Prints: the ring-to-line latency per adapter family with random gaps, call for call
alternating with a chain of the same thread hand-offs doing no work; the same with a
254-digit caller and a book of the matcher's worst shape, alternating with a monitor
without a book; the highest sustained call rate per family with no message lost, without
and with a 100,000-line phone book; CPU time, wake-ups and peak memory over 60 s idle in
four set-ups, beside sleep and socat in the same window; the time from "QUIT" to exit
without and with a pipe client, in rounds with head -n1; the time from a pipe client's
close to "Pipe client disconnected!".

    bench/monitor_bench.py BUILD_DIR [--quick] [--only latency|adversarial|rate|idle]

It never waits without a time-out: a lost message or a missing line is counted and
reported, and every process it starts (each in its own process group) is ended when it
ends, however it ends. A figure that could not be measured is named on a FAILED line and
the script exits with 1.
"""
import argparse
import atexit
import os
import random
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FAMILIES = [
    ("Diehl", "counted receive, signalled", "signal"),
    ("TELES", "draining receive, signalled", "signal"),
    ("NCP", "polling receive, one message per 5 ms", "poll"),
]

STARTED = []  # every process started, ended by end_all
FAILED = []  # figures that could not be measured, with the reason; the run fails on any


def fail(figure, why):
    FAILED.append("%s: %s" % (figure, why))
    print("  FAILED: %s: %s" % (figure, why))


def end_all():
    for proc in STARTED:
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


def start(argv, **kwargs):
    proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
    STARTED.append(proc)
    return proc


def proc_stat(pid):
    return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()


def cpu_ticks(pid):
    fields = proc_stat(pid)
    return int(fields[11]) + int(fields[12])


def wake_ups(pid):
    """Voluntary and involuntary context switches of all the process's threads."""
    total = 0
    task_dir = "/proc/%d/task" % pid
    for task in os.listdir(task_dir):
        try:
            for line in open(os.path.join(task_dir, task, "status")):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def peak_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return -1


def wait_sleeping(pid, timeout=10):
    """Waits until the process sleeps (state S), as a program does in its first read."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc_stat(pid)[0] == "S":
            return True
        time.sleep(0.001)
    return False


def wait_exit(proc, timeout):
    """Waits for the end of the process, woken by the kernel (a pidfd) rather than by
    Popen.wait's sleeps of growing length; True when it ended within timeout seconds."""
    fd = os.pidfd_open(proc.pid)
    try:
        ended = select.select([fd], [], [], timeout)[0]
    finally:
        os.close(fd)
    if ended:
        proc.wait()
    return bool(ended)


def spread(values, unit=1.0, digits=2):
    """Median and range of the values, in the given unit. A ratio is taken per round, from
    a figure and its anchor measured one after the other, and the median of those given."""
    return "median %.*f (%.*f to %.*f)" % (digits, statistics.median(values) * unit, digits,
                                          min(values) * unit, digits, max(values) * unit)


class Lines:
    """A reader thread that collects a stream's lines, so waits can have time-outs."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []  # (arrival time, line)
        self.changed = threading.Condition()
        self.ended = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        pending = b""
        fd = self.stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            now = time.perf_counter()
            with self.changed:
                if not chunk:
                    self.ended = True
                    self.changed.notify_all()
                    return
                pending += chunk
                *complete, pending = pending.split(b"\n")
                self.lines.extend((now, line) for line in complete)
                self.changed.notify_all()

    def wait_for(self, needle, timeout, since=0):
        """Index and arrival time of the first line from index since holding needle."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(since, len(self.lines)):
                    if needle in self.lines[i][1]:
                        return i, self.lines[i][0]
                since = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    return None, None
                self.changed.wait(left)

    def count(self, needle):
        with self.changed:
            return sum(needle in line for _, line in self.lines)


def close_read_socket(sock):
    """Closes a socket that a Lines thread reads. That thread's read holds the socket open
    until it returns, so it is shut down first and the other end sees the close now."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class Control:
    """A connection to a control socket whose answers a thread reads and counts."""

    def __init__(self, path, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise RuntimeError("no control socket at " + path)
                time.sleep(0.01)
        self.answers = Lines(self.sock)

    def send(self, text):
        self.sock.sendall(text)

    def close(self):
        close_read_socket(self.sock)


class Monitor:
    def __init__(self, build, workdir, manufacturer="TELES", args=(), pipe=None, env=None):
        self.control_path = os.path.join(workdir, "control")
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("CAPI_SIM_") and k != "LIBPATH"}
        environment["CAPI_SIM_MANUFACTURER"] = manufacturer
        environment["CAPI_SIM_CONTROL"] = self.control_path
        environment["XDG_RUNTIME_DIR"] = workdir
        environment.update(env or {})
        argv = [os.path.join(os.path.abspath(build), "bin", "ringwatch"), "-LE:1", "-LS:1", *args]
        if pipe:
            argv.append("-PN:" + pipe)
        self.workdir = workdir
        self.proc = start(argv, cwd=workdir, env=environment, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.out = Lines(self.proc.stdout)
        self.control = None

    def started(self):
        return self.out.wait_for(b"ISDN-Interface started for", 20)[0] is not None

    def listening(self):
        """Connects to the simulator and waits until the monitor's LISTEN_REQ is there."""
        self.control = Control(self.control_path)
        self.control.send(b"listening 20000\n")
        return self.control.answers.wait_for(b"ok", 25)[0] is not None

    def pipe_path(self, name):
        return os.path.join(self.workdir, "ringwatch-pipes", name)

    def peak_kib(self):
        return peak_kib(self.proc.pid)

    def quit(self, timeout=20):
        """Types QUIT; the seconds until the process ended, or None when it had to be killed."""
        if self.control:
            self.control.close()
        t0 = time.perf_counter()
        try:
            self.proc.stdin.write(b"QUIT\n")
            self.proc.stdin.flush()
            if wait_exit(self.proc, timeout):
                return time.perf_counter() - t0
        except BrokenPipeError:
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        return None


class PipeClient:
    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        greeting = b""
        while len(greeting) < 22:
            chunk = self.sock.recv(22 - len(greeting))
            if not chunk:
                raise RuntimeError("pipe ended before its greeting")
            greeting += chunk
        self.greeting = greeting
        self.sock.settimeout(None)  # the reader thread blocks; its waits have time-outs
        self.lines = Lines(self.sock)

    def close(self):
        close_read_socket(self.sock)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def ms(seconds):
    return "%7.2f ms" % (seconds * 1000)


def ring_once(out, control, number, since):
    """Rings one call after a random gap of 1 to 10 ms; (seconds to its line, next index),
    or (None, since) when its line did not come."""
    time.sleep(random.uniform(0.001, 0.010))
    t0 = time.perf_counter()
    control.send(b"ring %s eaz=1 hangup=0\n" % number)
    index, arrived = out.wait_for(b"  %s calling" % number, 5, since)
    if index is None:
        return None, since
    return arrived - t0, index + 1


def latency_row(label, loop, samples, missing):
    if not samples:
        fail(label.strip(), "no call line arrived")
        return None
    if missing:
        fail(label.strip(), "%d call lines missing" % missing)
    print("  %-22s %-40s p50 %s  p99 %s  max %s"
          % (label, loop, ms(statistics.median(samples)), ms(percentile(samples, 99)),
             ms(max(samples))))
    return statistics.median(samples)


def ratio_row(figure, anchor):
    if figure and anchor:
        print("  %-22s p50 / anchor's p50 %.2f" % ("", figure / anchor))


class Chain:
    """The latency's anchor, handoff_chain, as a process with its control socket."""

    def __init__(self, build, work, chain):
        path = os.path.join(work, "chain")
        self.proc = start([os.path.join(build, "bin", "handoff_chain"), path, chain],
                          stdout=subprocess.PIPE, bufsize=0)
        self.out = Lines(self.proc.stdout)
        self.control = Control(path)

    def close(self):
        self.control.close()
        self.proc.wait(10)


def latency(build, calls):
    print("Ring to call line: %d calls each, one at a time, random gaps of 1 to 10 ms;"
          " time from the ring's write on" % calls)
    print("the control socket to the arrival of its line on standard output. Anchor, call"
          " for call alternating with it:")
    print("the same hand-offs doing no work. The calls do not hang up (only CONNECT_INDs),"
          " so a monitor takes 250 of")
    print("them (the line's limit) and the next is started.")
    random.seed(16)
    for manufacturer, loop, chain_kind in FAMILIES:
        samples, missing, anchor, anchor_missing = [], 0, [], 0
        with tempfile.TemporaryDirectory() as chain_work:
            chain = Chain(build, chain_work, chain_kind)
            chain_since = 0
            for batch in range(0, calls, 250):
                with tempfile.TemporaryDirectory() as work:
                    m = Monitor(build, work, manufacturer)
                    if not (m.started() and m.listening()):
                        fail("ring to line, " + manufacturer, "the monitor did not start")
                        m.quit()
                        break
                    since = len(m.out.lines)
                    for i in range(batch, min(calls, batch + 250)):
                        took, since = ring_once(m.out, m.control, b"49%08d" % i, since)
                        if took is None:
                            missing += 1
                        else:
                            samples.append(took)
                        took, chain_since = ring_once(chain.out, chain.control, b"49%08d" % i,
                                                      chain_since)
                        if took is None:
                            anchor_missing += 1
                        else:
                            anchor.append(took)
                    m.quit()
            chain.close()
        figure = latency_row(manufacturer, loop, samples, missing)
        floor = latency_row("  anchor: chain", "%s, no work" % (
            "5 ms poll" if chain_kind == "poll" else "cond, event semaphore"), anchor,
            anchor_missing)
        ratio_row(figure, floor)


def adversarial(build, calls):
    print("End to end with the matcher's worst book: 1,000 lines '*' + 127 ones + '2;Name N',"
          " a caller of 254 ones")
    print("(no line matches), %d calls on TELES as above; anchor, call for call alternating:"
          " the same calls to a" % calls)
    print("monitor without a phone book.")
    caller = b"1" * 254
    with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as plain:
        book = os.path.join(work, "book")
        with open(book, "w") as out:
            for i in range(1000):
                out.write("*%s2;Name %d\n" % ("1" * 127, i))
        monitors = [Monitor(build, work, "TELES", ["-PB:" + book]), Monitor(build, plain)]
        results = [[[], 0], [[], 0]]
        if all(m.started() and m.listening() for m in monitors):
            since = [len(m.out.lines) for m in monitors]
            for _ in range(calls):
                for k, m in enumerate(monitors):
                    took, since[k] = ring_once(m.out, m.control, caller, since[k])
                    if took is None:
                        results[k][1] += 1
                    else:
                        results[k][0].append(took)
        for m in monitors:
            m.quit()
    figure = latency_row("worst book", "254-digit caller", *results[0])
    floor = latency_row("  anchor: no book", "254-digit caller", *results[1])
    ratio_row(figure, floor)


def make_book(path, lines):
    with open(path, "w") as book:
        for i in range(lines):
            book.write("0%09d;Person %d\n" % (i, i))


def rate_step(m, rate, seconds, first):
    """Rings rate calls per second for seconds, open loop. Returns (calls, lines, lost,
    lag): lag is the time from the last ring to the last line."""
    calls = int(rate * seconds)
    since = len(m.out.lines)
    lost_before = m.out.count(b"<Message lost>")
    t0 = time.perf_counter()
    sent = 0
    while sent < calls:
        due = min(calls, int((time.perf_counter() - t0) * rate) + 1)
        if due > sent:
            m.control.send(b"".join(b"ring 7%09d eaz=1 hangup=1\n" % (first + i)
                                    for i in range(sent, due)))
            sent = due
        time.sleep(0.0005)
    last_ring = time.perf_counter()
    index, arrived = m.out.wait_for(b"  7%09d calling" % (first + calls - 1), 1.5, since)
    time.sleep(0.05)  # lines that a lost message let through out of order
    lines = sum(b" calling " in line for _, line in m.out.lines[since:])
    lost = m.out.count(b"<Message lost>") - lost_before
    # The reader may stamp the last line before the sending loop has taken its time.
    lag = max(0.0, arrived - last_ring) if arrived is not None else None
    return calls, lines, lost, lag


def sweep(build, manufacturer, lines, seconds, rates):
    with tempfile.TemporaryDirectory() as work:
        args = []
        if lines:
            make_book(os.path.join(work, "book"), lines)
            args.append("-PB:" + os.path.join(work, "book"))
        m = Monitor(build, work, manufacturer, args, pipe="\\PIPE\\BENCH")
        if not (m.started() and m.listening()):
            m.quit()
            return None, None, "the monitor did not start", None
        client = connect_when_free(m.pipe_path("BENCH"))
        if client is None:
            m.quit()
            return None, None, "no pipe client could connect", None
        best, failed, note, first = None, None, "", 0
        tried = []
        for rate in rates:
            calls, got, lost, lag = rate_step(m, rate, seconds, first)
            first += calls
            # Sustained: every line there, nothing lost, and no backlog left at the end.
            ok = got == calls and lost == 0 and lag is not None and lag < 0.5
            tried.append("%d%s" % (rate, "" if ok else "x"))
            if not ok:
                failed = rate
                note = "at %d/s: %d of %d lines, %d lost%s" % (
                    rate, got, calls, lost, "" if lag is None else ", last line %.2f s late" % lag)
                break
            best = rate
        if best and failed:
            # One step between the last rate held and the first one missed.
            rate = int((best * failed) ** 0.5)
            calls, got, lost, lag = rate_step(m, rate, seconds, first)
            ok = got == calls and lost == 0 and lag is not None and lag < 0.5
            tried.append("%d%s" % (rate, "" if ok else "x"))
            if ok:
                best = rate
        time.sleep(0.3)
        pipe_lines = sum(b" calling " in line for _, line in client.lines.lines)
        console_lines = m.out.count(b" calling ")
        client.close()
        peak = m.peak_kib()
        m.quit()
        return best, note, " ".join(tried), (console_lines, pipe_lines, peak)


def throughput(build, seconds):
    print("Highest sustained call rate with no message lost: an open-loop sweep, %g s per step"
          " (each call a CONNECT_IND" % seconds)
    print("and 1 ms later a DISCONNECT_IND; the driver's queue holds 40), a pipe client"
          " reading; steps tried in calls/s, x = missed.")
    for label, lines in (("no phone book", 0), ("100,000-line book", 100000)):
        for manufacturer, _, chain in FAMILIES:
            if chain == "poll":
                rates = [25, 50, 100, 200, 400]
            elif lines:
                rates = [100, 200, 400, 800, 1600, 3200]
            else:
                rates = [250, 500, 1000, 2000, 4000, 8000, 16000, 32000]
            best, note, tried, extra = sweep(build, manufacturer, lines, seconds, rates)
            if extra is None:
                fail("sustained rate, %s, %s" % (label, manufacturer), note)
                continue
            print("  %-18s %-6s %6s calls/s   steps: %s" % (
                label, manufacturer, best if best else "< %d" % rates[0], tried))
            print("  %-25s %s; call lines: console %d, pipe client %d; peak memory %d KiB"
                  % ("", note or "no step missed", extra[0], extra[1], extra[2]))


def idle_setups(build, work):
    """Starts the four idle set-ups; returns (label, monitor, helpers) for each."""
    setups = []
    os.makedirs(os.path.join(work, "i"))
    setups.append(("(i) no pipe", Monitor(build, os.path.join(work, "i")), []))
    os.makedirs(os.path.join(work, "ii"))
    setups.append(("(ii) -PN:, no client",
                   Monitor(build, os.path.join(work, "ii"), pipe="\\PIPE\\IDLE"), []))
    os.makedirs(os.path.join(work, "iii"))
    setups.append(("(iii) -PN:, a client reading",
                   Monitor(build, os.path.join(work, "iii"), pipe="\\PIPE\\IDLE"), []))
    bridge_dir = os.path.join(os.path.abspath(build), "bridge")
    peer_program = os.path.join(build, "bin", "fake_peer")
    if os.path.exists(os.path.join(bridge_dir, "CAPI.so")) and os.path.exists(peer_program):
        os.makedirs(os.path.join(work, "iv"))
        peer = start([peer_program, os.path.join(work, "iv")], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, bufsize=0)
        peer_out = Lines(peer.stdout)
        index, _ = peer_out.wait_for(b"home ", 10)
        if index is None:
            setups.append(("(iv) bridge, fake peer", None, [peer]))
        else:
            home = peer_out.lines[index][1].split(b" ", 1)[1].decode()
            m = Monitor(build, os.path.join(work, "iv"),
                        env={"HOME": home, "LIBPATH": bridge_dir})
            setups.append(("(iv) bridge, fake peer", m, [peer, peer_out]))
    else:
        setups.append(("(iv) bridge, fake peer", None, []))
    return setups


def settle(label, m, helpers):
    """Brings a set-up to its idle state; a text saying why it could not, or ""."""
    if m is None:
        return "the bridge or the fake peer is not built" if not helpers else "no fake peer"
    if not m.started():
        return "the monitor did not start"
    if label.startswith("(iv)"):
        if helpers[1].wait_for(b"listening", 20)[0] is None:
            return "the bridge's LISTEN_REQ did not reach the fake peer"
        return ""
    if not m.listening():
        return "no LISTEN_REQ"
    if label.startswith("(iii)"):
        client = connect_when_free(m.pipe_path("IDLE"))
        if client is None:
            return "no pipe client could connect"
        helpers.append(client)
        if m.out.wait_for(b"Pipe client connected!", 10)[0] is None:
            return "the client was not announced"
    return ""


def idle(build, seconds, side_work):
    print("Idle monitor over %d s (the four set-ups at the same time, after start-up):"
          " CPU time (utime + stime)" % seconds)
    print("and wake-ups (voluntary + involuntary context switches of all its threads), peak"
          " memory (VmHWM). Anchors in")
    print("the same window: `sleep` and `socat` waiting on a Unix socket. Goal: at most 1"
          " wake-up per second and under")
    print("0.01 s of CPU per minute.")
    tick = os.sysconf("SC_CLK_TCK")
    with tempfile.TemporaryDirectory() as work:
        setups = idle_setups(build, work)
        notes = [settle(label, m, helpers) for label, m, helpers in setups]
        anchors = [("anchor: sleep", start(["sleep", "3600"])),
                   ("anchor: socat UNIX-LISTEN", start(
                       ["socat", "UNIX-LISTEN:%s,fork" % os.path.join(work, "socat"),
                        "/dev/null"], stderr=subprocess.DEVNULL))]
        rows = []
        for (label, m, _), note in zip(setups, notes):
            if note:
                fail("idle, " + label, note)
            else:
                rows.append((label, m.proc))
        for label, proc in anchors:
            if not wait_sleeping(proc.pid):
                fail("idle, " + label, "it did not start")
            else:
                rows.append((label, proc))
        before = [(cpu_ticks(proc.pid), wake_ups(proc.pid)) for _, proc in rows]
        t0 = time.monotonic()
        side = side_work()  # the timings below run meanwhile, in processes of their own
        time.sleep(max(0.0, seconds - (time.monotonic() - t0)))
        elapsed = time.monotonic() - t0
        socat_kib = peak_kib(anchors[1][1].pid) if anchors[1][1].poll() is None else None
        for (label, proc), (ticks, wakes) in zip(rows, before):
            if proc.poll() is not None:
                fail("idle, " + label, "it ended during the idle time")
                continue
            cpu = (cpu_ticks(proc.pid) - ticks) / tick
            woke = wake_ups(proc.pid) - wakes
            kib = peak_kib(proc.pid)
            goal = ""
            if not label.startswith("anchor"):
                met = woke / elapsed <= 1 and cpu / elapsed * 60 < 0.01
                goal = "  %s; memory / socat's %s" % (
                    "met" if met else "NOT met",
                    "%.2f" % (kib / socat_kib) if socat_kib else "-")
            print("  %-30s %6.2f s of CPU %7d wake-ups (%5.1f/s)  peak %6d KiB%s"
                  % (label, cpu, woke, woke / elapsed, kib, goal))
        for label, m, helpers in setups:
            if m:
                m.quit()
            for helper in helpers:
                if isinstance(helper, PipeClient):
                    helper.close()
                elif isinstance(helper, subprocess.Popen):
                    helper.stdin.close()
                    helper.wait(10)
        for _, proc in anchors:
            proc.terminate()
            proc.wait(10)
    return side


def head_exit():
    """The anchor of the stop: seconds from writing a line to `head -n1`, asleep in its
    read, to the end of the process; None when it did not start."""
    proc = start(["head", "-n1"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, bufsize=0)
    if not wait_sleeping(proc.pid):
        return None
    t0 = time.perf_counter()
    proc.stdin.write(b"QUIT\n")
    return time.perf_counter() - t0 if wait_exit(proc, 10) else None


def quit_times(build, runs):
    """Rounds of QUIT to exit without and with a pipe client, each followed by head -n1."""
    results = {False: ([], []), True: ([], [])}
    for _ in range(runs):
        for with_client in (False, True):
            with tempfile.TemporaryDirectory() as work:
                m = Monitor(build, work, pipe="\\PIPE\\Q")
                client = None
                ready = m.started() and m.listening()
                if ready and with_client:
                    client = connect_when_free(m.pipe_path("Q"))
                    ready = client is not None and \
                        m.out.wait_for(b"Pipe client connected!", 10)[0] is not None
                took = m.quit() if ready else None
                if not ready:
                    m.quit()
                if client:
                    client.close()
            results[with_client][0].append(took)
            results[with_client][1].append(head_exit())
    return results


def connect_when_free(path, timeout=10):
    """A pipe client, retried while the pipe is not (yet, or again) served; None at the end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return PipeClient(path)
        except (OSError, RuntimeError):
            time.sleep(0.01)
    return None


def departure_times(build, runs):
    times, missing = [], 0
    with tempfile.TemporaryDirectory() as work:
        m = Monitor(build, work, pipe="\\PIPE\\D")
        if m.started():
            for _ in range(runs):
                since = len(m.out.lines)
                client = connect_when_free(m.pipe_path("D"))
                if client is None:
                    missing += 1
                    continue
                if m.out.wait_for(b"Pipe client connected!", 10, since)[0] is None:
                    missing += 1
                    client.close()
                    continue
                since = len(m.out.lines)
                t0 = time.perf_counter()
                client.close()
                index, arrived = m.out.wait_for(b"Pipe client disconnected!", 10, since)
                if index is None:
                    missing += 1
                else:
                    times.append(arrived - t0)
        m.quit()
    return times, missing


def stop_and_departure(build, runs):
    """Runs the stop timings on a thread; returns a function that prints them."""
    result = {}

    def run():
        result["quit"] = quit_times(build, runs)
        result["departure"] = departure_times(build, 20)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()

    def report():
        worker.join(120)
        if worker.is_alive() or len(result) < 2:
            fail("QUIT to exit", "the timings did not finish within 2 minutes")
            return
        print("Time from typing QUIT to the end of the process (TELES, -PN:, after the"
              " LISTEN_REQ), %d rounds, each" % runs)
        print("followed by its anchor: a line to `head -n1` waiting in its read, to its end."
              " Times in ms.")
        for with_client, label in ((False, "no pipe client"), (True, "a pipe client connected")):
            quits, heads = result["quit"][with_client]
            if None in quits or None in heads:
                fail("QUIT to exit, " + label, "%d of %d monitors and %d of %d head runs did"
                     " not end by themselves or start" % (quits.count(None), runs,
                                                         heads.count(None), runs))
                continue
            print("  %-24s %s; head -n1 %s" % (label, spread(quits, 1000), spread(heads, 1000)))
            print("  %-24s ratio per round %s" % ("", spread([q / h for q, h in zip(quits, heads)])))
        times, missing = result["departure"]
        print("Time from a pipe client's close to \"Pipe client disconnected!\" on the console"
              " (%d clients):" % (len(times) + missing))
        if missing or not times:
            fail("departure", "%d of %d departures not announced" % (missing, len(times) + missing))
        if times:
            print("  median %s   p99 %s   max %s"
                  % (ms(statistics.median(times)), ms(percentile(times, 99)), ms(max(times))))

    return report


def section(function, *args):
    """Runs one part of the figures; a part that fails says so and the next one runs."""
    try:
        result = function(*args)
    except Exception as failure:  # noqa: BLE001 - any failure is reported, not raised
        fail(function.__name__, "%s: %s" % (type(failure).__name__, failure))
        result = None
    print()
    sys.stdout.flush()
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true",
                        help="fewer calls, 1 s rate steps, 10 s idle")
    parser.add_argument("--only", choices=["latency", "adversarial", "rate", "idle"],
                        help="one part alone (the stop timings run with the idle part)")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    atexit.register(end_all)
    # A signal ends the run through the same clean-up; so does the overall time limit.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(number, lambda *_: sys.exit("bench: stopped by a signal or the time limit"))
    signal.alarm(300 if options.quick else 480)
    only = options.only
    if only in (None, "latency"):
        section(latency, build, 100 if options.quick else 500)
    if only in (None, "adversarial"):
        section(adversarial, build, 50 if options.quick else 200)
    if only in (None, "rate"):
        section(throughput, build, 1 if options.quick else 3)
    if only in (None, "idle"):
        report = section(idle, build, 10 if options.quick else 60,
                         lambda: stop_and_departure(build, 5 if options.quick else 11))
        if report:
            section(report)
    if FAILED:
        print("Not measured:\n  " + "\n  ".join(FAILED))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
