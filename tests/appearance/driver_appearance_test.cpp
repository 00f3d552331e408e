// The appearance commands through the headless driver, with a temporary HOME.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "appearance/devtools_targets.hpp"
#include "appearance/theme_catalogue.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "fakes/fake_devtools_page.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/fake_proxy.hpp"
#include "fakes/process_checks.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/test_files.hpp"
#include "http/http_client.hpp"
#include "platform/process_launcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::appearance;
using tessaly::core::Json;
using tessaly::fakes::FakeModelService;
using tessaly::fakes::FakeReply;
using tessaly::fakes::read_file;
using tessaly::fakes::write_file;

const fs::path kDriver = fs::path(TESSALY_BINARY_DIR) / "tests/tools/tessaly-driver";
constexpr const char* kProxyVariables[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                           "https_proxy", "HTTP_PROXY", "http_proxy"};

// Builds only a PNG's opening 29 bytes: signature, chunk length 13, IHDR, big-endian width and
// height, and five single-byte fields. A width of 64 becomes 00 00 00 40. The last literal needs
// its explicit length because its NULs would otherwise cut it to two bytes. No pixel data follows,
// so a successful import depends on the header alone.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5);
}

// Gives each test a fresh HOME under /tmp and runs the real driver as a child process, which
// inherits the environment set here. Tests steer it by writing files below runtime_ and read its
// answers as JSON. Every run is a new process, so state passes between commands only through
// files.
class DriverHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves root_ empty, and TearDown still runs, hence its check before removing
    // anything.
    if (!fs::exists(kDriver)) GTEST_SKIP() << "the driver is not built: " << kDriver;
    char tmpl[] = "/tmp/tessaly-appearance-driver-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Only home is created. The runtime folder is left for the driver to make, which lets a test
    // prove that a command wrote nothing.
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    for (const char* name : kProxyVariables) ::unsetenv(name);
    runtime_ = root_ / "home/Library/Application Support/Tessaly/runtime";
    themes_ = runtime_ / "themes";
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The driver's last line: {"ok":…,"value"|"error":…}.
  Json run(const std::string& command, const std::string& argument = "{}") {
    const fs::path out = root_ / "out", err = root_ / "err";
    auto r =
        tessaly::platform::run_and_wait("/bin/sh", {"-c", "exec \"$0\" \"$1\" \"$2\" >\"$3\" 2>\"$4\"",
                                                    kDriver.string(), command, argument, out.string(), err.string()});
    EXPECT_TRUE(r.started) << r.error;
    // Only the last line of standard output is the answer; anything printed earlier is passed
    // over. Standard error is kept apart and shown only when parsing fails.
    std::string last;
    std::istringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) last = line;
    auto parsed = tessaly::core::parse_json(last);
    EXPECT_TRUE(parsed.ok()) << last << read_file(err);
    // ASSERT needs a void function, so the checks above use EXPECT and a bad answer falls through
    // to here as a null value.
    return parsed.ok() ? *parsed : Json();
  }
  Json status() {
    Json line = run("get_appearance_status");
    EXPECT_EQ(line["ok"], true) << line.dump();
    return line["value"];
  }
  // Writes the state file directly instead of applying a theme, so status can be tested with
  // themes that were never installed. The theme name goes in unescaped.
  void select(const std::string& theme, int port) {
    write_file(runtime_ / "appearance.json",
               fmt::format(R"({{"version":"0.9.16","selectedTheme":"{}","port":{},"appliedAt":"1"}})", theme, port));
  }
  std::vector<std::string> themes_listing() const {
    std::vector<std::string> names;
    if (fs::exists(themes_)) {
      for (const auto& e : fs::directory_iterator(themes_)) names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, and callers compare whole listings and index into them.
    std::sort(names.begin(), names.end());
    return names;
  }

  tessaly::fakes::SavedEnvironment env_;
  fs::path root_, runtime_, themes_;
};

TEST_F(DriverHome, PresetListCarriesTheEmbeddedImages) {
  Json line = run("list_preset_themes");
  ASSERT_EQ(line["ok"], true);
  const Json& list = line["value"];
  ASSERT_EQ(list.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& preset = preset_table()[i];
    EXPECT_EQ(list[i]["id"], "preset:" + std::string(preset.id));
    const std::string url = list[i]["previewDataUrl"];
    const std::string prefix = "data:" + std::string(preset.mime) + ";base64,";
    ASSERT_TRUE(url.starts_with(prefix));
    auto bytes = tessaly::core::base64_decode(std::string_view(url).substr(prefix.size()));
    ASSERT_TRUE(bytes.has_value());
    // Built from pointer and length because image bytes may include NULs. Comparing inside
    // EXPECT_TRUE keeps a mismatch from printing whole images.
    EXPECT_TRUE(*bytes == std::string(reinterpret_cast<const char*>(preset.image.data()), preset.image.size()));
  }
  EXPECT_FALSE(fs::exists(runtime_));  // listing writes nothing
}

