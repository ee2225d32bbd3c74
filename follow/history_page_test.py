#!/usr/bin/python3
# The history's web page in headless Chromium: calls rung through the simulated adapter
# appear without a reload, missed calls are marked, the filters and the downloads work, a
# hostile number shows as text and runs nothing, the chart counts the days right.
# Usage: history_page_test.py BIN_DIR SCREENSHOT [DOC_SCREENSHOT]
# Exit status 77 (skipped) when Chromium is not installed.
import csv
import io
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
if not os.path.exists(CHROMIUM) or not os.path.exists("/usr/bin/chromedriver"):
    print("Chromium or chromedriver is not installed: skipped")
    sys.exit(77)

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

BIN, SHOT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
DOC_SHOT = sys.argv[3] if len(sys.argv) > 3 else None
PIPE = "\\PIPE\\PAGETEST"
HOSTILE = "<img/src=x/onerror=alert(1)><script>alert(2)</script>\"'&amp;"
HOSTILE_NAME = "<b onmouseover=alert(3)>Bold</b> & \"Co\""
WAIT = 30  # seconds at most for anything the page should show; tests wait for events


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


class Run:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ringwatch-page-")
        os.chmod(self.dir, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir,
                        CAPI_SIM_CONTROL=os.path.join(self.dir, "control"))
        for name in ("LIBPATH", "CAPI_SIM_SCRIPT", "CAPI_SIM_TRACE", "RINGWATCH_MSNS"):
            self.env.pop(name, None)
        book = os.path.join(self.dir, "phonebook.txt")
        with open(book, "w") as f:
            f.write("030123*;Berlin head office\n089*;" + HOSTILE_NAME + "\n")
        self.db = os.path.join(self.dir, "calls.db")
        self.monitor = subprocess.Popen(
            [os.path.join(BIN, "ringwatch"), "-PB:" + book, "-LE:1", "-LS:1", "-EI:1:Office",
             "-PN:" + PIPE], cwd=self.dir, env=self.env, stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        # The control socket is there once the monitor has registered with the adapter.
        deadline = time.time() + WAIT
        while not os.path.exists(self.env["CAPI_SIM_CONTROL"]):
            check(time.time() < deadline and self.monitor.poll() is None, "no monitor")
            time.sleep(0.01)
        self.ring("listening 20000")
        self.follower = subprocess.Popen(
            [os.path.join(BIN, "ringwatch-follow"), PIPE, "--quiet", "--history", self.db,
             "--http", "127.0.0.1:0"], env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        self.errors = []
        self.port = None
        ready = threading.Event()

        def read_errors():
            for line in self.follower.stderr:
                self.errors.append(line)
                if "the call history is on http://127.0.0.1:" in line:
                    self.port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
                    ready.set()
        threading.Thread(target=read_errors, daemon=True).start()
        check(ready.wait(WAIT), "the follower did not serve: " + "".join(self.errors))
        self.url = "http://127.0.0.1:%d/" % self.port

    def ring(self, commands):
        tool = subprocess.run([os.path.join(BIN, "ringwatch-ring"),
                               os.path.join(self.dir, "control")], input=commands + "\n",
                              text=True, capture_output=True, timeout=60)
        check(tool.returncode == 0, "ringwatch-ring: " + tool.stdout + tool.stderr)

    def end(self):
        self.follower.terminate()
        status = self.follower.wait(15)
        self.monitor.communicate("QUIT\n", timeout=15)
        shutil.rmtree(self.dir, ignore_errors=True)
        check(status == 0, "the follower ended with %d: %s" % (status, "".join(self.errors)))


def day_before(days):
    return time.strftime("%Y-%m-%d", time.localtime(time.time() - days * 86400))


def seed_older_calls(run):
    # Two calls three days ago, one missed, as an earlier run of the follower kept them.
    deadline = time.time() + WAIT
    while True:
        try:
            db = sqlite3.connect(run.db, timeout=10)
            db.execute("SELECT 1 FROM calls LIMIT 1")
            break
        except sqlite3.Error:
            if time.time() > deadline:
                fail("the follower made no history")
            time.sleep(0.05)
    day = day_before(3)
    when = int(time.mktime(time.strptime(day + " 12:00:00", "%Y-%m-%d %H:%M:%S")))
    offset = time.strftime("%z", time.localtime(when))
    iso = day + "T12:00:00" + offset[:3] + ":" + offset[3:]
    for id, outcome in ((1, "caller hung up"), (2, "answered elsewhere")):
        db.execute("INSERT INTO calls(pipe, started, id, time, ring_at, number, shown, name,"
                   " extension, eaz, called, service, line, outcome, end_time, rang_ms)"
                   " VALUES(?, '2000-01-01T00:00:00.000+00:00', ?, ?, ?, '0899', '0899', NULL,"
                   " NULL, 1, 'Office', 1, '0899 calling Office', ?, ?, 3000)",
                   (PIPE, id, iso, when + id, outcome, iso))
    db.commit()
    db.close()
    return day


# The table read in one step, so that a reload of it in between cannot tear the reading:
# each row's cells as their text, and the row's class last.
def table(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#calls tr'), row =>"
        " Array.from(row.cells, cell => cell.textContent).concat([row.className]));")


def rows(driver):
    return [row[:-1] for row in table(driver)]


def wait_for(driver, what, condition):
    try:
        WebDriverWait(driver, WAIT, poll_frequency=0.05).until(lambda d: condition())
    except Exception:
        fail(what + "; the page shows " + repr(rows(driver)))


def bars(driver):
    return {day: (calls, missed) for day, calls, missed in driver.execute_script(
        "return Array.from(document.querySelectorAll('#chart g.day'), g =>"
        " [g.dataset.day, Number(g.dataset.calls), Number(g.dataset.missed)]);")}


def get(run, path):
    with urllib.request.urlopen(run.url + path.lstrip("/"), timeout=WAIT) as response:
        return response.read().decode("utf-8")


def main():
    run = Run()
    driver = None
    try:
        old_day = seed_older_calls(run)
        options = Options()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--window-size=1200,900"):
            options.add_argument(argument)
        options.binary_location = CHROMIUM
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.get(run.url)
        wait_for(driver, "the stored calls did not show", lambda: len(rows(driver)) == 2)
        wait_for(driver, "the live stream did not open",
                 lambda: driver.find_element(By.ID, "live").text == "live")
        # Set on this page only: gone if the page were loaded again.
        driver.execute_script("window.samePage = true;")

        run.ring("ring 0301239 eaz=1 hangup=200 cause=caller\n"
                 "ring 0891717 eaz=1 hangup=200 cause=elsewhere\n"
                 "ring " + HOSTILE + " eaz=1 hangup=200 cause=caller")
        wait_for(driver, "the rung calls did not appear with their ends",
                 lambda: len(rows(driver)) == 5 and all(r[4] != "ringing" for r in rows(driver)))
        check(driver.execute_script("return window.samePage === true;"),
              "the page was loaded again instead of updated")

        shown = rows(driver)
        by_number = {r[2]: r for r in shown}
        check(by_number["0301239"][1] == "Berlin head office (ext 9)", "name: %r" % shown)
        check(by_number["0301239"][4] == "missed", "a missed call: %r" % shown)
        check(by_number["0891717"][4] == "answered elsewhere", "answered elsewhere: %r" % shown)
        check(by_number["0891717"][1] == HOSTILE_NAME + " (ext 1717)", "a name: %r" % shown)
        check(HOSTILE in by_number, "the hostile number is not shown as text: %r" % shown)
        check(by_number[HOSTILE][4] == "missed", "hostile call's outcome: %r" % shown)
        classes = {row[2]: row[-1] for row in table(driver)}
        check(classes["0301239"] == "missed" and classes["0891717"] != "missed",
              "missed rows are not marked: %r" % classes)
        # Nothing of the number became markup, and nothing of it ran.
        check(driver.find_elements(By.CSS_SELECTOR, "#calls img, #calls script, #calls b") == [],
              "the number became markup")
        try:
            driver.switch_to.alert
            fail("the number's script ran")
        except NoAlertPresentException:
            pass

        # The chart: today three calls, two missed; three days ago two, one missed.
        today = day_before(0)
        counted = bars(driver)
        check(len(counted) == 30, "the chart has %d days" % len(counted))
        check(counted[today] == (3, 2), "today's bar: %r" % (counted[today],))
        check(counted[old_day] == (2, 1), "the bar of %s: %r" % (old_day, counted[old_day]))
        check(sum(c for c, _ in counted.values()) == 5, "the chart's total: %r" % counted)
        label = driver.find_element(By.CSS_SELECTOR,
                                    '#chart g.day[data-day="%s"] text.count' % today)
        check(label.text == "3", "today's label: %r" % label.text)
        driver.save_screenshot(SHOT)
        if DOC_SHOT:
            shutil.copyfile(SHOT, DOC_SHOT)

        # The filters, each alone and then together.
        def numbers():
            return sorted(r[2] for r in rows(driver))
        driver.find_element(By.ID, "missed").click()
        wait_for(driver, "missed only", lambda: numbers() == sorted(["0301239", HOSTILE, "0899"]))
        number = driver.find_element(By.ID, "number")
        number.send_keys("030*")
        wait_for(driver, "missed from 030*", lambda: numbers() == ["0301239"])
        driver.find_element(By.ID, "clear").click()
        wait_for(driver, "all calls again", lambda: len(rows(driver)) == 5)
        number = driver.find_element(By.ID, "number")
        number.send_keys("*1717")
        wait_for(driver, "a number ending in 1717", lambda: numbers() == ["0891717"])
        driver.find_element(By.ID, "clear").click()
        wait_for(driver, "all calls once more", lambda: len(rows(driver)) == 5)
        driver.find_element(By.CSS_SELECTOR, '#chart g.day[data-day="%s"] rect' % old_day).click()
        wait_for(driver, "the calls of one day", lambda: numbers() == ["0899", "0899"])
        check(driver.find_element(By.ID, "day").get_attribute("value") == old_day,
              "the day field shows the day picked in the chart")
        href = driver.find_element(By.ID, "download-csv").get_attribute("href")
        check(href.endswith("/calls.csv?day=" + old_day), "the CSV link: " + href)

        # The downloads hold the same calls, the hostile number as data.
        calls = json.loads(get(run, "calls.json"))
        check(len(calls) == 5, "calls.json holds %d calls" % len(calls))
        check(any(c["number"] == HOSTILE and c["missed"] for c in calls), "calls.json: %r" % calls)
        lines = list(csv.reader(io.StringIO(get(run, "calls.csv?missed=1"))))
        check(len(lines) == 4 and lines[0][:2] == ["time", "number"], "calls.csv: %r" % lines)
        check(HOSTILE in [line[1] for line in lines], "calls.csv lost the number: %r" % lines)
    finally:
        if driver is not None:
            driver.quit()
        run.end()
    print("ok")


main()
