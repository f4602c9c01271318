"""The Debian package, made with CPack from this build tree: its control
fields and files, then the package installed with dpkg and the program run
from PATH: plainly, as the systemd units and the container image run it,
and the fleet command lines once the program has their options. The package
is removed again whatever happens. Needs root and dpkg; exits 77 (skipped)
without them."""

import argparse
import glob
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deployfiles as df  # noqa: E402

SKIP = 77
SOURCE = BUILD = VERSION = None
PACKAGE = None      # path of the .deb
WORK = None         # temporary directory of this run
ARCH = None

TITLE = "水泵模拟器-UTC版本2025-12-10"
REPORT = "📤 上报状态: "
UNIT_DIR = "/usr/lib/systemd/system"
FILES = {
    "./usr/bin/pump-simulator",
    "./usr/share/applications/pump-simulator.desktop",
    "./usr/share/icons/hicolor/scalable/apps/pump-simulator.svg",
    "./usr/share/icons/hicolor/48x48/apps/pump-simulator.png",
    "./usr/share/icons/hicolor/256x256/apps/pump-simulator.png",
    "./usr/share/man/man1/pump-simulator.1.gz",
    "./usr/lib/systemd/system/pump-simulator@.service",
    "./usr/lib/systemd/system/pump-fleet@.service",
    "./usr/share/doc/pump-simulator/examples/fleet.env",
    "./usr/share/doc/pump-simulator/copyright",
}
DOC_DIR = "/usr/share/doc/pump-simulator"


def documentation_files():
    """The guides and examples the package ships, in the source tree's
    layout: README.md, and docs/ with its pages, examples and pictures."""
    names = {"./usr/share/doc/pump-simulator/README.md"}
    for name in os.listdir(os.path.join(SOURCE, "docs")):
        if name.endswith((".md", ".yaml", ".png")):
            names.add(f"./usr/share/doc/pump-simulator/docs/{name}")
    return names


