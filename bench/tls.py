#!/usr/bin/env python3
"""TLS pumps beside plain ones, in one run against local mosquitto brokers
with a TLS listener and a CA made at run time. Called by bench/tls.sh.

Reports, for N pumps at one record per second:
  - CPU per record, TLS against plain (the same fleet, one after the other);
  - memory per pump in user space: the slope of resident memory between
    --small and N pumps, TLS and plain;
  - a reconnect storm: every pump's connection reset at once (ss -K on the
    broker's side, as a network failure would; needs root), the CPU the fleet
    spends until all are back, and how many of the handshakes were resumed;
    once against a broker that issues session tickets and once against one
    that issues none (OpenSSL's NumTickets = 0 in the broker's
    configuration), so that every handshake is a full one.
"""

import argparse
import contextlib
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet import free_port, rss_kb  # noqa: E402


def cpu_seconds(pid):
    """CPU time of every thread of the process, in nanoseconds' precision
    (the clock ticks of /proc/PID/stat come in hundredths of a second)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def openssl(directory, *arguments):
    subprocess.run(["openssl", *arguments], cwd=directory, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(directory, server_key):
    """A throwaway CA and a broker certificate for 127.0.0.1: EC P-256 keys
    as the tests make them, or an RSA 2048 key for the broker, as many
    brokers in service have (what a full handshake costs the broker depends
    on it)."""
    with open(os.path.join(directory, "req.cnf"), "w") as f:
        f.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    key = ec if server_key == "ec" else ["-newkey", "rsa:2048", "-nodes"]
    openssl(directory, "req", "-config", "req.cnf", "-x509", "-new", *ec, "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "2", "-subj", "/CN=Pump simulator bench CA (throwaway)", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl(directory, "req", "-config", "req.cnf", "-new", *key, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=bench-broker")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    openssl(directory, "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial",
            "1", "-days", "2", "-out", "server.crt", "-extfile", "server.ext")
    return os.path.join(directory, "ca.crt")


class Broker:
    """mosquitto with a plain and a TLS listener. Without tickets, its
    OpenSSL issues no session tickets, so no TLS 1.3 session can be
    resumed."""

    def __init__(self, directory, name, tickets=True):
        self.port = free_port()
        self.tls_port = free_port()
        conf = os.path.join(directory, f"{name}.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\n"
                    f"listener {self.tls_port} 127.0.0.1\n"
                    f"certfile {directory}/server.crt\nkeyfile {directory}/server.key\n"
                    "allow_anonymous true\npersistence false\nmax_connections -1\nuser root\nlog_type none\n")
        environment = dict(os.environ)
        if not tickets:
            openssl_conf = os.path.join(directory, f"{name}-openssl.cnf")
            with open(openssl_conf, "w") as f:
                f.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                        "[tls]\nNumTickets = 0\n")
            environment["OPENSSL_CONF"] = openssl_conf
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=environment)
        for port in (self.port, self.tls_port):
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            else:
                raise SystemExit("mosquitto did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Fleet:
    """One `pump-simulator --fleet N` process and its JSON stats lines."""

    verbose = False  # every pump's lines into the output file, for a look afterwards (--keep)

    def __init__(self, simulator, port, n, rate, directory, name, tls_ca=None):
        self.n = n
        self.out_path = os.path.join(directory, f"{name}.out")
        self.out = open(self.out_path, "wb")
        arguments = [simulator, "--fleet", str(n), "--broker-host", "127.0.0.1", "--broker-port", str(port),
                     "--interval", "1", "--connect-rate", str(rate), "--stats-interval", "0.25",
                     "--stats-format", "json"]
        if tls_ca:
            arguments += ["--broker-tls", "--broker-ca-file", tls_ca]
        if Fleet.verbose:
            arguments.append("--verbose")
        self.started = time.monotonic()
        self.process = subprocess.Popen(arguments, stdout=self.out, stderr=subprocess.DEVNULL)

    def stats(self):
        with open(self.out_path, "rb") as f:
            lines = [line for line in f.read().splitlines() if line.startswith(b"{")]
        return json.loads(lines[-1]) if lines else {}

    def wait(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            stats = self.stats()
            if condition(stats):
                return stats
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise SystemExit(f"the fleet of {self.n} did not get {what}: {self.stats()}")

    def connect_all(self):
        self.wait(lambda s: s.get("connected") == self.n, 300, "connected")
        return time.monotonic() - self.started

    def window(self, seconds):
        """CPU in % of a core and records per second over the window."""
        c0, t0, p0 = cpu_seconds(self.process.pid), time.monotonic(), self.stats().get("published", 0)
        time.sleep(seconds)
        c1, t1, p1 = cpu_seconds(self.process.pid), time.monotonic(), self.stats().get("published", 0)
        return 100 * (c1 - c0) / (t1 - t0), (p1 - p0) / (t1 - t0)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(60)
        self.out.close()


def drop_all(port):
    """Destroys the broker's side of every TCP connection to `port` (ss -K:
    root or CAP_NET_ADMIN, and a kernel with INET_DIAG_DESTROY), as a
    network failure would: each pump's connection is reset."""
    done = subprocess.run(["ss", "-K", "-t", "-n", "state", "established", f"( sport = :{port} )"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"ss -K failed: {done.stderr.strip()} (it needs root and INET_DIAG_DESTROY)")


def storm(fleet, broker, settle):
    """Drops every pump's connection at once; the CPU the fleet spent from
    then until every pump is back, less what it spends per second anyway."""
    w0, wt0 = cpu_seconds(broker.process.pid), time.monotonic()
    baseline_pct, _ = fleet.window(settle)
    broker_baseline = (cpu_seconds(broker.process.pid) - w0) / (time.monotonic() - wt0)
    before = fleet.stats()
    b0 = cpu_seconds(broker.process.pid)
    c0, t0 = cpu_seconds(fleet.process.pid), time.monotonic()
    drop_all(broker.tls_port)
    fleet.wait(lambda s: s.get("sessionsLost", 0) - before.get("sessionsLost", 0) >= fleet.n, 30,
               "its connections dropped (is every connection reset by ss -K?)")
    after = fleet.wait(lambda s: s.get("reconnects", 0) - before.get("reconnects", 0) >= fleet.n
                       and s.get("connected") == fleet.n, 300, "back after its connections were dropped")
    c1, t1 = cpu_seconds(fleet.process.pid), time.monotonic()
    b1 = cpu_seconds(broker.process.pid)
    spent = (c1 - c0) - baseline_pct / 100 * (t1 - t0)
    time.sleep(5)  # settle, as before the window
    return {"storm_s": round(t1 - t0, 2), "storm_cpu_s": round(spent, 3),
            "rss_kb_after_storm": rss_kb(fleet.process.pid),
            "storm_us_per_reconnect": round(spent / fleet.n * 1e6, 1),
            # The broker's side of the same storm, less its own CPU per second.
            "broker_storm_cpu_s": round((b1 - b0) - broker_baseline * (t1 - t0), 3),
            "baseline_cpu_pct": round(baseline_pct, 2),
            "resumed": after.get("tlsHandshakesResumed", 0) - before.get("tlsHandshakesResumed", 0),
            "full": after.get("tlsHandshakesFull", 0) - before.get("tlsHandshakesFull", 0),
            "reconnects": after.get("reconnects", 0) - before.get("reconnects", 0)}


def run(simulator, broker, n, window, rate, directory, tls_ca, name, storm_settle=None):
    fleet = Fleet(simulator, broker.tls_port if tls_ca else broker.port, n, rate, directory, name, tls_ca)
    try:
        connect_s = fleet.connect_all()
        time.sleep(5)  # settle
        cpu_pct, records = fleet.window(window)
        result = {"n": n, "tls": bool(tls_ca), "connect_s": round(connect_s, 2), "cpu_pct": round(cpu_pct, 2),
                  "records_per_s": round(records, 1), "rss_kb": rss_kb(fleet.process.pid)}
        result["cpu_us_per_record"] = round(cpu_pct / 100 / records * 1e6, 2) if records else None
        if tls_ca:
            stats = fleet.stats()
            result["handshakes_full"] = stats.get("tlsHandshakesFull")
            result["handshakes_resumed"] = stats.get("tlsHandshakesResumed")
        if storm_settle is not None:
            result.update(storm(fleet, broker, storm_settle))
        return result
    finally:
        fleet.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--simulator", required=True)
    parser.add_argument("n", nargs="?", type=int, default=2000)
    parser.add_argument("window", nargs="?", type=float, default=60)
    parser.add_argument("--small", type=int, default=100)
    parser.add_argument("--small-window", type=float, default=10,
                        help="window of the small runs, which only give the memory slope")
    parser.add_argument("--connect-rate", type=float, default=3000)
    parser.add_argument("--runs", type=int, default=1, help="repeat the whole comparison; medians are reported")
    parser.add_argument("--no-storm", action="store_true", help="skip the reconnect storms")
    parser.add_argument("--server-key", choices=("ec", "rsa"), default="ec",
                        help="the broker certificate's key: EC P-256 (default) or RSA 2048")
    parser.add_argument("--keep", metavar="DIR",
                        help="work in DIR and leave it there, with every pump's lines in the fleets' output files")
    args = parser.parse_args()
    Fleet.verbose = bool(args.keep)

    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit[1], limit[1]))
    summaries = []
    with (contextlib.nullcontext(os.path.abspath(args.keep)) if args.keep else tempfile.TemporaryDirectory()) \
            as directory:
        os.makedirs(directory, exist_ok=True)
        ca = make_certificates(directory, args.server_key)
        broker = Broker(directory, "broker")
        no_tickets = None
        try:
            if not args.no_storm:
                no_tickets = Broker(directory, "no-tickets", tickets=False)
            for number in range(1, args.runs + 1):
                results = {}
                for tls in (False, True):
                    for n in (args.small, args.n):
                        window = args.small_window if n == args.small else args.window
                        name = f"{'tls' if tls else 'plain'}-{n}-{number}"
                        results[(tls, n)] = run(args.simulator, broker, n, window, args.connect_rate, directory,
                                                ca if tls else None, name,
                                                storm_settle=10 if tls and n == args.n and not args.no_storm
                                                else None)
                        print(json.dumps({"run": number, **results[(tls, n)]}), flush=True)
                summary = summarise(results, args)
                if not args.no_storm:
                    full = run(args.simulator, no_tickets, args.n, 10, args.connect_rate, directory, ca,
                               f"tls-no-tickets-{number}", storm_settle=10)
                    print(json.dumps({"run": number, "broker": "no tickets", **full}), flush=True)
                    summary["storm_full_cpu_s"] = full["storm_cpu_s"]
                    summary["broker_storm_full_cpu_s"] = full["broker_storm_cpu_s"]
                    summary["storm_full_us_per_reconnect"] = full["storm_us_per_reconnect"]
                    summary["storm_full_handshakes"] = (full["full"], full["resumed"])
                print(json.dumps({"summary": summary}), flush=True)
                summaries.append(summary)
        finally:
            broker.stop()
            if no_tickets:
                no_tickets.stop()
    report(summaries, args)


