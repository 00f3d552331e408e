"""Themes applied to a real Chromium standing in for the official app, through tessaly-driver, and
the failures of a themed start, each with what the app and appearance.json show afterwards."""
import base64
import json
import os
import signal
import socket
import time
import unittest

import support
from support import Home, app_page, error_text, sha256, wait_until

import gallery_fakes

FALLBACK = "主题启动失败，已恢复官方启动方式："

PAGE_LOOK = """(async () => {
  const root = document.documentElement;
  const style = document.getElementById("tessaly-theme-style");
  const art = root.style.getPropertyValue("--tessaly-art");
  let blobSha = null;
  if (window.__tessalyThemeBlobUrl) {
    const bytes = new Uint8Array(await (await fetch(window.__tessalyThemeBlobUrl)).arrayBuffer());
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    blobSha = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
  }
  const body = getComputedStyle(document.body);
  return {
    attribute: root.dataset.tessalyTheme || null,
    styleConnected: !!(style && style.isConnected),
    styleCount: document.querySelectorAll("#tessaly-theme-style").length,
    art,
    blobUrl: window.__tessalyThemeBlobUrl || null,
    blobSha,
    bodyBackground: body.backgroundColor,
    bodyPosition: body.backgroundPosition,
    panelBackground: getComputedStyle(document.querySelector("aside.app-shell-left-panel")).backgroundColor,
  };
})()"""


IMAGE_LOOK = """(async () => {
  const image = new Image();
  image.src = window.__tessalyThemeBlobUrl;
  await image.decode();
  return [image.naturalWidth, image.naturalHeight, getComputedStyle(document.body).backgroundImage];
})()"""


def image_request(image):
    return {"request": {"fileName": "big.png", "mimeType": "image/png",
                        "dataUrl": "data:image/png;base64," + base64.b64encode(image).decode()}}


