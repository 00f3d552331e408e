"""Stopping the official app through tessaly-driver beside programs of the user's that open the app's
executable, and after an update swapped the app's bundle while it runs; with a native (ELF) stand-in
and a script stand-in. A script run by `env -S`, a home folder whose path is not UTF-8, and `codex`
programs that flood their output or leave children behind."""
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "appearance"))
import support  # noqa: E402
from support import alive, error_text, wait_until  # noqa: E402
# Names only: the loader finds no test class here through them.
from app_control_test import FALLBACK, STOP_AND_START  # noqa: E402

STOP_FAILED = "Codex 未能退出，未重新启动"
KINDS = [("native", ["--elf"]), ("script", [])]


class ProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not support.DRIVER or not os.path.exists(support.DRIVER):
            raise unittest.SkipTest("TESSALY_DRIVER does not name the built tessaly-driver")
        if not shutil.which("cc"):
            raise unittest.SkipTest("cc is needed for the native stand-in")

    def setUp(self):
        self.home = support.Home()
        # Outside the bundle, which an update moves away.
        self.home.records = os.path.join(self.home.path, "records")
        self.addCleanup(self.home.close)
        self.bystanders = []
        self.addCleanup(self.end_bystanders)

    def start(self, command, ignore_term=False):
        """A program of the user's in a session of its own, optionally ignoring SIGTERM (as a program
        that must not lose its work does)."""
        def ignore():
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        process = subprocess.Popen(command, start_new_session=True, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=self.home.env(),
                                   preexec_fn=ignore if ignore_term else None)
        self.bystanders.append(process)
        program = shutil.which(command[0])
        wait_until(lambda: os.path.realpath("/proc/%d/exe" % process.pid) == os.path.realpath(program),
                   "%s to run" % command[0])
        return process

    def end_bystanders(self):
        for process in self.bystanders:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def instances_after(self, before):
        """The arguments of the running instances once every one that ran before has ended."""
        wait_until(lambda: not any(alive(pid) and (pid in before or args) for pid, args in self.home.launches()),
                   "the stopped instances to end", timeout=60)
        return self.home.running_arguments()


class ProgramsOnTheExecutable(ProcessTest):
    """tail following the app's executable, a program given its path that ignores SIGTERM, and
    python3 running a script of the same name elsewhere, while the app does not run."""

    def test_only_the_app_is_stopped_and_started_and_the_programs_get_no_signal(self):
        for kind, options in KINDS:
            for case, command, args, env in STOP_AND_START:
                with self.subTest(kind=kind, case=case):
                    bundle = self.home.make_app(*options)
                    exe = os.path.join(bundle, "Contents", "MacOS", self.home.executable)
                    elsewhere = os.path.join(self.home.path, "elsewhere", self.home.executable)
                    log = os.path.join(self.home.path, "elsewhere", "signals.log")
                    os.makedirs(os.path.dirname(elsewhere), exist_ok=True)
                    with open(elsewhere, "w") as f:
                        f.write("import signal, time\n"
                                "signal.signal(signal.SIGTERM, lambda *a: open(%r, 'a').write('TERM\\n'))\n"
                                "while True: time.sleep(1)\n" % log)
                    tail = self.start(["tail", exe, "-f"])
                    holder = self.start(["flock", exe, "sleep", "600"], ignore_term=True)
                    python = self.start(["python3", elsewhere])

                    answer = self.home.driver(command, args, **env)
                    if case.startswith("fallback"):
                        self.assertIn(FALLBACK, error_text(answer))
                    else:
                        self.assertTrue(answer["ok"], answer)
                    self.assertEqual(self.instances_after(set()), [[]])
                    for process in (tail, holder, python):
                        self.assertIsNone(process.poll(), process.args)  # neither SIGTERM nor SIGKILL
                    self.assertFalse(os.path.exists(log), "python3 got SIGTERM")
                    self.end_bystanders()
                    self.bystanders = []