def summarise(results, args):
    def slope(tls):
        return (results[(tls, args.n)]["rss_kb"] - results[(tls, args.small)]["rss_kb"]) / (args.n - args.small)

    plain, tls = results[(False, args.n)], results[(True, args.n)]
    summary = {
        "pumps": args.n,
        "plain_kb_per_pump": round(slope(False), 2), "tls_kb_per_pump": round(slope(True), 2),
        "plain_cpu_pct": plain["cpu_pct"], "tls_cpu_pct": tls["cpu_pct"],
        "plain_us_per_record": plain["cpu_us_per_record"], "tls_us_per_record": tls["cpu_us_per_record"],
        "cpu_ratio": round(tls["cpu_us_per_record"] / plain["cpu_us_per_record"], 2)
        if plain["cpu_us_per_record"] and tls["cpu_us_per_record"] else None,
        "plain_connect_s": plain["connect_s"], "tls_connect_s": tls["connect_s"],
        "tls_rss_kb": tls["rss_kb"], "plain_rss_kb": plain["rss_kb"],
    }
    if "storm_cpu_s" in tls:
        # The same fleet after every pump has reconnected once.
        summary["tls_kb_per_pump_after_storm"] = round(
            (tls["rss_kb_after_storm"] - results[(True, args.small)]["rss_kb"]) / (args.n - args.small), 2)
        summary["storm_resumed_cpu_s"] = tls["storm_cpu_s"]
        summary["broker_storm_resumed_cpu_s"] = tls["broker_storm_cpu_s"]
        summary["storm_resumed_us_per_reconnect"] = tls["storm_us_per_reconnect"]
        summary["storm_resumed_handshakes"] = (tls["full"], tls["resumed"])
    return summary


