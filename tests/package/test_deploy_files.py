"""The deployment files: systemd units, the container file and the
Kubernetes Job. Neither a container engine nor a cluster is at hand, so
these check what those would reject or get wrong: the files parse, their
parts agree with each other and with the program, and the sizing figures
hold for the pumps a shard carries."""

import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deployfiles as df  # noqa: E402

SOURCE = None
VERSION = None

PROGRAM = "/usr/bin/pump-simulator"
UNITS = ("pump-simulator@.service", "pump-fleet@.service")
CONFIG_DIR = "/etc/pump-simulator/"
BROKER_VARIABLES = {"PUMP_SIMULATOR_BROKER_HOST", "PUMP_SIMULATOR_BROKER_PORT",
                    "PUMP_SIMULATOR_BROKER_USER", "PUMP_SIMULATOR_BROKER_PASSWORD"}
# Measured sizing (docs/scaling.md): per pump over TLS, user space (22.2 KB
# once every pump has reconnected) and the kernel's socket objects (3.7 KB),
# and fixed memory (28 MB); cores per pump reporting once a second.
MEMORY_PER_PUMP = 27 * 1024
MEMORY_BASE = 30 * 2**20
CORES_PER_PUMP = 0.15 / 6000
DESCRIPTORS_PER_PUMP = 1


def path(*parts):
    return os.path.join(SOURCE, *parts)


def service(name):
    return df.read_unit(path("deploy", "systemd", name))["Service"]


def single(section, key):
    values = section.get(key, [])
    if len(values) != 1:
        raise AssertionError(f"{key}= appears {len(values)} times, wanted once")
    return values[0]


