"""scripts/fleet-local.sh: one fleet as K shard processes on this machine.

Against a real mosquitto with the built program: every pump plays once
across the shards, SIGTERM stops them all cleanly and the summed final line
covers every pump. Against a stand-in program, where a shard has to fail or
stop on cue: the others are stopped and the status is passed on, the
options reach every shard, and usage errors stop before any shard starts."""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = None
PROGRAM = None
BASH = None

# A safety net against a hang; no test measures time.
PATIENCE = 60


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


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Mosquitto:
    """A broker on a free loopback port that lets anyone in and logs every
    connect and disconnect to a file."""

    def __init__(self, directory):
        self.log_path = os.path.join(directory, "mosquitto.log")
        conf = os.path.join(directory, "mosquitto.conf")
        for attempt in range(3):  # the probed port may be taken meanwhile
            self.port = free_port()
            with open(conf, "w") as f:
                f.write(f"listener {self.port} 127.0.0.1\n"
                        "allow_anonymous true\n"
                        "persistence false\n"
                        # As root, mosquitto would switch to a user that
                        # cannot write this private directory.
                        "user root\n"
                        f"log_dest file {self.log_path}\n"
                        "log_type all\n"
                        "connection_messages true\n")
            self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            if wait_until(lambda: self.process.poll() is not None or can_connect(self.port), 10) and \
                    self.process.poll() is None:
                return
            self.stop()
        raise RuntimeError("mosquitto does not listen")

    def log(self):
        return read(self.log_path)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Subscriber:
    """mosquitto_sub on pump/status/#, each message a line of topic and
    payload in a file."""

    def __init__(self, broker, directory):
        self.path = os.path.join(directory, "subscriber.out")
        self.file = open(self.path, "w")
        # Line-buffered, or the debug line that says the subscription is
        # live would sit in a pipe buffer.
        self.process = subprocess.Popen(
            ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "pump/status/#",
             "-V", "mqttv311", "-v", "-d"], stdout=self.file, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: "SUBACK" in read(self.path), 10):
            raise RuntimeError("mosquitto_sub did not subscribe")

    def records(self):
        """(topic, payload) for each message so far."""
        out = []
        for line in read(self.path).splitlines():
            if line.startswith("Client ") or line.startswith("Subscribed (mid") or " " not in line:
                continue
            topic, payload = line.split(" ", 1)
            out.append((topic, payload))
        return out

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.file.close()


def run_script(args, directory, env=None):
    """Starts the script with its output in files; returns the process and
    the paths of its standard output and standard error."""
    out, err = os.path.join(directory, "script.out"), os.path.join(directory, "script.err")
    environment = dict(os.environ)
    # Never a developer's own settings file.
    environment["XDG_CONFIG_HOME"] = directory
    environment.update(env or {})
    with open(out, "w") as o, open(err, "w") as e:
        process = subprocess.Popen([BASH, SCRIPT] + args, stdout=o, stderr=e, stdin=subprocess.DEVNULL,
                                   env=environment)
    return process, out, err


def finish(process):
    try:
        return process.wait(PATIENCE)
    except subprocess.TimeoutExpired:
        # SIGTERM first, which the script passes on to its shards.
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        raise AssertionError("the script did not end")


SHARD_FINAL = re.compile(r"^\[(\d+)/(\d+)\] (\{.*\"final\":true\})$")


def shard_finals(stderr):
    """The final stats line of each shard, as shown on standard error."""
    return {int(m.group(1)): json.loads(m.group(3))
            for m in map(SHARD_FINAL.match, stderr.splitlines()) if m}


