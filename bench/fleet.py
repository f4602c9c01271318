#!/usr/bin/env python3
"""Runs the fleet and the reference fleet against one local mosquitto and
prints what bench/fleet.sh reports. Called by bench/fleet.sh."""

import argparse
import json
import os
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


def run_fleet(simulator, port, n, window, rate, directory):
    subscriber = Subscriber(port, directory, f"sub-fleet-{n}")
    out_path = os.path.join(directory, f"fleet-{n}.out")
    out = open(out_path, "wb")
    started = time.monotonic()
    process = subprocess.Popen([simulator, "--fleet", str(n), "--broker-host", "127.0.0.1", "--broker-port",
                                str(port), "--interval", "1", "--connect-rate", str(rate), "--stats-interval", "0.25",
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
    c0, t0, p0 = cpu_seconds(process.pid), time.monotonic(), last_stats().get("published", 0)
    time.sleep(window)
    c1, t1, p1 = cpu_seconds(process.pid), time.monotonic(), last_stats().get("published", 0)
    rss = rss_kb(process.pid)
    process.terminate()
    process.wait(30)
    out.close()
    final = last_stats()
    received = subscriber.stop()
    return {"n": n, "connect_s": round(connect_s, 2), "cpu_pct": round(100 * (c1 - c0) / (t1 - t0), 2),
            "rss_kb": rss, "rate": round((p1 - p0) / (t1 - t0), 1), "published": final.get("published", 0),
            "received": received, "exit": process.returncode}


def run_reference(reference, broker, n, window, directory):
    subscriber = Subscriber(broker.port, directory, f"sub-ref-{n}")
    started = time.monotonic()
    result = subprocess.run([reference, "127.0.0.1", str(broker.port), str(n), str(window), f"ref{n}",
                             str(broker.process.pid)], capture_output=True, text=True, timeout=600)
    events = {}
    if result.returncode != 0:
        raise SystemExit(f"the reference fleet of {n} failed: {result.stderr.strip()}")
    for line in result.stdout.splitlines():
        event = json.loads(line)
        events[event["ev"]] = event
    received = subscriber.stop()
    return {"n": n, "connect_s": events["connected"]["connect_s"], "cpu_pct": events["window"]["cpu_pct"],
            "rss_kb": events["window"]["rss_kb"], "rate": events["window"]["rate"],
            "published": events["final"]["sent_total"], "received": received,
            "wall_s": round(time.monotonic() - started, 1)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("n", nargs="?", type=int, default=6000)
    parser.add_argument("window", nargs="?", type=float, default=30)
    parser.add_argument("--small", type=int, default=100)
    parser.add_argument("--connect-rate", type=float, default=3000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        broker = Broker(directory)
        try:
            results = {}
            for n in (args.small, args.n):
                results[("reference", n)] = run_reference(args.reference, broker, n, args.window, directory)
                print(json.dumps({"fleet": "reference", **results[("reference", n)]}), flush=True)
                results[("ours", n)] = run_fleet(args.simulator, broker.port, n, args.window, args.connect_rate,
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
    }
    print(json.dumps({"summary": summary}), flush=True)
    print(f"\n{args.n} pumps, one record per pump per second, {args.window:.0f} s window:", file=sys.stderr)
    print(f"  CPU       {ours['cpu_pct']:6.2f} % of a core   reference {ref['cpu_pct']:6.2f} %   "
          f"ratio {summary['cpu_ratio']}  (goal <= 1.25)", file=sys.stderr)
    print(f"  memory    {summary['kb_per_pump']:6.2f} KB per pump   reference {summary['reference_kb_per_pump']:6.2f} KB"
          f"   (goal <= 2 KB)", file=sys.stderr)
    print(f"  records   {ours['published']} published, {ours['received']} received, "
          f"{summary['lost']} lost", file=sys.stderr)
    print(f"  connect   all {args.n} in {ours['connect_s']} s at {args.connect_rate:.0f}/s   "
          f"reference {ref['connect_s']} s", file=sys.stderr)


if __name__ == "__main__":
    main()
