"""The online theme gallery through tessaly-driver against a loopback HTTPS fake with a throwaway
CA: the listing, gallery packages built with zipfile, the proxy order and the store's pruning."""
import concurrent.futures
import json
import os
import random
import subprocess
import time
import unittest
import zipfile
import zlib

import support
from support import Home, error_text, sha256

import gallery_fakes
from gallery_fakes import png

MIB = 1024 * 1024
LISTING = "/v1/themes?sort=popular&limit=24"


def jpeg(width, height):
    """A JPEG's header as far as the image check reads it: SOI and a baseline frame header."""
    frame = b"\x08" + height.to_bytes(2, "big") + width.to_bytes(2, "big") + b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    return b"\xff\xd8\xff\xc0" + (len(frame) + 2).to_bytes(2, "big") + frame + b"\xff\xd9"


def manifest(**fields):
    fields.setdefault("name", "测试主题")
    return json.dumps(fields)


def good_entries():
    return [("theme.json", manifest(image="background.png")), ("background.png", png(32, 18))]


class GalleryBase(support.AppearanceTest):
    def setUp(self):
        super().setUp()
        self.gallery = gallery_fakes.FakeGallery(self.home.path)
        self.addCleanup(self.gallery.close)
        self.env = {"TESSALY_DRIVER_GALLERY_API_BASE": self.gallery.base,
                    "TESSALY_DRIVER_GALLERY_CA_FILE": self.gallery.ca_file,
                    "TESSALY_DRIVER_THEME_WAIT_MS": "200"}

    def store(self, *parts):
        return os.path.join(self.home.runtime, "themes", "gallery", *parts)


