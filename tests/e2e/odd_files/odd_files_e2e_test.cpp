// Whole-program tests of the readers of the user's and the program's files, through tessaly-driver
// in a temporary HOME under a 1 GiB address-space limit: where a file belongs there is a FIFO that
// no one writes, a link to a zero device (a node of the test's own, made as root), or a 48 MB file. Each command
// answers within its deadline (the run is killed after it), with a clear error or without the file, and leaves the file
// as it was.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
// Far beyond what an answer takes on a busy machine; a reader that waits for ever meets it.
constexpr std::chrono::seconds kAnswerDeadline{120};
// The shell line that limits the driver's address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kLimit = "true";  // the sanitizers reserve terabytes of address space
#else
constexpr const char* kLimit = "ulimit -v 1048576";
#endif

enum class Odd { fifo, zero_link, large };
const char* name_of(Odd odd) {
  switch (odd) {
    case Odd::fifo: return "a FIFO";
    case Odd::zero_link: return "a link to a zero device";
    case Odd::large: return "a 48 MB file";
  }
  return "?";
}

// The zero device's numbers on a node in the test's temporary folder, never the machine's own;
// empty when this process may not make one (not root).
fs::path g_zero;

// Puts the odd thing at `path`, in place of what was there.
void plant(const fs::path& path, Odd odd) {
  fs::remove(path);
  switch (odd) {
    case Odd::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Odd::zero_link: fs::create_symlink(g_zero, path); break;
    case Odd::large:
      fakes::write_file(path, "model = \"gpt-5\"\n");
      fs::resize_file(path, 48u << 20);  // sparse: no disk taken
      break;
  }
}

// Whether `path` is still the odd thing `plant` put there.
bool still_there(const fs::path& path, Odd odd) {
  struct stat st {};
  switch (odd) {
    case Odd::fifo: return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    case Odd::zero_link: return fs::is_symlink(path) && fs::read_symlink(path) == g_zero;
    case Odd::large: return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (48 << 20);
  }
  return false;
}

// A PNG of 2 × 3 pixels as far as the image check reads it: signature and header chunk.
std::string png_bytes() {
  const unsigned char bytes[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
                                 0,    0,   2,   0,   0,    0,    3,    8,    6, 0, 0, 0,  0,   0,   0,   0};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

class OddFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-e2e-odd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_ / ".codex");
    g_zero = root_ / "zero";
    if (::geteuid() != 0 || ::mknod(g_zero.c_str(), S_IFCHR | 0666, ::makedev(1, 5)) != 0) g_zero.clear();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The odd things this process can make: the zero device only as root.
  static std::vector<Odd> odds(std::initializer_list<Odd> wanted) {
    std::vector<Odd> out;
    for (Odd odd : wanted)
      if (odd != Odd::zero_link || !g_zero.empty()) out.push_back(odd);
    return out;
  }

  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  fs::path themes() const { return home_ / "Library" / "Application Support" / "Tessaly" / "runtime" / "themes"; }

  DriverRun driver(const std::string& command, const Json& arguments = Json::object()) {
    ChildResult child =
        run_child({"/bin/sh", "-c", std::string(kLimit) + " && exec \"$0\" \"$@\"", kDriver, command, arguments.dump()},
                  home_environment(home_), home_, kAnswerDeadline);
    return driver_run_of(child);
  }

  // One driver session that runs `commands` in turn: the last line of each, by command name.
  struct SessionRun {
    bool timed_out = false;
    std::map<std::string, Json> answers;
    std::string err;
  };
  SessionRun session(const std::vector<std::string>& commands) {
    std::string script;
    for (const std::string& command : commands) script += command + "\n";
    ChildResult child = run_child(
        {"/bin/sh", "-c", std::string(kLimit) + " && printf '%s' \"$1\" | exec \"$0\" --session", kDriver, script},
        home_environment(home_), home_, kAnswerDeadline);
    SessionRun run;
    run.timed_out = child.timed_out;
    run.err = child.err;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      Json parsed = Json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("command"))
        run.answers[parsed["command"].get<std::string>()] = parsed;
    }
    return run;
  }

  fs::path root_, home_;
};

// get_lifecycle_status, disconnect_router and the lifecycle restore all read config.toml first.
TEST_F(OddFiles, ConfigReadersRefuseAnOddConfigAtOnceAndKeepIt) {
  struct Command {
    const char* name;
    Json arguments;
  };
  const Command commands[] = {
      {"get_lifecycle_status", Json::object()},
      {"disconnect_router", Json::object()},
      {"run_lifecycle_action",
       Json{{"request",
             {{"actionId", "restore_pre_assistant_config"}, {"confirmation", "RESTORE_MANAGED_CONFIGURATION"}}}}},
  };
  for (Odd odd : odds({Odd::fifo, Odd::zero_link, Odd::large})) {
    ASSERT_NO_FATAL_FAILURE(plant(codex_config(), odd));
    const std::string reason = odd == Odd::large ? "File too large" : "not a regular file";
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(name_of(odd)) + " at config.toml, " + command.name);
      DriverRun run = driver(command.name, command.arguments);
      ASSERT_FALSE(run.timed_out) << "no answer within " << kAnswerDeadline.count() << " s";
      EXPECT_FALSE(run.ok()) << run.last.dump();
      EXPECT_NE(run.last.dump().find("读取 Codex 配置失败: " + reason), std::string::npos)
          << run.last.dump() << run.err;
      EXPECT_TRUE(still_there(codex_config(), odd));
    }
  }
}

