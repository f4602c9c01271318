"""Readers for the deployment files and a runner for the command lines in them.

The readers are deliberately strict: a line they cannot place is an error,
so a typo in a unit or the container file fails the tests instead of being
skipped over the way the real tools sometimes do (systemd ignores what it
cannot parse, with a warning nobody reads).
"""

import os
import re
import selectors
import shlex
import signal
import socket
import subprocess
import tempfile
import time


# --- systemd ---------------------------------------------------------------

def read_unit(path):
    """Sections of a systemd unit: {section: {key: [values in order]}}."""
    sections = {}
    current = None
    pending = ""
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if pending:
                line = pending + line.lstrip()
                pending = ""
            stripped = line.strip()
            if not stripped or stripped[0] in "#;":
                continue
            if stripped.endswith("\\"):
                pending = stripped[:-1] + " "
                continue
            if stripped.startswith("["):
                if not stripped.endswith("]"):
                    raise ValueError(f"{path}:{number}: bad section header {stripped!r}")
                current = sections.setdefault(stripped[1:-1], {})
                continue
            if current is None:
                raise ValueError(f"{path}:{number}: setting outside a section")
            key, sep, value = stripped.partition("=")
            if not sep or not re.fullmatch(r"[A-Za-z][A-Za-z0-9]*", key.strip()):
                raise ValueError(f"{path}:{number}: not a Key=Value line: {stripped!r}")
            current.setdefault(key.strip(), []).append(value.strip())
    if pending:
        raise ValueError(f"{path}: file ends in a line continuation")
    return sections


def read_env_file(path):
    """KEY=VALUE lines as systemd's EnvironmentFile= reads them."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            key, sep, value = line.partition("=")
            if not sep or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key):
                raise ValueError(f"{path}:{number}: not a KEY=VALUE line: {line!r}")
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            values[key] = value
    return values


def expand_exec(line, instance, environment):
    """The argument vector systemd makes of an ExecStart= line.

    Handles what the units use: %i and %%, ${VAR} inside a word and $VAR as a
    word. Any other specifier or an unset variable raises, since systemd
    would quietly pass something unintended.
    """
    def specifier(match):
        if match.group(1) == "%":
            return "%"
        if match.group(1) == "i":
            return instance
        raise ValueError(f"specifier %{match.group(1)} is not handled: {line!r}")

    def variable(match):
        name = match.group(1) or match.group(2)
        if name not in environment:
            raise KeyError(f"${name} is not set for: {line!r}")
        return environment[name]

    words = []
    for word in shlex.split(line):
        word = re.sub(r"%(.)", specifier, word)
        word = re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}|^\$([A-Za-z_][A-Za-z0-9_]*)$", variable, word)
        words.append(word)
    return words


def exec_variables(line):
    """Names of the environment variables an ExecStart= line uses."""
    return set(re.findall(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", line)) | set(
        re.findall(r"(?:^|\s)\$([A-Za-z_][A-Za-z0-9_]*)(?=\s|$)", line))


# --- container file --------------------------------------------------------

def read_containerfile(path):
    """[(INSTRUCTION, arguments)] with continuation lines joined."""
    instructions = []
    pending = ""
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not pending and (not line.strip() or line.lstrip().startswith("#")):
                continue
            if pending and line.lstrip().startswith("#"):
                continue
            if line.rstrip().endswith("\\"):
                pending += line.rstrip()[:-1] + " "
                continue
            line = pending + line
            pending = ""
            match = re.match(r"\s*([A-Za-z]+)\s+(.*)$", line)
            if not match:
                raise ValueError(f"{path}:{number}: not an instruction: {line!r}")
            instructions.append((match.group(1).upper(), match.group(2).strip()))
    if pending:
        raise ValueError(f"{path}: file ends in a line continuation")
    return instructions


def ignored_by(patterns, name):
    """Whether a .dockerignore pattern list keeps `name` out of the context
    (the last matching pattern decides; "!" lets a file back in)."""
    import fnmatch
    ignored = False
    for pattern in patterns:
        negate = pattern.startswith("!")
        if fnmatch.fnmatchcase(name, pattern.lstrip("!")):
            ignored = not negate
    return ignored


def read_ignore_file(path):
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


# --- Kubernetes ------------------------------------------------------------

def expand_kubernetes(words, environment):
    """$(VAR) references as the kubelet expands them in command and args;
    an undefined one stays as written there, here it raises."""
    def variable(match):
        if match.group(0) == "$$":
            return "$"
        name = match.group(1)
        if name not in environment:
            raise KeyError(f"$({name}) is not defined for the container")
        return environment[name]
    return [re.sub(r"\$\$|\$\(([A-Za-z_][A-Za-z0-9_]*)\)", variable, w) for w in words]


def kubernetes_variables(words):
    return {name for w in words for name in re.findall(r"(?<!\$)\$\(([A-Za-z_][A-Za-z0-9_]*)\)", w)}


def option_value(args, name):
    """The value after `name` in an argument list (or in --name=value)."""
    for i, arg in enumerate(args):
        if arg == name and i + 1 < len(args):
            return args[i + 1]
        if arg.startswith(name + "="):
            return arg[len(name) + 1:]
    return None


def with_option(args, name, value):
    """A copy of args with the value of option `name` replaced."""
    out = list(args)
    for i, arg in enumerate(out):
        if arg == name and i + 1 < len(out):
            out[i + 1] = value
            return out
        if arg.startswith(name + "="):
            out[i] = f"{name}={value}"
            return out
    raise KeyError(f"{name} is not in {args}")


def parse_quantity(text):
    """A Kubernetes resource quantity as a number (bytes or cores)."""
    text = str(text)
    suffixes = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40,
                "k": 10**3, "M": 10**6, "G": 10**9, "T": 10**12, "m": 10**-3}
    match = re.fullmatch(r"([0-9.]+)([A-Za-z]*)", text)
    if not match or (match.group(2) and match.group(2) not in suffixes):
        raise ValueError(f"not a quantity: {text!r}")
    return float(match.group(1)) * suffixes.get(match.group(2), 1)


# --- running the program ---------------------------------------------------

def options_missing(help_text, args):
    """Long options in args that the program's --help does not list."""
    known = set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", help_text))
    wanted = {a.split("=", 1)[0] for a in args if a.startswith("--")}
    return sorted(wanted - known)