class RealShards(unittest.TestCase):
    N = 40

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fleet-local-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.broker = Mosquitto(self.dir)
        self.addCleanup(self.broker.stop)
        self.subscriber = Subscriber(self.broker, self.dir)
        self.addCleanup(self.subscriber.stop)

    def test_two_shards_play_every_pump_once_and_sum_to_the_whole_fleet(self):
        expected = {f"fl-{n:03d}" for n in range(1, self.N + 1)}
        process, out, err = run_script(
            [str(self.N), "2", "--broker-host", "127.0.0.1", "--broker-port", str(self.broker.port),
             "--device-id", "fl-{n:3}", "--interval", "1", "--stats-interval", "1", "--connect-rate", "1000",
             "--verbose"], self.dir, {"PUMP_SIMULATOR": PROGRAM})
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))

        def reporting():
            return {topic.removeprefix("pump/status/") for topic, _ in self.subscriber.records()}
        self.assertTrue(wait_until(lambda: reporting() >= expected), read(err)[-3000:])
        # A second round from every pump: a pump played twice would have
        # connected twice by now.
        self.assertTrue(wait_until(lambda: min(collections.Counter(
            topic for topic, _ in self.subscriber.records()).values()) >= 2))

        process.send_signal(signal.SIGTERM)
        self.assertEqual(0, finish(process), read(err)[-3000:])
        stderr = read(err)

        records = self.subscriber.records()
        self.assertEqual(expected, {topic.removeprefix("pump/status/") for topic, _ in records})
        for topic, payload in records:
            self.assertEqual(topic.removeprefix("pump/status/"), json.loads(payload)["deviceId"])

        # Each pump connected once, in one shard, and both shards played.
        connects = re.findall(r"^\[(\d)/2\] \[(fl-\d{3})\] ✅ MQTT 连接成功$", stderr, re.M)
        self.assertEqual({i: 1 for i in expected}, dict(collections.Counter(pump for _, pump in connects)))
        self.assertEqual({"0", "1"}, {shard for shard, _ in connects})
        # The broker agrees, and every pump said goodbye with DISCONNECT.
        log = self.broker.log()
        connected = collections.Counter(re.findall(r"New client connected from \S+ as hydrant_client_(fl-\d{3})", log))
        self.assertEqual({i: 1 for i in expected}, dict(connected))
        def said_goodbye():
            return collections.Counter(re.findall(r"Client hydrant_client_(fl-\d{3}) disconnected\.", self.broker.log()))
        self.assertTrue(wait_until(lambda: said_goodbye() == {i: 1 for i in expected}), self.broker.log()[-3000:])

        lines = read(out).splitlines()
        self.assertEqual(1, len(lines), read(out))
        total = json.loads(lines[0])
        self.assertEqual(self.N, total["pumps"])
        self.assertTrue(total["final"])
        self.assertEqual(2, total["shards"])
        self.assertEqual(0, total["sessionsLost"])
        self.assertGreaterEqual(total["published"], 2 * self.N)
        finals = shard_finals(stderr)
        self.assertEqual({0, 1}, set(finals))
        for key in ("pumps", "connected", "published", "commands", "sessionsLost", "connectFailures", "reconnects"):
            self.assertEqual(finals[0][key] + finals[1][key], total[key], key)
        self.assertEqual(max(finals[0]["elapsed"], finals[1]["elapsed"]), total["elapsed"])
        self.assertIn("[sum 2/2] 🏁", stderr)


# A stand-in for the program: it writes down its arguments and plays its
# shard's part of STUB_PLAN: "fail" (shard 1 gives up with status 3 once
# shard 0 runs), "quick" (every shard ends at once), "run" (every shard runs
# until SIGTERM). Each final line counts 5 pumps and its shard's records.
STUB = r"""#!/usr/bin/env bash
shard=""; previous=""
for a in "$@"; do
  [ "$previous" = --shard ] && shard=${a%/*}
  previous=$a
done
printf '%s\n' "$@" > "$STUB_DIR/args-$shard"
final() { echo "{\"elapsed\":$1,\"pumps\":5,\"connected\":0,\"published\":$2,\"final\":true}"; }
case "$STUB_PLAN:$shard" in
  fail:1)
    while [ ! -e "$STUB_DIR/running-0" ]; do sleep 0.02; done
    echo "shard 1 gives up" >&2
    final 0.5 7
    exit 3 ;;
  quick:*)
    final 0.1 1 ;;
  *)
    trap 'touch "$STUB_DIR/stopped-$shard"; final 1.5 $((10 + shard)); exit 0' TERM
    echo $$ > "$STUB_DIR/running-$shard"
    while :; do sleep 0.05; done ;;
esac
"""