def run(argv, **kwargs):
    kwargs.setdefault("timeout", 300)
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def clean_env(**extra):
    """The environment of a run: no broker settings from the caller, and a
    home of its own so that no per-user settings file is read."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PUMP_SIMULATOR_")}
    env["HOME"] = tempfile.mkdtemp(prefix="home-", dir=WORK)
    env.pop("XDG_CONFIG_HOME", None)
    env.update(extra)
    return env


def setUpModule():
    global PACKAGE, ARCH
    out = tempfile.mkdtemp(prefix="cpack-", dir=WORK)
    r = run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out])
    if r.returncode != 0:
        raise RuntimeError(f"cpack failed:\n{r.stdout}\n{r.stderr}")
    packages = glob.glob(os.path.join(out, "*.deb"))
    if len(packages) != 1:
        raise RuntimeError(f"cpack made {packages}, wanted one .deb")
    PACKAGE = packages[0]
    ARCH = run(["dpkg", "--print-architecture"], check=True).stdout.strip()


class PackageFile(unittest.TestCase):
    """What the .deb says and holds, before anything is installed."""

    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="tree-", dir=WORK)
        subprocess.run(["dpkg-deb", "-x", PACKAGE, cls.tree], check=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", PACKAGE, name], check=True).stdout.strip()

    def extracted(self, entry):
        return os.path.join(self.tree, entry.lstrip("./"))

    def test_name_and_control_fields(self):
        self.assertEqual(f"pump-simulator_{VERSION}_{ARCH}.deb", os.path.basename(PACKAGE))
        self.assertEqual("pump-simulator", self.field("Package"))
        self.assertEqual(VERSION, self.field("Version"))
        self.assertEqual(ARCH, self.field("Architecture"))
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@\s]+@[^>\s]+>$")
        self.assertTrue(self.field("Section"))
        summary, *body = self.field("Description").splitlines()
        self.assertTrue(summary and body, "a summary line and a long description")
        # Read off the binary, so it names what the program really links.
        depends = self.field("Depends")
        for library in (r"\blibmosquitto1\b", r"\blibqt6core6\b", r"\blibqt6widgets6\b",
                        r"\blibqt6network6\b", r"\blibqt6charts6\b"):
            self.assertRegex(depends, library)

    def test_files_are_exactly_the_installed_set(self):
        listing = run(["dpkg-deb", "-c", PACKAGE], check=True).stdout.splitlines()
        entries = {}
        for line in listing:
            mode, _, _, _, _, name = line.split(None, 5)
            entries[name] = mode
        self.assertTrue(all(n.startswith("./usr/") for n in entries if n != "./"), entries)
        files = {n for n, m in entries.items() if m.startswith("-")}
        self.assertEqual(FILES | documentation_files(), files)
        self.assertEqual("-rwxr-xr-x", entries["./usr/bin/pump-simulator"])
        for name in files - {"./usr/bin/pump-simulator"}:
            self.assertEqual("-rw-r--r--", entries[name], name)

    def test_man_page_is_the_programs_help(self):
        with gzip.open(self.extracted("./usr/share/man/man1/pump-simulator.1.gz"), "rt",
                       encoding="utf-8") as f:
            page = f.read()
        self.assertRegex(page, rf'\.TH PUMP-SIMULATOR "1" "[^"]*" "pump-simulator {re.escape(VERSION)}"')
        self.assertIn("pump-simulator \\- MQTT water pump simulator", page)
        helped = run([self.extracted("./usr/bin/pump-simulator"), "--help"],
                     env=clean_env(QT_QPA_PLATFORM="offscreen"), check=True).stdout
        options = set(re.findall(r"^\s+(?:-\w, )?(--[a-z][a-z0-9-]*)", helped, re.M))
        self.assertTrue(options)
        in_page = set(re.findall(r"--[a-z][a-z0-9-]*", page.replace("\\-", "-")))
        self.assertEqual(set(), options - in_page, "every option of --help is in the page")
        for builder_path in (SOURCE, BUILD, os.path.expanduser("~") + "/"):
            self.assertNotIn(builder_path, page)

    def test_desktop_entry_opens_the_program_under_its_window_title(self):
        desktop = self.extracted("./usr/share/applications/pump-simulator.desktop")
        entry = {}
        with open(desktop, encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    entry[key] = value
        self.assertEqual(TITLE, entry["Name"])
        with open(self.extracted("./usr/bin/pump-simulator"), "rb") as f:
            self.assertIn(TITLE.encode("utf-16-le"), f.read(), "the title the window shows")
        self.assertEqual("Application", entry["Type"])
        self.assertEqual("false", entry["Terminal"])
        self.assertTrue(entry["GenericName"])
        program = entry["Exec"].split()[0]
        self.assertTrue(os.access(self.extracted("./usr/bin/" + program), os.X_OK), entry["Exec"])
        icons = glob.glob(self.extracted(f"./usr/share/icons/hicolor/*/apps/{entry['Icon']}.*"))
        self.assertTrue(icons, f"Icon={entry['Icon']} is installed in hicolor")
        if shutil.which("desktop-file-validate"):
            r = run(["desktop-file-validate", desktop])
            self.assertEqual((0, ""), (r.returncode, (r.stdout + r.stderr).strip()))

    def test_icons_are_the_sizes_their_folders_say(self):
        for size in (48, 256):
            with self.subTest(size=size):
                with open(self.extracted(f"./usr/share/icons/hicolor/{size}x{size}/apps/pump-simulator.png"),
                          "rb") as f:
                    header = f.read(24)
                self.assertEqual(b"\x89PNG\r\n\x1a\n", header[:8])
                self.assertEqual((size, size), struct.unpack(">II", header[16:24]))
        root = ET.parse(self.extracted("./usr/share/icons/hicolor/scalable/apps/pump-simulator.svg")).getroot()
        self.assertEqual("{http://www.w3.org/2000/svg}svg", root.tag)
        self.assertEqual(root.get("width"), root.get("height"), "square")


class InstalledPackage(unittest.TestCase):
    """The package installed with dpkg -i; dpkg -r runs even when a step of
    the set-up or a test fails."""

    USER, PASSWORD = "pump-test", "s3cret: with spaces"

    @classmethod
    def setUpClass(cls):
        r = run(["dpkg", "-i", PACKAGE])
        cls.addClassCleanup(cls.remove_package)
        if r.returncode != 0:
            raise RuntimeError(f"dpkg -i failed:\n{r.stdout}\n{r.stderr}")
        cls.broker = df.Mosquitto(cls.USER, cls.PASSWORD)
        cls.addClassCleanup(cls.broker.stop)
        cls.help = run(["pump-simulator", "--help"], env=clean_env(), check=True).stdout

    @classmethod
    def remove_package(cls):
        r = run(["dpkg", "-r", "pump-simulator"])
        if r.returncode != 0:
            print(f"dpkg -r failed:\n{r.stdout}\n{r.stderr}", file=sys.stderr)

    def credentials(self, **files):
        """A directory standing in for $CREDENTIALS_DIRECTORY."""
        directory = tempfile.mkdtemp(prefix="credentials-", dir=WORK)
        for name, text in files.items():
            with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
                f.write(text)
        return directory

    def unit_exec(self, name):
        return df.read_unit(os.path.join(UNIT_DIR, name))["Service"]["ExecStart"][0]

    def assertReportsThenStopsCleanly(self, argv, env, until):
        session = df.Run(argv, env, until)
        self.assertFalse(session.hung, f"no report within the deadline:\n{session.output()}")
        self.assertIsNotNone(session.matched, f"ended before a report:\n{session.output()}")
        self.assertEqual(0, session.returncode, f"SIGTERM should end it with 0:\n{session.output()}")
        return session

    def require_options(self, argv):
        missing = df.options_missing(self.help, argv)
        if missing:
            self.skipTest(f"the program has no {', '.join(missing)} yet")

    def test_version_from_path(self):
        self.assertEqual("/usr/bin/pump-simulator", shutil.which("pump-simulator"))
        r = run(["pump-simulator", "--version"], env=clean_env(), check=True)
        first, licence = r.stdout.strip().split("\n")
        self.assertEqual(f"pump-simulator {VERSION}", first)
        self.assertIn("GPL-3.0-or-later", licence)

    def test_help_names_the_installed_guides_and_examples(self):
        # Every docs/ file --help points at, under the installed documentation
        # folder, and there; the YAML examples parse.
        named = re.findall(r"(/\S+/docs/[\w.-]+\.(?:yaml|md))", self.help)
        self.assertIn(f"{DOC_DIR}/docs/scenario.yaml", named, self.help)
        self.assertIn(f"{DOC_DIR}/docs/report.md", named, self.help)
        self.assertNotRegex(self.help, r"(?<![\w/])docs/")
        for path in named:
            self.assertTrue(os.path.isfile(path), path)
        import yaml
        for example in ("scenario.yaml", "twin.yaml"):
            with open(f"{DOC_DIR}/docs/{example}", encoding="utf-8") as f:
                self.assertIsInstance(yaml.safe_load(f), dict, example)

    def test_headless_session_from_path(self):
        self.assertReportsThenStopsCleanly(
            ["pump-simulator", "--headless", "--broker-host", "127.0.0.1",
             "--broker-port", str(self.broker.port), "--interval", "1"],
            clean_env(), lambda line: line.startswith(REPORT))

    def test_headless_unit_command_line(self):
        # The broker checks the password, so the session only reports if the
        # settings and the password both reach the program the unit's way.
        device = "pkg-test-7"
        credentials = self.credentials(**{
            "pump-simulator.ini": f"[broker]\nhost=127.0.0.1\nport={self.broker.port}\nuser={self.USER}\n",
            "broker-password": self.PASSWORD + "\n"})
        argv = df.expand_exec(self.unit_exec("pump-simulator@.service"), device,
                              {"CREDENTIALS_DIRECTORY": credentials})
        session = self.assertReportsThenStopsCleanly(argv, clean_env(), lambda line: line.startswith(REPORT))
        self.assertEqual(device, json.loads(session.matched[len(REPORT):])["deviceId"])

    def test_container_entrypoint_and_default_command(self):
        steps = dict(df.read_containerfile(os.path.join(SOURCE, "deploy", "container", "Containerfile")))
        argv = json.loads(steps["ENTRYPOINT"]) + json.loads(steps["CMD"])
        r = run(argv, env=clean_env(), timeout=60)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith(f"pump-simulator {VERSION}"), r.stdout[:200])

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_installed_units_verify(self):
        # Instances of the installed templates, with their program and (where
        # man is there) their man page looked up for real.
        with tempfile.TemporaryDirectory(dir=WORK) as tmp:
            units = []
            for name, instance in (("pump-simulator@.service", "KTV42BD3E008817"),
                                   ("pump-fleet@.service", "0")):
                units.append(os.path.join(tmp, name.replace("@", "@" + instance)))
                shutil.copy(os.path.join(UNIT_DIR, name), units[-1])
            man = "--man=yes" if shutil.which("man") else "--man=no"
            r = run(["systemd-analyze", "verify", man, *units], timeout=60)
            self.assertEqual("", (r.stdout + r.stderr).strip())

    def fleet_runs(self, argv, env):
        """One run per shard, shard by shard, with a small fleet: each prints
        a JSON statistics line and stops cleanly on SIGTERM."""
        shards = int(df.option_value(argv, "--shard").split("/")[1])
        for shard in range(shards):
            with self.subTest(shard=shard):
                shard_argv = df.with_option(argv, "--shard", f"{shard}/{shards}")
                shard_argv = df.with_option(shard_argv, "--fleet", str(2 * shards))
                self.assertReportsThenStopsCleanly(
                    shard_argv + ["--stats-interval", "1"], env, is_json_object)

    def test_fleet_unit_command_line(self):
        example = df.read_env_file("/usr/share/doc/pump-simulator/examples/fleet.env")
        environment = dict(example, PUMP_SIMULATOR_BROKER_HOST="127.0.0.1",
                           PUMP_SIMULATOR_BROKER_PORT=str(self.broker.port),
                           PUMP_SIMULATOR_BROKER_USER=self.USER,
                           CREDENTIALS_DIRECTORY=self.credentials(**{"broker-password": self.PASSWORD}))
        argv = df.expand_exec(self.unit_exec("pump-fleet@.service"), "0", environment)
        self.require_options(argv + ["--stats-interval"])
        self.fleet_runs(argv, clean_env(**{k: v for k, v in environment.items()
                                           if k.startswith("PUMP_SIMULATOR_")}))

    def test_job_command_line(self):
        import yaml
        with open(os.path.join(SOURCE, "deploy", "kubernetes", "fleet-job.yaml"), encoding="utf-8") as f:
            container = yaml.safe_load(f)["spec"]["template"]["spec"]["containers"][0]
        argv = ["pump-simulator"] + df.expand_kubernetes(
            container["args"], {e["name"]: e.get("value", "") for e in container.get("env", [])}
            | {"JOB_COMPLETION_INDEX": "0"})
        self.require_options(argv + ["--stats-interval"])
        # Locally: the files the pod mounts, this machine's loopback broker
        # and metrics port.
        files = self.credentials(**{"broker-password": self.PASSWORD})
        ca = os.path.join(files, "ca.crt")
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed to make a CA certificate")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
             "-subj", "/CN=pump-simulator test CA", "-keyout", os.path.join(files, "ca.key"),
             "-out", ca], check=True)
        argv = df.with_option(argv, "--broker-password-file", os.path.join(files, "broker-password"))
        argv = df.with_option(argv, "--broker-ca-file", ca)
        argv = df.with_option(argv, "--metrics-address", "127.0.0.1")
        argv = df.with_option(argv, "--metrics-port", str(df.free_port()))
        self.fleet_runs(argv, clean_env(PUMP_SIMULATOR_BROKER_HOST="127.0.0.1",
                                        PUMP_SIMULATOR_BROKER_PORT=str(self.broker.port),
                                        PUMP_SIMULATOR_BROKER_USER=self.USER))


def is_json_object(line):
    try:
        return isinstance(json.loads(line), dict)
    except ValueError:
        return False


def main():
    global SOURCE, BUILD, VERSION, WORK
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    options, rest = parser.parse_known_args()
    SOURCE, BUILD, VERSION = options.source_dir, options.build_dir, options.version

    if os.geteuid() != 0:
        print("skipped: installing the package needs root")
        return SKIP
    if not (shutil.which("dpkg") and shutil.which("dpkg-deb")):
        print("skipped: dpkg is not installed")
        return SKIP
    if run(["dpkg-query", "-W", "-f=${Status}", "pump-simulator"]).stdout.startswith("install ok"):
        # Never replace or remove a copy someone installed on purpose.
        print("skipped: pump-simulator is installed on this machine; remove it "
              "(dpkg -r pump-simulator) to run this test")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="pump-package-test-") as work:
        WORK = work
        os.chmod(work, 0o755)
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
