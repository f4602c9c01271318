#!/usr/bin/env python3
"""Runs the fleet and the reference fleet against one local mosquitto and
prints what bench/fleet.sh reports. Called by bench/fleet.sh."""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


SKMEM = re.compile(r"skmem:\(([^)]*)\)")


def socket_memory(pid):
    """Bytes the kernel holds in the buffers of the process's TCP and unix
    sockets, from `ss -m`: received (r), sent but not yet consumed (t),
    queued to send (w) and option memory (o). An unread socket pair shows
    here: each one-byte write holds a whole buffer (t) until it is read."""
    out = subprocess.run(["ss", "-H", "-a", "-n", "-m", "-p", "-t", "-x"], capture_output=True, text=True,
                         check=True).stdout
    owner = f"pid={pid},"
    total = 0
    sockets = 0
    entry = []

    def flush():
        nonlocal total, sockets
        text = " ".join(entry)
        if owner in text:
            sockets += 1
            found = SKMEM.search(text)
            if found:
                fields = {}
                for item in found.group(1).split(","):
                    name = item.rstrip("0123456789")
                    fields[name] = int(item[len(name):] or 0)
                total += sum(fields.get(k, 0) for k in ("r", "t", "w", "o"))

    for line in out.splitlines():
        if line and not line[0].isspace() and entry:
            flush()
            entry = []
        entry.append(line)
    if entry:
        flush()
    return total, sockets


def kernel_growth(k0, t0, k1, t1, n):
    """Growth of socket memory in KB per pump per minute."""
    return round((k1 - k0) / 1024 / n / ((t1 - t0) / 60), 2) if t1 > t0 and n else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, directory):
        self.port = free_port()
        conf = os.path.join(directory, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_connections -1\nuser root\nlog_type none\n")
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("mosquitto did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Subscriber:
    """Counts the records that reach pump/status/#."""

    def __init__(self, port, directory, name):
        self.path = os.path.join(directory, name)
        self.file = open(self.path, "wb")
        self.process = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t",
                                         "pump/status/#"], stdout=self.file)
        time.sleep(0.5)

    def stop(self):
        time.sleep(1.5)  # what is in flight arrives
        self.process.terminate()
        self.process.wait(10)
        self.file.close()
        with open(self.path, "rb") as f:
            return sum(1 for _ in f)


def run_fleet(simulator, port, n, window, rate, directory, interval=1):
    subscriber = Subscriber(port, directory, f"sub-fleet-{n}")
    out_path = os.path.join(directory, f"fleet-{n}.out")
    out = open(out_path, "wb")
    started = time.monotonic()
    process = subprocess.Popen([simulator, "--fleet", str(n), "--broker-host", "127.0.0.1", "--broker-port",
                                str(port), "--interval", str(interval), "--connect-rate", str(rate), "--stats-interval", "0.25",
                                "--stats-format", "json"], stdout=out, stderr=subprocess.DEVNULL)

    def last_stats():
        with open(out_path, "rb") as f:
            lines = [l for l in f.read().splitlines() if l.startswith(b"{")]
        return json.loads(lines[-1]) if lines else {}

    connect_s = None
    while time.monotonic() - started < 300:
        if last_stats().get("connected") == n:
            connect_s = time.monotonic() - started
            break
        time.sleep(0.1)
    if connect_s is None:
        process.kill()
        raise SystemExit(f"the fleet of {n} did not connect: {last_stats()}")
    time.sleep(5)  # settle, as the reference does
    k0, sockets = socket_memory(process.pid)
    c0, t0, p0 = cpu_seconds(process.pid), time.monotonic(), last_stats().get("published", 0)
    time.sleep(window)
    c1, t1, p1 = cpu_seconds(process.pid), time.monotonic(), last_stats().get("published", 0)
    k1, _ = socket_memory(process.pid)
    rss = rss_kb(process.pid)
    process.terminate()
    process.wait(60)
    out.close()
    final = last_stats()
    received = subscriber.stop()
    return {"n": n, "connect_s": round(connect_s, 2), "cpu_pct": round(100 * (c1 - c0) / (t1 - t0), 2),
            "rss_kb": rss, "rate": round((p1 - p0) / (t1 - t0), 1), "published": final.get("published", 0),
            "received": received, "exit": process.returncode, "sockets": sockets,
            "socket_kb_start": round(k0 / 1024), "socket_kb_end": round(k1 / 1024),
            "kernel_kb_per_pump_min": kernel_growth(k0, t0, k1, t1, n)}


