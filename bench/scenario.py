#!/usr/bin/env python3
"""The cost of a scenario run. Called by bench/scenario.sh; prints one JSON
summary and a readable block."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet import Broker, cpu_seconds, rss_kb  # noqa: E402


class Run:
    """One fleet of twins, with or without a scenario, its JSON stats lines
    in a file."""

    def __init__(self, simulator, port, n, directory, scenario=None, interval=1, connect_rate=3000):
        kind = "scenario" if scenario else "twins"
        self.out_path = os.path.join(directory, f"{kind}-{n}.out")
        self.report = os.path.join(directory, f"{kind}-{n}.json")
        self.out = open(self.out_path, "wb")
        args = [simulator, "--broker-host", "127.0.0.1", "--broker-port", str(port),
                "--connect-rate", str(connect_rate), "--stats-interval", "1", "--stats-format", "json"]
        if scenario:
            path = os.path.join(directory, f"{kind}-{n}.yaml")
            with open(path, "w") as f:
                f.write(scenario)
            args += ["--scenario", path, "--report", self.report]
        else:
            args += ["--fleet", str(n), "--twin", "--seed", "1", "--interval", str(interval)]
        self.n = n
        self.started = time.monotonic()
        self.process = subprocess.Popen(args, stdout=self.out, stderr=subprocess.DEVNULL)

    def stats(self):
        with open(self.out_path, "rb") as f:
            lines = [line for line in f.read().splitlines() if line.startswith(b"{")]
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_connected(self, timeout=300):
        while time.monotonic() - self.started < timeout:
            stats = self.stats()
            if stats and stats[-1].get("connected") == self.n:
                return time.monotonic() - self.started
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        self.process.kill()
        raise SystemExit(f"{self.n} pumps did not connect: {self.stats()[-1:]}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        status = self.process.wait(120)
        self.out.close()
        return status


def steady_scenario(n, interval, seconds, ramp=None):
    stages = ""
    if ramp:
        stages += f"  - {{ name: ramp-up, duration: {ramp}s, connected: 100% }}\n"
    stages += f"  - {{ name: steady, duration: {seconds}s }}\n"
    return (f"name: bench\npumps: {n}\ninterval: {interval}\nseed: 1\n"
            "twin: { fault_rate: 0, initial_state: running }\n"
            f"stages:\n{stages}"
            "expect:\n  - { name: only valid commands, counter: commands_refused, max: 0 }\n")


def side_by_side(args, directory):
    """The scenario and the bare twin fleet at once, each with its own
    broker: the same machine load for both."""
    brokers = [Broker(directory), Broker(directory)]
    try:
        rss = {}
        cpu = {}
        for n in (args.small, args.n):
            scenario = steady_scenario(n, 1, 3600)
            runs = {"scenario": Run(args.simulator, brokers[0].port, n, directory, scenario=scenario),
                    "twins": Run(args.simulator, brokers[1].port, n, directory)}
            for run in runs.values():
                run.wait_connected()
            time.sleep(args.settle)
            for kind, run in runs.items():
                rss[(kind, n)] = rss_kb(run.process.pid)
            if n == args.n:
                before = {kind: (cpu_seconds(run.process.pid), time.monotonic()) for kind, run in runs.items()}
                time.sleep(args.window)
                for kind, run in runs.items():
                    c0, t0 = before[kind]
                    cpu[kind] = round(100 * (cpu_seconds(run.process.pid) - c0) / (time.monotonic() - t0), 2)
                for kind, run in runs.items():
                    rss[(kind, "end")] = rss_kb(run.process.pid)
            for run in runs.values():
                run.stop()
    finally:
        for broker in brokers:
            broker.stop()

    def slope(kind):
        return round((rss[(kind, args.n)] - rss[(kind, args.small)]) / (args.n - args.small), 2)

    summary = {
        "pumps": args.n,
        "window_s": args.window,
        "scenario_cpu_pct": cpu["scenario"],
        "twins_cpu_pct": cpu["twins"],
        "cpu_ratio": round(cpu["scenario"] / cpu["twins"], 3) if cpu["twins"] else None,
        "scenario_kb_per_pump": slope("scenario"),
        "twins_kb_per_pump": slope("twins"),
        "scenario_rss_kb": rss[("scenario", args.n)],
        "twins_rss_kb": rss[("twins", args.n)],
        "scenario_rss_kb_end": rss[("scenario", "end")],
        "twins_rss_kb_end": rss[("twins", "end")],
        "load": os.getloadavg(),
    }
    print(json.dumps({"summary": summary}), flush=True)
    s = summary
    print(f"\n{args.n} twin pumps, one record a second, side by side for {args.window:.0f} s "
          f"(load {s['load'][0]:.2f}):", file=sys.stderr)
    print(f"  CPU      scenario {s['scenario_cpu_pct']} %, twins alone {s['twins_cpu_pct']} %, "
          f"ratio {s['cpu_ratio']}   (goal <= 1.1)", file=sys.stderr)
    print(f"  memory   scenario {s['scenario_kb_per_pump']} KB per pump, twins alone {s['twins_kb_per_pump']} KB"
          f"   (goal <= 3 KB)", file=sys.stderr)


def big(args, directory):
    """One process, N pumps, a record every 2 s: the steady stage's
    punctuality and the verdict."""
    broker = Broker(directory)
    try:
        # A ramp the loop can take beside the records: on the shared 2-core
        # machine, 19,000 connects in 16 s kept the loop busy all through
        # them (with or without a scenario), which alone makes a run
        # inconclusive.
        ramp = max(10, round(args.n / args.ramp_rate))
        run = Run(args.simulator, broker.port, args.n, directory,
                  scenario=steady_scenario(args.n, 2, int(args.window), ramp=ramp), connect_rate=args.connect_rate)
        status = run.process.wait(ramp + args.window + 300)
        run.out.close()
    finally:
        broker.stop()
    stats = run.stats()
    steady = [s["punctualityP99"] * 1000 for s in stats if s.get("stage") == "steady" and "punctualityP99" in s]
    busy = [s["busy"] for s in stats if s.get("stage") == "steady" and "busy" in s]
    with open(run.report) as f:
        report = json.load(f)
    verdict = report["verdict"]
    summary = {
        "pumps": args.n,
        "interval_s": 2,
        "steady_s": args.window,
        "exit_status": status,
        "conclusive": verdict.get("conclusive"),
        "result": verdict.get("result"),
        "reasons": verdict.get("reasons"),
        "steady_p99_ms_worst_interval": round(max(steady), 2) if steady else None,
        "steady_p99_ms_median_interval": round(statistics.median(steady), 2) if steady else None,
        "run_p99_ms": report["histograms"]["punctuality"]["p99Us"] / 1000,
        "steady_busy_max": max(busy) if busy else None,
        "connected_at_end": report["counters"].get("connected"),
        "load": os.getloadavg(),
    }
    print(json.dumps({"summary": summary}), flush=True)
    s = summary
    print(f"\n{args.n} pumps in one process, a record every 2 s, steady for {args.window:.0f} s "
          f"(load {s['load'][0]:.2f}):", file=sys.stderr)
    print(f"  punctuality p99 in the steady stage: worst interval {s['steady_p99_ms_worst_interval']} ms, "
          f"median interval {s['steady_p99_ms_median_interval']} ms   (goal <= 10 ms); whole run "
          f"{s['run_p99_ms']} ms", file=sys.stderr)
    print(f"  verdict  {s['result']} (exit {s['exit_status']}), conclusive: {s['conclusive']} {s['reasons'] or ''}",
          file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--simulator", required=True)
    parser.add_argument("n", nargs="?", type=int)
    parser.add_argument("--big", action="store_true", help="one scenario of N (default 19000) pumps, 2 s interval")
    parser.add_argument("--small", type=int, default=100)
    parser.add_argument("--window", type=float, default=60)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--connect-rate", type=float, default=3000)
    parser.add_argument("--ramp-rate", type=float, default=300, help="--big: pumps per second of the ramp-up stage")
    args = parser.parse_args()
    if args.n is None:
        args.n = 19000 if args.big else 6000
    with tempfile.TemporaryDirectory() as directory:
        big(args, directory) if args.big else side_by_side(args, directory)


if __name__ == "__main__":
    main()
