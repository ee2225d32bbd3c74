#!/usr/bin/env python3
"""The rate at which ringwatch-follow gets calls to an MQTT broker.

A monitor of the bench's own sends the greeting and N ring events at once on its event
feed; ringwatch-follow --quiet --mqtt --no-discovery publishes them (QoS 1) to Debian's
mosquitto on a
loopback port; mosquitto_sub counts them. The time runs from the first line sent to the
last call received, so it covers the follower's reading, parsing, JSON, queue and
publishing, the broker, and the subscriber.

    bench/mqtt_bench.py BUILD_DIR [--calls N] [--runs R]
"""
import argparse
import os
import pwd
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
            return
        except OSError:
            time.sleep(0.02)
    sys.exit("the broker did not start")


def one_run(build, calls, work):
    port = free_port()
    conf = os.path.join(work, "broker-%d.conf" % port)
    with open(conf, "w") as f:
        # No limit on what the broker holds for the subscriber, so that it drops nothing.
        f.write("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\n"
                "max_queued_messages 0\n" % port)
        f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
    broker = subprocess.Popen([MOSQUITTO, "-c", conf], stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port)
        topic = "ringwatch/RINGWATCH/ring"
        sub = subprocess.Popen([SUB, "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic,
                                "-t", "bench/probe", "-v"], stdout=subprocess.PIPE, bufsize=0)
        # mosquitto_sub prints each message at once: a probe tells when it reads.
        ready = threading.Event()
        done = threading.Event()
        received = [0, 0.0]

        def read_sub():
            for line in sub.stdout:
                if line.startswith(b"bench/probe"):
                    ready.set()
                elif line.startswith(topic.encode()):
                    received[0] += 1
                    if received[0] == calls:
                        received[1] = time.monotonic()
                        done.set()
        threading.Thread(target=read_sub, daemon=True).start()
        while not ready.is_set():
            subprocess.run([PUB, "-h", "127.0.0.1", "-p", str(port), "-t", "bench/probe", "-m", "x"])
            ready.wait(0.5)

        runtime = tempfile.mkdtemp(dir=work)
        os.makedirs(os.path.join(runtime, "ringwatch-pipes"), mode=0o700)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(os.path.join(runtime, "ringwatch-pipes", "RINGWATCH.events"))
        server.listen(1)
        ring = ('{"event":"ring","id":%d,"time":"2026-12-18T18:17:10+01:00","number":"%d",'
                '"shown":"%d","name":null,"extension":null,"eaz":1,"called":"Office",'
                '"service":1,"line":"%d calling Office","replayed":false}\n')
        lines = "".join(ring % (i + 1, 100000 + i, 100000 + i, 100000 + i)
                        for i in range(calls)).encode()
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        follower = subprocess.Popen(
            [os.path.join(build, "bin", "ringwatch-follow"), "\\PIPE\\RINGWATCH", "--quiet",
             "--mqtt", "127.0.0.1:%d" % port, "--no-discovery"], env=env, stderr=subprocess.PIPE, bufsize=0)
        connected = threading.Event()

        def read_follower():
            for line in follower.stderr:
                if b"mqtt connected" in line:
                    connected.set()
        threading.Thread(target=read_follower, daemon=True).start()
        client, _ = server.accept()
        if not connected.wait(30):
            sys.exit("the follower did not connect to the broker")
        client.sendall(b'{"event":"hello","program":"ISDN Ringwatch for VIO","version":"1.7",'
                       b'"pipe":"\\\\PIPE\\\\RINGWATCH","started":"2026-12-18T18:00:00.000+01:00"}\n'
                       b'{"event":"live"}\n')
        start = time.monotonic()
        client.sendall(lines)
        if not done.wait(300):
            sys.exit("only %d of %d calls arrived" % (received[0], calls))
        elapsed = received[1] - start
        follower.terminate()
        follower.wait(30)
        client.close()
        sub.terminate()
        sub.wait(30)
        return elapsed
    finally:
        broker.terminate()
        broker.wait(30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    for tool in (MOSQUITTO, SUB, PUB):
        if not os.access(tool, os.X_OK):
            sys.exit(tool + " is missing (Debian mosquitto, mosquitto-clients)")
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory() as work:
        times = [one_run(build, args.calls, work) for _ in range(args.runs)]
    median = statistics.median(times)
    print("calls to an MQTT broker (QoS 1, loopback), %d calls per run, %d runs: "
          "median %.3f s, %.0f calls/s (best %.0f, worst %.0f)"
          % (args.calls, args.runs, median, args.calls / median, args.calls / min(times),
             args.calls / max(times)))


if __name__ == "__main__":
    main()
