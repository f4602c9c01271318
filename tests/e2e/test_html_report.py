"""The HTML report and the terminal's status line, on the built program.

A short scenario with hostile names runs as two shards against a real
mosquitto and the example back end, each writing its report and its page;
merge adds them into a third page. Each page is opened in headless
Chromium with every request sent to a listener of this test: every chart
draws, no script fails, the names show as text, and no request leaves the
page. The same scenario runs under a pseudo-terminal (one status line
redrawn in place) and into a pipe (the stats lines as ever)."""

import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

PROGRAM = None
BACKEND = None
CHROMIUM = None

# A safety net against a hang; no test measures time.
PATIENCE = 120

HOSTILE = "</script><script>alert(1)</script>"
SCENARIO = f"""name: "{HOSTILE}"
pumps: 20
interval: 1
seed: 5
twin: {{ initial_state: running, start_time: 1, fault_rate: 0 }}
stages:
  - {{ name: "<img src=x onerror=alert(2)>", duration: 2s, connected: 100% }}
  - {{ name: faults, duration: 3s, faults: {{ kind: dry_run, share: 50% }} }}
expect:
  - {{ name: "answered</script>", after: fault, command: [off, reset], within: 2s, missed: 100% }}
  - {{ name: only valid commands, counter: commands_refused, max: 0 }}
"""


