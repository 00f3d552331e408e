#include "official_app/official_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/codex_cli.hpp"
#include "fakes/saved_environment.hpp"
#include "official_app/cli_version_cache.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::official_app {
namespace {

namespace fs = std::filesystem;
using fakes::SavedEnvironment;
using namespace std::chrono_literals;

// A temporary HOME and a temporary system Applications folder, with stand-in bundles made by
// scripts/make-official-app.sh.
class OfficialAppDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-detect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    system_ = root_ / "Applications";
    fs::create_directories(home_);
    fs::create_directories(system_);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    set_system_applications_dir(system_);
  }
  void TearDown() override {
    set_system_applications_dir(std::nullopt);
    fs::remove_all(root_);
  }

  // Makes a bundle in `dir` (the user's Applications folder by default); returns its path.
  fs::path make_app(std::vector<std::string> args, const fs::path& dir = {}) {
    fs::path target = dir.empty() ? home_ / "Applications" : dir;
    std::vector<std::string> argv{std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh", "--dir",
                                  target.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOutcome run = platform::run_and_wait("/bin/sh", argv);
    EXPECT_EQ(run.exit_code, 0) << run.error;
    std::string name = "ChatGPT";
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--name") name = args[i + 1];
    return target / (name + ".app");
  }

  SavedEnvironment environment_;
  fs::path root_, home_, system_;
};

std::string repair_detail(const std::string& problems) { return "检测到 Codex 应用，但" + problems + "，需要修复"; }

TEST_F(OfficialAppDetection, NothingInstalled) {
  DesktopAppInfo info = detect_official_app();
  EXPECT_EQ(info.status, "not_installed");
  EXPECT_EQ(info.source, "not-detected");
  EXPECT_EQ(info.name, "Codex");
  EXPECT_EQ(info.detail, kCliSearchText) << "where the codex command was looked for";
  EXPECT_EQ(info.version, std::nullopt);
  EXPECT_EQ(info.bundle_id, std::nullopt);
  EXPECT_EQ(info.executable, std::nullopt);
  EXPECT_FALSE(info.installed);
  EXPECT_FALSE(info.trusted);
}

TEST_F(OfficialAppDetection, TrustedBundleInXmlOrBinaryForm) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "xml");
    std::vector<std::string> args{"--version", "1.2.3", "--replace"};
    if (binary) args.push_back("--binary");
    fs::path bundle = make_app(args);
    DesktopAppInfo info = detect_official_app();
    EXPECT_EQ(info.status, "installed");
    EXPECT_EQ(info.source, "macos-signed-bundle");
    EXPECT_EQ(info.detail, "OpenAI 签名应用 · 1.2.3");
    EXPECT_EQ(info.version, "1.2.3");
    EXPECT_EQ(info.bundle_id, "com.openai.codex");
    EXPECT_EQ(info.executable, (bundle / "Contents/MacOS/ChatGPT").string());
    EXPECT_TRUE(info.installed);
    EXPECT_TRUE(info.trusted);
  }
}

