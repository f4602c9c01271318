#!/usr/bin/env python3
"""The Windows program under Wine against a Linux mosquitto on 127.0.0.1.

Run by scripts/windows-test.sh, which unpacks the zip, prepares the Wine
prefix and Xvfb, and passes their places. Every check runs the program from
the unpacked folder, so a DLL missing from the zip fails here. Standard
library only.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RECORD = re.compile(
    r'\{"deviceId":"(?P<id>[^"\\]*)","timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",'
    r'"voltage":"-?\d+\.\d","current":"-?\d+\.\d\d","power":"-?\d+\.\d",'
    r'"location":\{"lat":"-?\d+\.\d{6}","lng":"-?\d+\.\d{6}"\}\}')
STATS = re.compile(
    r'(?P<mark>📊|🏁) +(?P<elapsed>\d+\.\d)s  泵 +(?P<pumps>\d+)  在线 +(?P<connected>\d+)  上报 +(?P<published>\d+)'
    r'  指令 +(?P<commands>\d+)  断开 +(?P<lost>\d+)  连接失败 +(?P<failed>\d+)  重连 +(?P<reconnects>\d+)  丢行 +(?P<dropped>\d+)$')

results = []


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto with a plain and a TLS listener, logging every packet."""

    def __init__(self, work: Path):
        self.dir = (work / "broker").resolve()
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.tls_port = free_port()
        self.log = self.dir / "mosquitto.log"
        self.make_certificates()
        conf = self.dir / "mosquitto.conf"
        conf.write_text(
            ""
            # Run as root, mosquitto would switch to its own user, which
            # cannot read these files; any other user stays itself.
            + ("user root\n" if os.getuid() == 0 else "")
            + "per_listener_settings false\nallow_anonymous true\n"
            f"log_dest file {self.log}\nlog_type all\nconnection_messages true\n"
            f"listener {self.port} 127.0.0.1\n"
            f"listener {self.tls_port} 127.0.0.1\n"
            f"cafile {self.dir / 'ca.pem'}\ncertfile {self.dir / 'server.pem'}\nkeyfile {self.dir / 'server.key'}\n")
        self.process = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until(lambda: "Opening ipv4 listen socket on port %d" % self.tls_port in self.log_text(), 10,
                   "mosquitto to listen")
        self.records = self.dir / "records.txt"
        self.subscriber = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-v", "-t", "pump/status/#"],
            stdout=open(self.records, "wb"), stderr=subprocess.DEVNULL)
        wait_until(lambda: "Sending SUBACK" in self.log_text(), 10, "the record subscriber")

    def make_certificates(self):
        d = self.dir
        run = lambda *args: subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=pump-simulator test CA")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
        (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")

    def log_text(self):
        try:
            return self.log.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def records_for(self, device_id):
        """The payloads published on pump/status/<device_id>, in order."""
        prefix = f"pump/status/{device_id} "
        data = self.records.read_bytes().decode("utf-8", errors="strict")
        return [line[len(prefix):] for line in data.splitlines() if line.startswith(prefix)]

    # The program's client identifier is "hydrant_client_" and the device's.
    def connect_line(self, device_id):
        client_id = "hydrant_client_" + device_id
        m = re.search(r"New client connected from 127\.0\.0\.\d+:\d+ as %s \(p(\d), c(\d), k(\d+)" % re.escape(client_id),
                      self.log_text())
        return m and {"protocol": int(m.group(1)), "clean": int(m.group(2)), "keepalive": int(m.group(3))}

    def disconnects(self, device_prefix):
        return len(re.findall(r"Received DISCONNECT from hydrant_client_%s" % re.escape(device_prefix),
                              self.log_text()))

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic, "-m", payload],
                       check=True)

    def stop(self):
        for p in (self.subscriber, self.process):
            p.terminate()
            p.wait(10)