TEST_F(DriverHome, ImportsThatPassAndFail) {
  const std::string good = "data:image/png;base64," + tessaly::core::base64_encode(png_header(64, 48));
  Json ok =
      run("import_theme_image",
          Json{{"request", {{"fileName", "/photos/sea.png"}, {"mimeType", "image/png"}, {"dataUrl", good}}}}.dump());
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["value"]["customThemeReady"], true);
  // The name keeps only the last part of the path. Importing does not select the theme, so the
  // selection stays official.
  EXPECT_EQ(ok["value"]["customThemeName"], "sea.png");
  EXPECT_EQ(ok["value"]["selectedTheme"], "official");
  // Baseline for the refusals below: one image and one record. A leftover file or a changed record
  // after a refused import would show up against it.
  const auto after_first = themes_listing();
  ASSERT_EQ(after_first.size(), 2u);
  EXPECT_TRUE(after_first[0].starts_with("custom-background-") && after_first[0].ends_with(".png"));
  EXPECT_EQ(after_first[1], "custom-theme.json");
  const std::string record = read_file(themes_ / "custom-theme.json");

  // Refused requests leave the folder as it was.
  struct Case {
    Json request;
    std::string message_part;
  };
  // These requests are arrays, with the fields in the order file name, MIME type, data URL. The
  // rows cover base64 of a broken length, a MIME type that contradicts the data URL, a format
  // outside the accepted three, and a picture 20000 wide but 2 high: only 40,000 pixels, so the
  // long side is what is being tested.
  const Case refused[] = {
      {Json::array({"a.png", "", "data:image/png;base64,AAA"}), "base64"},
      {Json::array({"a.png", "image/webp", good}), "MIME"},
      {Json::array({"a.gif", "", "data:image/gif;base64,R0lGODlh"}), "PNG、JPEG 或 WebP"},
      {Json::array({"a.png", "", "data:image/png;base64," + tessaly::core::base64_encode(png_header(20000, 2))}),
       "尺寸过大"},
  };
  for (const auto& c : refused) {
    Json line = run("import_theme_image", Json{{"request", c.request}}.dump());
    ASSERT_EQ(line["ok"], false) << line.dump();
    const Json& envelope = line["error"];
    EXPECT_EQ(envelope["code"], "APPEARANCE_IMAGE_INVALID") << envelope.dump();
    EXPECT_EQ(envelope["stage"], "appearance_import");
    EXPECT_NE(envelope["technical"].dump().find(c.message_part), std::string::npos) << envelope.dump();
    EXPECT_EQ(themes_listing(), after_first);
    EXPECT_EQ(read_file(themes_ / "custom-theme.json"), record);
  }
  // A request that is not a ThemeImageRequest is the shell's refusal.
  Json shape = run("import_theme_image", R"({"request":{"fileName":"a.png"}})");
  ASSERT_EQ(shape["ok"], false);
  EXPECT_NE(shape["error"].dump().find("missing field `mimeType`"), std::string::npos) << shape.dump();
}