TEST_F(OfficialAppDetection, EachProblemAloneAndTogether) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string problems;
    bool has_executable = true;
  };
  const std::string all = "Bundle ID 不匹配、签名团队不匹配、版本信息无效、程序文件缺失";
  const std::vector<Case> cases = {
      {"other id", {"--bundle-id", "com.example.codex"}, "Bundle ID 不匹配"},
      {"id in other case", {"--bundle-id", "com.OpenAI.codex"}, "Bundle ID 不匹配"},
      {"no id", {"--no-bundle-id"}, "Bundle ID 不匹配"},
      {"other team", {"--team", "ABCDE12345"}, "签名团队不匹配"},
      {"team in lower case", {"--team", "2dc432gll2"}, "签名团队不匹配"},
      {"unsigned", {"--unsigned"}, "签名团队不匹配"},
      {"team not set", {"--team", "not set"}, "签名团队不匹配"},
      {"no version", {"--no-version"}, "版本信息无效"},
      {"blank version", {"--version", "   "}, "版本信息无效"},
      {"no executable key", {"--no-executable-key"}, "程序文件缺失", false},
      {"no executable file", {"--no-executable-file"}, "程序文件缺失"},
      {"all four", {"--bundle-id", "x", "--unsigned", "--no-version", "--no-executable-key"}, all, false},
      {"all four, binary", {"--no-bundle-id", "--team", "", "--version", "", "--no-executable-file", "--binary"}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--replace");
    fs::path bundle = make_app(args);
    DesktopAppInfo info = detect_official_app();
    EXPECT_EQ(info.status, "needs_repair");
    EXPECT_EQ(info.source, "macos-bundle");
    EXPECT_EQ(info.detail, repair_detail(c.problems));
    EXPECT_FALSE(info.installed);
    EXPECT_FALSE(info.trusted);
    if (c.has_executable)
      EXPECT_EQ(info.executable, (bundle / "Contents/MacOS/ChatGPT").string());
    else
      EXPECT_EQ(info.executable, std::nullopt);
  }
}

TEST_F(OfficialAppDetection, ValuesAsReadAreKeptWhenABundleNeedsRepair) {
  make_app({"--bundle-id", "com.example.codex", "--version", " 2.0 "});
  DesktopAppInfo info = detect_official_app();
  EXPECT_EQ(info.bundle_id, "com.example.codex");
  EXPECT_EQ(info.version, "2.0");
}

