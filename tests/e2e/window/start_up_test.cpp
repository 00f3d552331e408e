// The window start-up's own logic without a display: the last-run version step, the Downloads
// folder and the version check of the application context.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/application_context.hpp"
#include "app/window_mode.hpp"
#include "core/downloads_folder.hpp"

namespace fs = std::filesystem;

namespace {

// Each instance makes its own folder and points HOME at it. The destructor removes the folder but
// does not put the environment back, so a test that unsets HOME or sets XDG_CONFIG_HOME relies on
// the next instance to reset them.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "tessaly-window-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // not a literal.
    root_ = mkdtemp(pattern.data());
    setenv("HOME", root_.c_str(), 1);
    unsetenv("USERPROFILE");
    // With this unset, the Downloads cases can place user-dirs.dirs under .config in the temporary
    // HOME and have it found there.
    unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    fs::remove_all(root_, ignored);
  }
  const fs::path& path() const { return root_; }
  fs::path runtime() const { return root_ / "Library" / "Application Support" / "Tessaly" / "runtime"; }
  fs::path marker() const { return runtime() / "last-run-version"; }

  void write(const fs::path& file, const std::string& bytes) const {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the code under test reads it. Binary mode keeps them exact.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives nullopt, an empty one gives "", so comparing the result
  // with a string also proves that the file exists.
  std::optional<std::string> read(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  fs::path root_;
};

// Records what the version step asks of the window; clearing completes when the test says so.
class RecordingWindow final : public tessaly::app::BrowsingDataWindow {
 public:
  std::optional<std::string> current = "tessaly://app/index.html";
  std::vector<std::string> calls;
  // Stays empty until clearing is requested. Holding the callback here lets a test look at the
  // marker and the calls while clearing is still under way, then choose success or failure.
  std::function<void(bool)> pending_clear;

  std::optional<std::string> address() override {
    calls.push_back("address");
    return current;
  }
  void clear_browsing_data(std::function<void(bool)> done) override {
    calls.push_back("clear");
    pending_clear = std::move(done);
  }
  void load(const std::string& address) override { calls.push_back("load " + address); }
};

struct MarkerCase {
  const char* name;
  std::optional<std::string> content;  // none: no file
  bool changed;
};

TEST(LastRunVersion, DecidesWhetherTheVersionChanged) {
  const MarkerCase cases[] = {
      {"missing file", std::nullopt, true},
      {"running version and a line feed", "0.9.16\n", false},
      {"surrounded by blanks", "  0.9.16 \t\r\n", false},
      {"surrounded by Unicode white space", "\u30000.9.16\u2028", false},
      {"empty", "", true},
      {"an older release", "0.9.15\n", true},
      {"the running version with a suffix", "0.9.16-beta\n", true},
      {"other letter case", "V0.9.16", true},
      {"not UTF-8", "0.9.16\xff", true},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.content) home.write(home.marker(), *c.content);
    EXPECT_EQ(tessaly::app::last_run_version_changed(home.marker(), "0.9.16"), c.changed) << c.name;
  }
}

// The marker path exists here, so checking for existence alone would not be enough to pass.
TEST(LastRunVersion, UnreadableMarkerCountsAsChanged) {
  TempHome home;
  fs::create_directories(home.marker());  // a folder where the file should be
  EXPECT_TRUE(tessaly::app::last_run_version_changed(home.marker(), "0.9.16"));
}

TEST(VersionChangeStep, ClearsThenReloadsAndRewritesTheMarker) {
  TempHome home;
  home.write(home.marker(), "0.9.15\n");
  RecordingWindow window;
  tessaly::app::clear_webview_cache_on_version_change(&window, "0.9.16");
  // The marker is written at once, before clearing has finished.
  EXPECT_EQ(home.read(home.marker()), "0.9.16\n");
  // Calling an empty std::function throws, so the test stops here if clearing was never requested.
  ASSERT_TRUE(window.pending_clear);
  window.pending_clear(true);
  // The order matters: the address is asked for before clearing starts, and the load comes only
  // after the callback reports success.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"address", "clear", "load tessaly://app/index.html"}));
}

TEST(VersionChangeStep, FailedClearingReloadsNothingButStillWritesTheMarker) {
  TempHome home;
  // No marker is written beforehand. A missing file counts as a changed version, which is what
  // sets the step going.
  RecordingWindow window;
  tessaly::app::clear_webview_cache_on_version_change(&window, "0.9.16");
  window.pending_clear(false);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"address", "clear"}));
  EXPECT_EQ(home.read(home.marker()), "0.9.16\n");  // the runtime folder was created for it
}

TEST(VersionChangeStep, UnknownAddressIsNotReloaded) {
  TempHome home;
  RecordingWindow window;
  window.current = std::nullopt;
  tessaly::app::clear_webview_cache_on_version_change(&window, "0.9.16");
  window.pending_clear(true);
  // Clearing still goes ahead without an address; only the load is left out.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"address", "clear"}));
}