class Listing(GalleryBase):
    def listing(self, body, status=200, **env):
        self.gallery.routes[LISTING] = (status, body if isinstance(body, bytes) else json.dumps(body).encode())
        return self.home.driver("list_gallery_themes", **{**self.env, **env})

    def test_items_are_read_by_the_table_and_cut_at_twenty_four(self):
        os.makedirs(self.store("ver_downloaded"), exist_ok=True)
        open(self.store("ver_downloaded", "meta.json"), "w").close()
        os.makedirs(self.store("ver_foldernometa"), exist_ok=True)
        items = [
            {"id": "ver_abc"}, {"id": "ver_ABCDEFGH"}, {"id": "ver_abcd-efgh"}, {"id": "ver_" + "a" * 65},
            {"id": 12345678}, {"name": "no id"}, "not an object",
            {"id": "ver_" + "a" * 8, "themeId": "thm_1", "name": "  晚霞  ", "authorDisplayName": " 阿明 ",
             "license": "CC BY 4.0", "downloadCount": 42, "packageBytes": 1572864,
             "displayMeta": {"appearance": "light", "colors": {"accent": "#ff0000"}}},
            {"id": "ver_" + "b" * 64, "name": "   ", "downloadCount": 12.5, "packageBytes": -3,
             "displayMeta": {"colors": {"accent": 7}}},
            {"id": "ver_downloaded", "downloadCount": "12", "displayMeta": {"colors": ["#111111", "#222222"]}},
            {"id": "ver_foldernometa", "downloadCount": -3, "displayMeta": {"colors": ["#1"] * 9}},
        ]
        items += [{"id": "ver_fill%04d" % i} for i in range(30)]
        answer = self.listing({"items": items})
        self.assertTrue(answer["ok"], answer)
        themes = answer["value"]
        self.assertEqual(len(themes), 24 - 7)  # the first 24 items, of which 7 are skipped
        first = themes[0]
        self.assertEqual(list(first), ["versionId", "themeId", "name", "author", "license", "downloads",
                                       "packageBytes", "appearance", "colors", "downloaded"])
        self.assertEqual(first["name"], "晚霞")
        self.assertEqual(first["author"], " 阿明 ")
        self.assertEqual((first["downloads"], first["packageBytes"], first["appearance"]), (42, 1572864, "light"))
        self.assertEqual(first["colors"]["accent"], "#ff0000")
        self.assertEqual(first["colors"]["background"], "#0b1118")
        self.assertEqual(len(first["colors"]), 8)
        self.assertFalse(first["downloaded"])
        second = themes[1]
        self.assertEqual((second["name"], second["downloads"], second["packageBytes"]), ("", 0, 0))
        self.assertEqual((second["themeId"], second["author"], second["license"]), ("", "未知作者", "未声明"))
        self.assertIsNone(second["colors"])
        self.assertIsNone(second["appearance"])
        downloaded, no_meta = themes[2], themes[3]
        self.assertEqual(downloaded["name"], "未命名主题")
        self.assertTrue(downloaded["downloaded"])
        self.assertEqual(downloaded["downloads"], 0)
        self.assertEqual(downloaded["colors"]["panel"], "#222222")
        self.assertFalse(no_meta["downloaded"])
        self.assertIsNone(no_meta["colors"])
        self.assertEqual([p for p, _ in self.gallery.requests], [LISTING])
        self.assertEqual(self.gallery.requests[0][1], "Tessaly/0.9.16")

    def test_failures(self):
        cases = [
            ({"items": [{"id": "bad"}] * 24 + [{"id": "ver_" + "c" * 8}]}, 200, "在线主题库暂时没有可用主题"),
            ({"items": []}, 200, "在线主题库暂时没有可用主题"),
            ([{"id": "ver_" + "c" * 8}], 200, "在线主题库返回数据格式不正确"),
            ({"items": {"id": "ver_" + "c" * 8}}, 200, "在线主题库返回数据格式不正确"),
            (b"<html>", 200, "解析在线主题库响应失败: "),
            ({"items": []}, 404, "连接在线主题库失败（如网络受限可先配置代理）: "),
        ]
        for body, status, text in cases:
            with self.subTest(text=text, status=status):
                answer = self.listing(body, status)
                self.assertIn(text, error_text(answer))
                self.assertEqual(answer["error"]["code"], "APPEARANCE_GALLERY_UNAVAILABLE")

    def test_a_gallery_with_a_certificate_of_an_unknown_issuer_is_refused(self):
        answer = self.listing({"items": [{"id": "ver_" + "c" * 8}]}, TESSALY_DRIVER_GALLERY_CA_FILE="")
        self.assertIn("连接在线主题库失败", error_text(answer))

    def test_proxy_order(self):
        proxy = gallery_fakes.ConnectProxy()
        self.addCleanup(proxy.close)
        where = self.gallery.base[len("https://"):]
        body = {"items": [{"id": "ver_" + "c" * 8}]}
        dead = "http://127.0.0.1:1"
        cases = [
            ({"HTTPS_PROXY": "   ", "http_proxy": proxy.address, "ALL_PROXY": dead, "NO_PROXY": "127.0.0.1,localhost"},
             True),
            ({"https_proxy": "not a proxy value", "HTTP_PROXY": proxy.address, "all_proxy": dead}, True),
            ({"ALL_PROXY": proxy.address}, True),  # none of the four: the general rule
            ({}, False),
        ]
        for env, proxied in cases:
            with self.subTest(env=env):
                before = len(proxy.tunnels)
                answer = self.listing(body, **env)
                self.assertTrue(answer["ok"], answer)
                self.assertEqual(proxy.tunnels[before:], [where] if proxied else [])


