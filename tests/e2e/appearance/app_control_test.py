"""Stopping and starting the official app through tessaly-driver, with stand-ins that quit slowly,
hand a second start over to the running instance, answer their DevTools commands late, or lose the
process that was changing them, and beside programs of the same name that are not the app."""
import json
import os
import signal
import subprocess
import time
import fcntl
import unittest

import support
from support import alive, error_text, wait_until

FALLBACK = "主题启动失败，已恢复官方启动方式："
RESTORED = "已恢复"


def settled_instances(home, before):
    """The arguments of the instances left once every instance that ran before the command, and
    every themed one, has gone (a stop may still be under way when a wrong answer comes)."""
    def transient_gone():
        return not any(alive(pid) and (pid in before or args) for pid, args in home.launches())
    wait_until(transient_gone, "the stopped instances to end", timeout=60)
    return [args for pid, args in home.launches() if alive(pid)]


# (case, command, arguments, environment): every command that stops the app and starts it again.
STOP_AND_START = [
    ("restart", "restart_chatgpt", {}, {}),
    ("official look", "apply_appearance", {"theme": "official"}, {}),
    ("fallback after a themed start", "apply_appearance", {"theme": "focus"},
     {"TESSALY_DRIVER_THEME_WAIT_MS": "1500"}),  # the plain stand-in never opens the port
]


class SlowQuittingApp(support.AppearanceTest):
    """A single-instance stand-in that quits 1.5 s after SIGTERM: a start while it still quits
    hands over to it and ends, which leaves nothing running once it has gone."""

    # (case, the app runs before, command, arguments, environment)
    CASES = [
        ("official look", True, "apply_appearance", {"theme": "official"}, {}),
        ("fallback after a themed start", False, "apply_appearance", {"theme": "focus"},
         {"TESSALY_DRIVER_THEME_WAIT_MS": "1500"}),  # the plain stand-in never opens the port
        ("restart", True, "restart_chatgpt", {}, {}),
    ]

    def settled_instances(self, before):
        return settled_instances(self.home, before)

    def test_one_instance_runs_after_each_stop_and_start_or_the_answer_is_a_failure(self):
        for lock_held_elsewhere in (False, True):
            for case, running_before, command, args, env in self.CASES:
                with self.subTest(case=case, lock_held_elsewhere=lock_held_elsewhere):
                    bundle = self.home.make_app("--single-instance", "--quit-delay", "1.5")
                    holder = None
                    if lock_held_elsewhere:
                        # An instance the program cannot see holds the app: every start hands over to it.
                        holder = open(os.path.join(bundle, "Contents", "Resources", "instance.lock"), "a")
                        fcntl.flock(holder, fcntl.LOCK_EX)
                    try:
                        if running_before:
                            self.home.start_app()
                        before = set(self.home.running())
                        answer = self.home.driver(command, args, **env)
                        if lock_held_elsewhere:
                            self.assertFalse(answer["ok"], answer)
                            self.assertNotIn(RESTORED, error_text(answer))
                            self.assertEqual(self.home.running(), [])
                            continue
                        if case.startswith("fallback"):
                            self.assertIn(FALLBACK, error_text(answer))
                        else:
                            self.assertTrue(answer["ok"], answer)
                        if command == "apply_appearance" and answer["ok"]:
                            self.assertEqual(answer["value"]["message"], "当前使用 Codex 官方外观")
                        self.assertEqual(self.settled_instances(before), [[]])
                    finally:
                        if holder:
                            holder.close()


class NamesakeOfTheApp(support.AppearanceTest):
    """A program of the user's from another path with the app's executable name, one that needs 8 s
    to quit after SIGTERM and one that ignores it, beside the running app."""

    def test_only_the_app_is_stopped_and_started_and_the_namesake_is_never_signalled(self):
        for ignores_term in (False, True):
            for case, command, args, env in STOP_AND_START:
                with self.subTest(case=case, ignores_term=ignores_term):
                    self.home.make_app()
                    first = self.home.start_app()
                    namesake = self.home.start_namesake(ignores_term)
                    try:
                        answer = self.home.driver(command, args, **env)
                        if case.startswith("fallback"):
                            self.assertIn(FALLBACK, error_text(answer))
                        else:
                            self.assertTrue(answer["ok"], answer)
                        self.assertTrue(self.home.asked_to_quit(first))
                        self.assertEqual(settled_instances(self.home, {first}), [[]])
                        ended = namesake.process.poll()
                        self.assertNotEqual(ended, -signal.SIGKILL, "the namesake was killed")
                        self.assertEqual(namesake.signals(), "")  # never signalled, so still running
                        self.assertIsNone(ended)
                    finally:
                        namesake.close()