class Run:
    """One run of a program until a line matching `until` shows, then
    SIGTERM. The deadline only guards against a hang."""

    def __init__(self, argv, env, until, deadline=60.0, cwd=None):
        self.argv = argv
        self.lines = []
        self.matched = None
        self.returncode = None
        self.hung = False
        process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            buffer = b""
            selector = selectors.DefaultSelector()
            selector.register(process.stdout, selectors.EVENT_READ)
            end = time.monotonic() + deadline
            ended = False
            while self.matched is None and time.monotonic() < end:
                if not selector.select(timeout=max(0.0, end - time.monotonic())):
                    continue
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    ended = True  # output closed: the program is exiting
                    break
                buffer += chunk
                *complete, buffer = buffer.split(b"\n")
                for raw in complete:
                    line = raw.decode("utf-8", "replace")
                    self.lines.append(line)
                    if self.matched is None and until(line):
                        self.matched = line
            self.hung = self.matched is None and not ended and process.poll() is None
            if self.hung:
                process.kill()
            elif self.matched is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
            self.returncode = process.wait(timeout=30)
            rest = process.stdout.read()
            self.lines += [l for l in (buffer + rest).decode("utf-8", "replace").split("\n") if l]
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()

    def output(self):
        return "\n".join(self.lines)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Mosquitto:
    """A mosquitto broker on a free 127.0.0.1 port. With a user and password
    it checks them, while anonymous clients still get in."""

    def __init__(self, user=None, password=None):
        self.dir = tempfile.TemporaryDirectory(prefix="pump-package-broker-")
        conf = os.path.join(self.dir.name, "mosquitto.conf")
        lines = ["allow_anonymous true", "persistence false", "log_dest stderr"]
        if user is not None:
            passwd = os.path.join(self.dir.name, "passwd")
            subprocess.run(["mosquitto_passwd", "-c", "-b", passwd, user, password],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.chmod(passwd, 0o600)
            lines.append(f"password_file {passwd}")
        if os.geteuid() == 0:
            lines.append("user root")
        self.process = None
        for _ in range(5):
            self.port = free_port()
            with open(conf, "w") as f:
                f.write("\n".join(lines + [f"listener {self.port} 127.0.0.1"]) + "\n")
            self.process = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_listening():
                return
            self.process.wait()
        raise RuntimeError("mosquitto did not start on a free port")

    def _wait_listening(self):
        for _ in range(200):
            if self.process.poll() is not None:
                return False  # most likely the port was taken meanwhile
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.dir.cleanup()