def run_reference(reference, broker, n, window, directory):
    subscriber = Subscriber(broker.port, directory, f"sub-ref-{n}")
    started = time.monotonic()
    process = subprocess.Popen([reference, "127.0.0.1", str(broker.port), str(n), str(window), f"ref{n}",
                                str(broker.process.pid)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    events = {}
    k0 = k1 = t0 = t1 = 0
    sockets = 0
    for line in process.stdout:
        event = json.loads(line)
        events[event["ev"]] = event
        if event["ev"] == "connected":
            # Its window runs from 5.5 s after it has connected all to the
            # end of WINDOW_S; the socket memory is read just inside it (ss
            # itself takes a while with tens of thousands of sockets).
            connected = time.monotonic()
            time.sleep(5.7)
            t0 = time.monotonic()
            k0, sockets = socket_memory(process.pid)
            time.sleep(max(connected + 5.5 + window - 5 - time.monotonic(), 0.1))
            t1 = time.monotonic()
            k1, _ = socket_memory(process.pid)
    stderr = process.stderr.read()
    if process.wait(600) != 0:
        raise SystemExit(f"the reference fleet of {n} failed: {stderr.strip()}")
    received = subscriber.stop()
    return {"n": n, "connect_s": events["connected"]["connect_s"], "cpu_pct": events["window"]["cpu_pct"],
            "rss_kb": events["window"]["rss_kb"], "rate": events["window"]["rate"],
            "published": events["final"]["sent_total"], "received": received,
            "wall_s": round(time.monotonic() - started, 1), "sockets": sockets,
            "socket_kb_start": round(k0 / 1024), "socket_kb_end": round(k1 / 1024),
            "kernel_kb_per_pump_min": kernel_growth(k0, t0, k1, t1, n)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("n", nargs="?", type=int, default=6000)
    parser.add_argument("window", nargs="?", type=float, default=180)
    parser.add_argument("--small", type=int, default=100)
    parser.add_argument("--small-window", type=float, default=10,
                        help="window of the small runs, which only give the memory slope")
    parser.add_argument("--connect-rate", type=float, default=3000)
    parser.add_argument("--interval", type=int, default=1, help="our fleet's report interval, in seconds")
    parser.add_argument("--no-reference", action="store_true",
                        help="one run of our fleet of N alone: connect time, records lost, exit status")
    args = parser.parse_args()

    if args.no_reference:
        with tempfile.TemporaryDirectory() as directory:
            broker = Broker(directory)
            try:
                ours = run_fleet(args.simulator, broker.port, args.n, args.window, args.connect_rate, directory,
                                 args.interval)
            finally:
                broker.stop()
        print(json.dumps({"fleet": "pump-simulator", "interval": args.interval, **ours}), flush=True)
        print(f"\n{args.n} pumps, one record per pump every {args.interval} s, {args.window:.0f} s window:\n"
              f"  connect   all in {ours['connect_s']} s at {args.connect_rate:.0f}/s\n"
              f"  records   {ours['published']} published, {ours['received']} received, "
              f"{ours['published'] - ours['received']} lost\n"
              f"  sockets   {ours['sockets']}; kernel {ours['kernel_kb_per_pump_min']} KB per pump per minute\n"
              f"  exit      {ours['exit']} after SIGTERM", file=sys.stderr)
        return

    with tempfile.TemporaryDirectory() as directory:
        broker = Broker(directory)
        try:
            results = {}
            for n in (args.small, args.n):
                window = args.small_window if n == args.small else args.window
                results[("reference", n)] = run_reference(args.reference, broker, n, window, directory)
                print(json.dumps({"fleet": "reference", **results[("reference", n)]}), flush=True)
                results[("ours", n)] = run_fleet(args.simulator, broker.port, n, window, args.connect_rate,
                                                 directory)
                print(json.dumps({"fleet": "pump-simulator", **results[("ours", n)]}), flush=True)
        finally:
            broker.stop()

    def slope(which):
        big, small = results[(which, args.n)], results[(which, args.small)]
        return (big["rss_kb"] - small["rss_kb"]) / (args.n - args.small)

    ours, ref = results[("ours", args.n)], results[("reference", args.n)]
    summary = {
        "pumps": args.n,
        "cpu_pct": ours["cpu_pct"], "reference_cpu_pct": ref["cpu_pct"],
        "cpu_ratio": round(ours["cpu_pct"] / ref["cpu_pct"], 2) if ref["cpu_pct"] else None,
        "kb_per_pump": round(slope("ours"), 2), "reference_kb_per_pump": round(slope("reference"), 2),
        "published": ours["published"], "received": ours["received"], "lost": ours["published"] - ours["received"],
        "connect_all_s": ours["connect_s"], "reference_connect_all_s": ref["connect_s"],
        "connect_rate": args.connect_rate,
        "sockets": ours["sockets"], "reference_sockets": ref["sockets"],
        "kernel_kb_per_pump_min": ours["kernel_kb_per_pump_min"],
        "reference_kernel_kb_per_pump_min": ref["kernel_kb_per_pump_min"],
        "exit": ours["exit"],
    }
    print(json.dumps({"summary": summary}), flush=True)
    print(f"\n{args.n} pumps, one record per pump per second, {args.window:.0f} s window:", file=sys.stderr)
    print(f"  CPU       {ours['cpu_pct']:6.2f} % of a core   reference {ref['cpu_pct']:6.2f} %   "
          f"ratio {summary['cpu_ratio']}  (goal <= 0.8)", file=sys.stderr)
    print(f"  memory    {summary['kb_per_pump']:6.2f} KB per pump   reference {summary['reference_kb_per_pump']:6.2f} KB"
          f"   (goal <= 2 KB)", file=sys.stderr)
    print(f"  kernel    {summary['kernel_kb_per_pump_min']} KB per pump per minute in socket buffers   reference "
          f"{summary['reference_kernel_kb_per_pump_min']} KB   (goal about 0)", file=sys.stderr)
    print(f"  sockets   {ours['sockets']}   reference {ref['sockets']}", file=sys.stderr)
    print(f"  records   {ours['published']} published, {ours['received']} received, "
          f"{summary['lost']} lost", file=sys.stderr)
    print(f"  connect   all {args.n} in {ours['connect_s']} s at {args.connect_rate:.0f}/s   "
          f"reference {ref['connect_s']} s", file=sys.stderr)


if __name__ == "__main__":
    main()