class Program:
    """pump-simulator.exe (or a test program) under Wine, its output in files."""

    def __init__(self, args, env, folder: Path, name, exe="pump-simulator.exe"):
        self.out = env["PUMP_TEST_WORK"] / f"{name}.out"
        self.err = env["PUMP_TEST_WORK"] / f"{name}.err"
        wine_env = {k: str(v) for k, v in env.items()}
        self.process = subprocess.Popen(["wine", str(folder / exe), *args], cwd=folder, env=wine_env,
                                        stdout=open(self.out, "wb"), stderr=open(self.err, "wb"))

    def text(self):
        # Strict: a console line that is not UTF-8 fails the test here.
        return self.out.read_bytes().decode("utf-8", errors="strict").replace("\r\n", "\n")

    def errors(self):
        return self.err.read_bytes().decode("utf-8", errors="replace")

    def lines(self):
        return self.text().splitlines()

    def interrupt(self):
        # Wine turns SIGINT into CTRL_C_EVENT for the program's console
        # handlers, as a Ctrl+C in its console would.
        self.process.send_signal(signal.SIGINT)

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure(f"did not end within {timeout} s")

    def wait_windowless(self, timeout, display):
        """Waits for a program that should open no window at all.

        A console program that cannot start Qt's platform shows Qt's message
        box instead of printing (Qt does that when the process has no console
        window, as under Wine with redirected output), and a failed assertion
        may show one too; nobody would press OK. So a window of the process
        on the display ends the wait at once: the program is killed and the
        window's title reported.
        """
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                return self.process.wait(0.5)
            except subprocess.TimeoutExpired:
                pass
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
                                   capture_output=True, text=True, env={**os.environ, "DISPLAY": display})
            windows = found.stdout.split()
            if windows:
                title = subprocess.run(["xdotool", "getwindowname", windows[0]], capture_output=True, text=True,
                                       env={**os.environ, "DISPLAY": display}).stdout.strip()
                self.kill()
                raise Failure(f"opened a window ({title!r}), a message box waiting for a click; "
                              f"stderr: {self.errors()[-600:]!r}")
        self.kill()
        raise Failure(f"did not end within {timeout} s")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def test(name):
    def register(function):
        def run(ctx):
            started = time.monotonic()
            try:
                function(ctx)
                results.append((name, True, f"{time.monotonic() - started:.0f} s"))
            except Failure as e:
                results.append((name, False, str(e)))
            except Exception as e:  # a broken helper is a failed check too
                results.append((name, False, f"{type(e).__name__}: {e}"))
            print(("PASS " if results[-1][1] else "FAIL ") + name + ": " + results[-1][2], flush=True)
        run.test_name = name
        return run
    return register


@test("unit tests")
def unit_tests(ctx):
    failed = []
    programs = sorted(ctx.unit_folder.glob("test_*.exe"))
    check(programs, "no test programs in " + str(ctx.unit_folder))
    # Wine hands a Unix variable whose name starts with QT_ to Windows
    # programs only as WINEQT_... with the prefix taken off (its environment
    # import keeps the Linux desktop's Qt settings away from Windows' Qt).
    # The tests need no platform variable: their main picks "offscreen",
    # whose plugin is in their folder. Qt's messages go to stderr rather than
    # to the debugger channel (a process without a console window).
    # On Windows the offscreen plugin looks for fonts only in a folder
    # (QT_QPA_FONTDIR), not among the system's; with none it draws every
    # character as a box of one width and says so once on stderr. Host fonts
    # there would not be the Windows font lookup the program uses either, and
    # none answers the card font's "Courier, else any monospaced face" as
    # fontconfig does on Linux.
    env = {**ctx.env, "WINEQT_FORCE_STDERR_LOGGING": "1"}
    for exe in programs:
        started = time.monotonic()
        program = Program(["--gtest_brief=1"], env, ctx.unit_folder, exe.stem, exe=exe.name)
        try:
            rc = program.wait_windowless(180, ctx.display)
        except Failure as e:
            print(f"  {exe.name}: {e}", flush=True)
            failed.append(f"{exe.name} (see above)")
            continue
        summary = [l for l in program.lines() if "PASSED" in l or "FAILED" in l or "SKIPPED" in l]
        print(f"  {exe.name}: exit {rc} in {time.monotonic() - started:.0f} s; " + "; ".join(summary[-4:]), flush=True)
        if rc != 0:
            failed.append(f"{exe.name} (exit {rc}, see {program.out} and {program.err})")
    check(not failed, "failed: " + ", ".join(failed))