class ThemedStart(support.AppearanceTest):
    def look(self, port):
        page = app_page(port)
        try:
            return page.evaluate(PAGE_LOOK)
        finally:
            page.close()

    def apply(self, theme, **env):
        return self.home.driver("apply_appearance", {"theme": theme}, **env)

    def assert_themed(self, theme, answer):
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["selectedTheme"], theme)
        self.assertTrue(answer["value"]["active"])
        state = self.home.state()
        self.assertEqual(state["selectedTheme"], theme)
        self.assertIn(state["port"], support.PORTS)
        status = self.home.driver("get_appearance_status")
        self.assertTrue(status["value"]["active"], status)
        self.assertEqual(status["value"]["message"], "主题已在本次 Codex 会话中生效")
        # The app runs once, started with the port in the state.
        running = self.home.running()
        self.assertEqual(len(running), 1)
        args = dict(self.home.launches())[running[0]]
        self.assertIn("--remote-debugging-port=%d" % state["port"], args)
        self.assertIn("--remote-debugging-address=127.0.0.1", args)
        return self.look(state["port"])

    def test_focus_preset_custom_and_gallery_themes_reach_the_page(self):
        self.home.make_app("--chromium")
        self.home.start_app()  # the app is running before the theme is applied

        look = self.assert_themed("focus", self.apply("focus"))
        self.assertEqual(look["attribute"], "focus")
        self.assertTrue(look["styleConnected"])
        self.assertEqual(look["bodyBackground"], "rgb(17, 21, 27)")
        self.assertEqual(look["art"], "")
        self.assertIsNone(look["blobUrl"])

        presets = self.home.driver("list_preset_themes")["value"]
        wukong = next(p for p in presets if p["id"] == "preset:wukong")
        wukong_bytes = base64.b64decode(wukong["previewDataUrl"].split(",", 1)[1])
        look = self.assert_themed("preset:wukong", self.apply("preset:wukong"))
        self.assertEqual(look["attribute"], "art-wukong")
        self.assertEqual(look["bodyPosition"], "0% 50%")
        self.assertTrue(look["art"].startswith('url("blob:'), look["art"])
        self.assertEqual(look["blobSha"], sha256(wukong_bytes))
        self.assertEqual(look["styleCount"], 1)

        image = gallery_fakes.png(320, 180, seed=7)
        imported = self.home.driver("import_theme_image", {"request": {
            "fileName": "我的背景.png", "mimeType": "image/png",
            "dataUrl": "data:image/png;base64," + base64.b64encode(image).decode()}})
        self.assertTrue(imported["ok"], imported)
        look = self.assert_themed("custom", self.apply("custom"))
        self.assertEqual(look["attribute"], "custom")
        self.assertEqual(look["blobSha"], sha256(image))
        self.assertEqual(look["bodyBackground"], "rgb(11, 17, 24)")

        gallery = gallery_fakes.FakeGallery(self.home.path)
        self.addCleanup(gallery.close)
        background = gallery_fakes.png(160, 90, seed=3)
        version = "ver_e2egallery01"
        body = gallery_fakes.package([
            ("theme.json", json.dumps({"name": "画廊 夜色", "appearance": "light", "image": "background.png",
                                       "colors": {"background": "#fafafa", "panel": "#c4d8da"},
                                       "art": {"focusX": 0.25, "focusY": 1}})),
            ("background.png", background)])
        gallery.routes["/v1/themes/" + version] = (200, json.dumps(
            {"packageBytes": len(body), "packageSha256": sha256(body).upper(), "authorDisplayName": "Ming",
             "license": "CC0"}).encode())
        gallery.routes["/v1/themes/%s/download" % version] = (200, body)
        env = {"TESSALY_DRIVER_GALLERY_API_BASE": gallery.base, "TESSALY_DRIVER_GALLERY_CA_FILE": gallery.ca_file}
        look = self.assert_themed("gallery:" + version, self.apply("gallery:" + version, **env))
        self.assertEqual(look["attribute"], "art-g-e2egallery01")
        self.assertEqual(look["blobSha"], sha256(background))
        self.assertEqual(look["bodyPosition"], "25% 100%")
        self.assertEqual(look["panelBackground"], "rgba(0, 0, 0, 0)")  # the panel is a gradient
        folder = os.path.join(self.home.runtime, "themes", "gallery", version)
        self.assertEqual(sorted(os.listdir(folder)), ["background.png", "meta.json"])
        with open(os.path.join(folder, "meta.json")) as f:
            meta = json.load(f)
        self.assertEqual((meta["name"], meta["author"], meta["license"], meta["appearance"]),
                         ("画廊 夜色", "Ming", "CC0", "light"))

        # The official look: a plain start, the state official, nothing injected any more.
        answer = self.home.driver("apply_appearance", {"theme": "official"})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["message"], "当前使用 Codex 官方外观")
        self.assertEqual(self.home.state()["selectedTheme"], "official")
        self.assertEqual(self.home.running_arguments(), [[]])

    def test_an_eight_mib_background_reaches_the_page_without_a_large_message(self):
        self.home.make_app("--chromium")
        image = gallery_fakes.png(1670, 1670, seed=11, noise=True)
        self.assertGreater(len(image), 8 * 1024 * 1024 - 32 * 1024)
        self.assertLessEqual(len(image), 8 * 1024 * 1024)
        (imported,), _ = self.home.session([("import_theme_image", image_request(image))])  # too long for argv
        self.assertTrue(imported["ok"], imported)

        look = self.assert_themed("custom", self.apply("custom"))
        self.assertEqual(look["attribute"], "custom")
        self.assertTrue(look["styleConnected"])
        self.assertEqual(look["art"], 'url("%s")' % look["blobUrl"])
        self.assertTrue(look["blobUrl"].startswith("blob:"), look)
        self.assertEqual(look["blobSha"], sha256(image))
        port = self.home.state()["port"]
        page = app_page(port)
        try:
            width, height, body_image = page.evaluate(IMAGE_LOOK)
        finally:
            page.close()
        self.assertEqual((width, height), (1670, 1670))
        self.assertEqual(body_image, look["art"])

        # What the clients sent over each DevTools connection of the app (the driver's probe,
        # injection and status, and the looks here): none came near the image's size.
        wait_until(lambda: len(support.page_bytes_sent(self.home.bundle)) >= 5,
                   "the app's DevTools connections to end", timeout=60)
        sent = support.page_bytes_sent(self.home.bundle)
        self.assertLess(max(sent), 256 * 1024, sent)

        # A new import removes the stored file; the page keeps the image it copied.
        imported = self.home.driver("import_theme_image", image_request(gallery_fakes.png(32, 32, seed=12)))
        self.assertTrue(imported["ok"], imported)
        self.assertEqual(self.look(port)["blobSha"], sha256(image))

    def test_relaunching_from_the_program_reapplies_the_stored_theme_without_download(self):
        self.home.make_app("--chromium")
        self.assert_themed("focus", self.apply("focus"))
        answer = self.home.driver("restart_chatgpt")
        self.assertTrue(answer["ok"], answer)
        look = self.look(self.home.state()["port"])
        self.assertEqual(look["attribute"], "focus")

        # A stored gallery theme whose files are gone: the app still opens, plainly, and the
        # selection stays.
        self.home.stop_app()
        with open(os.path.join(self.home.runtime, "appearance.json"), "w") as f:
            json.dump({"version": "0.9.16", "selectedTheme": "gallery:ver_prunedtheme1", "port": 9335,
                       "appliedAt": "1"}, f)
        answer = self.home.driver("launch_chatgpt")
        self.assertIn(FALLBACK, error_text(answer))
        self.assertIn("主题文件缺失", error_text(answer))
        self.assertEqual(self.home.running_arguments(), [[]])
        self.assertEqual(self.home.state()["selectedTheme"], "gallery:ver_prunedtheme1")

    def assert_fell_back(self, answer, reason):
        text = error_text(answer)
        self.assertIn(FALLBACK, text)
        self.assertIn(reason, text)
        self.assertEqual(answer["error"]["code"], "APPEARANCE_APPLY_FAILED")
        self.assertEqual(self.home.state()["selectedTheme"], "official")
        self.assertEqual(self.home.state()["port"], 9335)
        self.assertEqual(self.home.running_arguments(), [[]])

    def test_a_first_run_page_is_not_themed(self):
        self.home.make_app("--chromium", "--page",
                           os.path.join(support.SOURCE_DIR, "tests/fakes/official_app/windows_setup.html"))
        self.assert_fell_back(self.apply("focus"), "请先在 Codex 中完成一次 Finish Windows setup，再返回助手应用主题")

    def test_foreign_namesake_and_shared_listeners_are_refused(self):
        for owner, reason in (("foreign", "主题调试端口被其他程序占用，已中止"),
                              ("namesake", "主题调试端口被其他程序占用，已中止"),
                              ("shared", "无法验证主题调试端口所有者")):
            with self.subTest(owner=owner):
                self.home.make_app("--chromium", "--owner", owner)
                self.assert_fell_back(self.apply("focus"), reason)

    def test_port_owners_end_with_a_killed_app(self):
        for owner in ("foreign", "shared"):
            with self.subTest(owner=owner):
                self.home.make_app("--chromium", "--owner", owner)
                port = self.home.serve_on_port()
                for pid in self.home.running():
                    os.kill(pid, signal.SIGKILL)
                support.wait_until(lambda: not support.listening(port), "the port to be released", timeout=60)

    def test_an_app_that_never_opens_the_port(self):
        self.home.make_app()  # the plain stand-in ignores its arguments
        self.assert_fell_back(self.apply("focus", TESSALY_DRIVER_THEME_WAIT_MS="1500"),
                              "45 秒内未能连接 Codex：")

    def test_all_eleven_ports_taken(self):
        self.home.make_app("--chromium")
        held = []
        for port in support.PORTS:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                s.listen(1)
                held.append(s)
            except OSError:
                s.close()  # taken by someone else already
        self.addCleanup(lambda: [s.close() for s in held])
        pid = self.home.start_app()
        answer = self.apply("focus")
        self.assertIn("本机没有可用的主题调试端口", error_text(answer))
        self.assertEqual(self.home.running(), [pid])  # the port is chosen before the app is touched
        self.assertIsNone(self.home.state())

    def test_an_unwritable_state_file_still_leaves_the_app_running(self):
        self.home.make_app("--chromium")
        self.home.start_app()
        os.makedirs(os.path.join(self.home.runtime, "appearance.json"))  # a folder stands at its path
        answer = self.apply("official")
        self.assertIn("保存外观状态失败", error_text(answer))
        self.assertEqual(self.home.running_arguments(), [[]])

    def test_themes_that_cannot_be_prepared_leave_the_app_alone(self):
        self.home.make_app("--chromium")
        pid = self.home.start_app()
        for theme, reason in (("Focus", "不支持的主题"), ("preset:aurora", "未知的内置主题"),
                              ("gallery:ver_notinstalled1", "获取主题信息失败"), ("custom", "")):
            with self.subTest(theme=theme):
                answer = self.apply(theme, TESSALY_DRIVER_GALLERY_API_BASE="https://127.0.0.1:1")
                self.assertIn(reason, error_text(answer))
                self.assertEqual(self.home.running(), [pid])
                self.assertIsNone(self.home.state())