class UpdatedWhileRunning(ProcessTest):
    """The app runs; an update makes the new bundle elsewhere, moves the old one away and renames the
    new one into place."""

    def update(self, options, moved_to, deleted):
        staging = os.path.join(self.home.path, "staging")
        subprocess.run(["sh", os.path.join(support.SOURCE_DIR, "scripts", "make-official-app.sh"), "--replace",
                        "--dir", staging, "--executable", self.home.executable, "--record-dir", self.home.records,
                        *options], check=True, capture_output=True, env=self.home.env())
        moved = os.path.join(self.home.path, moved_to)
        shutil.rmtree(moved, ignore_errors=True)  # left by an earlier case
        os.makedirs(os.path.dirname(moved), exist_ok=True)
        os.rename(self.home.bundle, moved)
        os.rename(os.path.join(staging, "ChatGPT.app"), self.home.bundle)
        if deleted:
            shutil.rmtree(moved)

    def test_the_old_instance_is_stopped_before_the_new_one_starts(self):
        # (case, where the old bundle goes, whether it is deleted then)
        updates = [("moved aside and deleted", "Applications/ChatGPT.app.old", True),
                   ("moved to the Trash", ".Trash/ChatGPT.app", False)]
        for kind, options in KINDS:
            for case, moved_to, deleted in updates:
                for _, command, args, env in STOP_AND_START[:2]:
                    with self.subTest(kind=kind, case=case, command=command, args=args):
                        self.home.make_app(*options)
                        first = self.home.start_app()
                        self.update(options, moved_to, deleted)
                        answer = self.home.driver(command, args, **env)
                        self.assertTrue(answer["ok"], answer)
                        self.assertTrue(self.home.asked_to_quit(first))
                        self.assertEqual(self.instances_after({first}), [[]])

    def test_an_old_instance_that_cannot_be_identified_fails_the_stop_and_is_left_alone(self):
        # A native app's old bundle moved to a folder named otherwise and deleted: nothing tells its
        # process from another program's.
        for _, command, args, env in STOP_AND_START[:2]:
            with self.subTest(command=command, args=args):
                self.home.make_app("--elf")
                first = self.home.start_app()
                self.update(["--elf"], ".cache/update-1x7", True)
                answer = self.home.driver(command, args, **env)
                self.assertIn(STOP_FAILED, error_text(answer))
                self.assertFalse(self.home.asked_to_quit(first))
                self.assertEqual(self.home.running(), [first])  # nothing new was started



class OddScriptsAndHomes(ProcessTest):
    """restart_chatgpt with the app running: the running instance is asked to quit and one new
    instance runs, for a script stand-in whose first line is `#!/usr/bin/env -S ...` and for a home
    folder whose path holds a byte that is not UTF-8."""

    def use_home_not_utf8(self):
        original = self.home.path
        self.addCleanup(shutil.rmtree, original, True)
        self.home.path = os.path.join(original, "h\udcffme")  # the byte 0xFF
        os.makedirs(self.home.path)

    def make_app(self, *options):
        """As Home.make_app, with the bundle's path read as bytes (it may not be UTF-8)."""
        self.home.stop_app()
        out = subprocess.run(["sh", os.path.join(support.SOURCE_DIR, "scripts", "make-official-app.sh"), "--replace",
                              "--dir", os.path.join(self.home.path, "Applications"), "--executable",
                              self.home.executable, "--record-dir", self.home.records, *options],
                             check=True, capture_output=True, env=self.home.env())
        self.home.bundle = os.fsdecode(out.stdout.strip())
        return self.home.bundle

    def test_restart_stops_and_starts_the_app(self):
        cases = [("env -S script", ["--shebang", "/usr/bin/env -S A=1 sh -e"], False),
                 ("home not UTF-8", [], True)]
        for case, options, odd_home in cases:
            with self.subTest(case=case):
                if odd_home:
                    self.use_home_not_utf8()
                self.make_app(*options)
                first = self.home.start_app()
                answer = self.home.driver("restart_chatgpt")
                self.assertTrue(answer["ok"], answer)
                self.assertTrue(self.home.asked_to_quit(first))
                self.assertEqual(self.instances_after({first}), [[]])
                self.home.stop_app()


# `codex` stand-ins on PATH (no desktop app): each records the id of a child it leaves running.
CODEX_SHIMS = [
    # The child goes on writing when the pipe is gone, as a program that ignores SIGPIPE does.
    ("floods its output", "(trap '' PIPE; while :; do echo floodfloodflood 2>/dev/null; done) &\n"
                          "echo $! > \"$(dirname \"$0\")/child\"; wait\n"),
    ("keeps a child running", "sleep 600 & echo $! > \"$(dirname \"$0\")/child\"; sleep 600\n"),
]


class CodexShims(ProcessTest):
    """The status read asks `codex --version`: a stand-in that floods or never answers is ended
    with every process it started, and the status answers."""

    def test_the_version_check_ends_the_whole_program(self):
        for case, body in CODEX_SHIMS:
            with self.subTest(case=case):
                folder = os.path.join(self.home.path, "shim-bin-%d" % CODEX_SHIMS.index((case, body)))
                os.makedirs(folder)
                shim = os.path.join(folder, "codex")
                with open(shim, "w") as f:
                    f.write("#!/bin/sh\n" + body)
                os.chmod(shim, 0o755)
                answer = self.home.driver("get_system_status", PATH=folder + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
                self.assertTrue(answer["ok"], answer)
                child_file = os.path.join(folder, "child")

                def child_id():
                    if not os.path.exists(child_file):
                        return None
                    with open(child_file) as f:
                        text = f.read().strip()
                    return int(text) if text else None
                wait_until(child_id, "the shim's child id", timeout=60)
                child = child_id()
                try:
                    wait_until(lambda: not alive(child), "the shim's child to end", timeout=60)
                finally:
                    if alive(child):
                        os.kill(child, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