def headless_args(ctx, device_id, *extra):
    return ["--headless", "--broker-host", "127.0.0.1", "--broker-port", str(ctx.broker.port),
            "--device-id", device_id, "--interval", "1", *extra]


def expect_records(ctx, device_id, count, program):
    records = wait_until(lambda: len(ctx.broker.records_for(device_id)) >= count and ctx.broker.records_for(device_id),
                         60, f"{count} records on pump/status/{device_id}")
    for record in records:
        m = RECORD.fullmatch(record)
        check(m and m.group("id") == device_id, f"record not in the record format: {record}")
        # The console shows what was published, byte for byte.
        wait_until(lambda: ("📤 上报状态: " + record) in program.lines(), 10, "the console line of " + record)
    return records


@test("headless: CONNECT, records, ON shows 开机 in UTF-8, Ctrl+C sends DISCONNECT and exits 0")
def headless(ctx):
    device = "win-pump-1"
    program = Program(headless_args(ctx, device), ctx.env, ctx.folder, "headless")
    try:
        connect = wait_until(lambda: ctx.broker.connect_line(device), 60, "the CONNECT")
        # MQTT 3.1 (mosquitto logs it as p1; 3.1.1 is p2), a clean session,
        # keep-alive 20 s.
        check(connect == {"protocol": 1, "clean": 1, "keepalive": 20}, f"CONNECT fields: {connect}")
        wait_until(lambda: "✅ MQTT 连接成功" in program.lines(), 30, "the connected line")
        expect_records(ctx, device, 2, program)
        wait_until(lambda: "Sending SUBACK to hydrant_client_" + device in ctx.broker.log_text(), 30, "the SUBSCRIBE")
        ctx.broker.publish(f"pump/control/{device}", "ON")
        wait_until(lambda: "📩 收到消息: ON" in program.lines(), 30, "the command line")
        wait_until(lambda: any(l.endswith("开机") for l in program.lines()), 30, "开机 on the console")
        program.interrupt()
        rc = program.wait(30)
        check(rc == 0, f"exit status {rc} after Ctrl+C; stderr: {program.errors()}")
        check(ctx.broker.disconnects(device) == 1, "no DISCONNECT from " + device)
    finally:
        program.kill()


@test("closing the console (CTRL_CLOSE_EVENT) sends DISCONNECT and exits 0, headless and fleet")
def console_close(ctx):
    # Wine 8's console sends no close event when its window closes, so the
    # event comes the way Windows' console host delivers it: a thread in the
    # program running kernel32's CtrlRoutine (scripts/windows/console-event.c).
    # The handler holds that thread while the event loop disconnects, and
    # the process ends through main() with its own exit status.
    cases = [
        ("win-close-1", headless_args(ctx, "win-close-1"), 1),
        ("win-close-fleet-", ["--fleet", "3", "--broker-host", "127.0.0.1", "--broker-port", str(ctx.broker.port),
                              "--device-id", "win-close-fleet-{n}", "--interval", "1", "--stats-interval", "1"], 3),
    ]
    for device, args, pumps in cases:
        program = Program(args, ctx.env, ctx.folder, "close-" + device.rstrip("-"))
        try:
            first = device if pumps == 1 else device + "1"
            wait_until(lambda: ctx.broker.records_for(first), 60, "a record from " + first)
            sent = subprocess.run(["wine", str(ctx.console_event), "pump-simulator.exe", "2"],
                                  env={k: str(v) for k, v in ctx.env.items()})
            check(sent.returncode == 0, f"console-event found no pump-simulator.exe (exit {sent.returncode})")
            rc = program.wait(30)
            check(rc == 0, f"{device}: exit status {rc} after the close event; stderr: {program.errors()}")
            wait_until(lambda: ctx.broker.disconnects(device) == pumps, 10,
                       f"{pumps} DISCONNECT from {device} (saw {ctx.broker.disconnects(device)})")
        finally:
            program.kill()


