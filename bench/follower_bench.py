#!/usr/bin/env python3
"""The rates at which ringwatch-follow hands calls to other tools, each against anchors
in alternating rounds: to an MQTT broker, and to a program per call (--exec).

MQTT:

One broker (Debian's mosquitto on a loopback port) and one subscriber (mosquitto_sub at
QoS 1, its output read in large chunks) serve every round. A round has three parts, each
on a topic of its own, in turn:
  - the follower: a monitor of the bench's own sends the greeting and N ring events at
    once on its event feed; ringwatch-follow --quiet --mqtt --no-discovery publishes them
    (QoS 1);
  - `mosquitto_pub -l -q 1`: the same calls' JSON objects, one line each, on its input;
  - mqtt_publisher (bench/): a minimal libmosquitto publisher, QoS 1, 20 in flight, the
    same lines.
Each time runs from the first line written to the last message read by the subscriber.

--exec: the follower with --exec exec_mark (bench/: as little as /bin/true, plus one
datagram so that the runs can be counted) gets N ring events at once; its anchor,
spawn_loop (bench/), runs the same program N times with posix_spawn, 4 at once as the
follower does. Each time runs from the first line (or the go) to the N-th datagram.

Printed: median and spread of each in calls/s and the ratio of the follower to each
anchor. Exits with 1, naming the figure, when one could not be measured.

    bench/follower_bench.py BUILD_DIR [--quick]
"""
import argparse
import json
import os
import pwd
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MOSQUITTO = "/usr/sbin/mosquitto"
SUB = "/usr/bin/mosquitto_sub"
PUB = "/usr/bin/mosquitto_pub"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_port(port, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


class Subscriber:
    """mosquitto_sub -v on bench/#, counting messages per topic as they arrive."""

    def __init__(self, port):
        self.proc = subprocess.Popen([SUB, "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                                      "-t", "bench/#", "-v"], stdout=subprocess.PIPE)
        self.counts = {}
        self.reached = {}  # topic -> (count wanted, time it was reached)
        self.changed = threading.Condition()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        pending = b""
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 1 << 20)
            now = time.monotonic()
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            with self.changed:
                for line in lines:
                    topic = line.split(b" ", 1)[0]
                    self.counts[topic] = self.counts.get(topic, 0) + 1
                    want = self.reached.get(topic)
                    if want and want[1] is None and self.counts[topic] >= want[0]:
                        self.reached[topic] = (want[0], now)
                self.changed.notify_all()

    def expect(self, topic, count):
        with self.changed:
            self.reached[topic.encode()] = (count, None)

    def wait(self, topic, timeout):
        """The time the expected count was reached, or None at the time-out."""
        deadline = time.monotonic() + timeout
        key = topic.encode()
        with self.changed:
            while self.reached[key][1] is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)
            return self.reached[key][1]

    def count(self, topic):
        with self.changed:
            return self.counts.get(topic.encode(), 0)


def wait_for_line(stream, needle, timeout):
    """Reads the stream until a line holds needle; False at the time-out or its end."""
    deadline = time.monotonic() + timeout
    pending = b""
    fd = stream.fileno()
    while time.monotonic() < deadline:
        if not select.select([fd], [], [], deadline - time.monotonic())[0]:
            return False
        chunk = os.read(fd, 4096)
        if not chunk:
            return False
        pending += chunk
        if needle in pending:
            return True
    return False


STARTED = "2026-12-18T18:00:00.000+01:00"
TIME = "2026-12-18T18:17:10+01:00"


def call_lines(calls):
    """N ring events of the feed, one line each (without its line end)."""
    return [json.dumps({"event": "ring", "id": i + 1, "time": TIME, "number": str(100000 + i),
                        "shown": str(100000 + i), "name": None, "extension": None, "eaz": 1,
                        "called": "Office", "service": 1,
                        "line": "%d calling Office" % (100000 + i), "replayed": False},
                       separators=(",", ":")) for i in range(calls)]


def as_json(lines):
    """The objects the follower publishes for these rings, one line each, for the anchors."""
    out = []
    for line in lines:
        ring = json.loads(line)
        text = ring["line"]
        caller = text[:-len(" calling " + ring["called"])]
        out.append(json.dumps({"event": "ring", "id": ring["id"], "time": ring["time"],
                               "caller": caller, "called": ring["called"], "text": text,
                               "number": ring["number"], "shown": ring["shown"],
                               "name": ring["name"], "extension": ring["extension"],
                               "eaz": ring["eaz"], "service": ring["service"],
                               "monitor_started": STARTED}, separators=(",", ":")))
    return ("\n".join(out) + "\n").encode()


class StandInMonitor:
    """The event feed of a monitor of the bench's own, and ringwatch-follow connected to it."""

    def __init__(self, build, work, options, env=None):
        runtime = tempfile.mkdtemp(dir=work)
        os.makedirs(os.path.join(runtime, "ringwatch-pipes"), mode=0o700)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(os.path.join(runtime, "ringwatch-pipes", "RINGWATCH.events"))
        self.server.listen(1)
        self.server.settimeout(30)
        self.follower = subprocess.Popen(
            [os.path.join(build, "bin", "ringwatch-follow"), "\\PIPE\\RINGWATCH", "--quiet",
             *options], env=dict(os.environ, XDG_RUNTIME_DIR=runtime, **(env or {})),
            stderr=subprocess.PIPE)
        self.client = None
        # Its standard error is read all along, so that no report of it ever blocks it.
        self.errors = b""
        self.changed = threading.Condition()
        threading.Thread(target=self.read_errors, daemon=True).start()

    def read_errors(self):
        for chunk in iter(lambda: os.read(self.follower.stderr.fileno(), 65536), b""):
            with self.changed:
                self.errors += chunk
                self.changed.notify_all()

    def said(self, needle, timeout):
        """True once the follower's standard error holds needle, False at the time-out."""
        with self.changed:
            return self.changed.wait_for(lambda: needle in self.errors, timeout)

    def accept(self):
        """Takes the follower's connection and greets it; False when it did not come."""
        try:
            self.client, _ = self.server.accept()
        except OSError:
            return False
        hello = {"event": "hello", "program": "ISDN Ringwatch for VIO", "version": "1.7",
                 "pipe": "\\PIPE\\RINGWATCH", "started": STARTED}
        self.client.sendall((json.dumps(hello, separators=(",", ":")) +
                             '\n{"event":"live"}\n').encode())
        return True

    def close(self):
        if self.client:
            self.client.close()
        self.follower.terminate()
        self.follower.wait(30)
        self.server.close()


def run_follower(build, port, sub, topic, lines, work):
    monitor = StandInMonitor(build, work,
                             ["--mqtt", "127.0.0.1:%d" % port, "--topic", topic, "--no-discovery"])
    # --topic is the prefix of the follower's topics: its rings go to PREFIX/ring.
    topic += "/ring"
    try:
        if not monitor.accept():
            return None, "the follower did not connect to the feed"
        if not monitor.said(b"mqtt connected", 30):
            return None, "the follower did not connect to the broker"
        payload = "".join(line + "\n" for line in lines).encode()
        sub.expect(topic, len(lines))
        start = time.monotonic()
        monitor.client.sendall(payload)
        end = sub.wait(topic, 300)
        if end is None:
            return None, "%d of %d calls arrived" % (sub.count(topic), len(lines))
        return end - start, ""
    finally:
        monitor.close()


def run_publisher(argv, sub, topic, payload, count, ready=None):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        if ready and not wait_for_line(proc.stdout, ready, 30):
            return None, "%s did not connect" % os.path.basename(argv[0])
        sub.expect(topic, count)
        start = time.monotonic()
        proc.stdin.write(payload)
        proc.stdin.close()
        end = sub.wait(topic, 300)
        if end is None:
            return None, "%d of %d messages arrived" % (sub.count(topic), count)
        return end - start, ""
    finally:
        if proc.poll() is None:
            proc.terminate()
        proc.wait(30)


def spread(rates):
    return "median %6.0f calls/s (%.0f to %.0f)" % (statistics.median(rates), min(rates),
                                                     max(rates))


def mqtt(build, calls, rounds):
    """The MQTT figure; 0, or 1 when it could not be measured."""
    publisher = os.path.join(build, "bin", "mqtt_publisher")
    for tool in (MOSQUITTO, SUB, PUB, publisher, os.path.join(build, "bin", "ringwatch-follow")):
        if not os.access(tool, os.X_OK):
            print("FAILED: MQTT figure: %s is missing (Debian mosquitto, mosquitto-clients,"
                  " libmosquitto-dev)" % tool)
            return 1
    lines = call_lines(calls)
    payload = as_json(lines)
    names = ("ringwatch-follow", "anchor: mosquitto_pub -l -q 1", "anchor: mqtt_publisher")
    rates = {name: [] for name in names}
    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        conf = os.path.join(work, "broker.conf")
        with open(conf, "w") as f:
            # No limit on what the broker holds for the subscriber, so that it drops nothing.
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\n"
                    "max_queued_messages 0\nuser %s\n" % (port, pwd.getpwuid(os.getuid()).pw_name))
        broker = subprocess.Popen([MOSQUITTO, "-c", conf], stderr=subprocess.DEVNULL)
        sub = None
        try:
            if not wait_for_port(port):
                print("FAILED: MQTT figure: the broker did not start")
                return 1
            sub = Subscriber(port)
            # The subscriber reads once a probe it subscribed for comes back.
            deadline = time.monotonic() + 30
            sub.expect("bench/probe", 1)
            while sub.wait("bench/probe", 0.5) is None:
                if time.monotonic() > deadline:
                    print("FAILED: MQTT figure: the subscriber did not start")
                    return 1
                subprocess.run([PUB, "-h", "127.0.0.1", "-p", str(port), "-t", "bench/probe",
                                "-m", "x"], check=False)
            for r in range(rounds):
                parts = (
                    lambda t: run_follower(build, port, sub, t, lines, work),
                    lambda t: run_publisher([PUB, "-h", "127.0.0.1", "-p", str(port), "-t", t,
                                             "-q", "1", "-l"], sub, t, payload, len(lines)),
                    lambda t: run_publisher([publisher, "127.0.0.1", str(port), t], sub, t,
                                            payload, len(lines), b"connected"),
                )
                for k, (name, part) in enumerate(zip(names, parts)):
                    took, why = part("bench/%d/%d" % (r, k))
                    if took is None:
                        print("FAILED: MQTT figure, %s, round %d: %s" % (name, r + 1, why))
                        return 1
                    rates[name].append(len(lines) / took)
        finally:
            if sub:
                sub.proc.terminate()
                sub.proc.wait(30)
            broker.terminate()
            broker.wait(30)
    print("Calls to an MQTT broker (QoS 1, loopback), %d calls per part, %d rounds, the three"
          " parts in turn:" % (calls, rounds))
    for name in names:
        print("  %-30s %s" % (name, spread(rates[name])))
    for name in names[1:]:
        print("  follower / %-19s %s" % (name[len("anchor: "):], ratios(rates[names[0]], rates[name])))
    return 0


