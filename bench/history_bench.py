#!/usr/bin/env python3
"""The call history's figures: its write rate in a flood, and the page's first paint.

1. A monitor of the bench's own serves the event feed and sends a hello, the live mark
   and N calls (a ring and an end each) at once; ringwatch-follow prints a line per call.
   The time runs from the first event sent to the N-th line read, with --history FILE
   (each event stored in a transaction of its own before the next is read) and without
   it, in turns; the figure is events per second.
2. ringwatch-follow --history FILE --http serves a history of 100,000 calls (and, as the
   anchor, an empty one) to headless Chromium: the time from the start of navigation to
   the first contentful paint, and to the calls shown in the table (the page's own mark).

A figure that cannot be measured is a FAILED line and the script's status 1.

    bench/history_bench.py BUILD_DIR [--quick] [--calls N] [--runs R] [--stored S]
"""
import argparse
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PIPE = "\\PIPE\\BENCH"
STARTED = "2026-12-18T23:00:00.000+01:00"


def feed_lines(calls):
    lines = ['{"event":"hello","program":"ISDN Ringwatch for VIO","version":"1.7",'
             '"pipe":"\\\\PIPE\\\\BENCH","started":"%s"}' % STARTED, '{"event":"live"}']
    for i in range(1, calls + 1):
        number = "0301%06d" % i
        lines.append('{"event":"ring","id":%d,"time":"2026-12-18T23:06:01+01:00",'
                     '"number":"%s","shown":"%s","name":null,"extension":null,"eaz":1,'
                     '"called":"Office","service":1,"line":"%s calling Office",'
                     '"replayed":false}' % (i, number, number, number))
        lines.append('{"event":"end","id":%d,"time":"2026-12-18T23:06:03+01:00",'
                     '"outcome":"caller hung up","rang_ms":2000,"replayed":false}' % i)
    return ("\n".join(lines) + "\n").encode()