class MisbehavingApp(support.AppearanceTest):
    """Stand-ins whose DevTools endpoint chatters, trickles or floods: every call answers within its
    deadline, the app runs afterwards, and the driver's memory stays bounded."""

    def apply(self, theme):
        return self.home.driver("apply_appearance", {"theme": theme})

    def serve_on_port(self, theme="focus"):
        """The stand-in started by hand with a DevTools port, recorded as the themed session."""
        port = next(p for p in support.PORTS if not support.listening(p))
        self.home.start_app("--remote-debugging-address=127.0.0.1", "--remote-debugging-port=%d" % port)
        wait_until(lambda: support.listening(port), "the stand-in's DevTools port", timeout=90)
        os.makedirs(self.home.runtime, exist_ok=True)
        with open(os.path.join(self.home.runtime, "appearance.json"), "w") as f:
            json.dump({"version": "0.9.16", "selectedTheme": theme, "port": port, "appliedAt": "1"}, f)
        return port

    def test_a_chattering_page_ends_in_the_fallback(self):
        self.home.make_app("--chromium", "--mischief", "chatter")
        started = time.monotonic()
        answer = self.apply("focus")
        self.assertLess(time.monotonic() - started, 150)
        self.assertIn(FALLBACK, error_text(answer))
        self.assertIn("读取主题命令结果失败", error_text(answer))
        self.assertEqual(self.home.state()["selectedTheme"], "official")
        self.assertEqual(self.home.running_arguments(), [[]])

    def test_a_trickling_target_list_does_not_hold_the_status(self):
        self.home.make_app("--chromium", "--mischief", "trickle")
        self.serve_on_port()
        started = time.monotonic()
        status = self.home.driver("get_appearance_status")
        self.assertLess(time.monotonic() - started, 60)
        self.assertTrue(status["ok"], status)
        self.assertFalse(status["value"]["active"])
        self.assertEqual(status["value"]["message"], "主题已保存，下次从助手打开 Codex 时生效")

    def test_floods_are_refused_within_bounded_memory(self):
        self.home.make_app("--chromium", "--mischief", "deep-reply")
        (answer,), peak = self.home.session([("apply_appearance", {"theme": "focus"})])
        self.assertIn(FALLBACK, error_text(answer))
        self.assertLess(peak, 200 * 1024 * 1024)
        self.assertEqual(self.home.running_arguments(), [[]])

        self.home.make_app("--chromium", "--mischief", "big-list")
        self.serve_on_port()
        (status,), peak = self.home.session([("get_appearance_status", {})])
        self.assertTrue(status["ok"], status)
        self.assertFalse(status["value"]["active"])
        self.assertLess(peak, 200 * 1024 * 1024)


