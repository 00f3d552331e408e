"""Shared helpers of the appearance tests: a temporary HOME, the stand-in app, the headless driver
and a look into the stand-in's page over DevTools."""
import fcntl
import hashlib
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SOURCE_DIR = os.environ.get("TESSALY_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DRIVER = os.environ.get("TESSALY_DRIVER", "")
WORK = os.environ.get("TESSALY_E2E_WORK") or tempfile.gettempdir()
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "fakes"))
from devtools_page import DevtoolsPage  # noqa: E402

RUNTIME = os.path.join("Library", "Application Support", "Tessaly", "runtime")
# In a sanitizer build the driver's peak memory is mostly the sanitizer's own (shadow memory of the
# bytes written, AddressSanitizer's quarantine of freed blocks): peak bounds hold without them.
PEAK_MEMORY_IS_MEANINGFUL = not os.environ.get("TESSALY_SANITIZE")
PORTS = range(9335, 9346)
# Test runs of two checkouts on one machine (or a suite started by hand beside a ctest run) take
# turns with the fixed ports through this machine-wide lock.
PORTS_LOCK = "/tmp/tessaly-devtools-ports.lock"
_ports_held = None


def hold_ports():
    """Holds the ports' lock until this process ends (waiting for it as long as it takes)."""
    global _ports_held
    if _ports_held is None:
        held = open(PORTS_LOCK, "a")
        fcntl.flock(held, fcntl.LOCK_EX)
        _ports_held = held


def need_peers(test):
    if not DRIVER or not os.path.exists(DRIVER):
        raise unittest.SkipTest("TESSALY_DRIVER does not name the built tessaly-driver")
    if not os.path.exists("/usr/bin/chromium"):
        raise unittest.SkipTest("/usr/bin/chromium is not installed")


class AppearanceTest(unittest.TestCase):
    """A test with its own temporary HOME (self.home); skipped without the driver or Chromium."""

    @classmethod
    def setUpClass(cls):
        need_peers(cls)
        hold_ports()

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)