class SystemdUnits(unittest.TestCase):
    def test_units_parse_and_supervise_the_program(self):
        for name in UNITS:
            with self.subTest(unit=name):
                unit = df.read_unit(path("deploy", "systemd", name))
                self.assertEqual({"Unit", "Service", "Install"}, set(unit))
                s = unit["Service"]
                argv = single(s, "ExecStart").split()
                self.assertEqual(PROGRAM, argv[0], "the path the package installs to")
                # Exit 1 (session lost) is restarted, SIGTERM's 0 is not,
                # and a usage error (2) would only repeat.
                self.assertEqual("on-failure", single(s, "Restart"))
                self.assertTrue(single(s, "RestartSec"))
                self.assertIn("2", single(s, "RestartPreventExitStatus").split())
                dedicated = single(s, "DynamicUser") == "yes" if "DynamicUser" in s else \
                    single(s, "User") not in ("", "root", "0")
                self.assertTrue(dedicated, "the service must not run as root")
                self.assertIn("multi-user.target", single(unit["Install"], "WantedBy"))

    def test_secrets_come_from_root_only_files_as_credentials(self):
        for name in UNITS:
            with self.subTest(unit=name):
                s = service(name)
                line = single(s, "ExecStart")
                loaded = {}
                for value in s.get("LoadCredential", []):
                    credential, _, source = value.partition(":")
                    loaded[credential] = source
                used = set(re.findall(r"\$\{CREDENTIALS_DIRECTORY\}/([^\s/]+)", line))
                self.assertIn("broker-password", used)
                self.assertEqual(used, set(loaded), "every credential used is loaded, and no other")
                for source in loaded.values():
                    self.assertTrue(source.startswith(CONFIG_DIR), source)
                self.assertEqual(
                    "${CREDENTIALS_DIRECTORY}/broker-password",
                    df.option_value(line.split(), "--broker-password-file"))
                self.assertNotIn("PASSWORD", line)

    def test_headless_unit_runs_one_pump_named_by_the_instance(self):
        argv = df.expand_exec(single(service("pump-simulator@.service"), "ExecStart"),
                              "KTV42BD3E008817", {"CREDENTIALS_DIRECTORY": "/run/credentials/x"})
        self.assertIn("--headless", argv)
        self.assertEqual("KTV42BD3E008817", df.option_value(argv, "--device-id"))
        self.assertEqual("/run/credentials/x/pump-simulator.ini", df.option_value(argv, "--config"))

    def test_fleet_unit_takes_its_shard_from_the_instance_and_the_rest_from_the_env_file(self):
        s = service("pump-fleet@.service")
        self.assertEqual(CONFIG_DIR + "fleet.env", single(s, "EnvironmentFile"))
        example = df.read_env_file(path("deploy", "systemd", "fleet.env"))
        line = single(s, "ExecStart")
        self.assertEqual(set(), df.exec_variables(line) - set(example) - {"CREDENTIALS_DIRECTORY"},
                         "every variable the command uses is in the example env file")
        self.assertEqual(set(), {k for k in example if k.startswith("PUMP_SIMULATOR_")} - BROKER_VARIABLES,
                         "broker variables are spelled as the program reads them")
        self.assertNotIn("PUMP_SIMULATOR_BROKER_PASSWORD", example, "the password is a credential")

        argv = df.expand_exec(line, "3", dict(example, CREDENTIALS_DIRECTORY="/run/c"))
        size, shards = int(example["PUMP_FLEET_SIZE"]), int(example["PUMP_FLEET_SHARDS"])
        self.assertEqual(str(size), df.option_value(argv, "--fleet"))
        self.assertEqual(f"3/{shards}", df.option_value(argv, "--shard"))
        self.assertEqual("json", df.option_value(argv, "--stats-format"))
        # Room for the whole example fleet even when it runs as one shard.
        self.assertGreaterEqual(int(single(s, "LimitNOFILE")), DESCRIPTORS_PER_PUMP * size + 64)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_accepts_every_line(self):
        # verify exits 0 even for lines it ignores, so its output is the
        # verdict; a broken copy shows that it does complain here.
        with tempfile.TemporaryDirectory() as tmp:
            stub = os.path.join(tmp, "program")
            with open(stub, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(stub, 0o755)
            units = []
            for name in UNITS:
                with open(path("deploy", "systemd", name)) as f:
                    text = f.read().replace(PROGRAM, stub)  # not installed here
                units.append(os.path.join(tmp, name.replace("@", "@7")))
                with open(units[-1], "w") as f:
                    f.write(text)
            broken = os.path.join(tmp, "broken@7.service")
            with open(broken, "w") as f:
                f.write(f"[Service]\nExecStart={stub}\nRestart=on-failur\n")

            def verify(paths):
                r = subprocess.run(["systemd-analyze", "verify", "--man=no", *paths],
                                   capture_output=True, text=True, timeout=60)
                return (r.stdout + r.stderr).strip()

            self.assertEqual("", verify(units))
            self.assertIn("on-failur", verify([broken]))


class ContainerFile(unittest.TestCase):
    def setUp(self):
        self.steps = df.read_containerfile(path("deploy", "container", "Containerfile"))

    def instruction(self, name):
        found = [args for op, args in self.steps if op == name]
        self.assertEqual(1, len(found), f"one {name} wanted")
        return found[0]

    def stages(self):
        """[(FROM arguments, [(op, args), ...])] per build stage."""
        stages = []
        for op, args in self.steps:
            if op == "FROM":
                stages.append((args, []))
            else:
                stages[-1][1].append((op, args))
        return stages

    def test_builds_the_program_without_the_window_on_debian_12(self):
        stages = self.stages()
        self.assertEqual(2, len(stages), "a build stage and a runtime stage")
        (build_from, build), (runtime_from, runtime) = stages
        self.assertEqual("debian:12", build_from.split()[0])
        self.assertEqual("debian:12-slim", runtime_from)
        run = " ".join(args for op, args in build if op == "RUN")
        self.assertRegex(run, r"cmake -S \S+ -B \S+ .*-DPUMP_GUI=OFF", "the build without Qt")
        copied = [args for op, args in runtime if op == "COPY"]
        self.assertEqual(1, len(copied))
        self.assertTrue(copied[0].startswith("--from=build "), "only the program comes from the build stage")
        self.assertTrue(copied[0].endswith(" /usr/bin/pump-simulator"))

    def test_the_runtime_stage_installs_no_qt_and_no_x_libraries(self):
        runtime = self.stages()[-1][1]
        run = " ".join(args for op, args in runtime if op == "RUN")
        install = re.search(r"apt-get install ([^&;]*)", run)
        self.assertTrue(install)
        packages = [w for w in install.group(1).split() if not w.startswith("-")]
        self.assertIn("--no-install-recommends", install.group(1).split())
        for package in packages:
            with self.subTest(package=package):
                self.assertNotRegex(package, r"qt|^libx|xcb|^libgl|^libegl|wayland|font",
                                    "a window's library in an image without a window")
        # The libraries the program links, and the trusted CAs for TLS.
        for needed in ["libmosquitto1", "libssl3", "libuv1", "libmicrohttpd12", "libyaml-cpp0.7", "ca-certificates"]:
            self.assertIn(needed, packages)
        self.assertIn("rm -rf /var/lib/apt/lists/*", run)

    def test_runs_the_program_as_a_numeric_non_root_user(self):
        user, _, group = self.instruction("USER").partition(":")
        self.assertTrue(user.isdigit() and int(user) > 0, "numeric, so runAsNonRoot can check it")
        self.assertTrue(group.isdigit() and int(group) > 0)
        names = [op for op, _ in self.steps]
        self.assertGreater(names.index("USER"), max(i for i, n in enumerate(names) if n == "RUN"),
                           "installing needs root; only what follows runs as the user")
        useradd = re.search(r"useradd [^&;]*--uid (\d+)", " ".join(a for o, a in self.steps if o == "RUN"))
        self.assertTrue(useradd)
        self.assertEqual(user, useradd.group(1), "the user exists in the image")

    def test_entrypoint_is_the_program_in_exec_form(self):
        import json
        self.assertEqual(["pump-simulator"], json.loads(self.instruction("ENTRYPOINT")))
        self.assertIsInstance(json.loads(self.instruction("CMD")), list)

    def test_context_ignore_file_sends_the_sources_but_no_build_trees(self):
        patterns = df.read_ignore_file(path("deploy", "container", "Containerfile.dockerignore"))
        for name, ignored in [("src", False), ("CMakeLists.txt", False), ("cmake", False),
                              (".git", True), ("build", True), ("build-server", True),
                              (f"pump-simulator_{VERSION}_amd64.deb", True)]:
            with self.subTest(name=name):
                self.assertEqual(ignored, df.ignored_by(patterns, name))


class KubernetesJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import yaml
        with open(path("deploy", "kubernetes", "fleet-job.yaml"), encoding="utf-8") as f:
            documents = [d for d in yaml.safe_load_all(f) if d is not None]
        assert len(documents) == 1, "one Job"
        cls.job = documents[0]
        cls.pod = cls.job["spec"]["template"]["spec"]
        assert len(cls.pod["containers"]) == 1, "one container"
        cls.container = cls.pod["containers"][0]
        cls.args = cls.container["args"]

    def shards(self):
        shard = df.option_value(self.args, "--shard")
        match = re.fullmatch(r"\$\(JOB_COMPLETION_INDEX\)/(\d+)", shard or "")
        self.assertTrue(match, f"--shard is $(JOB_COMPLETION_INDEX)/K, not {shard!r}")
        return int(match.group(1))

    def mounted_volume(self, file_path):
        for mount in self.container.get("volumeMounts", []):
            if os.path.dirname(file_path) == mount["mountPath"].rstrip("/"):
                volume = next(v for v in self.pod["volumes"] if v["name"] == mount["name"])
                return mount, volume
        self.fail(f"{file_path} is on no mounted volume")

    def test_is_an_indexed_job_with_one_pod_per_shard(self):
        self.assertEqual(("batch/v1", "Job"), (self.job["apiVersion"], self.job["kind"]))
        spec = self.job["spec"]
        self.assertEqual("Indexed", spec["completionMode"])
        k = self.shards()
        self.assertEqual(k, spec["completions"])
        self.assertEqual(k, spec["parallelism"])
        self.assertIn(self.pod["restartPolicy"], ("OnFailure", "Never"))

    def test_args_are_the_fleet_command_line(self):
        self.assertNotIn("command", self.container, "the image's entrypoint is the program")
        self.assertTrue(all(isinstance(a, str) for a in self.args), "Kubernetes takes strings only")
        self.assertGreater(int(df.option_value(self.args, "--fleet")), 0)
        self.assertEqual("json", df.option_value(self.args, "--stats-format"))
        defined = {e["name"] for e in self.container.get("env", [])}
        self.assertEqual(set(), df.kubernetes_variables(self.args) - defined - {"JOB_COMPLETION_INDEX"},
                         "undefined $(VAR) stays literal in args")

    def test_environment_holds_broker_settings_but_no_password(self):
        env = self.container.get("env", [])
        for entry in env:
            with self.subTest(name=entry["name"]):
                self.assertIn(entry["name"], BROKER_VARIABLES - {"PUMP_SIMULATOR_BROKER_PASSWORD"})
                if "value" in entry:
                    self.assertIsInstance(entry["value"], str, "Kubernetes takes strings only")

    def test_password_and_ca_are_files_on_read_only_volumes(self):
        for option, kinds in [("--broker-password-file", {"secret"}),
                              ("--broker-ca-file", {"secret", "configMap"})]:
            with self.subTest(option=option):
                file_path = df.option_value(self.args, option)
                self.assertTrue(file_path, f"{option} is passed")
                mount, volume = self.mounted_volume(file_path)
                self.assertTrue(mount.get("readOnly"))
                kind = (kinds & set(volume)).pop() if kinds & set(volume) else None
                self.assertIsNotNone(kind, f"{option} comes from a {' or '.join(sorted(kinds))}")
                items = volume[kind].get("items")
                if items:
                    self.assertIn(os.path.basename(file_path), [i["path"] for i in items])
                mode = volume[kind].get("defaultMode", 0o644)
                # Volume files belong to root; fsGroup lends them to the
                # pod's group, which then needs read access.
                group_readable = mode & 0o040 and self.pod["securityContext"].get("fsGroup")
                self.assertTrue(mode & 0o004 or group_readable,
                                f"mode {oct(mode)} leaves {file_path} unreadable to a non-root user")

    def test_requests_fit_the_pumps_of_one_shard(self):
        pumps = math.ceil(int(df.option_value(self.args, "--fleet")) / self.shards())
        resources = self.container["resources"]
        requests, limits = resources["requests"], resources.get("limits", {})
        self.assertGreaterEqual(df.parse_quantity(requests["memory"]),
                                pumps * MEMORY_PER_PUMP + MEMORY_BASE)
        self.assertGreaterEqual(df.parse_quantity(requests["cpu"]), pumps * CORES_PER_PUMP)
        for kind in limits:
            self.assertGreaterEqual(df.parse_quantity(limits[kind]), df.parse_quantity(requests[kind]))

    def test_runs_locked_down_as_the_image_user(self):
        pod = self.pod["securityContext"]
        container = self.container["securityContext"]
        self.assertIs(True, pod.get("runAsNonRoot", container.get("runAsNonRoot")))
        self.assertIs(True, container.get("readOnlyRootFilesystem"))
        self.assertIs(False, container.get("allowPrivilegeEscalation"))
        image_user = dict(df.read_containerfile(path("deploy", "container", "Containerfile")))["USER"]
        uid = container.get("runAsUser", pod.get("runAsUser"))
        if uid is not None:
            self.assertEqual(image_user.split(":")[0], str(uid))

    def test_prometheus_scrapes_the_metrics_port(self):
        annotations = self.job["spec"]["template"]["metadata"]["annotations"]
        self.assertTrue(all(isinstance(v, str) for v in annotations.values()),
                        "annotation values must be strings")
        port = df.option_value(self.args, "--metrics-port")
        self.assertEqual("true", annotations.get("prometheus.io/scrape"))
        self.assertEqual(port, annotations.get("prometheus.io/port"))
        self.assertEqual("/metrics", annotations.get("prometheus.io/path"))
        self.assertEqual("0.0.0.0", df.option_value(self.args, "--metrics-address"),
                         "the scraper comes from outside the pod")
        self.assertIn(int(port), [p["containerPort"] for p in self.container.get("ports", [])])

    def test_image_is_this_version(self):
        self.assertEqual(VERSION, self.container["image"].rsplit(":", 1)[1])


class KubernetesScenarioJobs(unittest.TestCase):
    """The scenario in shards: an Indexed Job whose pods each write a report
    onto a shared volume, and a Job that merges them. What goes wrong here
    goes wrong silently: a report written where the merge does not look, a
    shard left out of the merge, a verdict retried until it passes."""

    @classmethod
    def setUpClass(cls):
        import yaml
        with open(path("deploy", "kubernetes", "scenario-job.yaml"), encoding="utf-8") as f:
            documents = [d for d in yaml.safe_load_all(f) if d is not None]
        cls.claims = {d["metadata"]["name"]: d for d in documents if d["kind"] == "PersistentVolumeClaim"}
        jobs = [d for d in documents if d["kind"] == "Job"]
        assert len(jobs) == 2, "the shards' Job and the merge Job"
        cls.shards_job = next(j for j in jobs if j["spec"].get("completionMode") == "Indexed")
        cls.merge_job = next(j for j in jobs if j is not cls.shards_job)

    @staticmethod
    def container(job):
        containers = job["spec"]["template"]["spec"]["containers"]
        assert len(containers) == 1, "one container"
        return containers[0]

    def mount_of(self, job, file_path, container=None):
        """The volume of the pod that holds file_path, and its mount."""
        pod = job["spec"]["template"]["spec"]
        container = container or self.container(job)
        for mount in container.get("volumeMounts", []):
            if file_path.startswith(mount["mountPath"].rstrip("/") + "/"):
                return mount, next(v for v in pod["volumes"] if v["name"] == mount["name"])
        self.fail(f"{file_path} is on no mounted volume")

    def shard_reports(self):
        args = self.container(self.shards_job)["args"]
        k = int(re.fullmatch(r"\$\(JOB_COMPLETION_INDEX\)/(\d+)", df.option_value(args, "--shard")).group(1))
        report = df.option_value(args, "--report")
        self.assertIn("$(JOB_COMPLETION_INDEX)", report, "one report per shard")
        return k, [report.replace("$(JOB_COMPLETION_INDEX)", str(i)) for i in range(k)]

    def test_one_pod_per_shard_each_with_its_report(self):
        spec = self.shards_job["spec"]
        k, _ = self.shard_reports()
        self.assertEqual((k, k), (spec["completions"], spec["parallelism"]))
        args = self.container(self.shards_job)["args"]
        self.assertTrue(all(isinstance(a, str) for a in args), "Kubernetes takes strings only")
        scenario = df.option_value(args, "--scenario")
        mount, volume = self.mount_of(self.shards_job, scenario)
        self.assertTrue(mount.get("readOnly"))
        self.assertIn("configMap", volume)

    def test_merge_reads_every_shard_report_from_the_same_claim(self):
        k, reports = self.shard_reports()
        args = self.container(self.merge_job)["args"]
        self.assertEqual("merge", args[0])
        self.assertEqual(sorted(reports), sorted(a for a in args[1:] if a.endswith(".json") and
                                                 a not in (df.option_value(args, "--json"),)))
        for job, file_path, writable in [(self.shards_job, reports[0], True), (self.merge_job, reports[0], False)]:
            with self.subTest(job=job["metadata"]["name"]):
                mount, volume = self.mount_of(job, file_path)
                claim = volume["persistentVolumeClaim"]["claimName"]
                self.assertIn(claim, self.claims)
                if writable:
                    self.assertFalse(mount.get("readOnly", False))
        self.assertIn("ReadWriteMany", self.claims[claim]["spec"]["accessModes"], "pods on any node")
        # The merge waits for every report before it runs.
        wait = self.merge_job["spec"]["template"]["spec"]["initContainers"][0]
        script = " ".join(wait["args"])
        for i in range(k):
            self.assertIn(str(i), script)

    def test_a_verdict_is_never_retried(self):
        self.assertEqual(0, self.merge_job["spec"]["backoffLimit"])
        self.assertEqual("Never", self.merge_job["spec"]["template"]["spec"]["restartPolicy"])
        spec = self.shards_job["spec"]
        self.assertEqual("Never", spec["template"]["spec"]["restartPolicy"],
                         "a pod failure policy needs restartPolicy Never")
        verdicts = [r for r in spec["podFailurePolicy"]["rules"]
                    if r["action"] in ("FailIndex", "FailJob") and "onExitCodes" in r]
        self.assertTrue(verdicts)
        codes = set(verdicts[0]["onExitCodes"]["values"])
        self.assertEqual("In", verdicts[0]["onExitCodes"]["operator"])
        self.assertLessEqual({3, 4}, codes)

    def test_runs_locked_down_as_the_image_user(self):
        image_user = dict(df.read_containerfile(path("deploy", "container", "Containerfile")))["USER"]
        for job in (self.shards_job, self.merge_job):
            pod = job["spec"]["template"]["spec"]
            for container in pod["containers"] + pod.get("initContainers", []):
                with self.subTest(job=job["metadata"]["name"], container=container["name"]):
                    self.assertIs(True, container["securityContext"].get("readOnlyRootFilesystem"))
                    self.assertIs(False, container["securityContext"].get("allowPrivilegeEscalation"))
                    self.assertEqual(VERSION, container["image"].rsplit(":", 1)[1])
            self.assertEqual(image_user.split(":")[0], str(pod["securityContext"]["runAsUser"]))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True)
    options, rest = parser.parse_known_args()
    SOURCE, VERSION = options.source_dir, options.version
    try:
        import yaml  # noqa: F401
    except ImportError:
        sys.exit("python3-yaml is missing (scripts/install-deps.sh installs it)")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