class Marks:
    """A datagram socket that counts the runs of exec_mark."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)

    def wait(self, count, timeout):
        """The time of the count-th mark, or None with the number seen at the time-out."""
        deadline = time.monotonic() + timeout
        seen = 0
        while seen < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None, seen
            seen += len(self.sock.recv(65536)) and 1
        return time.monotonic(), seen


def exec_figure(build, calls, rounds):
    """The --exec figure; 0, or 1 when it could not be measured."""
    mark = os.path.join(build, "bin", "exec_mark")
    loop = os.path.join(build, "bin", "spawn_loop")
    for tool in (mark, loop):
        if not os.access(tool, os.X_OK):
            print("FAILED: --exec figure: %s is missing (build the exec_mark and spawn_loop"
                  " targets)" % tool)
            return 1
    payload = "".join(line + "\n" for line in call_lines(calls)).encode()
    names = ("ringwatch-follow --exec", "anchor: posix_spawn loop, 4 at once")
    rates = {name: [] for name in names}
    with tempfile.TemporaryDirectory() as work:
        marks_path = os.path.join(work, "marks")
        marks = Marks(marks_path)
        env = {"BENCH_EXEC_MARK": marks_path}
        for r in range(rounds):
            monitor = StandInMonitor(build, work, ["--exec", mark], env)
            try:
                if not monitor.accept():
                    print("FAILED: --exec figure, round %d: the follower did not connect"
                          % (r + 1))
                    return 1
                start = time.monotonic()
                monitor.client.sendall(payload)
                end, seen = marks.wait(calls, 120)
            finally:
                monitor.close()
            if end is None:
                print("FAILED: --exec figure, follower, round %d: %d of %d runs made; it said: %s"
                      % (r + 1, seen, calls, monitor.errors[-300:].decode(errors="replace")))
                return 1
            rates[names[0]].append(calls / (end - start))
            anchor = subprocess.Popen([loop, str(calls), "4", mark], stdin=subprocess.PIPE,
                                      env=dict(os.environ, **env))
            start = time.monotonic()
            anchor.stdin.write(b"go\n")
            anchor.stdin.flush()
            end, seen = marks.wait(calls, 300)
            anchor.stdin.close()
            anchor.wait(30)
            if end is None or anchor.returncode != 0:
                print("FAILED: --exec figure, anchor, round %d: %d of %d runs made"
                      % (r + 1, seen, calls))
                return 1
            rates[names[1]].append(calls / (end - start))
    print("Calls to a program per call (--exec), %d calls per part, %d rounds, the follower"
          " and its anchor in turn:" % (calls, rounds))
    for name in names:
        print("  %-38s %s" % (name, spread(rates[name])))
    print("  follower / posix_spawn loop, %s" % ratios(rates[names[0]], rates[names[1]]))
    return 0


def ratios(figure, anchor):
    """The ratio of each round, taken from a figure and its anchor measured one after the
    other, so that a change of load between rounds reaches both: median and range."""
    each = [f / a for f, a in zip(figure, anchor)]
    return "per round: median %.2f (%.2f to %.2f)" % (statistics.median(each), min(each),
                                                      max(each))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="fewer calls and rounds")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    failed = mqtt(build, 5000 if args.quick else 10000, 3 if args.quick else 7)
    print()
    # At most 1000 calls wait for a run in the follower (and 4 run): a burst stays within.
    failed |= exec_figure(build, 500 if args.quick else 1000, 3 if args.quick else 7)
    return failed


if __name__ == "__main__":
    sys.exit(main())