// The stored background and its record: the status answers that no custom background is ready.
TEST_F(OddFiles, AppearanceStatusAnswersBesideAnOddCustomBackground) {
  const std::string url = "data:image/png;base64," + core::base64_encode(png_bytes());
  DriverRun imported = driver(
      "import_theme_image", Json{{"request", {{"fileName", "sky.png"}, {"mimeType", "image/png"}, {"dataUrl", url}}}});
  ASSERT_TRUE(imported.ok()) << imported.last.dump() << imported.err;
  ASSERT_EQ(imported.value()["customThemeReady"], true) << imported.value().dump();

  fs::path stored;
  for (const auto& entry : fs::directory_iterator(themes()))
    if (entry.path().filename().string().starts_with("custom-background-")) stored = entry.path();
  ASSERT_FALSE(stored.empty());
  const fs::path record = themes() / "custom-theme.json";
  for (const fs::path& target : {stored, record}) {
    const std::string kept = fakes::read_file(target);
    for (Odd odd : odds({Odd::fifo, Odd::zero_link})) {
      SCOPED_TRACE(std::string(name_of(odd)) + " at " + target.filename().string());
      ASSERT_NO_FATAL_FAILURE(plant(target, odd));
      DriverRun status = driver("get_appearance_status");
      ASSERT_FALSE(status.timed_out) << "no answer within " << kAnswerDeadline.count() << " s";
      ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
      EXPECT_EQ(status.value()["customThemeReady"], false);
      EXPECT_TRUE(status.value()["customThemeName"].is_null());
      EXPECT_TRUE(still_there(target, odd));
    }
    fs::remove(target);
    fakes::write_file(target, kept);
    DriverRun back = driver("get_appearance_status");
    EXPECT_EQ(back.value()["customThemeReady"], true) << back.last.dump();
  }
}

// Every file the status commands read, each in turn a FIFO and a link to a zero device: every command
// answers, and the file stays as it was.
TEST_F(OddFiles, StatusCommandsAnswerBesideAnOddFileAtEachFileTheyRead) {
  const std::vector<std::string> commands = {"get_system_status",           "get_lifecycle_status",
                                             "get_codex_account_status",    "get_appearance_status",
                                             "get_assistant_update_status", "get_platform_account_status"};
  const fs::path runtime = fs::path("Library") / "Application Support" / "Tessaly" / "runtime";
  const fs::path files[] = {
      ".codex/config.toml",
      ".codex/auth.json",
      ".codex/session_index.jsonl",
      runtime / "config.json",
      runtime / "transaction.active.json",
      runtime / "transaction.last.json",
      runtime / "platform-session.json",
      runtime / "appearance.json",
      runtime / "appearance-apply.json",
      runtime / "account-snapshot.json",
      runtime / "themes" / "custom-theme.json",
      ".local/share/cn.velmora.tessaly/updates/update-state.json",
      "Applications/ChatGPT.app/Contents/Info.plist",
  };
  for (const fs::path& file : files) {
    const fs::path path = home_ / file;
    fs::create_directories(path.parent_path());
    for (Odd odd : odds({Odd::fifo, Odd::zero_link})) {
      SCOPED_TRACE(std::string(name_of(odd)) + " at " + file.string());
      ASSERT_NO_FATAL_FAILURE(plant(path, odd));
      SessionRun run = session(commands);
      ASSERT_FALSE(run.timed_out) << "no answer within " << kAnswerDeadline.count() << " s";
      for (const std::string& command : commands) EXPECT_EQ(run.answers.count(command), 1u) << command << run.err;
      EXPECT_TRUE(still_there(path, odd));
    }
    fs::remove(path);
  }
}

// The Downloads folder of the diagnostics export when user-dirs.dirs is no readable file: ~/Downloads.
TEST_F(OddFiles, DiagnosticsExportGoesToDownloadsBesideAnOddUserDirsFile) {
  const fs::path user_dirs = home_ / ".config" / "user-dirs.dirs";
  fs::create_directories(user_dirs.parent_path());
  for (Odd odd : odds({Odd::fifo, Odd::zero_link})) {
    SCOPED_TRACE(std::string(name_of(odd)) + " at user-dirs.dirs");
    ASSERT_NO_FATAL_FAILURE(plant(user_dirs, odd));
    fs::remove_all(home_ / "Downloads");
    DriverRun run = driver("export_diagnostics", Json{{"request", {{"supportId", "TY-E2E-ODD"}}}});
    ASSERT_FALSE(run.timed_out) << "no answer within " << kAnswerDeadline.count() << " s";
    ASSERT_TRUE(run.ok()) << run.last.dump() << run.err;
    EXPECT_TRUE(fs::exists(home_ / "Downloads")) << run.value().dump();
    EXPECT_FALSE(fs::is_empty(home_ / "Downloads"));
    EXPECT_TRUE(still_there(user_dirs, odd));
  }
}

}  // namespace
}  // namespace tessaly::e2e