class StandInShards(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fleet-local-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.stub = os.path.join(self.dir, "pump-simulator")
        with open(self.stub, "w") as f:
            f.write(STUB)
        os.chmod(self.stub, 0o755)
        self.addCleanup(self.end_stray_shards)

    def end_stray_shards(self):
        """Shards that a broken script left running, by the pids they wrote."""
        for name in os.listdir(self.dir):
            if name.startswith("running-") and not os.path.exists(os.path.join(self.dir, "stopped-" + name[8:])):
                try:
                    os.kill(int(read(os.path.join(self.dir, name))), signal.SIGKILL)
                except (ValueError, ProcessLookupError):
                    pass

    def run_stub(self, args, plan):
        return run_script(args, self.dir, {"PUMP_SIMULATOR": self.stub, "STUB_DIR": self.dir, "STUB_PLAN": plan})

    def started_shards(self):
        return sorted(name for name in os.listdir(self.dir) if name.startswith("args-"))

    def total(self, out):
        lines = read(out).splitlines()
        self.assertEqual(1, len(lines), read(out))
        return json.loads(lines[0])

    def test_a_failing_shard_stops_the_others_and_its_status_is_the_scripts(self):
        process, out, err = self.run_stub(["10", "2", "--broker-host", "broker.test", "--interval", "3"], "fail")
        self.assertEqual(3, finish(process), read(err))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "stopped-0")), "shard 0 got no SIGTERM")
        stderr = read(err)
        self.assertIn("[1/2] shard 1 gives up\n", stderr)
        self.assertIn("[1/2] ended with status 3", stderr)
        # Both ended with a final line: the sum has both.
        total = self.total(out)
        self.assertEqual((10, 7 + 10, 1.5, 2), (total["pumps"], total["published"], total["elapsed"], total["shards"]))
        # The options reach every shard after the script's own.
        for shard in (0, 1):
            self.assertEqual(["--fleet", "10", "--shard", f"{shard}/2", "--stats-format", "json",
                              "--broker-host", "broker.test", "--interval", "3"],
                             read(os.path.join(self.dir, f"args-{shard}")).splitlines())

    def test_a_signal_stops_every_shard_and_the_script_exits_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                for name in os.listdir(self.dir):
                    if name.startswith(("running-", "stopped-", "args-")):
                        os.remove(os.path.join(self.dir, name))
                process, out, err = self.run_stub(["6", "3"], "run")
                self.assertTrue(wait_until(lambda: all(
                    os.path.exists(os.path.join(self.dir, f"running-{i}")) for i in range(3))), read(err))
                process.send_signal(sig)
                self.assertEqual(0, finish(process), read(err))
                for i in range(3):
                    self.assertTrue(os.path.exists(os.path.join(self.dir, f"stopped-{i}")), i)
                total = self.total(out)
                self.assertEqual((15, 10 + 11 + 12, 3), (total["pumps"], total["published"], total["shards"]))

    def test_each_shard_serves_its_metrics_on_its_own_port(self):
        for given, ports in (
                (["--metrics-port", "9464"], [["--metrics-port", "9464"], ["--metrics-port", "9465"],
                                              ["--metrics-port", "9466"]]),
                (["--metrics-port=9464"], [["--metrics-port=9464"], ["--metrics-port=9465"], ["--metrics-port=9466"]]),
                # Any free port: the same word for all.
                (["--metrics-port", "0"], [["--metrics-port", "0"]] * 3)):
            with self.subTest(given=given):
                for name in self.started_shards():
                    os.remove(os.path.join(self.dir, name))
                process, out, err = self.run_stub(["30", "3", "--metrics-address", "0.0.0.0"] + given + ["-x"],
                                                  "quick")
                self.assertEqual(0, finish(process), read(err))
                for shard in range(3):
                    self.assertEqual(["--metrics-address", "0.0.0.0"] + ports[shard] + ["-x"],
                                     read(os.path.join(self.dir, f"args-{shard}")).splitlines()[6:])

    def test_one_shard_per_core_and_never_more_shards_than_pumps(self):
        cores = len(os.sched_getaffinity(0))
        for n, shards in ((1000, cores), (1, 1)):
            with self.subTest(n=n):
                for name in self.started_shards():
                    os.remove(os.path.join(self.dir, name))
                process, out, err = self.run_stub([str(n)], "quick")
                self.assertEqual(0, finish(process), read(err))
                self.assertEqual(sorted(f"args-{i}" for i in range(shards)), self.started_shards())
                self.assertIn(f"--shard\n{shards - 1}/{shards}\n", read(os.path.join(self.dir, f"args-{shards - 1}")))
                self.assertEqual(shards, self.total(out)["shards"])

    def test_usage_errors_start_no_shard(self):
        cases = [
            ([], {}, "number of pumps is missing"),
            (["many"], {}, "N \"many\""),
            (["0"], {}, "N \"0\""),
            (["-5"], {}, "N \"-5\""),
            (["10", "0"], {}, "K \"0\""),
            (["3", "4"], {}, "K (4) is more than N (3)"),
            (["10", "2", "--shard", "1/2"], {}, "--shard is set by this script"),
            (["10", "2", "--stats-format=text"], {}, "--stats-format is set by this script"),
            (["10", "--fleet", "5"], {}, "--fleet is set by this script"),
            (["10", "2", "--headless"], {}, "--headless is not for a fleet"),
            (["10", "2"], {"PUMP_SIMULATOR": "/nonexistent/pump-simulator"}, "not an executable file"),
        ]
        for args, env, said in cases:
            with self.subTest(args=args, env=env):
                process, out, err = run_script(args, self.dir, {"PUMP_SIMULATOR": self.stub, "STUB_DIR": self.dir,
                                                                "STUB_PLAN": "quick", **env})
                self.assertEqual(2, finish(process))
                self.assertIn(said, read(err))
                self.assertEqual("", read(out))
                self.assertEqual([], self.started_shards())


def main():
    global SCRIPT, PROGRAM, BASH
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--bash", default="bash")
    args, rest = parser.parse_known_args()
    SCRIPT, PROGRAM, BASH = args.script, args.program, args.bash
    missing = [tool for tool in ("mosquitto", "mosquitto_sub", "stdbuf") if not shutil.which(tool)]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