@test("settings file under %LOCALAPPDATA%\\pump-simulator, and the icacls advice for a shared one")
def settings_file(ctx):
    device = "win-pump-settings"
    folder = ctx.prefix / "drive_c" / "users" / os.environ.get("USER", "root") / "AppData" / "Local" / "pump-simulator"
    folder.mkdir(parents=True, exist_ok=True)
    ini = folder / "pump-simulator.ini"
    ini.write_text(f"[broker]\nhost=127.0.0.1\nport={ctx.broker.port}\n")
    try:
        ini.chmod(0o644)  # others may read it: Wine shows that in the file's ACL
        program = Program(["--headless", "--device-id", device, "--interval", "1"], ctx.env, ctx.folder, "settings")
        try:
            wait_until(lambda: ctx.broker.connect_line(device), 60, "a CONNECT with the host from the settings file")
            program.interrupt()
            check(program.wait(30) == 0, "exit status after Ctrl+C")
        finally:
            program.kill()
        errors = program.errors()
        check("AppData\\Local\\pump-simulator\\pump-simulator.ini" in errors and "icacls" in errors,
              f"no icacls warning for a settings file that others may read: {errors!r}")
    finally:
        ini.unlink()


@test("TLS headless with a CA made at test time")
def tls(ctx):
    device = "win-pump-tls"
    ca = subprocess.run(["winepath", "-w", str(ctx.broker.dir / "ca.pem")], env={k: str(v) for k, v in ctx.env.items()},
                        capture_output=True, text=True, check=True).stdout.strip()
    args = ["--headless", "--broker-host", "127.0.0.1", "--broker-port", str(ctx.broker.tls_port), "--broker-tls",
            "--broker-ca-file", ca, "--device-id", device, "--interval", "1"]
    program = Program(args, ctx.env, ctx.folder, "tls")
    try:
        wait_until(lambda: ctx.broker.connect_line(device), 60, "the CONNECT over TLS")
        expect_records(ctx, device, 1, program)
        program.interrupt()
        check(program.wait(30) == 0, "exit status after Ctrl+C")
        check(ctx.broker.disconnects(device) == 1, "no DISCONNECT over TLS")
    finally:
        program.kill()


@test("fleet of 200: connect, publish, stats line, clean stop")
def fleet(ctx):
    pumps = 200
    args = ["--fleet", str(pumps), "--broker-host", "127.0.0.1", "--broker-port", str(ctx.broker.port),
            "--device-id", "win-fleet-{n:3}", "--interval", "1", "--connect-rate", "1000", "--stats-interval", "1"]
    program = Program(args, ctx.env, ctx.folder, "fleet")
    try:
        def all_connected():
            stats = [STATS.fullmatch(l) for l in program.lines()]
            return any(m and int(m.group("connected")) == pumps for m in stats)
        wait_until(all_connected, 120, f"a stats line with {pumps} connected")
        ids = [f"win-fleet-{n:03d}" for n in range(1, pumps + 1)]
        wait_until(lambda: all(ctx.broker.records_for(i) for i in ids), 60, "a record from every pump")
        for i in ids:
            for record in ctx.broker.records_for(i):
                check(RECORD.fullmatch(record), f"record not in the record format: {record}")
        program.interrupt()
        rc = program.wait(60)
        check(rc == 0, f"exit status {rc}; stderr: {program.errors()}")
        final = [m for m in (STATS.fullmatch(l) for l in program.lines()) if m and m.group("mark") == "🏁"]
        check(len(final) == 1, "no final stats line")
        f = final[0]
        published = sum(len(ctx.broker.records_for(i)) for i in ids)
        check(int(f.group("pumps")) == pumps and int(f.group("lost")) == 0 and int(f.group("failed")) == 0,
              "final stats line: " + f.group(0))
        # Records may still be on their way to the subscriber when the line is written.
        check(int(f.group("published")) >= pumps, "final stats line: " + f.group(0))
        wait_until(lambda: ctx.broker.disconnects("win-fleet-") == pumps, 30,
                   f"{pumps} DISCONNECTs (saw {ctx.broker.disconnects('win-fleet-')})")
        print(f"  final: {f.group(0)} (subscriber saw {published} records)", flush=True)
    finally:
        program.kill()