class SlowPages(support.AppearanceTest):
    """Pages whose every DevTools command is answered after 3 s."""

    def test_an_apply_confirmed_by_a_slow_page_is_active_and_one_status_over_twenty_is_bounded(self):
        self.home.make_app("--chromium", "--mischief", "slow")
        answer = self.home.driver("apply_appearance", {"theme": "focus"})
        self.assertTrue(answer["ok"], answer)
        self.assertTrue(answer["value"]["active"], answer)
        self.assertEqual(answer["value"]["message"], "主题已在本次 Codex 会话中生效")

        self.home.make_app("--chromium", "--mischief", "slow", "--pages", "20")
        port = self.home.serve_on_port("focus")

        def themed_by_hand():
            """True once a fresh connection finds the attribute set by an earlier one: a page that is
            still loading may drop what was set in it."""
            try:
                page = support.app_page(port)  # while it loads, the page may not be listed as the app's
            except (AssertionError, OSError):
                return False
            try:
                return page.evaluate("(() => { const root = document.documentElement; "
                                     "if (root && root.dataset.tessalyTheme === 'focus') return true; "
                                     "if (root) root.dataset.tessalyTheme = 'focus'; return false; })()")
            except (AssertionError, EOFError, OSError):
                return False
            finally:
                page.close()

        wait_until(themed_by_hand, "the page to load", timeout=120)
        started = time.monotonic()
        status = self.home.driver("get_appearance_status")
        elapsed = time.monotonic() - started
        self.assertTrue(status["ok"], status)
        self.assertTrue(status["value"]["active"], (status, elapsed))
        # The read has one deadline of a few seconds; asked one after another, 2 s each, the
        # twenty pages took 40 s and none counted.
        self.assertLess(elapsed, 20)


class KilledApply(support.AppearanceTest):
    """The process applying a theme is killed part-way; the next start puts the app back, a status read
    before it leaves the record as it was."""

    def record(self):
        return os.path.join(self.home.runtime, "appearance-apply.json")

    def test_the_next_start_puts_the_app_back_into_its_normal_start(self):
        # (moment of the kill, the command that follows)
        for moment, following in (("while the app quits", "get_appearance_status"),
                                  ("while the app runs with its port", "get_appearance_status"),
                                  ("while the app runs with its port", "launch_chatgpt")):
            with self.subTest(moment=moment, following=following):
                quitting = moment == "while the app quits"
                # The plain stand-in never opens its port, so the apply waits for it (45 s).
                self.home.make_app(*(["--quit-delay", "1.5"] if quitting else []))
                first = self.home.start_app()
                apply = subprocess.Popen([support.DRIVER, "apply_appearance", json.dumps({"theme": "focus"})],
                                         env=self.home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    if quitting:
                        wait_until(lambda: self.home.asked_to_quit(first), "the apply to signal the app")
                    else:
                        wait_until(lambda: any(alive(pid) and args for pid, args in self.home.launches()),
                                   "the themed start")
                finally:
                    apply.send_signal(signal.SIGKILL)
                    apply.wait()
                if quitting:
                    wait_until(lambda: not alive(first), "the stopped app to end")
                if following == "get_appearance_status":
                    with open(self.record(), "rb") as f:
                        left = f.read()
                    answer = self.home.driver(following)
                    self.assertTrue(answer["ok"], answer)
                    with open(self.record(), "rb") as f:
                        self.assertEqual(f.read(), left, "a status read changes no file")
                    following = "launch_chatgpt"
                answer = self.home.driver(following)
                self.assertTrue(answer["ok"], answer)
                wait_until(lambda: not any(alive(pid) and args for pid, args in self.home.launches()),
                           "the themed start to be stopped", timeout=60)
                wait_until(lambda: self.home.running(), "the app to run", timeout=60)
                self.assertEqual(self.home.running_arguments(), [[]])
                self.assertFalse(os.path.exists(self.record()))


if __name__ == "__main__":
    unittest.main()