def wait_until(condition, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Mosquitto:
    """A broker on a free loopback port that lets anyone in."""

    def __init__(self, directory):
        conf = os.path.join(directory, "mosquitto.conf")
        for _ in range(3):  # the probed port may be taken meanwhile
            self.port = free_port()
            with open(conf, "w") as f:
                f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n")
            self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            if wait_until(lambda: self.process.poll() is not None or can_connect(self.port), 10) and \
                    self.process.poll() is None:
                return
            self.stop()
        raise RuntimeError("mosquitto does not listen")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


# What Chromium itself asks for, whatever page it shows (an about:blank
# asks the same): its clock, updates and account services.
BROWSER_OWN_HOSTS = {"clients2.google.com", "update.googleapis.com", "accounts.google.com",
                     "optimizationguide-pa.googleapis.com", "safebrowsingohttpgateway.googleapis.com",
                     "content-autofill.googleapis.com", "redirector.gvt1.com", "edgedl.me.gvt1.com"}


class RequestCatcher:
    """The proxy the browser is given: it notes the host of every request
    that comes in and answers none."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.hosts = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            connection.settimeout(2)
            try:
                line = connection.recv(4096).split(b"\r\n")[0].decode("latin-1")
            except OSError:
                line = ""
            # "CONNECT host:443 HTTP/1.1" or "GET http://host/path HTTP/1.1"
            target = line.split(" ")[1] if line.count(" ") >= 2 else line
            host = re.sub(r"^[a-z]+://", "", target).split("/")[0].rsplit(":", 1)[0]
            self.hosts.append(host or "?")
            connection.close()

    def page_requests(self):
        return [host for host in self.hosts if host not in BROWSER_OWN_HOSTS]

    def close(self):
        self.socket.close()


def program_args(directory, port, *extra):
    return [PROGRAM, "--scenario", os.path.join(directory, "scenario.yaml"), "--broker-host", "127.0.0.1",
            "--broker-port", str(port), "--stats-interval", "1", *extra]


class HtmlReportTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="pump-html-")
        with open(os.path.join(cls.directory, "scenario.yaml"), "w") as f:
            f.write(SCENARIO)
        cls.broker = Mosquitto(cls.directory)
        cls.backend = subprocess.Popen([BACKEND, "--port", str(cls.broker.port), "--delay", "200ms"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        cls.shards = []
        for index in range(2):
            path = lambda ext, i=index: os.path.join(cls.directory, f"shard{i}.{ext}")
            cls.shards.append(subprocess.Popen(
                program_args(cls.directory, cls.broker.port, "--shard", f"{index}/2", "--report", path("json"),
                             "--html", path("html")),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        cls.shardOutput = [shard.communicate(timeout=PATIENCE) for shard in cls.shards]
        cls.merged = subprocess.run(
            [PROGRAM, "merge", os.path.join(cls.directory, "shard0.json"), os.path.join(cls.directory, "shard1.json"),
             "--html", os.path.join(cls.directory, "merged.html")],
            capture_output=True, timeout=PATIENCE)

    @classmethod
    def tearDownClass(cls):
        cls.backend.terminate()
        cls.backend.wait(10)
        cls.broker.stop()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def page(self, name):
        with open(os.path.join(self.directory, name), encoding="utf-8") as f:
            return f.read()

    def open_in_browser(self, name):
        """The page's DOM once loaded in headless Chromium, and the hosts of
        the requests that did not come from the browser's own services."""
        catcher = RequestCatcher()
        try:
            profile = tempfile.mkdtemp(prefix="chromium-", dir=self.directory)
            dom = subprocess.run(
                [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
                 f"--proxy-server=127.0.0.1:{catcher.port}", "--proxy-bypass-list=<-loopback>",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-default-apps", "--window-size=1280,720",
                 "--virtual-time-budget=5000", "--dump-dom",
                 "file://" + os.path.join(self.directory, name)],
                capture_output=True, text=True, timeout=PATIENCE).stdout
        finally:
            catcher.socket.close()
        return dom, catcher.page_requests()

    def test_runs_and_merge_end_with_their_pages(self):
        # The back end answers in time; a loaded machine may still make a
        # run inconclusive (exit 4), which is the generator's verdict.
        for shard, (out, err) in zip(self.shards, self.shardOutput):
            self.assertIn(shard.returncode, (0, 4), err)
            self.assertIn(b"verdict: ", out)
        self.assertIn(self.merged.returncode, (0, 4), self.merged.stderr)
        for name in ("shard0.html", "shard1.html", "merged.html"):
            page = self.page(name)
            self.assertTrue(page.startswith("<!DOCTYPE html>"), name)
            # The three script elements of the page, and none from a name.
            self.assertEqual(len(re.findall(r"<script", page, re.I)), 3, name)
            self.assertNotIn("<img", page)
        # A shard's page has its own row in the shards' table, merge's both.
        self.assertEqual(self.page("shard0.html").count('"first":'), 1)
        self.assertEqual(self.page("merged.html").count('"first":'), 2)

    def test_every_chart_draws_offline_with_no_error(self):
        if not CHROMIUM:
            self.skipTest("no chromium")
        for name in ("shard0.html", "merged.html"):
            dom, requests = self.open_in_browser(name)
            body = re.search(r"<body[^>]*>", dom)
            self.assertIsNotNone(body, dom[:500])
            self.assertNotIn("data-errors", body.group(0), name)
            self.assertIn('data-state="drawn"', body.group(0), name)
            drawn = re.search(r'data-charts="(\d+)/(\d+)"', body.group(0))
            # Six over time, two for the reaction expectation.
            self.assertEqual(drawn.groups(), ("8", "8"), name)
            self.assertEqual(dom.count('class="uplot'), 8, name)
            self.assertEqual(requests, [], name)
            # The names are text on the page.
            self.assertIn('<span class="name">&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</span>', dom)
            self.assertIn("<td>answered&lt;/script&gt;</td>", dom)
            self.assertNotIn("<img", dom)
        self.assertIn("<h2>Shards</h2>", self.open_in_browser("merged.html")[0])

    def test_merge_refuses_what_it_refused_without_writing_a_page(self):
        bad = os.path.join(self.directory, "not-a-report.json")
        with open(bad, "w") as f:
            f.write("{}")
        page = os.path.join(self.directory, "refused.html")
        merged = subprocess.run([PROGRAM, "merge", bad, "--html", page], capture_output=True, timeout=PATIENCE)
        self.assertEqual(merged.returncode, 2)
        self.assertIn(b"not a report of this program", merged.stderr)
        self.assertFalse(os.path.exists(page))

    def test_a_pipe_gets_the_stats_lines(self):
        out = self.shardOutput[0][0].decode()
        self.assertRegex(out, r"(?m)^📊 .*阶段 ")
        self.assertRegex(out, r"(?m)^🏁 .*阶段 2/2 faults")
        self.assertNotIn("\r", out)
        self.assertNotIn("\x1b", out)

    def test_a_terminal_gets_one_status_line(self):
        columns = 72
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        process = subprocess.Popen(program_args(self.directory, self.broker.port), stdin=subprocess.DEVNULL,
                                   stdout=follower, stderr=subprocess.DEVNULL)
        os.close(follower)
        output = b""
        while True:
            ready, _, _ = select.select([leader], [], [], PATIENCE)
            if not ready:
                break
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal's other side closed
                break
            if not chunk:
                break
            output += chunk
        os.close(leader)
        self.assertIn(process.wait(PATIENCE), (0, 4))
        text = output.decode().replace("\r\n", "\n")
        # Stats lines give way to the status line, redrawn in place: carriage
        # return, the line, erase to its end.
        self.assertNotIn("📊", text)
        statuses = re.findall(r"\r(阶段 [^\r\n\x1b]*)\x1b\[K", text)
        self.assertGreaterEqual(len(statuses), 3, repr(text[:600]))
        for status in statuses:
            self.assertRegex(status, r"^阶段 \S.* \[[#-]+\] \d+/\d+s")
            wide = sum(2 if "\u4e00" <= c <= "\u9fff" else 1 for c in status)
            self.assertLessEqual(wide, columns - 1, status)
        self.assertTrue(any("在线 20/20" in s for s in statuses), statuses)
        self.assertTrue(any(s.startswith("阶段 faults") for s in statuses), statuses)
        # At the end the line is erased, and the run's last stats line and
        # its verdict stay.
        self.assertRegex(text, r"\r\x1b\[K🏁 .*阶段 2/2 faults")
        self.assertIn("verdict: ", text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--backend", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or shutil.which("chromium-browser"))
    args, rest = parser.parse_known_args()
    PROGRAM, BACKEND, CHROMIUM = args.program, args.backend, args.chromium
    if not shutil.which("mosquitto"):
        print("mosquitto not found: skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)