TEST_F(DriverHome, StatusForEachMessageRow) {
  tessaly::fakes::FakeProxy proxy;
  // Set before any driver run so that each child inherits them; the empty proxy log at the end
  // then shows that the loopback requests ignored them.
  for (const char* name : kProxyVariables) ::setenv(name, proxy.address().c_str(), 1);
  // The app's endpoint: its list (one app page, or entries that are all filtered out, or one
  // without `url`), and a page that carries the attribute `shown`.
  std::mutex mutex;
  std::string list_kind = "page", shown;
  auto page_entry = [](int port) {
    return fmt::format(
        R"({{"type":"page","url":"app://codex/","webSocketDebuggerUrl":"ws://127.0.0.1:{}/devtools/page/P1"}})", port);
  };
  tessaly::fakes::FakeDevtoolsEndpoint app(
      [&](int port) {
        std::lock_guard lock(mutex);
        // Four entries that each break a different condition: not a page, a foreign URL, no
        // debugger address, and wss instead of ws.
        if (list_kind == "filtered")
          return fmt::format(
              R"([{{"type":"service_worker","url":"app://codex/sw","webSocketDebuggerUrl":"ws://127.0.0.1:{0}/devtools/page/S"}},)"
              R"({{"type":"page","url":"devtools://x","webSocketDebuggerUrl":"ws://127.0.0.1:{0}/devtools/page/D"}},)"
              R"({{"type":"page","url":"app://codex/"}},)"
              R"({{"type":"page","url":"app://codex/","webSocketDebuggerUrl":"wss://127.0.0.1:{0}/devtools/page/W"}}])",
              port);
        if (list_kind == "no-url") return "[" + page_entry(port) + R"(,{"type":"page"}])";
        return "[" + page_entry(port) + "]";
      },
      [&](tessaly::fakes::WsPeer& peer) {
        std::string value;
        {
          // Copied in its own scope so the lock is released before answering; serve can then
          // change the value while a peer is still being handled.
          std::lock_guard lock(mutex);
          value = shown;
        }
        tessaly::fakes::answer_every_command_with(value)(peer);
      });
  const int port = app.port();
  auto serve = [&](std::string kind, std::string attribute) {
    std::lock_guard lock(mutex);
    list_kind = std::move(kind);
    shown = std::move(attribute);
  };
  serve("page", "");

  // No file: the official state, and no request to any port.
  Json st = status();
  EXPECT_EQ(
      st.dump(),
      R"({"active":false,"customThemeName":null,"customThemeReady":false,"message":"当前使用 Codex 官方外观","requiresRestart":false,"selectedTheme":"official","supported":true})");
  select("official", port);
  // Even with a live port on file, the official theme needs no question to the page, hence the
  // zero requests below.
  EXPECT_EQ(status()["message"], "当前使用 Codex 官方外观");
  EXPECT_EQ(app.list_requests(), 0);

  serve("page", "custom");
  select("custom", port);
  st = status();
  // A missing image outranks the active message: the page does carry custom, so active is true,
  // yet the message asks for the file.
  EXPECT_EQ(st["message"], "自定义背景文件缺失，请重新选择图片");
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["customThemeName"], nullptr);

  select("gallery:ver_prunedtheme", port);
  EXPECT_EQ(status()["message"], "主题文件缺失，请在外观页重新应用该主题");

  select("preset:wukong", port);
  st = status();
  EXPECT_EQ(st["message"], "主题已保存，下次从助手打开 Codex 时生效");  // the page shows another theme
  // The page's attribute for preset:wukong is art-wukong, so the same saved file now reads as
  // active.
  serve("page", "art-wukong");
  st = status();
  EXPECT_EQ(st["message"], "主题已在本次 Codex 会话中生效");
  EXPECT_EQ(st["requiresRestart"], false);

  serve("filtered", "art-wukong");
  st = status();
  // The attribute would match, but no entry survives the filter, so there is no page to ask and a
  // restart is required.
  EXPECT_EQ(st["message"], "主题已保存，下次从助手打开 Codex 时生效");
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["requiresRestart"], true);

  // An entry without `url` fails the whole list: not active.
  serve("no-url", "focus");
  // The attribute already matches focus, so the bad entry alone keeps this inactive.
  select("focus", port);
  EXPECT_EQ(status()["active"], false);

  // Installed gallery folders: good, unsafe stored file, damaged meta.json.
  serve("page", "art-g-goodtheme");
  const fs::path store = themes_ / "gallery";
  write_file(store / "ver_goodtheme/meta.json", R"({"storedFile":"background.png","mime":"image/png"})");
  write_file(store / "ver_goodtheme/background.png", png_header(10, 10));
  // This stored file climbs out of its theme folder and has to be reported as missing. The damaged
  // folder below does have its image, so only the cut-off JSON can be the cause there.
  write_file(store / "ver_unsafetheme/meta.json", R"({"storedFile":"../../custom-theme.json","mime":"image/png"})");
  write_file(store / "ver_damagedtheme/meta.json", R"({"storedFile":"background.png",)");
  write_file(store / "ver_damagedtheme/background.png", png_header(10, 10));
  select("gallery:ver_goodtheme", port);
  EXPECT_EQ(status()["message"], "主题已在本次 Codex 会话中生效");
  select("gallery:ver_unsafetheme", port);
  EXPECT_EQ(status()["message"], "主题文件缺失，请在外观页重新应用该主题");
  select("gallery:ver_damagedtheme", port);
  EXPECT_EQ(status()["message"], "主题文件缺失，请在外观页重新应用该主题");

  // Every list request went straight to the loopback port.
  EXPECT_EQ(app.list_requests(), 9);
  // The nine requests counted above are one per status call with a theme other than official:
  // custom, the absent gallery theme, wukong three times, focus, and the three gallery folders.
  // Even calls that end in a missing-file message ask for the list.
  EXPECT_TRUE(proxy.request_lines().empty());
  // Status reads never touch the store.
  EXPECT_TRUE(fs::exists(store / "ver_damagedtheme/meta.json"));
}

