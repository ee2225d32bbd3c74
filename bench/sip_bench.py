#!/usr/bin/env python3
"""Figures of the SIP line (build/sip/CAPI.so under the real ringwatch) against the real
Kamailio and SIPp, in a network namespace of its own on loopback.

Prints: the idle cost while registered (wake-ups and CPU time over a quiet spell,
re-registrations aside); the memory the monitor holds with the most calls ringing at
once; and the highest rate of calls (SIPp at a set rate, each caller giving up 50 ms
after it rang) that the monitor reports with none lost, step by step.

    bench/sip_bench.py BUILD_DIR [--quick]

Kamailio forks its calls through two UDP workers here, so the rate it can relay is part
of the figure; the steps say where calls were refused or lost.
"""
import argparse
import atexit
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor_bench import Lines, Monitor, cpu_ticks, end_all, start, wake_ups  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "sip", "testdata")
MAX_CALLS = 64  # kSipMaxCalls


def enter_private_network(argv):
    """Runs this script again inside a network namespace of its own, loopback up."""
    if os.environ.get("RINGWATCH_SIP_BENCH_NETNS") == "1":
        return
    os.environ["RINGWATCH_SIP_BENCH_NETNS"] = "1"
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    os.execvp("unshare", ["unshare", "--net", *user, "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable,
                          os.path.abspath(__file__), *argv])


def sipp(count, rate, hold_ms, prefix):
    """SIPp's caller: count calls at rate per second, each ringing hold_ms; its exit status."""
    keys = {"from": prefix, "fromhost": "127.0.0.1", "display": "Bench",
            "extra1": "X-Test: none", "extra2": "X-Test: none"}
    argv = ["sipp", "127.0.0.1:5060", "-sf", os.path.join(TESTDATA, "caller.xml"), "-i",
            "127.0.0.1", "-p", "7000", "-mp", "27000", "-nostdin", "-timeout", "50s",
            "-timeout_error", "-s", "1001", "-m", str(count), "-r", str(rate), "-l", "100000",
            "-d", str(hold_ms)]
    for name, value in keys.items():
        argv += ["-key", name, value]
    return start(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def passed_calls(output):
    """The calls SIPp's last statistics screen counts as passed: those that rang."""
    found = re.findall(rb"Successful call +\| +\d+ +\| +(\d+)", output)
    return int(found[-1]) if found else -1


def vm(pid, field):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="2 s rate steps, 10 s idle")
    options = parser.parse_args()
    enter_private_network(sys.argv[1:])
    build = os.path.abspath(options.build)
    atexit.register(end_all)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(number, lambda *_: sys.exit("bench: stopped by a signal or the time limit"))
    signal.alarm(240 if options.quick else 420)
    work = tempfile.mkdtemp(prefix="ringwatch-sip-bench-")
    registrar = start(["kamailio", "-f", os.path.join(TESTDATA, "kamailio.cfg"), "-DD", "-E",
                       "-m", "64", "-M", "8", "-Y", work, "-w", work],
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    log = Lines(registrar.stderr)
    account = os.path.join(work, "account")
    with open(account, "w") as f:
        f.write("registrar = sip:127.0.0.1:5060\nuser = 1001\npassword = pw1001\n"
                "listen = 127.0.0.1:5070\nexpires = 300\n")
    os.chmod(account, 0o600)
    m = Monitor(build, work, env={"LIBPATH": os.path.join(build, "sip"), "RINGWATCH_SIP": account})
    if log.wait_for(b"saved 1001 ", 20)[0] is None:
        print("the SIP line did not register")
        return 1

    # Each call rings 50 ms, so that the bound of 64 calls ringing at once is reached only
    # beyond 1000 calls a second: the steps measure the line, not the bound.
    # Before any call: the stack keeps each finished transaction for half a minute, and
    # its timers would count here.
    quiet = 10 if options.quick else 60
    time.sleep(1)
    ticks, wakes = cpu_ticks(m.proc.pid), wake_ups(m.proc.pid)
    time.sleep(quiet)
    ticks, wakes = cpu_ticks(m.proc.pid) - ticks, wake_ups(m.proc.pid) - wakes
    hz = os.sysconf("SC_CLK_TCK")
    print("idle while registered, %d s (expires 300, so no re-registration): %.2f wake-ups/s, "
          "%.1f ms CPU" % (quiet, wakes / quiet, 1000.0 * ticks / hz))

    rss = vm(m.proc.pid, "VmRSS")
    before = m.out.count(b" calling ")
    crowd = sipp(MAX_CALLS + 16, 1000, 6000, "7")
    deadline = time.monotonic() + 20
    while m.out.count(b" calling ") - before < MAX_CALLS and time.monotonic() < deadline:
        time.sleep(0.05)
    ringing = vm(m.proc.pid, "VmRSS")
    crowd.communicate(timeout=60)
    print("memory: %d KiB resident once registered and quiet, %d KiB with %d calls ringing at "
          "once (16 more callers heard 486)" % (rss, ringing, m.out.count(b" calling ") - before))

    print("rate of calls reported (SIPp at a set rate, each call rings 50 ms, then CANCEL):")
    seconds = 2 if options.quick else 5
    best = 0
    for step, rate in enumerate((100, 200, 400, 600, 800, 1200)):
        count = rate * seconds
        before = m.out.count(b" calling ")
        caller = sipp(count, rate, 50, "8%d" % step)
        started = time.monotonic()
        try:
            output = caller.communicate(timeout=60)[0]
        except subprocess.TimeoutExpired:
            caller.kill()
            output = caller.communicate()[0]
        status = caller.returncode
        rang = passed_calls(output)
        took = time.monotonic() - started
        deadline = time.monotonic() + 10
        while m.out.count(b" calling ") - before < count and time.monotonic() < deadline:
            time.sleep(0.05)
        shown = m.out.count(b" calling ") - before
        print("  %4d calls/s: %5d of %5d calls shown, %5d rang (SIPp: the others were refused "
              "or timed out), %.1f s" % (rate, shown, count, rang, took))
        if shown == count and status == 0:
            best = rate
        else:
            break
    print("  highest rate with every call shown: %d calls/s; resident then %d KiB, peak %d KiB" %
          (best, vm(m.proc.pid, "VmRSS"), vm(m.proc.pid, "VmHWM")))

    m.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