class Home:
    """A temporary HOME with a stand-in app whose executable name is unique to the test."""

    def __init__(self):
        os.makedirs(WORK, exist_ok=True)
        self.path = tempfile.mkdtemp(prefix="appearance-", dir=WORK)
        self.executable = "ChatGPT-%06x" % random.randrange(1 << 24)  # 14 bytes: ps shows it whole
        self.bundle = None
        self.records = None  # the folder where the stand-in records its starts; None: inside the bundle
        self.namesakes = []

    @property
    def runtime(self):
        return os.path.join(self.path, RUNTIME)

    def make_app(self, *options):
        self.stop_app()
        out = subprocess.run(["sh", os.path.join(SOURCE_DIR, "scripts", "make-official-app.sh"), "--replace",
                              "--dir", os.path.join(self.path, "Applications"), "--executable", self.executable,
                              *(["--record-dir", self.records] if self.records else []), *options],
                             check=True, capture_output=True, text=True, env=self.env())
        self.bundle = out.stdout.strip()
        return self.bundle

    def launches(self):
        """{pid: [arguments]} of every start of the stand-in, oldest first."""
        folder = self.record_folder()
        found = []
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if name.endswith(".args"):
                path = os.path.join(folder, name)
                with open(path) as f:
                    found.append((os.stat(path).st_mtime_ns, int(name[:-5]), f.read().splitlines()))
        return [(pid, args) for _, pid, args in sorted(found)]

    def running(self):
        return [pid for pid, _ in self.launches() if alive(pid)]

    def asked_to_quit(self, pid):
        """Whether the plain stand-in `pid` got SIGTERM, SIGINT or SIGHUP (it notes each)."""
        return os.path.exists(os.path.join(self.record_folder(), "%d.term" % pid))

    def record_folder(self):
        return self.records or os.path.join(self.bundle, "Contents", "Resources", "launches")

    def start_namesake(self, ignores_term):
        """A program of the user's outside the bundle with the app's executable name, started in a
        session of its own; see Namesake."""
        namesake = Namesake(os.path.join(self.path, "elsewhere-%d" % len(self.namesakes)), self.executable,
                            ignores_term, self.env())
        self.namesakes.append(namesake)
        return namesake

    def running_arguments(self, settle=10):
        """The arguments of the running instances, once the stopped ones are gone and the started
        ones recorded (a start and a stop may still be under way when the driver answers)."""
        deadline = time.time() + settle
        previous = None
        while True:
            now = [args for pid, args in self.launches() if alive(pid)]
            if (now and now == previous) or time.time() > deadline:
                return now
            previous = now
            time.sleep(0.5)

    def start_app(self, *args):
        exe = os.path.join(self.bundle, "Contents", "MacOS", self.executable)
        before = len(self.launches())
        subprocess.Popen([exe, *args], start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: len(self.launches()) > before, "the stand-in app to start")
        return self.launches()[-1][0]

    def serve_on_port(self, theme="focus"):
        """The stand-in started by hand with a DevTools port, recorded as the themed session."""
        port = next(p for p in PORTS if not listening(p))
        self.start_app("--remote-debugging-address=127.0.0.1", "--remote-debugging-port=%d" % port)
        wait_until(lambda: listening(port), "the stand-in's DevTools port", timeout=90)
        os.makedirs(self.runtime, exist_ok=True)
        with open(os.path.join(self.runtime, "appearance.json"), "w") as f:
            json.dump({"version": "0.9.16", "selectedTheme": theme, "port": port, "appliedAt": "1"}, f)
        return port

    def stop_app(self):
        if not self.bundle:
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.running():
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            try:
                wait_until(lambda: not self.running(), "the stand-in app to stop", timeout=120)
                return
            except AssertionError:
                if sig == signal.SIGKILL:
                    raise

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env["HOME"] = self.path
        env.pop("USERPROFILE", None)
        env.update(extra)
        return env

    def session(self, commands, timeout=240, **extra_env):
        """Runs (command, args) pairs through one `tessaly-driver --session`; answers their answer
        lines (each with "elapsed", the seconds from sending the line to its answer) and the driver's
        peak resident set (VmHWM, in bytes) read before it ends. A pair may be a callable instead,
        which is called in its turn (between two commands)."""
        with tempfile.TemporaryFile() as err:
            p = subprocess.Popen([DRIVER, "--session"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                 env=self.env(**extra_env))
            answers = []
            try:
                deadline = time.time() + timeout
                pending = b""
                for step in commands:
                    if callable(step):
                        step()
                        continue
                    command, args = step
                    sent = time.monotonic()
                    p.stdin.write(("%s %s\n" % (command, json.dumps(args or {}))).encode())
                    p.stdin.flush()
                    while True:
                        while b"\n" not in pending:
                            left = deadline - time.time()
                            if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                                raise AssertionError("no answer to %s within %d s" % (command, timeout))
                            chunk = os.read(p.stdout.fileno(), 1 << 16)
                            if not chunk:
                                err.seek(0)
                                raise AssertionError("driver ended; stderr: " + err.read().decode(errors="replace"))
                            pending += chunk
                        line, pending = pending.split(b"\n", 1)
                        doc = json.loads(line) if line.strip() else {}
                        if "command" in doc:
                            doc["elapsed"] = time.monotonic() - sent
                            answers.append(doc)
                            break
                with open("/proc/%d/status" % p.pid) as f:
                    peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
            finally:
                p.stdin.close()
                p.stdout.close()
                try:
                    p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        return answers, peak

    def driver(self, command, args=None, **extra_env):
        # Files, not pipes, so that a stray child holding them open cannot keep the read waiting.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            subprocess.run([DRIVER, command, json.dumps(args or {})], stdout=out, stderr=err,
                           env=self.env(**extra_env), timeout=240)
            out.seek(0)
            err.seek(0)
            lines = [l for l in out.read().decode().splitlines() if l.strip()]
            if not lines:
                raise AssertionError("driver printed nothing; stderr: " + err.read().decode())
        return json.loads(lines[-1])

    def state(self):
        path = os.path.join(self.runtime, "appearance.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def close(self):
        self.stop_app()
        for namesake in self.namesakes:
            namesake.close()
        shutil.rmtree(self.path, ignore_errors=True)


class Namesake:
    """A shell script named like the app's executable, outside the bundle. On SIGTERM it notes the
    signal in its log and quits 8 s later, as a program that saves its work does; with
    `ignores_term` it notes the signal and goes on running."""

    def __init__(self, folder, name, ignores_term, env):
        os.makedirs(folder, exist_ok=True)
        self.log = os.path.join(folder, "signals.log")
        program = os.path.join(folder, name)
        on_term = "echo TERM >>'%s'" % self.log + ("" if ignores_term else "; sleep 8; exit 0")
        with open(program, "w") as f:
            f.write("#!/bin/sh\ntrap \"%s\" TERM\nwhile :; do sleep 1; done\n" % on_term)
        os.chmod(program, 0o755)
        self.process = subprocess.Popen([program], start_new_session=True, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        comm = "/proc/%d/comm" % self.process.pid

        def named_like_the_app():
            try:
                with open(comm) as f:
                    return f.read().strip() == name
            except OSError:
                return False
        wait_until(named_like_the_app, "the namesake to run")

    def signals(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)  # the script and its sleep
            except OSError:
                pass
        self.process.wait()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] not in "ZX"
    except OSError:
        return False


def wait_until(check, what, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def error_text(answer):
    """The whole error of a failed driver answer as one text."""
    assert not answer["ok"], answer
    return json.dumps(answer["error"], ensure_ascii=False)


def app_page(port):
    """The stand-in's app page (the target shown as app://) on the DevTools port."""
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=60) as r:
        targets = json.load(r)
    pages = [t for t in targets if t.get("type") == "page" and t.get("url", "").startswith("app://")]
    assert pages, targets
    return DevtoolsPage(pages[0]["webSocketDebuggerUrl"])


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def page_bytes_sent(bundle):
    """The bytes each ended DevTools page connection of the stand-in's Chromium relay carried from
    its client, over every start of the app in `bundle`."""
    folder = os.path.join(bundle, "Contents", "Resources", "launches")
    sent = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.endswith(".sent"):
            with open(os.path.join(folder, name)) as f:
                sent += [int(line) for line in f if line.strip()]
    return sent