TEST_F(DriverHome, StatusWithoutAHomeIsAnAppearanceEnvelope) {
  ::unsetenv("HOME");
  // SetUp has removed USERPROFILE as well, so neither variable can supply a home.
  Json line = run("get_appearance_status");
  ASSERT_EQ(line["ok"], false) << line.dump();
  EXPECT_EQ(line["error"]["code"], "APPEARANCE_STATE_FAILED");
  EXPECT_EQ(line["error"]["stage"], "appearance_status");
  EXPECT_NE(line["error"]["technical"].dump().find("无法确定当前用户目录"), std::string::npos) << line.dump();
}

// Real headless Chromium: its page targets' debugger addresses pass the address rule for its port.
TEST_F(DriverHome, ChromiumTargetsPassTheAddressRule) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const fs::path profile = root_ / "chromium-profile";
  fs::create_directories(profile);
  // The word chromium after the script becomes $0, and the rest reaches the browser as "$@".
  // Debugging port 0 lets Chromium pick a free one.
  std::vector<std::string> args = {
      "-c", "exec /usr/bin/chromium \"$@\" 2>/dev/null", "chromium", "--headless=new", "--remote-debugging-port=0",
      "--user-data-dir=" + profile.string(), "--no-first-run", "--disable-gpu",
      // Chromium's own services (updates, autofill) resolve no name: it stays on loopback.
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1", "about:blank"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  auto started = tessaly::platform::start_detached("/bin/sh", args);
  ASSERT_TRUE(started.started()) << started.error;
  struct Stop {  // pass or fail: Chromium and its helpers, before the profile goes
    int pid;
    // The negative pid signals a whole process group, which relies on the child leading its own.
    // As a destructor it also runs when an ASSERT returns early.
    ~Stop() {
      ::kill(-pid, SIGKILL);
      tessaly::fakes::gone_and_reaped(pid);
    }
  } stop{started.pid};

  // Chromium writes the port it chose into the profile. Its start and its first page take what a
  // busy machine gives them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int port = 0;
  while (port == 0 && std::chrono::steady_clock::now() < deadline) {
    // The port is the first number in the file. While there is nothing to read yet, port stays 0
    // and the loop tries again.
    std::istringstream file(read_file(profile / "DevToolsActivePort"));
    file >> port;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(port, 0) << "chromium did not open its DevTools port";

  tessaly::http::HttpClientConfig config;
  config.timeouts.connect = std::chrono::seconds(30);
  config.timeouts.read = std::chrono::seconds(60);
  config.max_redirects = 0;
  tessaly::http::HttpClient client(config);
  Json targets;
  // The port can open before the first page exists, so the list is fetched until it has one. Past
  // the shared deadline the loop ends and the page count below fails.
  while (std::chrono::steady_clock::now() < deadline) {
    tessaly::http::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/json/list", port);
    auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error();
    auto body = response->read_up_to(1 << 20);
    ASSERT_TRUE(body.ok());
    targets = Json::parse(*body);
    bool page = false;
    for (const auto& t : targets) page = page || t.value("type", "") == "page";
    if (page) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int pages = 0;
  for (const auto& t : targets) {
    if (t.value("type", "") != "page") continue;
    ++pages;
    const std::string ws = t.value("webSocketDebuggerUrl", "");
    EXPECT_TRUE(valid_cdp_websocket_url(ws, static_cast<std::uint16_t>(port))) << ws;
    // The same address must fail for the neighbouring port, so the rule can't be passing on shape
    // alone.
    EXPECT_FALSE(valid_cdp_websocket_url(ws, static_cast<std::uint16_t>(port + 1))) << ws;
    std::string upper = ws;
    upper.replace(upper.find("127.0.0.1"), 9, "LOCALHOST");
    EXPECT_TRUE(valid_cdp_websocket_url(upper, static_cast<std::uint16_t>(port))) << upper;
  }
  EXPECT_GT(pages, 0) << targets.dump();

  // Its pages are no app pages: the list is read but nothing is kept, so a theme is not active.
  auto list = fetch_cdp_targets(static_cast<std::uint16_t>(port));
  // Success with an empty list: about:blank is a page with a valid address, but its URL is not the
  // app's.
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->empty());
  select("focus", port);
  EXPECT_EQ(status()["active"], false);
}

}  // namespace