class Packages(GalleryBase):
    VERSION = "ver_package01"

    def setUp(self):
        super().setUp()
        self.home.make_app()  # a plain stand-in: an installed theme then fails to start, as it should

    def serve(self, package, detail=None, version=None):
        version = version or self.VERSION
        if detail is None:
            detail = {"packageBytes": len(package), "packageSha256": sha256(package)}
        self.gallery.routes["/v1/themes/" + version] = (200, json.dumps(detail).encode())
        self.gallery.routes["/v1/themes/%s/download" % version] = (200, package)

    def apply(self, version=None):
        return self.home.driver("apply_appearance", {"theme": "gallery:" + (version or self.VERSION)}, **self.env)

    def assert_refused(self, answer, text, code="APPEARANCE_PACKAGE_INVALID"):
        self.assertIn(text, error_text(answer))
        if code:
            self.assertEqual(answer["error"]["code"], code)
        store = self.store()
        self.assertEqual(os.listdir(store) if os.path.isdir(store) else [], [])
        self.assertIsNone(self.home.state())

    def installed_meta(self):
        self.assertEqual(sorted(os.listdir(self.store())), [self.VERSION])
        with open(self.store(self.VERSION, "meta.json")) as f:
            text = f.read()
        self.assertTrue(text.endswith("}\n"))
        return json.loads(text)

    def test_refused_packages(self):
        dirs = [("d%02d/" % i, b"") for i in range(63)]
        big_background = png(16, 9) + b"\0" * (8 * MIB + 1 - len(png(16, 9)))
        cases = [
            ("not a zip", b"PK\x03\x04 broken", "主题包不是有效的 ZIP 文件"),
            ("65 entries", gallery_fakes.package(dirs + good_entries()[:1] + [("x/", b"")]), "主题包文件数量过多"),
            ("climbs out", gallery_fakes.package([("a/../../evil.txt", b"x")] + good_entries()), "主题包包含不安全路径"),
            ("absolute", gallery_fakes.package(good_entries() + [("/etc/evil", b"x")]), "主题包包含不安全路径"),
            ("nul in a name", gallery_fakes.package([("theme.json", manifest(image="background.png")),
                                                    ("background.png\0/../../evil", png(8, 8))]),
             "主题包包含不安全路径"),
            ("two folders deep", gallery_fakes.package([("a/b/theme.json", manifest()), ("a/b/background.png", png(8, 8))]),
             "主题包缺少 theme.json"),
            ("manifest not json", gallery_fakes.package([("theme.json", "{"), ("background.png", png(8, 8))]),
             "主题包缺少 theme.json"),
            ("gif only", gallery_fakes.package([("theme.json", manifest()), ("background.gif", b"GIF89a")]),
             "主题包缺少 theme.json 声明的背景图片"),
            ("image with folder", gallery_fakes.package([("theme.json", manifest(image="images/background.png")),
                                                         ("images/background.png", png(8, 8))]),
             "主题包缺少 theme.json 声明的背景图片"),
            ("background over 8 MB", gallery_fakes.package([("theme.json", manifest()),
                                                            ("background.png", big_background)]), "主题背景图片超过 8 MB"),
            ("not the declared type", gallery_fakes.package([("theme.json", manifest()), ("background.jpg", png(8, 8))]),
             "无法识别主题图片内容或尺寸"),
        ]
        for name, package, text in cases:
            with self.subTest(name):
                self.serve(package)
                self.assert_refused(self.apply(), text, code=None)

    def test_oversized_gallery_answers_are_refused_within_bounded_memory(self):
        nested = b"[" * (16 * MIB)
        cases = [
            ("theme detail", "/v1/themes/" + self.VERSION, ("apply_appearance", {"theme": "gallery:" + self.VERSION}),
             "主题信息超过 1 MB"),
            ("listing", LISTING, ("list_gallery_themes", {}), "在线主题库响应超过 4 MB"),
        ]
        for name, path, command, text in cases:
            with self.subTest(name):
                self.gallery.routes[path] = (200, nested)
                (answer,), peak = self.home.session([command], **self.env)
                self.assertIn(text, json.dumps(answer["error"], ensure_ascii=False))
                self.assertLess(peak, 200 * MIB)

    def test_an_encrypted_entry_is_not_read(self):
        out = gallery_fakes.package(good_entries(), zipfile.ZIP_STORED)
        # Mark every entry as encrypted (general purpose flag bit 0) in both headers.
        data = bytearray(out)
        for signature, offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
            at = data.find(signature)
            while at >= 0:
                data[at + offset] |= 1
                at = data.find(signature, at + 4)
        self.serve(bytes(data))
        self.assert_refused(self.apply(), "读取主题包条目失败: ", code=None)

    def test_declared_size_and_digest(self):
        package = gallery_fakes.package(good_entries())
        cases = [
            ("declared too big", {"packageBytes": 48 * MIB + 1}, "主题包超过 48 MB 限制"),
            ("one byte more declared", {"packageBytes": len(package) + 1}, "主题包大小与清单不一致，已中止"),
            ("one byte less declared", {"packageBytes": len(package) - 1}, "主题包大小与清单不一致，已中止"),
            ("empty digest", {"packageSha256": ""}, "主题包校验和不一致，已中止"),
            ("other digest", {"packageSha256": sha256(b"other")}, "主题包校验和不一致，已中止"),
        ]
        for name, detail, text in cases:
            with self.subTest(name):
                self.gallery.requests.clear()
                self.serve(package, detail)
                self.assert_refused(self.apply(), text)
                downloads = [p for p in self.gallery.paths() if p.endswith("/download")]
                self.assertEqual(downloads, [] if name == "declared too big" else ["/v1/themes/%s/download" % self.VERSION])

    def test_an_undeclared_body_over_the_limit_is_cut_after_one_byte_more(self):
        self.serve(os.urandom(48 * MIB + 1), detail={"packageBytes": -1, "packageSha256": 5})
        self.assert_refused(self.apply(), "主题包超过 48 MB 限制")

    def test_gallery_request_failures(self):
        version = self.VERSION
        cases = [
            ({}, "获取主题信息失败: "),
            ({"/v1/themes/" + version: (200, b"{not json")}, "解析主题信息失败: "),
            ({"/v1/themes/" + version: (200, b"{}"), "/v1/themes/%s/download" % version: (500, b"")},
             "下载主题包失败（如网络受限可先配置代理）: "),
        ]
        for routes, text in cases:
            with self.subTest(text):
                self.gallery.routes = dict(routes)
                self.assert_refused(self.apply(), text, code=None)

    def test_a_trickling_gallery_ends_each_request_at_its_deadline(self):
        """One byte a second after the headers: the listing and a theme's detail end at their
        deadline of 30 s, a package at the download speed rule; nothing is stored."""
        slow_detail, slow_package = "ver_slowdetail", "ver_slowpackage"
        self.gallery.routes = {
            LISTING: (200, gallery_fakes.TRICKLE),
            "/v1/themes/" + slow_detail: (200, gallery_fakes.TRICKLE),
            "/v1/themes/" + slow_package: (200, b"{}"),
            "/v1/themes/%s/download" % slow_package: (200, gallery_fakes.TRICKLE),
        }
        runs = {
            "listing": lambda: self.home.driver("list_gallery_themes", **self.env),
            "detail": lambda: self.apply(slow_detail),
            "package": lambda: self.apply(slow_package),
        }

        def timed(run):
            began = time.monotonic()
            answer = run()
            return answer, time.monotonic() - began

        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            futures = {name: pool.submit(timed, run) for name, run in runs.items()}
            answers = {name: future.result() for name, future in futures.items()}
        for name, (answer, took) in answers.items():
            with self.subTest(name):
                self.assertGreaterEqual(took, 29, "the deadline and the speed rule allow 30 s")
                self.assertIn("timed out", error_text(answer))
        for answer, _ in answers.values():
            self.assertEqual(answer["error"]["code"], "APPEARANCE_GALLERY_TIMEOUT")
            self.assertEqual(answer["error"]["title"], "在线主题库响应超时")
        self.assertIn("fewer than 1024 bytes a second over 30 s", error_text(answers["package"][0]))
        store = self.store()
        self.assertEqual(os.listdir(store) if os.path.isdir(store) else [], [])
        self.assertIsNone(self.home.state())

    @unittest.skipIf("address" in os.environ.get("TESSALY_SANITIZE", ""),
                     "AddressSanitizer's shadow memory and quarantine exceed the peak-memory bound")
    def test_a_deflate_bomb_is_read_within_its_limit(self):
        out = os.path.join(self.home.path, "bomb.zip")
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("theme.json", manifest())
            info = zipfile.ZipInfo("background.png")
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=True) as entry:
                entry.write(png(8, 8))
                zeros = b"\0" * MIB
                for _ in range(1024):
                    entry.write(zeros)
        with open(out, "rb") as f:
            package = f.read()
        self.assertLess(len(package), 8 * MIB)
        self.serve(package)
        with open(os.path.join(self.home.path, "driver.out"), "w+b") as out:
            proc = subprocess.Popen([support.DRIVER, "apply_appearance", json.dumps({"theme": "gallery:" + self.VERSION})],
                                    stdout=out, stderr=subprocess.DEVNULL, env=self.home.env(**self.env))
            _, _, usage = os.wait4(proc.pid, 0)
            proc.returncode = 0
            out.seek(0)
            self.assertIn("主题背景图片超过 8 MB", out.read().decode())
        self.assertLess(usage.ru_maxrss * 1024, 160 * MIB)  # far below the 1 GiB the entry unpacks to

    def test_names_are_found_case_blind_one_folder_deep_and_stored_under_fixed_names(self):
        package = gallery_fakes.package([
            ("Theme.JSON", manifest(name="  ", appearance="Light", art={"focusX": 1.7, "focusY": "high"},
                                    colors={"accent": "#123456", "text": 5})),
            ("art/", b""), ("art/BACKGROUND.JPG", jpeg(640, 360)), ("notes.txt", b"unread"),
        ])
        self.serve(package, {"packageBytes": len(package), "packageSha256": sha256(package).upper(),
                             "authorDisplayName": 7, "license": "MIT"})
        answer = self.apply()
        self.assertIn("45 秒内未能连接 Codex", error_text(answer))  # installed, then the plain stand-in
        self.assertEqual(sorted(os.listdir(self.store(self.VERSION))), ["background.jpg", "meta.json"])
        meta = self.installed_meta()
        self.assertEqual(list(meta), ["name", "author", "license", "appearance", "focusX", "focusY", "colors",
                                      "storedFile", "mime"])
        self.assertEqual((meta["name"], meta["author"], meta["license"], meta["appearance"]), ("", "", "MIT", "dark"))
        self.assertEqual((meta["focusX"], meta["focusY"]), (1.0, 0.5))
        self.assertEqual((meta["storedFile"], meta["mime"]), ("background.jpg", "image/jpeg"))
        self.assertEqual(meta["colors"]["accent"], "#8095a5")  # a colour that is no text: all eight defaults
        with open(self.store(self.VERSION, "background.jpg"), "rb") as f:
            self.assertEqual(f.read(), jpeg(640, 360))

    def test_manifest_defaults_and_the_largest_background(self):
        exact = png(16, 9) + b"\0" * (8 * MIB - len(png(16, 9)))
        package = gallery_fakes.package(
            [(("d%02d/" % i), b"") for i in range(62)] +
            [("theme.json", json.dumps({"art": {"focusX": -3}})), ("background.webp.png", exact)])
        self.serve(package)
        self.apply()
        meta = self.installed_meta()
        self.assertEqual((meta["name"], meta["focusX"], meta["focusY"]), ("画廊主题", 0.0, 0.5))
        self.assertEqual(os.path.getsize(self.store(self.VERSION, "background.png")), 8 * MIB)

    def test_an_old_staging_folder_is_replaced(self):
        os.makedirs(self.store(".staging-" + self.VERSION, "junk"))
        self.serve(gallery_fakes.package(good_entries()))
        self.apply()
        self.assertEqual(sorted(os.listdir(self.store())), [self.VERSION])

    def test_pruning_keeps_twelve_and_never_the_selected_theme(self):
        names = ["ver_old%05d" % i for i in range(13)]
        for i, name in enumerate(names + ["ver_selected1"]):
            os.makedirs(self.store(name))
            open(self.store(name, "meta.json"), "w").close()
        os.makedirs(self.store(".staging-ver_leftover1"))
        os.makedirs(self.store("not-a-version"))
        open(self.store("ver_plainfile1"), "w").close()
        for i, name in enumerate(names):
            subprocess.run(["touch", "-d", "2020-01-%02d 12:00:00" % (i + 2), self.store(name)], check=True)
        subprocess.run(["touch", "-d", "2019-01-01", self.store("ver_selected1")], check=True)
        os.makedirs(self.home.runtime, exist_ok=True)
        with open(os.path.join(self.home.runtime, "appearance.json"), "w") as f:
            json.dump({"version": "0.9.16", "selectedTheme": "gallery:ver_selected1", "port": 9335,
                       "appliedAt": "1"}, f)
        self.serve(gallery_fakes.package(good_entries()))
        self.apply()
        left = sorted(os.listdir(self.store()))
        self.assertEqual(left, sorted([".staging-ver_leftover1", "not-a-version", "ver_plainfile1", "ver_selected1",
                                       self.VERSION] + names[2:]))


if __name__ == "__main__":
    unittest.main()