def report(summaries, args):
    def median(key):
        values = [s[key] for s in summaries if s.get(key) is not None]
        return round(statistics.median(values), 2) if values else None

    runs = len(summaries)
    print(f"\n{args.n} pumps, one record per pump per second, {args.window:.0f} s window, "
          f"{runs} run{'s' if runs > 1 else ''} (medians), broker certificate {args.server_key.upper()}:",
          file=sys.stderr)
    print(f"  memory   plain {median('plain_kb_per_pump'):6.2f} KB per pump   TLS {median('tls_kb_per_pump'):6.2f} KB"
          "   (goal for TLS <= 8 KB)", file=sys.stderr)
    if "tls_kb_per_pump_after_storm" in summaries[0]:
        print(f"           TLS after every pump reconnected once: {median('tls_kb_per_pump_after_storm'):6.2f} KB",
              file=sys.stderr)
    print(f"  CPU      plain {median('plain_us_per_record'):6.2f} us per record   TLS "
          f"{median('tls_us_per_record'):6.2f} us   ratio {median('cpu_ratio')}   (goal <= 1.3)", file=sys.stderr)
    print(f"           plain {median('plain_cpu_pct'):6.2f} % of a core   TLS {median('tls_cpu_pct'):6.2f} %",
          file=sys.stderr)
    print(f"  connect  all in plain {median('plain_connect_s')} s   TLS {median('tls_connect_s')} s "
          f"at {args.connect_rate:.0f}/s", file=sys.stderr)
    if "storm_resumed_cpu_s" in summaries[0]:
        last = summaries[-1]
        print(f"  storm    {args.n} reconnects: resumed {median('storm_resumed_cpu_s')} s of CPU "
              f"({median('storm_resumed_us_per_reconnect')} us each; full/resumed handshakes "
              f"{last['storm_resumed_handshakes']})", file=sys.stderr)
        print(f"           without tickets {median('storm_full_cpu_s')} s of CPU "
              f"({median('storm_full_us_per_reconnect')} us each; full/resumed handshakes "
              f"{last['storm_full_handshakes']})", file=sys.stderr)
        print(f"           the broker meanwhile: resumed {median('broker_storm_resumed_cpu_s')} s of CPU, without "
              f"tickets {median('broker_storm_full_cpu_s')} s", file=sys.stderr)


if __name__ == "__main__":
    main()