@test("a fleet shard larger than the local port range is refused")
def fleet_capacity(ctx):
    # One socket, hence one local port, per pump: 16384 per local address.
    args = ["--fleet", "16385", "--broker-host", "127.0.0.1", "--broker-port", str(ctx.broker.port)]
    program = Program(args, ctx.env, ctx.folder, "fleet-capacity")
    rc = program.wait(60)
    errors = program.errors()
    check(rc == 2 and "16385 pumps" in errors and "16384" in errors, f"exit {rc}, stderr {errors!r}")
    check(not ctx.broker.connect_line("KTV42BD3E000001"), "a refused fleet connected anyway")
    # Two local addresses hold twice as many.
    args += ["--bind-address", "127.0.0.1,127.0.0.2", "--device-id", "win-cap-{n}", "--connect-rate", "1"]
    program = Program(args, ctx.env, ctx.folder, "fleet-capacity-2")
    try:
        wait_until(lambda: ctx.broker.connect_line("win-cap-1"), 60, "the first pump of a fleet over two addresses")
        program.interrupt()
        check(program.wait(60) == 0, "exit status after Ctrl+C")
    finally:
        program.kill()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, env={**os.environ, "DISPLAY": ctx_display})


@test("the window: title, Chinese form, the button connects and reports, closing sends DISCONNECT")
def window(ctx):
    title = "水泵模拟器-UTC版本2025-12-10"
    device = "KTV42BD3E008817"  # the form's default device identifier
    env = dict(ctx.env)
    env["PUMP_SIMULATOR_BROKER_HOST"] = "127.0.0.1"
    env["PUMP_SIMULATOR_BROKER_PORT"] = str(ctx.broker.port)
    program = Program([], env, ctx.folder, "window")
    try:
        window_id = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", title).stdout.split(), 60,
                               "the window titled " + title)[0]
        time.sleep(3)  # let it paint
        shot = ctx.out / "window.png"
        subprocess.run(["import", "-display", ctx_display, "-window", "root", str(shot)], check=True)
        print(f"  screenshot: {shot}", flush=True)
        # A click into the device identifier field, the first thing under
        # the window's empty 56-pixel top bar and 16-pixel margin, puts the
        # focus there; the five other fields and then the button follow in
        # the focus chain, so six Tabs reach the button and Space presses it.
        geometry = xdotool("getwindowgeometry", "--shell", window_id).stdout
        width = int(re.search(r"WIDTH=(\d+)", geometry).group(1))
        xdotool("mousemove", "--window", window_id, str(width // 2), str(56 + 16 + 20))
        xdotool("click", "1")
        time.sleep(0.5)
        for _ in range(6):
            xdotool("key", "Tab")
            time.sleep(0.2)
        xdotool("key", "space")
        wait_until(lambda: ctx.broker.connect_line(device), 60, "the CONNECT after the button")
        expect_records(ctx, device, 1, program)
        time.sleep(1)
        subprocess.run(["import", "-display", ctx_display, "-window", "root", str(ctx.out / "window-connected.png")],
                       check=True)
        close = subprocess.run(["wine", str(ctx.close_window), title], env={k: str(v) for k, v in ctx.env.items()})
        check(close.returncode == 0, "close-window found no window")
        rc = program.wait(30)
        check(rc == 0, f"exit status {rc} after closing the window")
        check(ctx.broker.disconnects(device) == 1, "no DISCONNECT after closing the window")
    finally:
        program.kill()


@test("the twin's window: local on and a fault button from the keyboard, and the record on the wire says fault")
def twin_window(ctx):
    title = "水泵模拟器-UTC版本2025-12-10"
    device = "KTV42BD3E008817"
    env = dict(ctx.env)
    env["PUMP_SIMULATOR_BROKER_HOST"] = "127.0.0.1"
    env["PUMP_SIMULATOR_BROKER_PORT"] = str(ctx.broker.port)
    program = Program(["--twin", "--seed", "7"], env, ctx.folder, "window-twin")

    def states():
        return [json.loads(r).get("state") for r in ctx.broker.records_for(device)]

    try:
        window_id = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", title).stdout.split(), 60,
                               "the window titled " + title)[0]
        time.sleep(3)  # let it paint
        # As in the window's check: into the first field, six Tabs to the
        # connect button, Space. The twin's buttons follow in the focus chain
        # after the record history: Tab, Tab reach local on; from there Tab,
        # Tab reach the first fault button (over-current), which is enabled
        # only while the pump runs.
        before = len(ctx.broker.records_for(device))
        xdotool("mousemove", "--window", window_id, "200", str(56 + 16 + 20))
        xdotool("click", "1")
        time.sleep(0.5)
        for _ in range(6):
            xdotool("key", "Tab")
            time.sleep(0.2)
        xdotool("key", "space")
        wait_until(lambda: "📥 已订阅 pump/control/" + device in program.lines(), 60, "the subscription")
        for key in ("Tab", "Tab", "space"):
            xdotool("key", key)
            time.sleep(0.3)
        wait_until(lambda: "🖐️ 本地开机" in program.lines(), 30, "the local on line")
        wait_until(lambda: "running" in states()[before:], 60, "a record in running")
        for key in ("Tab", "Tab", "space"):
            xdotool("key", key)
            time.sleep(0.3)
        wait_until(lambda: "⚡ 注入故障: over_current" in program.lines(), 30, "the injected fault's line")
        wait_until(lambda: "fault" in states()[before:], 30, "a record in fault on the wire")
        time.sleep(1)
        subprocess.run(["import", "-display", ctx_display, "-window", "root", str(ctx.out / "window-twin.png")],
                       check=True)
        close = subprocess.run(["wine", str(ctx.close_window), title], env={k: str(v) for k, v in ctx.env.items()})
        check(close.returncode == 0, "close-window found no window")
        rc = program.wait(30)
        check(rc == 0, f"exit status {rc} after closing the window")
    finally:
        program.kill()


def main():
    global ctx_display
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", type=Path, required=True, help="the unpacked zip's folder")
    parser.add_argument("--unit-folder", type=Path, required=True, help="the test programs' folder")
    parser.add_argument("--prefix", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True, help="where screenshots go")
    parser.add_argument("--display", required=True)
    parser.add_argument("--close-window", type=Path, required=True)
    parser.add_argument("--console-event", type=Path, required=True)
    parser.add_argument("--only", default="", help="comma-separated words; runs the checks named with any")
    ctx = parser.parse_args()
    ctx_display = ctx.display
    ctx.work.mkdir(parents=True, exist_ok=True)
    ctx.env = {**os.environ, "WINEPREFIX": ctx.prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
               "DISPLAY": ctx.display, "PUMP_TEST_WORK": ctx.work}
    # Not the user's: the program's own settings stay out of the tests, and
    # so do Qt settings meant for Windows programs under Wine (WINEQT_...).
    for key in list(ctx.env):
        if key.startswith(("PUMP_SIMULATOR_", "WINEQT_")):
            del ctx.env[key]
    ctx.broker = Broker(ctx.work)
    try:
        for t in (unit_tests, headless, console_close, settings_file, tls, fleet, fleet_capacity, window, twin_window):
            if not ctx.only or any(word in t.test_name for word in ctx.only.split(",")):
                t(ctx)
    finally:
        ctx.broker.stop()
    failed = [r for r in results if not r[1]]
    print(f"\n{len(results) - len(failed)} of {len(results)} checks passed")
    return 1 if failed else 0


ctx_display = ""
if __name__ == "__main__":
    sys.exit(main())
