#!/usr/bin/env python3
"""Twin pumps under load, next to plain pumps, against one local mosquitto.
Called by bench/twin.sh; prints one JSON summary and a readable block."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet import Broker, cpu_seconds, free_port, rss_kb  # noqa: E402

BUCKETS = ["0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "+Inf"]


def metrics(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        text = r.read().decode()
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples


def share_percentile(samples, p):
    """The upper bound (ms) of the bucket that holds the p-th quantile of the
    pumps' own time per ack."""
    total = samples.get('pump_simulator_twin_ack_seconds_bucket{le="+Inf"}', 0)
    if not total:
        return None
    for bound in BUCKETS:
        if samples[f'pump_simulator_twin_ack_seconds_bucket{{le="{bound}"}}'] >= p * total:
            return None if bound == "+Inf" else float(bound) * 1000
    return None


class Fleet:
    def __init__(self, simulator, port, n, twin, rate, directory, seed=1):
        self.out_path = os.path.join(directory, f"fleet-{'twin' if twin else 'plain'}-{n}.out")
        self.out = open(self.out_path, "wb")
        self.metrics_port = free_port()
        args = [simulator, "--fleet", str(n), "--broker-host", "127.0.0.1", "--broker-port", str(port),
                "--interval", "1", "--connect-rate", str(rate), "--stats-interval", "0.25", "--stats-format", "json",
                "--metrics-port", str(self.metrics_port)]
        if twin:
            args += ["--twin", "--seed", str(seed)]
        self.n = n
        self.started = time.monotonic()
        self.process = subprocess.Popen(args, stdout=self.out, stderr=subprocess.DEVNULL)
        self.connect_s = None
        while time.monotonic() - self.started < 300:
            if self.last_stats().get("connected") == n:
                self.connect_s = time.monotonic() - self.started
                break
            time.sleep(0.1)
        if self.connect_s is None:
            self.process.kill()
            raise SystemExit(f"the fleet of {n} did not connect: {self.last_stats()}")
        time.sleep(5)  # settle

    def last_stats(self):
        with open(self.out_path, "rb") as f:
            lines = [l for l in f.read().splitlines() if l.startswith(b"{")]
        return json.loads(lines[-1]) if lines else {}

    def cpu_pct(self, window):
        c0, t0 = cpu_seconds(self.process.pid), time.monotonic()
        time.sleep(window)
        c1, t1 = cpu_seconds(self.process.pid), time.monotonic()
        return round(100 * (c1 - c0) / (t1 - t0), 2)

    def stop(self):
        self.process.terminate()
        self.process.wait(60)
        self.out.close()
        return self.last_stats()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("n", nargs="?", type=int, default=6000)
    parser.add_argument("--small", type=int, default=100)
    parser.add_argument("--window", type=float, default=30)
    parser.add_argument("--commands-per-second", type=float, default=200)
    parser.add_argument("--command-seconds", type=float, default=60)
    parser.add_argument("--connect-rate", type=float, default=3000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        broker = Broker(directory)
        try:
            rss = {}
            for twin in (False, True):
                small = Fleet(args.simulator, broker.port, args.small, twin, args.connect_rate, directory)
                rss[(twin, args.small)] = rss_kb(small.process.pid)
                small.stop()
            plain = Fleet(args.simulator, broker.port, args.n, False, args.connect_rate, directory)
            rss[(False, args.n)] = rss_kb(plain.process.pid)
            plain_cpu = plain.cpu_pct(args.window)
            plain.stop()

            twin = Fleet(args.simulator, broker.port, args.n, True, args.connect_rate, directory)
            rss[(True, args.n)] = rss_kb(twin.process.pid)
            twin_cpu = twin.cpu_pct(args.window)
            c0, t0 = cpu_seconds(twin.process.pid), time.monotonic()
            client = subprocess.run([args.client, "127.0.0.1", str(broker.port), str(args.n),
                                     str(args.commands_per_second), str(args.command_seconds), "KTV42BD3E", "6"],
                                    capture_output=True, text=True, timeout=args.command_seconds + 120)
            c1, t1 = cpu_seconds(twin.process.pid), time.monotonic()
            if client.returncode != 0:
                raise SystemExit(f"the command client failed: {client.stderr.strip()}")
            round_trip = json.loads(client.stdout)
            samples = metrics(twin.metrics_port)
            rss[(True, "after")] = rss_kb(twin.process.pid)
            final = twin.stop()
        finally:
            broker.stop()

    def slope(twin):
        return (rss[(twin, args.n)] - rss[(twin, args.small)]) / (args.n - args.small)

    summary = {
        "pumps": args.n,
        **round_trip,
        "pump_share_p50_ms_at_most": share_percentile(samples, 0.5),
        "pump_share_p99_ms_at_most": share_percentile(samples, 0.99),
        "acks_sent_by_fleet": final.get("acksSent"),
        "twin_kb_per_pump": round(slope(True), 2),
        "plain_kb_per_pump": round(slope(False), 2),
        "twin_rss_kb_after_commands": rss[(True, "after")],
        "plain_cpu_pct": plain_cpu,
        "twin_cpu_pct": twin_cpu,
        "cpu_ratio": round(twin_cpu / plain_cpu, 2) if plain_cpu else None,
        "twin_cpu_pct_with_commands": round(100 * (c1 - c0) / (t1 - t0), 2),
    }
    print(json.dumps({"summary": summary}), flush=True)
    s = summary
    print(f"\n{args.n} twin pumps, one record per second each, {args.commands_per_second:.0f} commands/s "
          f"for {args.command_seconds:.0f} s:", file=sys.stderr)
    print(f"  round trip  p50 {s['rtt_p50_ms']} ms  p99 {s['rtt_p99_ms']} ms  max {s['rtt_max_ms']} ms",
          file=sys.stderr)
    print(f"  pump share  p50 <= {s['pump_share_p50_ms_at_most']} ms  p99 <= {s['pump_share_p99_ms_at_most']} ms"
          f"   (goal p99 <= 5 ms)", file=sys.stderr)
    print(f"  acks        {s['sent']} sent, {s['acks']} received, {s['missing']} missing (goal 0)", file=sys.stderr)
    print(f"  memory      {s['twin_kb_per_pump']} KB per twin pump, plain {s['plain_kb_per_pump']} KB"
          f"   (goal <= 3 KB)", file=sys.stderr)
    print(f"  CPU         twin {s['twin_cpu_pct']} %, plain {s['plain_cpu_pct']} %, ratio {s['cpu_ratio']}"
          f"   (goal <= 1.2); with commands {s['twin_cpu_pct_with_commands']} %", file=sys.stderr)


if __name__ == "__main__":
    main()