class ReloadedPage(support.AppearanceTest):
    def test_a_reloaded_page_is_no_longer_active(self):
        self.home.make_app("--chromium")
        answer = self.home.driver("apply_appearance", {"theme": "focus"})
        self.assertTrue(answer["ok"], answer)
        self.assertTrue(answer["value"]["active"])
        port = self.home.state()["port"]

        page = app_page(port)
        try:
            page.evaluate("setTimeout(() => location.reload(), 0), true")
        finally:
            page.close()

        def reloaded():
            try:
                look = app_page(port)  # while it reloads, the page may show no address
            except (AssertionError, OSError):
                return False
            try:
                return look.evaluate("document.readyState === 'complete' && !document.documentElement.dataset.tessalyTheme")
            except (AssertionError, EOFError, OSError):
                return False
            finally:
                look.close()

        wait_until(reloaded, "the page to reload", timeout=60)
        status = self.home.driver("get_appearance_status")
        self.assertFalse(status["value"]["active"], status)
        self.assertTrue(status["value"]["requiresRestart"])
        self.assertEqual(status["value"]["message"], "主题已保存，下次从助手打开 Codex 时生效")
        self.assertEqual(len(self.home.running()), 1)  # the app itself still runs with its port


if __name__ == "__main__":
    unittest.main()