TEST_F(OfficialAppDetection, ExecutableMustBeAFileInsideTheBundle) {
  struct Case {
    const char* name;
    std::string executable;
  };
  // A real program outside the bundle must not pass for the app's executable.
  const Case cases[] = {
      {"directory", "ChatGPT"}, {"escapes the bundle", "../../../../../../bin/sh"}, {"absolute", "/bin/sh"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path bundle = make_app({"--executable", c.executable, "--no-executable-file", "--replace"});
    if (std::string(c.name) == "directory") fs::create_directories(bundle / "Contents/MacOS/ChatGPT");
    DesktopAppInfo info = detect_official_app();
    EXPECT_EQ(info.detail, repair_detail("程序文件缺失"));
    EXPECT_EQ(info.executable, (bundle / "Contents/MacOS").string() + "/" + c.executable);
  }
}

TEST_F(OfficialAppDetection, FirstExistingCandidateWins) {
  // A system ChatGPT.app signed by another team hides a valid Codex.app.
  make_app({"--team", "ABCDE12345"}, system_);
  make_app({"--name", "Codex", "--executable", "Codex"}, system_);
  EXPECT_EQ(detect_official_app().detail, repair_detail("签名团队不匹配"));

  // The user's ChatGPT.app comes before the system Codex.app.
  fs::remove_all(system_ / "ChatGPT.app");
  fs::path user = make_app({"--version", "3.0"});
  DesktopAppInfo info = detect_official_app();
  EXPECT_EQ(info.status, "installed");
  EXPECT_EQ(info.executable, (user / "Contents/MacOS/ChatGPT").string());

  // Alone, the system Codex.app is used.
  fs::remove_all(user);
  info = detect_official_app();
  EXPECT_EQ(info.status, "installed");
  EXPECT_EQ(info.executable, (system_ / "Codex.app/Contents/MacOS/Codex").string());
}

TEST_F(OfficialAppDetection, AFileWhereABundleShouldBeIsSkipped) {
  std::ofstream(system_ / "ChatGPT.app") << "not a bundle";
  fs::path user = make_app({});
  DesktopAppInfo info = detect_official_app();
  EXPECT_EQ(info.status, "installed");
  EXPECT_EQ(info.executable, (user / "Contents/MacOS/ChatGPT").string());
}

TEST_F(OfficialAppDetection, UserBundleOnlyWithHomeSet) {
  make_app({});
  EXPECT_EQ(detect_official_app().status, "installed");
  unsetenv("HOME");
  setenv("USERPROFILE", home_.c_str(), 1);  // only HOME counts here
  EXPECT_EQ(detect_official_app().status, "not_installed");
}

// Without a bundle the official Codex is the CLI. PATH holds two folders of the test (`first` and
// `second`) and the system's; the real CLI from tests/node is linked or copied in where a case needs it.
class CodexCliDetection : public OfficialAppDetection {
 protected:
  void SetUp() override {
    OfficialAppDetection::SetUp();
    first_ = root_ / "first";
    second_ = root_ / "second";
    fs::create_directories(first_);
    fs::create_directories(second_);
    setenv("PATH", (first_.string() + ":" + second_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // The real CLI as `folder`/codex (a link, as npm makes it).
  fs::path link_real_cli(const fs::path& folder) {
    auto cli = fakes::real_codex_cli();
    if (!cli) return {};
    fs::create_directories(folder);
    fs::create_symlink(*cli, folder / "codex");
    return folder / "codex";
  }
  // A `codex` of the test's making: a shell script with `body`, executable unless told otherwise.
  fs::path script(const fs::path& folder, const std::string& body, bool executable = true) {
    fs::create_directories(folder);
    fs::path p = folder / "codex";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  static void expect_cli(const DesktopAppInfo& info, const fs::path& cli, const std::string& version) {
    EXPECT_EQ(info.status, "installed");
    EXPECT_EQ(info.source, "codex-cli");
    EXPECT_EQ(info.name, "Codex");
    EXPECT_EQ(info.detail, "OpenAI Codex CLI · " + version + " · " + cli.string());
    EXPECT_EQ(info.version, version);
    EXPECT_EQ(info.bundle_id, std::nullopt);
    EXPECT_EQ(info.executable, std::nullopt) << "the CLI is never started or signalled as the app";
    EXPECT_TRUE(info.installed);
    EXPECT_TRUE(info.trusted);
    EXPECT_TRUE(is_codex_cli(info));
  }
  fs::path first_, second_;
};

TEST_F(CodexCliDetection, TheRealCliOnPathOrWhereAUserInstallPutsIt) {
  if (!fakes::real_codex_cli()) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  // Another program named codex comes first on PATH; it does not hide the CLI.
  script(first_, "echo 'codex: the other tool of this name'");
  struct Case {
    const char* name;
    fs::path folder;
  };
  const Case cases[] = {
      {"on PATH", second_},
      {"~/.local/bin, not on PATH", home_ / ".local/bin"},
      {"~/.npm-global/bin, not on PATH", home_ / ".npm-global/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path cli = link_real_cli(c.folder);
    expect_cli(detect_official_app(), cli, "0.177.3");
    fs::remove(cli);
  }
}

TEST_F(CodexCliDetection, TheFirstExecutableCodexIsTheOneAsked) {
  fs::path later = script(home_ / ".local/bin", "echo 'codex-cli 2.0.0'");
  // Earlier candidates that are no executable file are passed over, as the shell passes them.
  script(first_, "echo 'codex-cli 9.9.9'", /*executable=*/false);
  fs::create_directories(second_ / "codex");
  expect_cli(detect_official_app(), later, "2.0.0");

  fs::path on_path = script(second_.parent_path() / "third", "echo 'codex-cli 1.5.0-beta.1'");
  setenv("PATH", (first_.string() + ":" + on_path.parent_path().string()).c_str(), 1);
  expect_cli(detect_official_app(), on_path, "1.5.0-beta.1");

  // A relative PATH entry names the working directory, which is not searched.
  setenv("PATH", ".", 1);
  fs::remove(later);
  const fs::path cwd = fs::current_path();
  fs::current_path(on_path.parent_path());
  DesktopAppInfo info = detect_official_app();
  fs::current_path(cwd);
  EXPECT_EQ(info.status, "not_installed");
}

TEST_F(CodexCliDetection, ACodexThatDoesNotAnswerAsCodexIsPassedOver) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"another program", "echo 'codex 1.0.0'"},
      {"version on a later line", "echo hello; echo 'codex-cli 1.0.0'"},
      {"no version", "echo 'codex-cli '"},
      {"more than a version", "echo 'codex-cli 1.0.0 extra'"},
      {"fails", "echo 'codex-cli 1.0.0'; exit 1"},
      {"silent", "exit 0"},
      {"hangs", "exec sleep 60"},
  };
  const fs::path later = home_ / ".npm-global/bin/codex";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shadow = script(first_, c.body);
    // The next candidate in the search order answers: it is the CLI a user's install put there.
    script(later.parent_path(), "echo 'codex-cli 2.0.0'");
    const auto started = std::chrono::steady_clock::now();
    expect_cli(detect_official_app(), later, "2.0.0");

    // Without it, the answer names what was found and why it was not taken.
    fs::remove(later);
    DesktopAppInfo info = detect_official_app();
    EXPECT_EQ(info.status, "not_installed");
    EXPECT_EQ(info.source, "not-detected");
    EXPECT_EQ(info.detail, "找到的 codex 都不是 Codex CLI：" + shadow.string() +
                               " 运行 codex --version 时没有在 5 秒内正常退出并输出“codex-cli <版本>”，因此未采用。" +
                               std::string(kCliSearchText));
    EXPECT_FALSE(info.installed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * kCodexVersionDeadline + 60s);
  }
}

TEST_F(CodexCliDetection, EachFoundCodexIsNamedOnceInSearchOrder) {
  // The same folder twice on PATH, and a folder written with a trailing slash, name one file.
  const fs::path a = script(first_, "exit 1");
  const fs::path b = script(home_ / ".local/bin", "exit 1");
  setenv("PATH", (first_.string() + ":" + first_.string() + "/:" + second_.string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(codex_cli_candidates(), (std::vector<fs::path>{a, b}));
  EXPECT_EQ(detect_official_app().detail,
            "找到的 codex 都不是 Codex CLI：" + a.string() + "、" + b.string() +
                " 运行 codex --version 时没有在 5 秒内正常退出并输出“codex-cli <版本>”，因此未采用。" +
                std::string(kCliSearchText));
}

// Counts the starts of the scripts a test makes: each appends a line to `runs`.
class CountedCliDetection : public CodexCliDetection {
 protected:
  int runs_so_far() const {
    std::ifstream in(runs());
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  std::string counting() const { return "echo run >> '" + runs().string() + "'; "; }
  static void wait_settled(const fs::path& file) { ASSERT_TRUE(fakes::wait_settled(file)) << file; }
  fs::path cache_file() const { return home_ / ".cache/tessaly" / std::string(kCliVersionFileName); }
  fs::path runs() const { return root_ / "runs"; }
};

TEST_F(CountedCliDetection, AnAnswerIsKeptWhileWhatRunsIsUnchanged) {
  fs::path cli = script(first_, counting() + "echo 'codex-cli 1.0.0'");
  wait_settled(cli);
  expect_cli(detect_official_app(), cli, "1.0.0");
  expect_cli(detect_official_app(), cli, "1.0.0");
  EXPECT_EQ(runs_so_far(), 1);

  // An update in place (same size, new contents) and one that replaces the file are both asked.
  script(first_, counting() + "echo 'codex-cli 2.0.0'");
  wait_settled(cli);
  expect_cli(detect_official_app(), cli, "2.0.0");
  EXPECT_EQ(runs_so_far(), 2);
  const fs::path next = root_ / "next-codex";
  std::ofstream(next) << "#!/bin/sh\n" << counting() << "echo 'codex-cli 3.0.0'\n";
  fs::permissions(next, fs::perms::owner_all);
  fs::rename(next, cli);
  wait_settled(cli);
  expect_cli(detect_official_app(), cli, "3.0.0");
  expect_cli(detect_official_app(), cli, "3.0.0");
  EXPECT_EQ(runs_so_far(), 3);

  // A failure is kept as a success is: the same file is not asked again.
  script(first_, counting() + "exit 1");
  wait_settled(cli);
  EXPECT_EQ(detect_official_app().status, "not_installed");
  EXPECT_EQ(detect_official_app().status, "not_installed");
  EXPECT_EQ(runs_so_far(), 4);

  // A file changed within the step of coarse file times may change again unseen: nothing of it is
  // kept, and it is asked each time.
  script(first_, counting() + "echo 'codex-cli 4.0.0'");
  expect_cli(detect_official_app(), cli, "4.0.0");
  expect_cli(detect_official_app(), cli, "4.0.0");
  EXPECT_EQ(runs_so_far(), 6);

  // A script may start anything: its answer is kept for this process only, never in the cache file.
  EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(CountedCliDetection, OneDetectionPerScope) {
  // A silent codex, just written: not kept, but asked once however many steps detect.
  const fs::path silent = script(first_, counting() + "exec sleep 60");
  fs::path cli = script(second_, "echo 'codex-cli 2.0.0'");
  const auto started = std::chrono::steady_clock::now();
  {
    DetectionScope command;
    DetectionScope step;  // an inner scope shares the outer one's answer
    for (int i = 0; i < 3; ++i) expect_cli(detect_official_app(), cli, "2.0.0");
  }
  EXPECT_EQ(runs_so_far(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCodexVersionDeadline + 60s);
  // Outside the scope each detection asks again while the file is unsettled.
  fs::remove(silent);
  script(first_, counting() + "exit 1");
  EXPECT_EQ(detect_official_app().source, "codex-cli");
  EXPECT_EQ(detect_official_app().source, "codex-cli");
  EXPECT_EQ(runs_so_far(), 3);
}

// npm's layout: bin/codex links to codex.js, which starts the platform package's program.
TEST_F(CountedCliDetection, NpmsCliIsKeptUnderThePlatformProgramItStarts) {
  const fs::path prefix = home_ / ".npm-global";
  setenv("XDG_CACHE_HOME", (root_ / "xdg-cache").c_str(), 1);
  const auto cli = fakes::npm_codex_layout(prefix, counting() + "echo 'codex-cli 0.177.3'");
  if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  const fs::path program = fakes::npm_platform_program(prefix);
  wait_settled(program);
  wait_settled(*cli);
  expect_cli(detect_official_app(), *cli, "0.177.3");
  expect_cli(detect_official_app(), *cli, "0.177.3");
  EXPECT_EQ(runs_so_far(), 1);
  // Kept across starts in the XDG cache folder, not in the program's data folder.
  EXPECT_TRUE(fs::is_regular_file(root_ / "xdg-cache/tessaly" / std::string(kCliVersionFileName)));
  EXPECT_FALSE(fs::exists(home_ / "Library"));

  // The platform program replaced by an update: the new version.
  const fs::path next = root_ / "next-program";
  std::ofstream(next) << "#!/bin/sh\n" << counting() << "echo 'codex-cli 0.178.0'\n";
  fs::permissions(next, fs::perms::owner_all);
  fs::rename(next, program);
  expect_cli(detect_official_app(), *cli, "0.178.0");
  EXPECT_EQ(runs_so_far(), 2);

  // The platform package removed (npm prune, --omit=optional): codex.js fails, and so does the
  // detection; the cache file no longer holds the answer.
  fs::remove_all(program.parent_path().parent_path().parent_path().parent_path());
  EXPECT_EQ(detect_official_app().status, "not_installed");
  EXPECT_FALSE(fs::exists(root_ / "xdg-cache/tessaly" / std::string(kCliVersionFileName)));
}

TEST_F(CountedCliDetection, TheRecheckAsksWhatWasKeptByAnEarlierStartOnly) {
  const fs::path prefix = home_ / ".npm-global";
  // A temporary file of a write that was killed lies in the cache folder.
  const fs::path abandoned = home_ / ".cache/tessaly/.codex-cli-version.json.0123456789abcdef0123456789abcdef.tmp";
  fs::create_directories(abandoned.parent_path());
  std::ofstream(abandoned) << "{";
  // The platform program is a launcher of its own: what it starts changes while it does not.
  const fs::path target = root_ / "target";
  std::ofstream(target) << "#!/bin/sh\necho 'codex-cli 0.177.3'\n";
  fs::permissions(target, fs::perms::owner_all);
  const auto cli = fakes::npm_codex_layout(prefix, counting() + "exec '" + target.string() + "' \"$@\"");
  if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  wait_settled(fakes::npm_platform_program(prefix));
  wait_settled(*cli);
  expect_cli(detect_official_app(), *cli, "0.177.3");
  EXPECT_EQ(runs_so_far(), 1);
  EXPECT_FALSE(fs::exists(abandoned));
  ASSERT_TRUE(fs::exists(cache_file()));

  // What this process asked already is not asked again.
  recheck_codex_cli();
  EXPECT_EQ(runs_so_far(), 1);

  // An earlier start's answer: the cache file holds it for the same identity, memory does not.
  std::ofstream(target) << "#!/bin/sh\necho 'codex-cli 0.178.0'\n";
  const std::string kept = [&] {
    std::ifstream in(cache_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  forget_cli_answer(cli->string());
  std::ofstream(cache_file()) << kept;
  expect_cli(detect_official_app(), *cli, "0.177.3");  // shown at once
  EXPECT_EQ(runs_so_far(), 1);
  recheck_codex_cli();
  EXPECT_EQ(runs_so_far(), 2);
  expect_cli(detect_official_app(), *cli, "0.178.0");
  const std::string replaced = [&] {
    std::ifstream in(cache_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(replaced.find("0.178.0"), std::string::npos) << replaced;

  // Once what it starts fails, the recheck drops the kept answer.
  forget_cli_answer(cli->string());
  std::ofstream(cache_file()) << replaced;
  fs::remove(target);
  recheck_codex_cli();
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_EQ(detect_official_app().status, "not_installed");
}

TEST_F(CodexCliDetection, ABundleIsLookedForFirst) {
  script(first_, "echo 'codex-cli 2.0.0'");
  make_app({"--version", "1.2.3"});
  EXPECT_EQ(detect_official_app().source, "macos-signed-bundle");
  make_app({"--unsigned", "--replace"});
  EXPECT_EQ(detect_official_app().detail, repair_detail("签名团队不匹配"));
  fs::remove_all(home_ / "Applications");
  EXPECT_EQ(detect_official_app().source, "codex-cli");
}

TEST(SigningTeamFromListing, FirstUsableTeamLine) {
  struct Case {
    const char* listing;
    std::optional<std::string> team;
  };
  const Case cases[] = {
      {"Identifier=com.openai.codex\nTeamIdentifier=2DC432GLL2\n", "2DC432GLL2"},
      {"TeamIdentifier=not set\nTeamIdentifier=2DC432GLL2", "2DC432GLL2"},
      {"TeamIdentifier=\n", std::nullopt},
      {"  TeamIdentifier=  2DC432GLL2 \t\r\n", "2DC432GLL2"},
      {"\xE3\x80\x80TeamIdentifier=2DC432GLL2\xE3\x80\x80", "2DC432GLL2"},  // ideographic spaces
      {"teamidentifier=2DC432GLL2\n", std::nullopt},
      {"TeamIdentifier=Not Set\n", "Not Set"},
      {"X TeamIdentifier=2DC432GLL2\n", std::nullopt},
      {"Executable=/a\r\nTeamIdentifier=AB\r\nTeamIdentifier=CD\r\n", "AB"},
      {"", std::nullopt},
      {"/a/ChatGPT.app: code object is not signed at all\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(signing_team_from_listing(c.listing), c.team);
  }
}

}  // namespace
}  // namespace tessaly::official_app