def flood_once(build, runtime, calls, history):
    """Seconds from the first event sent to the last call line read."""
    directory = os.path.join(runtime, "ringwatch-pipes")
    os.makedirs(directory, mode=0o700, exist_ok=True)
    path = os.path.join(directory, "BENCH.events")
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    data = feed_lines(calls)
    args = [os.path.join(build, "bin", "ringwatch-follow"), PIPE]
    db = os.path.join(runtime, "calls.db")
    for name in (db, db + "-wal", db + "-shm"):
        if os.path.exists(name):
            os.unlink(name)
    if history:
        args += ["--history", db]
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    follower = subprocess.Popen(args, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
    client, _ = server.accept()
    sent = {}

    def send():
        sent["at"] = time.perf_counter()
        client.sendall(data)
    threading.Thread(target=send, daemon=True).start()
    seen = 0
    for line in follower.stdout:
        if b" calling Office" in line:
            seen += 1
            if seen == calls:
                break
    elapsed = time.perf_counter() - sent["at"]
    follower.terminate()
    follower.wait(30)
    client.close()
    server.close()
    if history:
        stored = sqlite3.connect(db).execute(
            "SELECT count(*) FROM calls WHERE outcome IS NOT NULL").fetchone()[0]
        if stored != calls:
            sys.exit("FAILED: history figure: the history holds %d ended calls of %d" %
                     (stored, calls))
    return elapsed


def make_history(build, runtime, stored):
    """A history of stored calls over the last 30 days, made by the follower's schema."""
    db = os.path.join(runtime, "page-%d.db" % stored)
    if os.path.exists(db):
        os.unlink(db)
    follower = subprocess.Popen([os.path.join(build, "bin", "ringwatch-follow"), PIPE,
                                 "--history", db], env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while True:
        try:
            sqlite3.connect(db).execute("SELECT 1 FROM calls")
            break
        except sqlite3.Error:
            if time.time() > deadline:
                sys.exit("FAILED: page figure: the follower made no history")
            time.sleep(0.05)
    follower.terminate()
    follower.wait(30)
    connection = sqlite3.connect(db)
    now = int(time.time())
    rows = []
    for i in range(stored):
        when = now - (i * 30 * 86400) // max(stored, 1)
        local = time.localtime(when)
        offset = time.strftime("%z", local)
        iso = time.strftime("%Y-%m-%dT%H:%M:%S", local) + offset[:3] + ":" + offset[3:]
        number = "0301%06d" % i
        rows.append((PIPE, STARTED, i + 1, iso, when, number, number, None, None, 1, "Office",
                     1, number + " calling Office", "caller hung up" if i % 3 else
                     "answered elsewhere", iso, 2000))
    connection.executemany("INSERT INTO calls(pipe, started, id, time, ring_at, number, shown,"
                           " name, extension, eaz, called, service, line, outcome, end_time,"
                           " rang_ms) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    connection.commit()
    connection.close()
    return db


def first_paint(build, runtime, db, runs):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    follower = subprocess.Popen([os.path.join(build, "bin", "ringwatch-follow"), PIPE,
                                 "--history", db, "--http", "127.0.0.1:0"],
                                env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    port = None
    for line in follower.stderr:
        if "the call history is on http://127.0.0.1:" in line:
            port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
            break
    threading.Thread(target=lambda: [None for _ in follower.stderr], daemon=True).start()
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1200,900"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    paints, shown = [], []
    try:
        for _ in range(runs + 1):  # the first load warms the browser up and is not counted
            driver.get("http://127.0.0.1:%d/" % port)
            deadline = time.time() + 60
            while not driver.execute_script(
                    "return performance.getEntriesByName('calls-shown').length > 0 &&"
                    " performance.getEntriesByName('first-contentful-paint').length > 0"):
                if time.time() > deadline:
                    sys.exit("FAILED: page figure: the page did not show its calls")
                time.sleep(0.01)
            paint = driver.execute_script(
                "const p = performance.getEntriesByName('first-contentful-paint');"
                "return p.length ? p[0].startTime : null")
            calls = driver.execute_script(
                "return performance.getEntriesByName('calls-shown')[0].startTime")
            paints.append(paint)
            shown.append(calls)
    finally:
        driver.quit()
        follower.terminate()
        follower.wait(30)
    return statistics.median(paints[1:]), statistics.median(shown[1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--stored", type=int, default=100000)
    parser.add_argument("--quick", action="store_true", help="three runs")
    args = parser.parse_args()
    if args.quick:
        args.runs = 3
    runtime = tempfile.mkdtemp(prefix="ringwatch-history-bench-")
    os.chmod(runtime, 0o700)
    try:
        rates = {False: [], True: []}
        for _ in range(args.runs):
            for history in (False, True):
                rates[history].append(2 * args.calls /
                                      flood_once(args.build, runtime, args.calls, history))
        print("flood of %d calls (%d events), median of %d runs:" %
              (args.calls, 2 * args.calls, args.runs))
        print("  without --history  %9.0f events/s" % statistics.median(rates[False]))
        print("  with --history     %9.0f events/s  (every event its own transaction, WAL)" %
              statistics.median(rates[True]))
        print("  with / without     %9.2f  (median of each run's ratio)" %
              statistics.median(w / o for w, o in zip(rates[True], rates[False])))
        if not (shutil.which("chromium") or os.path.exists("/usr/bin/chromium")):
            sys.exit("FAILED: page figure: Chromium is not installed (Debian chromium)")
        for stored in (0, args.stored):
            db = make_history(args.build, runtime, stored)
            paint, shown = first_paint(args.build, runtime, db, args.runs)
            print("page with %6d stored calls: first contentful paint %6.0f ms, "
                  "newest 500 calls shown %6.0f ms (median of %d loads)" %
                  (stored, paint, shown, args.runs))
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    main()