TEST(VersionChangeStep, WithoutWindowTheMarkerIsStillWritten) {
  TempHome home;
  // An empty marker counts as changed, so the step gets as far as rewriting it even with a null
  // window.
  home.write(home.marker(), "");
  tessaly::app::clear_webview_cache_on_version_change(nullptr, "0.9.16");
  EXPECT_EQ(home.read(home.marker()), "0.9.16\n");
}

TEST(VersionChangeStep, UnchangedVersionTouchesNothing) {
  TempHome home;
  home.write(home.marker(), " 0.9.16 \n\n");
  RecordingWindow window;
  tessaly::app::clear_webview_cache_on_version_change(&window, "0.9.16");
  EXPECT_TRUE(window.calls.empty());
  // The odd blanks must survive: a rewrite would have left "0.9.16\n", so this shows that the file
  // was not touched.
  EXPECT_EQ(home.read(home.marker()), " 0.9.16 \n\n");
}

TEST(VersionChangeStep, WithoutHomeDirectoryNothingHappens) {
  TempHome home;
  unsetenv("HOME");
  RecordingWindow window;
  tessaly::app::clear_webview_cache_on_version_change(&window, "0.9.16");
  EXPECT_TRUE(window.calls.empty());
  // The path comes from the stored root, not from HOME, so it can still be checked after HOME is
  // unset.
  EXPECT_FALSE(fs::exists(home.runtime()));
}

struct DownloadsCase {
  const char* name;
  std::optional<std::string> user_dirs;  // content of user-dirs.dirs; none: no file
  std::string expected;                  // below HOME unless absolute
};

TEST(DownloadsFolder, FollowsTheXdgUserDirectory) {
  // The last case is escaped twice: the file holds $HOME/My \"files\" between the outer quotes,
  // and reading it must drop the backslashes to give the folder My "files".
  const DownloadsCase cases[] = {
      {"no user-dirs file", std::nullopt, "Downloads"},
      {"below HOME", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "Fetched"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "/srv/incoming"},
      {"HOME itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", ""},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/Nope\"\n", "Downloads"},
      {"relative, which xdg-user-dir ignores", "XDG_DOWNLOAD_DIR=\"Fetched\"\n", "Downloads"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"files\\\"\"\n", "My \"files\""},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.user_dirs) home.write(home.path() / ".config" / "user-dirs.dirs", *c.user_dirs);
    auto folder = tessaly::core::downloads_folder();
    // The value is dereferenced below, so a failure must end the test here.
    ASSERT_TRUE(folder.ok()) << c.name;
    // An empty expectation maps to HOME itself, because joining an empty path would add a trailing
    // separator and compare unequal.
    fs::path expected = c.expected.empty()          ? home.path()
                        : c.expected.front() == '/' ? fs::path(c.expected)
                                                    : home.path() / c.expected;
    EXPECT_EQ(*folder, expected) << c.name;
  }
}

TEST(DownloadsFolder, ReadsTheConfigHomeFromTheEnvironment) {
  TempHome home;
  home.write(home.path() / "elsewhere" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Got\"\n");
  setenv("XDG_CONFIG_HOME", (home.path() / "elsewhere").c_str(), 1);
  auto folder = tessaly::core::downloads_folder();
  ASSERT_TRUE(folder.ok());
  // $HOME in the value still expands to HOME, not to the folder that holds the configuration.
  EXPECT_EQ(*folder, home.path() / "Got");
}

TEST(DownloadsFolder, FailsWithoutHomeDirectory) {
  TempHome home;
  unsetenv("HOME");
  auto folder = tessaly::core::downloads_folder();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "无法确定当前用户目录");
}

// Numeric pre-release identifiers may not start with a zero, so "1.0.0-01" fails, while "1.0.0-0a"
// passes because its letter makes it alphanumeric.
TEST(ApplicationContext, VersionCheckFollowsSemanticVersioning) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.9.16", true},  {"1.0.0-alpha.1", true}, {"1.0.0+build.5", true}, {"1.0.0-rc.1+x-y", true}, {"1.0.0-0a", true},
      {"0.9", false},    {"0.9.16.1", false},     {"01.0.0", false},       {"1.0.0-01", false},      {"1.0.0-", false},
      {"1.0.0+", false}, {"1.0.0-a..b", false},   {"v1.0.0", false},       {"1.0.0 ", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tessaly::app::is_semantic_version(c.text), c.valid) << c.text;
}

TEST(ApplicationContext, IsBuiltOnItsOwnThread) {
  auto context = tessaly::app::build_application_context();
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->window.label, "main");
  // Only the form of the version is checked, so a new release number does not require a change
  // here.
  EXPECT_TRUE(tessaly::app::is_semantic_version(context->product.version));
}

}  // namespace
