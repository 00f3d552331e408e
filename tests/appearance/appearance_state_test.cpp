/*
 * Tests the appearance record on disk and the status worked out from it. Parsing, writing and
 * reading the record are checked on plain strings and temporary directories; the choice of status
 * message is checked as a table over a theme id and a set of findings. The status fixture joins
 * the two: a record names a port, a fake endpoint answers on it, and the result depends on both.
 * Clearing the session is checked by comparing the file before and after.
 */
#include "appearance/appearance_state.hpp"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "fakes/fake_devtools_page.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::appearance;
using tessaly::fakes::answer_every_command_with;
using tessaly::fakes::FakeDevtoolsEndpoint;
using tessaly::fakes::FakeModelService;
using tessaly::fakes::FakeReply;
using tessaly::fakes::read_file;
using tessaly::fakes::write_file;
using tessaly::fakes::WsPeer;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/tessaly-appearance-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The port is pasted in as raw JSON text, so a case can pass a number, a quoted string or null;
// the doubled braces are fmt's escape for single ones.
std::string record(std::string_view port) {
  return fmt::format(R"({{"version":"0.9.16","selectedTheme":"focus","port":{},"appliedAt":"17"}})", port);
}

TEST(AppearanceStateFile, ReadsOnlyAWholeRecordWithAPortInRange) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // a part of the reader's text
  };
  // 65535 is the last port accepted and 65536 the first refused. 9335.0 fails although its value
  // is whole, because the text must be an integer. An unknown field is let through, while a
  // missing, mistyped or repeated one is not.
  const Case cases[] = {
      {record("9335"), true, ""},
      {record("0"), true, ""},
      {record("65535"), true, ""},
      {record("65536"), false, "integer `65536`"},
      {record("-1"), false, "integer `-1`"},
      {record("9335.0"), false, "invalid type: number"},
      {record("\"9335\""), false, "invalid type: string"},
      {record("null"), false, "invalid type: null"},
      {R"({"version":"0.9.16","selectedTheme":"focus","port":1,"appliedAt":"1","extra":[1]})", true, ""},
      {R"({"version":"0.9.16","selectedTheme":"focus","port":1})", false, "missing field `appliedAt`"},
      {R"({"selectedTheme":"focus","port":1,"appliedAt":"1"})", false, "missing field `version`"},
      {R"({"version":"0.9.16","selectedTheme":7,"port":1,"appliedAt":"1"})", false,
       "expected a string for `selectedTheme`"},
      {R"({"version":"0.9.16","selectedTheme":"a","selectedTheme":"b","port":1,"appliedAt":"1"})", false, "duplicate"},
      {R"(["0.9.16","focus",1,"1"])", false, "expected struct AppearanceState"},
      {record("1") + " x", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_appearance_state(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text << (parsed.ok() ? "" : " -> " + parsed.error());
    if (!c.ok) {
      // An empty expected text is found at position 0 of whatever the error says, so the row with
      // trailing text checks only that parsing fails.
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
  }
  auto full = parse_appearance_state(record("65535"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (AppearanceState{"0.9.16", "focus", 65535, "17"}));
}

TEST(AppearanceStateFile, WritesThePrettyRecordAndReadsItBack) {
  TempDir dir;
  const fs::path runtime = dir.path() / "runtime";  // made by the write
  const AppearanceState state{"0.9.16", "preset:wukong", 9444, "1765843200"};
  ASSERT_TRUE(write_appearance_state(runtime, state).ok());
  EXPECT_EQ(read_file(runtime / "appearance.json"),
            "{\n  \"version\": \"0.9.16\",\n  \"selectedTheme\": \"preset:wukong\",\n  \"port\": 9444,\n"
            "  \"appliedAt\": \"1765843200\"\n}\n");
  auto back = read_appearance_state(runtime);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, state);
  // Stored unchanged, whatever the id looks like.
  ASSERT_TRUE(write_appearance_state(runtime, {"0.9.16", "Preset:\"x\"\n", 1, ""}).ok());
  EXPECT_EQ(read_appearance_state(runtime)->selected_theme, "Preset:\"x\"\n");
}

TEST(AppearanceStateFile, FailuresKeepTheOldFile) {
  TempDir dir;
  // At this level a missing file is an error; appearance_status_in is what turns it into the
  // official theme.
  auto missing = read_appearance_state(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  // A runtime "directory" that is a file cannot hold the record.
  write_file(dir.path() / "blocked", "x");
  auto blocked = write_appearance_state(dir.path() / "blocked", official_state("1"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().starts_with("保存外观状态失败: ")) << blocked.error();

  write_file(dir.path() / "appearance.json", record("1"));
  // The byte 0xff never occurs in UTF-8, so the record cannot be rendered as JSON. The error
  // prefix is that of rendering, not of saving, and the record already on disk must survive byte
  // for byte.
  auto bad = write_appearance_state(dir.path(), {"0.9.16", std::string("\xff", 1), 1, ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("生成外观状态失败: ")) << bad.error();
  EXPECT_EQ(read_file(dir.path() / "appearance.json"), record("1"));
}

TEST(AppearanceStatusRecord, MessagesInTheirFirstMatchOrder) {
  struct Case {
    std::string theme;
    AppearanceFindings found;
    bool active, restart;
    std::string_view message;
  };
  // The findings are, in order, the custom theme's name if there is one, whether the theme's files
  // are present, and whether the theme is live in the page.
  const AppearanceFindings none{std::nullopt, true, false};
  const AppearanceFindings live{std::nullopt, true, true};
  const AppearanceFindings custom_live{std::string("custom-1.png"), true, true};
  const AppearanceFindings files_gone_live{std::nullopt, false, true};
  // The rows follow the precedence of the messages: official wins over the findings, then a custom
  // theme without a name, then missing files, then active, then saved. The message does not decide
  // the flags: a live custom theme with no name is still active. Outside official, restart is the
  // opposite of active. Ids are case-sensitive, so Official is an ordinary theme.
  const Case cases[] = {
      {"official", live, false, false, kStatusOfficial},
      {"official", files_gone_live, false, false, kStatusOfficial},
      {"custom", live, true, false, kStatusCustomMissing},
      {"custom", custom_live, true, false, kStatusActive},
      {"focus", files_gone_live, true, false, kStatusActive},  // only preset and gallery have files
      {"preset:wukong", files_gone_live, true, false, kStatusThemeFilesMissing},
      {"gallery:ver_abcdefgh", {std::nullopt, false, false}, false, true, kStatusThemeFilesMissing},
      {"preset:wukong", live, true, false, kStatusActive},
      {"focus", none, false, true, kStatusSaved},
      {"Official", none, false, true, kStatusSaved},
      {"custom", {std::string("c.png"), true, false}, false, true, kStatusSaved},
  };
  for (const auto& c : cases) {
    auto st = derive_appearance_status(c.theme, c.found);
    EXPECT_EQ(st.selected_theme, c.theme);
    EXPECT_EQ(st.active, c.active) << c.theme;
    EXPECT_EQ(st.requires_restart, c.restart) << c.theme;
    EXPECT_EQ(st.message, c.message) << c.theme;
    EXPECT_EQ(st.custom_theme_ready, c.found.custom_theme_name.has_value());
  }
  auto st = derive_appearance_status("custom", custom_live);
  EXPECT_EQ(tessaly::core::to_compact(st.to_json()),
            R"({"supported":true,"selectedTheme":"custom","active":true,"requiresRestart":false,)"
            R"("customThemeReady":true,"customThemeName":"custom-1.png","message":"主题已在本次 Codex 会话中生效"})");
  EXPECT_EQ(tessaly::core::to_compact(derive_appearance_status("official", none).to_json()),
            R"({"supported":true,"selectedTheme":"official","active":false,"requiresRestart":false,)"
            R"("customThemeReady":false,"customThemeName":null,"message":"当前使用 Codex 官方外观"})");
}

// GoogleTest builds a new fixture per test, so neither the stored record nor the requests counted
// by app_ carry over.
class StatusWithTargets : public ::testing::Test {
 protected:
  // Writes the text directly, so the status tests do not rest on the writer. The theme is not
  // escaped and must hold no quotes.
  void store(std::string_view theme, int port) {
    write_file(dir_.path() / "appearance.json",
               fmt::format(R"({{"version":"0.9.16","selectedTheme":"{}","port":{},"appliedAt":"5"}})", theme, port));
  }
  static std::string page_list(int port) {
    return fmt::format(
        R"([{{"type":"page","url":"app://codex/index.html","webSocketDebuggerUrl":"ws://127.0.0.1:{}/devtools/page/A1"}}])",
        port);
  }
  TempDir dir_;
  FakeModelService app_;
};

TEST_F(StatusWithTargets, OfficialAndUnreadableFilesNeverAskThePort) {
  ASSERT_NE(app_.port(), 0);
  app_.on("GET", "/json/list", FakeReply::json(page_list(app_.port())));
  // No file, a record cut after 20 characters, and one whose appliedAt is a number. The empty text
  // must come first, because it writes nothing and relies on the directory still being empty. The
  // last text names the live port, so a lenient reader would be caught asking it.
  for (std::string text :
       {std::string(), record("1").substr(0, 20),
        fmt::format(R"({{"version":"0.9.16","selectedTheme":"focus","port":{},"appliedAt":5}})", app_.port())}) {
    if (!text.empty()) write_file(dir_.path() / "appearance.json", text);
    auto st = appearance_status_in(dir_.path());
    EXPECT_EQ(st.selected_theme, "official") << text;
    EXPECT_EQ(st.message, kStatusOfficial);
    EXPECT_FALSE(st.active);
    EXPECT_FALSE(st.requires_restart);
  }
  store("official", app_.port());
  EXPECT_FALSE(appearance_status_in(dir_.path()).active);
  EXPECT_TRUE(app_.requests().empty());
}

TEST_F(StatusWithTargets, ActiveOnlyWhileAListedPageCarriesTheThemesAttribute) {
  // Guards the two strings below, which the endpoint's callbacks read and the test body changes
  // between cases.
  std::mutex mutex;
  std::string list_port_offset = "0";
  std::string shown = "focus";
  FakeDevtoolsEndpoint app(
      [&](int port) {
        std::lock_guard lock(mutex);
        // An offset of 1 advertises a page address on a port other than the one that served the
        // list.
        return page_list(port + std::stoi(list_port_offset));
      },
      [&](WsPeer& peer) {
        // Copied under the lock and sent after it is released, so a slow exchange does not block
        // set.
        std::string value;
        {
          std::lock_guard lock(mutex);
          value = shown;
        }
        answer_every_command_with(value)(peer);
      });
  auto set = [&](std::string offset, std::string value) {
    std::lock_guard lock(mutex);
    list_port_offset = std::move(offset);
    shown = std::move(value);
  };
  struct Case {
    std::string theme, offset, shown;
    bool active;
  };
  const std::vector<Case> cases = {
      {"focus", "0", "focus", true},
      {"focus", "0", "", false},        // reloaded: the attribute is gone
      {"focus", "0", "custom", false},  // another theme's attribute
      {"focus", "1", "focus", false},   // the page is filtered out: nothing to ask
      {"preset:wukong", "0", "art-wukong", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme + " / " + c.shown);
    set(c.offset, c.shown);
    store(c.theme, app.port());
    auto st = appearance_status_in(dir_.path());
    EXPECT_EQ(st.active, c.active);
    EXPECT_EQ(st.requires_restart, !c.active);
    EXPECT_EQ(st.message, c.active ? kStatusActive : kStatusSaved);
  }
}

TEST(ThemeAttribute, MatchesWhatTheInjectionSets) {
  // Plain ids pass unchanged, preset: becomes art-, and gallery:ver_ becomes art-g-, as in
  // gallery:ver_0123abcd to art-g-0123abcd.
  EXPECT_EQ(theme_attribute("focus"), "focus");
  EXPECT_EQ(theme_attribute("custom"), "custom");
  EXPECT_EQ(theme_attribute("preset:vault-office"), "art-vault-office");
  EXPECT_EQ(theme_attribute("gallery:ver_0123abcd"), "art-g-0123abcd");
}

TEST(AppearanceSession, ClearWritesTheOfficialStateUnlessAlreadyOfficial) {
  TempDir dir;
  const fs::path file = dir.path() / "appearance.json";
  auto missing = clear_appearance_session_in(dir.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, kSessionAlreadyOfficial);
  EXPECT_FALSE(fs::exists(file));

  // The old version and port would be replaced by a fresh official state, so identical bytes show
  // that nothing was written.
  const std::string official = R"({"version":"0.1","selectedTheme":"official","port":1,"appliedAt":""})";
  write_file(file, official);
  EXPECT_EQ(*clear_appearance_session_in(dir.path()), kSessionAlreadyOfficial);
  EXPECT_EQ(read_file(file), official);

  // The id is not a valid gallery version, so clearing must work without resolving the theme being
  // left.
  write_file(file, R"({"version":"0.1","selectedTheme":"gallery:no-such-theme","port":9500,"appliedAt":"3"})");
  EXPECT_EQ(*clear_appearance_session_in(dir.path()), kSessionCleared);
  auto after = read_appearance_state(dir.path());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->selected_theme, "official");
  EXPECT_EQ(after->port, 9335);
  EXPECT_EQ(after->version, tessaly::core::build::kVersion);
  EXPECT_GT(std::stoll(after->applied_at), 1700000000);
}

TEST(AppearanceSession, PathsFailureIsPassedOn) {
  tessaly::fakes::SavedEnvironment env;
  // With neither variable set there is no home directory to build the runtime path from, and both
  // functions must return that error unchanged.
  unsetenv("HOME");
  unsetenv("USERPROFILE");
  auto st = collect_appearance_status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "无法确定当前用户目录");
  auto cleared = clear_appearance_session();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), "无法确定当前用户目录");
}

}  // namespace
