#include "setup/official_app_control.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/command_registry.hpp"
#include "app/command_surface.hpp"
#include "core/json.hpp"
#include "core/operation_gate.hpp"
#include "fakes/codex_cli.hpp"
#include "fakes/process_checks.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::app {
// Declared by hand, so the parameter type here must match the definition or the test does not
// link.
void bind_official_app_commands(CommandRegistry& registry);
}

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using fakes::gone_and_reaped;
using fakes::read_file;
using fakes::SavedEnvironment;
using namespace std::chrono_literals;

// A final newline adds no empty entry, and empty text gives an empty vector, which is what tests
// compare with for a start without arguments.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A zombie counts as not running, since it has already ended and only waits to be reaped. For a
// pid that does not exist the file cannot be read, the line stays empty and the answer is false.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is the one that ends it. In "42 (C+1(x)) S 1" the state letter S is two characters after
  // it.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

class FakeThemes : public ThemeRelauncher {
 public:
  // The selection may be an error, which lets a test play a saved selection that cannot be read.
  explicit FakeThemes(core::Result<std::string> selection) : selection_(std::move(selection)) {}
  core::Result<std::string> saved_selection(const fs::path& runtime) override {
    runtime_ = runtime;
    return selection_;
  }
  // Records the attempt before it can fail, so a test sees that the themed path was taken even
  // when the launch reports an error.
  core::Status reapply(const std::string& selection) override {
    reapplied_.push_back(selection);
    if (fail_) return core::err("主题启动失败，已恢复官方启动方式：x");
    return {};
  }
  core::Result<std::string> selection_;
  // Empty until saved_selection is called, which is how a test tells that the selection was never
  // asked for.
  std::optional<fs::path> runtime_;
  std::vector<std::string> reapplied_;
  bool fail_ = false;
};

// A temporary HOME and system Applications folder; stand-in apps from scripts/make-official-app.sh
// with executable names unique to the test. `xdg-open` on PATH records its arguments.
class OfficialAppControl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-control-XXXXXX";
    // mkdtemp writes the final name into the buffer, so it has to be a writable array and not a
    // string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    system_ = root_ / "Applications";
    bin_ = root_ / "bin";
    for (const auto& d : {home_, system_, bin_}) fs::create_directories(d);
    setenv("HOME", home_.c_str(), 1);
    // With this cleared as well, a test that unsets HOME leaves neither variable to take a home
    // folder from.
    unsetenv("USERPROFILE");
    // Keeps detection away from whatever is installed on the machine. The folder starts empty, so
    // a test has no system app until it makes one.
    set_system_applications_dir(system_);
    tool("xdg-open", "");
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    std::mt19937 rng(std::random_device{}());
    // Gives six digits, from 100000 to 999999. With "Cdx" the name is 9 bytes, below the 15 that
    // Linux keeps of a process name, so start_namesake can compare it whole.
    unique_ = std::to_string(100000 + rng() % 900000);
    name_ = "Cdx" + unique_;
  }

  void TearDown() override {
    set_theme_relauncher(nullptr);
    set_app_control_timings({});
    set_system_applications_dir(std::nullopt);
    for (const auto& dir : record_dirs_) recorded(dir);
    // A pid the test has already stopped is still in the set; kill then fails and its result is
    // ignored.
    for (int pid : seen_) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(gone_and_reaped(pid)) << "stand-in " << pid << " still there";
    }
    // SIGKILL is needed because some of these programs ignore SIGTERM. The negative pid reaches
    // the whole group only because each of them leads a session, and so a group, of its own.
    for (int pid : namesakes_) {
      ::kill(-pid, SIGKILL);  // its group: the program and its sleep
      EXPECT_TRUE(gone_and_reaped(pid)) << "namesake " << pid << " still there";
    }
    // Comes last, because the programs ended above write their records and logs below this folder
    // while they live.
    fs::remove_all(root_);
  }

  // Writes an executable script that appends its arguments to the log, one a line, then "---", and
  // afterwards runs the shell text in `then`. A run with the single argument /a adds the two lines
  // "/a" and "---".
  void tool(const std::string& name, const std::string& then) {
    fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo ---; } >> " << (root_ / (name + ".log")).string()
                     << "\n"
                     << then;
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> tool_log(const std::string& name) { return lines(read_file(root_ / (name + ".log"))); }

  // Makes a bundle (by default ChatGPT.app in the user's Applications, executable name_).
  fs::path make_app(std::vector<std::string> args, const fs::path& dir = {}) {
    fs::path target = dir.empty() ? home_ / "Applications" : dir;
    // The script is handed to /bin/sh, so it needs no execute permission of its own. The test's
    // arguments follow the fixed ones.
    std::vector<std::string> argv{std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh", "--dir",
                                  target.string(), "--executable", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOutcome run = platform::run_and_wait("/bin/sh", argv);
    EXPECT_EQ(run.exit_code, 0) << run.error;
    std::string name = "ChatGPT";
    fs::path records;
    // Reads the same arguments the script was given, so that the returned path and the watched
    // record folder agree with what it made: {"--name", "Codex"} gives Codex.app. Writing the
    // bound as i + 1 < size keeps args[i + 1] in range and is also right for an empty list.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--name") name = args[i + 1];
      if (args[i] == "--record-dir") records = args[i + 1];
    }
    bundles_.push_back(target / (name + ".app"));
    record_dirs_.insert(records.empty() ? bundles_.back() / "Contents/Resources/launches" : records);
    return bundles_.back();
  }

  // pid -> arguments of every start the stand-in recorded.
  std::map<int, std::vector<std::string>> launches(const fs::path& bundle) {
    // Fits only bundles made without --record-dir; a test that passes that option reads its folder
    // through recorded().
    return recorded(bundle / "Contents/Resources/launches");
  }
  // Each start leaves a file named after its pid, so "1234.args" becomes key 1234 with the file's
  // lines as arguments. Every pid read is also added to seen_, so even a plain look marks the
  // process for TearDown.
  std::map<int, std::vector<std::string>> recorded(const fs::path& records) {
    std::map<int, std::vector<std::string>> out;
    std::error_code ec;
    // The error_code form turns a folder that does not exist yet into an empty range instead of an
    // exception, which the polling callers rely on. The ".term" files in the same folder are
    // passed over by their extension.
    for (const auto& e : fs::directory_iterator(records, ec))
      if (e.path().extension() == ".args") out[std::stoi(e.path().stem().string())] = lines(read_file(e.path()));
    for (const auto& entry : out) seen_.insert(entry.first);
    return out;
  }
  // Returns what is there when n starts are recorded or 60 s have passed. The result can hold
  // fewer or more than n entries, so callers check its size before using it.
  std::map<int, std::vector<std::string>> wait_for_launches(const fs::path& bundle, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (launches(bundle).size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return launches(bundle);
  }

  // Starts the app, checks that its process is the one process of `app` found, stops it and checks
  // that it was asked to quit and has gone.
  void launch_find_and_stop(const fs::path& bundle, const DesktopAppInfo& app) {
    EXPECT_TRUE(launch_chatgpt_inner().ok());
    auto started = wait_for_launches(bundle, 1);
    EXPECT_EQ(started.size(), 1u);
    // The check above does not end the function, and begin() of an empty map must not be read.
    if (started.empty()) return;
    const int pid = started.begin()->first;
    // Comparing the whole list also fails when an extra process, such as a namesake or a program
    // given the same path, is counted as the app.
    EXPECT_EQ(app_processes(app), std::vector<int>{pid});
    core::Status stopped = stop_chatgpt(app);
    EXPECT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(asked_to_quit(bundle, pid));
    EXPECT_TRUE(gone_and_reaped(pid));
  }

  // The stand-in's note that `pid` was asked to quit (SIGTERM, SIGINT or SIGHUP).
  static bool asked_to_quit(const fs::path& bundle, int pid) {
    return fs::exists(bundle / "Contents/Resources/launches" / (std::to_string(pid) + ".term"));
  }

  // A program of the user's outside every bundle with the app's executable name, started in a
  // session of its own. On SIGTERM it notes the signal in its log and quits 8 s later (as a program
  // that saves its work does), or, with `ignores_term`, goes on running.
  struct Namesake {
    int pid;
    fs::path log;
    // The log is written only by the signal trap, so empty text means that no SIGTERM was handled.
    std::string signals() const { return read_file(log); }
  };
  Namesake start_namesake(bool ignores_term) {
    // One folder per kind keeps the program and log of the slow namesake apart from those of the
    // stubborn one when a test starts both.
    fs::path dir = root_ / (ignores_term ? "elsewhere-stubborn" : "elsewhere-slow");
    fs::create_directories(dir);
    fs::path program = dir / name_, log = dir / "signals.log";
    // The shell runs a trap only after the current sleep has ended, so a signal can show in the
    // log up to a second late. The one-second steps of the loop keep that delay short.
    std::ofstream(program) << "#!/bin/sh\ntrap 'echo TERM >>" << log.string()
                           << (ignores_term ? "" : "; sleep 8; exit 0") << "' TERM\nwhile :; do sleep 1; done\n";
    fs::permissions(program, fs::perms::owner_all);
    platform::StartOutcome started = platform::start_detached(program.string(), {}, platform::ChildStreams::Null);
    EXPECT_TRUE(started.started()) << started.error;
    // Registered before the wait below, so TearDown ends the program even if it never shows the
    // expected name.
    namesakes_.push_back(started.pid);
    // Running the program (not the launcher's child before its exec), under the app's name.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // For a script the kernel takes the process name from the script's file, not from its shell,
    // so comm becomes name_ plus a newline once the exec has happened. This works only for names
    // of at most 15 bytes.
    while (read_file("/proc/" + std::to_string(started.pid) + "/comm") != name_ + "\n" &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // The loop may also have ended by its deadline, so the name is checked once more.
    EXPECT_EQ(read_file("/proc/" + std::to_string(started.pid) + "/comm"), name_ + "\n");
    return {started.pid, log};
  }

  SavedEnvironment environment_;
  fs::path root_, home_, system_, bin_;
  std::string unique_, name_;
  // In the order they were made; back() is the latest one.
  std::vector<fs::path> bundles_;
  // A set, because a bundle rebuilt with --replace has the same record folder as before.
  std::set<fs::path> record_dirs_;
  std::set<int> seen_;  // every stand-in seen running, ended in TearDown
  std::vector<int> namesakes_;
};

TEST_F(OfficialAppControl, LaunchStartsTheDetectedExecutableAndStopEndsIt) {
  fs::path bundle = make_app({});
  ASSERT_TRUE(launch_chatgpt_inner().ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  auto [pid, args] = *started.begin();
  // The plain launch adds no arguments of its own; only the themed launch does.
  EXPECT_EQ(args, std::vector<std::string>{});
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(::getsid(pid), pid);  // detached into a session of its own

  EXPECT_TRUE(stop_chatgpt().ok());
  EXPECT_TRUE(asked_to_quit(bundle, pid));
  EXPECT_TRUE(gone_and_reaped(pid));
}

TEST_F(OfficialAppControl, LaunchFollowsTheBundleDetectionFound) {
  // Only the system Codex.app: that bundle is started, and stopped by its executable.
  fs::path bundle = make_app({"--name", "Codex"}, system_);
  ASSERT_TRUE(launch_chatgpt_inner().ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(stop_chatgpt().ok());
  EXPECT_TRUE(gone_and_reaped(started.begin()->first));
}

TEST_F(OfficialAppControl, ThemedLaunchPassesTheDevToolsAddress) {
  fs::path bundle = make_app({});
  ASSERT_TRUE(launch_chatgpt_with_cdp(9335).ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  // The exact comparison pins the order and shows that nothing else is passed. The process is left
  // running here and TearDown ends it.
  EXPECT_EQ(started.begin()->second,
            (std::vector<std::string>{"--remote-debugging-address=127.0.0.1", "--remote-debugging-port=9335"}));
}

TEST_F(OfficialAppControl, LaunchFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> app;  // no bundle when empty
    bool not_executable;
    std::string plain, themed;
  };
  // A detection failure reaches the plain launch as bare text, while a failed start has a prefix.
  // The themed launch puts its own prefix before the reason in both situations.
  const std::vector<Case> cases = {
      {"not installed", {}, false, "未检测到 Codex", "以主题模式启动 Codex 失败: 未检测到 Codex"},
      {"needs repair", {"--unsigned"}, false, "未检测到 Codex", "以主题模式启动 Codex 失败: 未检测到 Codex"},
      {"cannot be started",
       {"--version", "1.0"},
       true,
       "启动 Codex 失败: Permission denied",
       "以主题模式启动 Codex 失败: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the bundle of the round before, which would otherwise be found or block the next
    // one. In the first round there is nothing to remove, and remove_all accepts that.
    fs::remove_all(home_ / "Applications");
    if (!c.app.empty()) {
      fs::path bundle = make_app(c.app);
      // Without an execute bit the bundle is still detected but exec fails with EACCES, so this
      // round gets past detection and reaches the start error.
      if (c.not_executable)
        fs::permissions(bundle / "Contents/MacOS" / name_, fs::perms::owner_read | fs::perms::owner_write);
    }
    core::Status plain = launch_chatgpt_inner();
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), c.plain);
    core::Status themed = launch_chatgpt_with_cdp(9222);
    ASSERT_FALSE(themed.ok());
    EXPECT_EQ(themed.error(), c.themed);
  }
}

TEST_F(OfficialAppControl, StopEndsAppsWithOddExecutableNames) {
  struct Case {
    const char* name;
    std::string executable;
  };
  // Linux keeps 15 bytes of a process name; a name matcher reads regular-expression characters.
  const Case cases[] = {{"longer than 15 bytes", "Cdx" + unique_ + "DesktopApplication"},
                        {"regex characters", "C+" + unique_ + "(x)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // make_app passes name_ as the executable's name, so changing it here is enough. The long name
    // has 27 bytes: of "Cdx123456DesktopApplication" Linux keeps only "Cdx123456Deskto".
    name_ = c.executable;
    // The second round builds over the bundle of the first, which has the same path but another
    // executable name.
    fs::path bundle = make_app({"--replace"});
    ASSERT_TRUE(launch_chatgpt_inner().ok());
    auto started = wait_for_launches(bundle, 1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(stop_chatgpt().ok());
    EXPECT_TRUE(gone_and_reaped(started.begin()->first));
  }
}

TEST_F(OfficialAppControl, RestartWaitsForASlowSingleInstanceToEndBeforeStartingIt) {
  // A start while the old instance still runs would hand over to it and end, leaving nothing.
  fs::path bundle = make_app({"--single-instance", "--quit-delay", "1.5"});
  ASSERT_TRUE(launch_chatgpt_inner().ok());
  auto first = wait_for_launches(bundle, 1);
  ASSERT_EQ(first.size(), 1u);
  int old_pid = first.begin()->first;

  // The old instance takes 1.5 s to quit, so a correct restart cannot return at once; by its
  // return the old process must have ended.
  core::Status restarted = restart_chatgpt_inner();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_FALSE(running(old_pid));
  auto now = launches(bundle);
  ASSERT_EQ(now.size(), 2u);  // no start handed over
  // The map is sorted by pid, and pids can wrap around, so the newer process may sort first. With
  // old 400 and new 310, rbegin() is the old one and begin() is taken.
  int new_pid = now.rbegin()->first == old_pid ? now.begin()->first : now.rbegin()->first;
  EXPECT_TRUE(running(new_pid));
  EXPECT_EQ(now[new_pid], std::vector<std::string>{});
  EXPECT_EQ(app_processes(detect_chatgpt_app()), std::vector<int>{new_pid});
}

TEST_F(OfficialAppControl, StopEndsWhatSigtermLeavesAndReportsWhatItCannotEnd) {
  set_app_control_timings({.poll = 20ms, .term_grace = 300ms, .kill_grace = 5000ms});
  // Quits 60 s after SIGTERM: only SIGKILL ends it within the grace times.
  fs::path bundle = make_app({"--quit-delay", "60"});
  ASSERT_TRUE(launch_chatgpt_inner().ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  core::Status stopped = stop_chatgpt();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  // A reported success must mean that nothing is left, so the processes are searched again instead
  // of relying on the status alone.
  EXPECT_TRUE(app_processes(detect_chatgpt_app()).empty());
  EXPECT_TRUE(gone_and_reaped(started.begin()->first));
}

TEST(AppIdentification, TellsTheAppFromProgramsThatShareItsNameOrOpenItsFiles) {
  const std::string exe = "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT";
  // A location without an interpreter stands for a native program. The copies below change only
  // how the same executable is run.
  const AppLocation elf{exe, "/Applications/ChatGPT.app", kOfficialBundleId, std::nullopt};
  // The three script forms are: run by a known program with the script as argument 1, run by a
  // name that env looks up on PATH, and run by a known program with an option first, which makes
  // the script argument 2.
  AppLocation sh = elf, env = elf, sh_with_option = elf;
  sh.interpreter = ScriptInterpreter{"/usr/bin/dash", "", 1};
  env.interpreter = ScriptInterpreter{"", "python3", 1};
  sh_with_option.interpreter = ScriptInterpreter{"/usr/bin/dash", "", 2};
  using enum AppImage;
  struct Case {
    const char* name;
    const AppLocation& app;
    // Its values are, in order, the file the process runs, the argument at the script's place, the
    // file that env's NAME leads to, and the identifier of the bundle it runs from. Those left out
    // stay empty.
    ProcessImage image;
    // Unidentified is the answer between App and Other: the path has the app's layout and
    // executable name, but neither a readable identifier nor a telling folder name settles whose
    // it is.
    AppImage kind;
  };
  // Linux adds " (deleted)" to the path of a running file that was removed or replaced. At the
  // app's own path the process still counts. Elsewhere the folder name must decide: a deleted
  // ChatGPT.app.old or a bundle in .Trash counts, while "/tmp/update-1x7/Contents/MacOS/ChatGPT
  // (deleted)" stays Unidentified.
  const std::vector<Case> cases = {
      {"the executable", elf, {exe}, App},
      {"a helper inside the bundle",
       elf,
       {"/Applications/ChatGPT.app/Contents/Frameworks/ChatGPT Helper.app/Contents/MacOS/ChatGPT Helper"},
       App},
      {"the executable replaced on disk while it runs", elf, {exe + " (deleted)"}, App},
      {"a namesake elsewhere", elf, {"/home/a/bin/ChatGPT"}, Other},
      // Programs given the executable: a native app counts only by the file it runs.
      {"tail on a native app", elf, {"/usr/bin/tail", exe}, Other},
      {"an interpreter given a native app", elf, {"/usr/bin/python3.11", exe}, Other},
      {"tail on a script", sh, {"/usr/bin/tail", exe}, Other},
      {"another interpreter given the script", sh, {"/usr/bin/python3.11", exe}, Other},
      {"a namesake with the bundle's path as its own argument",
       sh,
       {"/home/a/bin/ChatGPT", "/Applications/ChatGPT.app/Contents/MacOS/ChatGPTx"},
       Other},
      // The interpreter of the "#!" line running the script.
      {"the script's interpreter", sh, {"/usr/bin/dash", exe}, App},
      {"the script's interpreter, updated while it runs", sh, {"/usr/bin/dash (deleted)", exe}, App},
      {"the interpreter with the line's option before the script", sh_with_option, {"/usr/bin/dash", exe}, App},
      {"the interpreter running a namesake", sh, {"/usr/bin/dash", "/home/a/bin/ChatGPT"}, Other},
      {"the interpreter running another file of the bundle",
       sh,
       {"/usr/bin/dash", "/Applications/ChatGPT.app/Contents/Resources/tool.sh"},
       Other},
      {"the interpreter given the bundle folder", sh, {"/usr/bin/dash", "/Applications/ChatGPT.app"}, Other},
      {"the interpreter without arguments", sh, {"/usr/bin/dash"}, Other},
      {"env's NAME as found on the process's PATH", env, {"/usr/bin/python3.11", exe, "/usr/bin/python3.11"}, App},
      {"another program where NAME is found", env, {"/usr/bin/tail", exe, "/usr/bin/python3.11"}, Other},
      {"env's NAME found nowhere", env, {"/usr/bin/python3.11", exe, std::nullopt}, Other},
      // Earlier copies of the bundle, moved aside by an update.
      {"moved aside, same identifier",
       elf,
       {"/Applications/ChatGPT.app.old/Contents/MacOS/ChatGPT", std::nullopt, std::nullopt, kOfficialBundleId},
       App},
      {"in a Trash, same identifier",
       elf,
       {"/home/a/.Trash/ChatGPT.app/Contents/MacOS/ChatGPT", std::nullopt, std::nullopt, kOfficialBundleId},
       App},
      {"moved aside, another identifier",
       elf,
       {"/Applications/ChatGPT.app.old/Contents/MacOS/ChatGPT", std::nullopt, std::nullopt, "com.example.chat"},
       Other},
      {"moved aside and deleted", elf, {"/Applications/ChatGPT.app.old/Contents/MacOS/ChatGPT (deleted)"}, App},
      {"a Trash emptied", elf, {"/home/a/.Trash/ChatGPT.app/Contents/MacOS/ChatGPT (deleted)"}, App},
      {"a Trash that renamed it, emptied", elf, {"/home/a/.Trash/ChatGPT 2.app/Contents/MacOS/ChatGPT (deleted)"}, App},
      {"a deleted folder named otherwise", elf, {"/tmp/update-1x7/Contents/MacOS/ChatGPT (deleted)"}, Unidentified},
      {"a bundle whose identifier cannot be read",
       elf,
       {"/Applications/ChatGPT.app.old/Contents/MacOS/ChatGPT"},
       Unidentified},
      {"another name in a moved bundle", elf, {"/Applications/ChatGPT.app.old/Contents/MacOS/Helper (deleted)"}, Other},
      {"the name outside Contents/MacOS",
       elf,
       {"/Applications/ChatGPT.app.old/Contents/Resources/ChatGPT (deleted)"},
       Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_image(c.image, c.app), c.kind);
    // The yes-or-no form must say no for Unidentified as well, so an uncertain process is not
    // treated as the app.
    EXPECT_EQ(is_app_image(c.image, c.app), c.kind == App);
  }
  // An executable outside any bundle: only that file is the app.
  const AppLocation loose{"/opt/codex/ChatGPT", ""};
  // With an empty bundle path there is no folder to match, so a neighbour in the same directory is
  // not the app; a location with no executable at all matches nothing.
  EXPECT_TRUE(is_app_image({"/opt/codex/ChatGPT"}, loose));
  EXPECT_FALSE(is_app_image({"/opt/codex/helper"}, loose));
  EXPECT_FALSE(is_app_image({"/opt/codex/ChatGPT"}, AppLocation{}));
}

TEST(AppIdentification, ReadsTheInterpreterFromTheScriptsFirstLine) {
  fakes::TempDir dir;
  struct Case {
    const char* name;
    std::string head;
    // Either program or name is filled: program when the line gives a path, name when env has to
    // look it up. The last number is the script's position among the process's arguments.
    std::optional<ScriptInterpreter> interpreter;
  };
  // The kernel passes everything after the interpreter as one argument and then the script, so "sh
  // -e" puts the script at 2. env -S splits that argument: "python3 -u  -B" leaves it at 3, while
  // A=1 and B=2 are consumed by env and do not count. Paths are compared in canonical form because
  // /bin/sh may be a link.
  const std::vector<Case> cases = {
      {"a path", "#!/bin/sh\necho\n", ScriptInterpreter{fs::canonical("/bin/sh").string(), "", 1}},
      {"blanks and an option", "#! /bin/sh  -e \n", ScriptInterpreter{fs::canonical("/bin/sh").string(), "", 2}},
      {"env NAME", "#!/usr/bin/env python3\n", ScriptInterpreter{"", "python3", 1}},
      {"no line end", "#!/usr/bin/env sh", ScriptInterpreter{"", "sh", 1}},
      // env -S splits its argument: the script follows the words it runs.
      {"env -S NAME", "#!/usr/bin/env -S python3\n", ScriptInterpreter{"", "python3", 1}},
      {"env -S NAME ARG", "#!/usr/bin/env -S python3 -u  -B\n", ScriptInterpreter{"", "python3", 3}},
      {"env -S with assignments", "#!/usr/bin/env -S A=1 B=2 sh -e\n", ScriptInterpreter{"", "sh", 2}},
      {"env -SNAME", "#!/usr/bin/env -Ssh\n", ScriptInterpreter{"", "sh", 1}},
      {"env -S PATH", "#!/usr/bin/env -S /bin/sh -e\n", ScriptInterpreter{fs::canonical("/bin/sh").string(), "", 2}},
      {"env -S and an option", "#!/usr/bin/env -S -i sh\n",
       ScriptInterpreter{fs::canonical("/usr/bin/env").string(), "", 2}},
      {"a native program",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       std::nullopt},
      {"an empty line", "#!\n", std::nullopt},
      {"an empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "app";
    // The same file is rewritten each round; truncation keeps a longer earlier line from leaving a
    // tail behind a shorter one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.head;
    const auto found = script_interpreter(file.string());
    // Has to be fatal, since the comparisons below read the values of both optionals.
    ASSERT_EQ(found.has_value(), c.interpreter.has_value());
    if (!found) continue;
    EXPECT_EQ(found->program, c.interpreter->program);
    EXPECT_EQ(found->name, c.interpreter->name);
    EXPECT_EQ(found->script_argument, c.interpreter->script_argument);
  }
  // A file that cannot be opened gives the same empty answer as one without a script line.
  EXPECT_FALSE(script_interpreter((dir.path() / "missing").string()));
}

TEST_F(OfficialAppControl, TheAppIsFoundByTheFileItRunsHoweverItWasStarted) {
  struct Case {
    const char* name;
    bool linked_folder;  // the user's Applications folder is a link to another folder
    bool relative;       // started by a path relative to its working folder
    // Further options for the script that makes the bundle, added after --replace.
    std::vector<std::string> options = {};
    const char* home = nullptr;  // another home folder
  };
  const Case cases[] = {
      {"through a linked folder", true, false},
      {"by a relative path", false, true},
      {"a script run by env -S", false, false, {"--shebang", "/usr/bin/env -S A=1 sh -e"}},
      {"under a home folder whose path is not UTF-8", false, false, {}, "h\xffme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) {
      // home_ and HOME must change together: make_app builds under the member while detection
      // follows the variable. Nothing changes them back, so the round with another home has to
      // stay the last.
      home_ = root_ / c.home;
      fs::create_directories(home_);
      setenv("HOME", home_.c_str(), 1);
    }
    // If Applications is a link, remove_all deletes the link and not the folder behind it.
    fs::remove_all(home_ / "Applications");
    if (c.linked_folder) {
      fs::create_directories(root_ / "real-applications");
      // The bundle's detected path now goes through the link, while the kernel reports the running
      // file by its real path, so the two match only once links are resolved.
      fs::create_symlink(root_ / "real-applications", home_ / "Applications");
    }
    std::vector<std::string> options{"--replace"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    fs::path bundle = make_app(options);
    DesktopAppInfo app = detect_chatgpt_app();
    ASSERT_TRUE(app.installed);
    if (c.relative) {
      // With sh -c, the arguments after the command text become $0 and $1, here the MacOS folder
      // and the executable name. exec keeps the pid, and the started script sees itself as "./"
      // plus its name, which has a meaning only in its own working folder.
      ASSERT_TRUE(platform::start_detached(
                      "/bin/sh", {"-c", "cd \"$0\" && exec ./\"$1\"", (bundle / "Contents/MacOS").string(), name_},
                      platform::ChildStreams::Null)
                      .started());
    } else {
      const core::Status launched = launch_chatgpt_inner();
      ASSERT_TRUE(launched.ok()) << launched.error();
    }
    auto started = wait_for_launches(bundle, 1);
    ASSERT_EQ(started.size(), 1u);
    const int pid = started.begin()->first;
    EXPECT_EQ(app_processes(app), std::vector<int>{pid});
    ASSERT_TRUE(stop_chatgpt(app).ok());
    EXPECT_TRUE(asked_to_quit(bundle, pid));
    EXPECT_TRUE(gone_and_reaped(pid));
  }
}

TEST_F(OfficialAppControl, ProgramsGivenTheExecutableAreNeitherCountedNorSignalled) {
  // The grace times are short so that a bystander wrongly counted as the app would soon be met
  // with SIGKILL and found missing at the end of the round.
  set_app_control_timings(
      {.poll = 20ms, .term_grace = 1000ms, .kill_grace = 5000ms, .settle = 300ms, .start_limit = 30000ms});
  struct Case {
    const char* name;
    std::vector<std::string> app;
  };
  // The bundle's executable is a script unless --elf is given, so the rounds cover a native
  // program, a script with a fixed interpreter and one found through env.
  const Case cases[] = {
      {"a native app", {"--elf"}}, {"a script", {}}, {"a script run through env", {"--shebang", "/usr/bin/env sh"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.app;
    options.push_back("--replace");
    fs::path bundle = make_app(options);
    const std::string exe = (bundle / "Contents/MacOS" / name_).string();
    // tail following the file, and a program given its path that ignores SIGTERM.
    struct Bystander {
      std::vector<std::string> command;
      fs::path runs;  // the program the process runs once started
      int pid = 0;
    };
    // Both commands have the executable's path as their first argument, exactly where a script's
    // interpreter would have it. An ignored signal stays ignored across exec, so flock goes on
    // ignoring SIGTERM after it has replaced the shell.
    std::vector<Bystander> bystanders = {
        {{"/usr/bin/tail", exe, "-f"}, "/usr/bin/tail"},
        {{"/bin/sh", "-c", "trap '' TERM; exec flock \"$0\" sleep 600", exe}, "/usr/bin/flock"}};
    for (Bystander& b : bystanders) {
      platform::StartOutcome started = platform::start_detached(
          b.command[0], std::vector<std::string>(b.command.begin() + 1, b.command.end()), platform::ChildStreams::Null);
      ASSERT_TRUE(started.started()) << started.error;
      b.pid = started.pid;
      // Kept with the namesakes because TearDown kills those by group, which also ends the sleep
      // that flock starts.
      namesakes_.push_back(b.pid);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      std::error_code ec;
      // Until the last exec, the link shows the launcher or the shell, so checking earlier would
      // test the wrong program. The error_code form gives an empty path instead of an exception if
      // the process cannot be read.
      while (fs::read_symlink("/proc/" + std::to_string(b.pid) + "/exe", ec) != fs::canonical(b.runs) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    }
    DesktopAppInfo app = detect_chatgpt_app();
    ASSERT_TRUE(app.installed);
    // The bystanders run and the app does not, so anything found here is a false match.
    EXPECT_TRUE(app_processes(app).empty());
    // Stopping an app that is not running is a success, and it must not touch the bystanders
    // either.
    ASSERT_TRUE(stop_chatgpt(app).ok());
    launch_find_and_stop(bundle, app);
    for (const Bystander& b : bystanders) EXPECT_TRUE(running(b.pid)) << b.runs;
  }
}

TEST_F(OfficialAppControl, AnAppUpdatedWhileItRunsIsStoppedInItsOldBundle) {
  set_app_control_timings({.poll = 20ms, .term_grace = 5000ms, .kill_grace = 5000ms});
  // Stopped means signalled and gone. LeftAndFailed is for a process that cannot be identified: it
  // is not signalled, and the stop reports failure instead of claiming success. LeftAlone is for a
  // process known to belong to another app, which does not make the stop fail.
  enum class Outcome { Stopped, LeftAndFailed, LeftAlone };
  struct Case {
    const char* name;
    fs::path moved_to;  // under the home folder
    bool deleted;
    // Null leaves the file as it is.
    const char* identifier;  // written into the moved bundle's Info.plist
    Outcome outcome;
  };
  const Case cases[] = {
      {"moved aside", "Applications/ChatGPT.app.old", false, nullptr, Outcome::Stopped},
      {"moved aside and deleted", "Applications/ChatGPT.app.old", true, nullptr, Outcome::Stopped},
      {"moved to the Trash", ".Trash/ChatGPT.app", false, nullptr, Outcome::Stopped},
      {"moved to the Trash, emptied", ".Trash/ChatGPT.app", true, nullptr, Outcome::Stopped},
      {"moved to a folder named otherwise and deleted", ".cache/update-1x7", true, nullptr, Outcome::LeftAndFailed},
      {"moved aside, another app's identifier", "Applications/ChatGPT.app.old", false, "com.example.chat",
       Outcome::LeftAlone},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept outside the bundle, because the bundle is about to be moved or deleted. A new folder
    // per round means that the one entry found is this round's process.
    const fs::path records = root_ / ("records-" + std::to_string(++n));
    // A native program, so the kernel's link to the running file names the app itself and follows
    // the later rename and deletion; for a script it would name the interpreter.
    fs::path bundle = make_app({"--elf", "--replace", "--record-dir", records.string()});
    ASSERT_TRUE(launch_chatgpt_inner().ok());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (recorded(records).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(recorded(records).size(), 1u);
    const int pid = recorded(records).begin()->first;

    // The update: the new bundle made elsewhere, the old one moved away, the new one renamed into place.
    fs::path fresh = make_app({"--elf", "--replace"}, root_ / "staging");
    const fs::path moved = home_ / c.moved_to;
    fs::create_directories(moved.parent_path());
    // The running process keeps its file, and the kernel now reports it under the new path. The
    // move has to come first, since a rename onto a folder that is not empty fails.
    fs::rename(bundle, moved);
    fs::rename(fresh, bundle);
    if (c.identifier) {
      std::string plist = read_file(moved / "Contents/Info.plist");
      // If the identifier were not in the file, find would give npos and replace would throw, so
      // the round cannot go on with an unchanged file.
      plist.replace(plist.find(kOfficialBundleId), std::string_view(kOfficialBundleId).size(), c.identifier);
      fakes::write_file(moved / "Contents/Info.plist", plist);
    }
    // Done after the identifier is written, as it removes that file too. The process keeps running
    // from its deleted executable.
    if (c.deleted) fs::remove_all(moved);
    DesktopAppInfo app = detect_chatgpt_app();
    ASSERT_TRUE(app.installed);

    core::Status stopped = stop_chatgpt(app);
    // Read from the record folder directly, because asked_to_quit looks inside a bundle.
    const bool asked = fs::exists(records / (std::to_string(pid) + ".term"));
    switch (c.outcome) {
      case Outcome::Stopped:
        ASSERT_TRUE(stopped.ok()) << stopped.error();
        EXPECT_TRUE(asked);
        if (asked) {
          EXPECT_TRUE(gone_and_reaped(pid));
        }
        break;
      case Outcome::LeftAndFailed:
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error(), kStopFailed);
        EXPECT_FALSE(asked);
        EXPECT_TRUE(running(pid));
        break;
      case Outcome::LeftAlone:
        EXPECT_TRUE(stopped.ok()) << stopped.error();
        EXPECT_FALSE(asked);
        EXPECT_TRUE(running(pid));
        break;
    }
    ::kill(pid, SIGTERM);
    // Ends the process in the rounds that leave it running; where the stop already ended it, the
    // signal before this has no target.
    EXPECT_TRUE(gone_and_reaped(pid));
    // Frees both destinations for the next round, whose rename would fail on a folder with
    // content.
    fs::remove_all(home_ / ".Trash");
    fs::remove_all(home_ / "Applications/ChatGPT.app.old");
  }
}

TEST_F(OfficialAppControl, ANamesakeFromAnotherPathIsNeitherSignalledNorCounted) {
  // The 2 s of grace are shorter than the 8 s the slow namesake takes to quit, so a stop that
  // waited for it would run out of time and go on to SIGKILL.
  set_app_control_timings(
      {.poll = 20ms, .term_grace = 2000ms, .kill_grace = 5000ms, .settle = 500ms, .start_limit = 30000ms});
  struct Case {
    const char* name;
    bool ignores_term;
  };
  const Case cases[] = {{"quits 8 s after SIGTERM", false}, {"ignores SIGTERM", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path bundle = make_app({"--single-instance", "--replace"});
    Namesake namesake = start_namesake(c.ignores_term);
    DesktopAppInfo app = detect_chatgpt_app();
    // The namesake already runs under the app's executable name, so a search by name alone would
    // find it here.
    EXPECT_TRUE(app_processes(app).empty());
    launch_find_and_stop(bundle, app);

    // A start that hands over to an instance the program cannot see, and ends, is not confirmed
    // by the namesake beside it.
    int lock = ::open((bundle / "Contents/Resources/instance.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // The lock is closed before the result is checked, so a failed check leaves no descriptor
    // open.
    core::Status confirmed = start_chatgpt_confirmed(app);
    ::close(lock);
    ASSERT_FALSE(confirmed.ok());
    EXPECT_EQ(confirmed.error(), kStartNotRunning);

    EXPECT_TRUE(running(namesake.pid));
    // Looked at after the stop and the refused start, so it covers both.
    EXPECT_EQ(namesake.signals(), "");
  }
}

TEST_F(OfficialAppControl, ASignalReachesOnlyAProcessStillFoundRunningTheApp) {
  fs::path bundle = make_app({});
  Namesake namesake = start_namesake(/*ignores_term=*/false);
  ASSERT_TRUE(launch_chatgpt_inner().ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  const int pid = started.begin()->first;
  const std::optional<AppLocation> app = app_location(detect_chatgpt_app());
  ASSERT_TRUE(app);
  // Each entry pairs the pid with the process's start time. A pid can be given to a later process,
  // but the pair still tells the two apart.
  const std::vector<AppProcess> found = find_app_processes(*app);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, pid);

  // Uses the namesake's true start time, so that the refusal below can come only from the check of
  // what the process runs.
  auto namesake_started = process_start_ticks(namesake.pid);
  ASSERT_TRUE(namesake_started);
  // A later process given the id of one found, and a process that does not run the app.
  EXPECT_FALSE(signal_app_process({pid, found[0].start_ticks + 1}, *app, SIGTERM));
  EXPECT_FALSE(signal_app_process({namesake.pid, *namesake_started}, *app, SIGTERM));
  // Shows that the call with the wrong start time was refused without sending anything to the real
  // pid.
  EXPECT_TRUE(running(pid));

  // The same pid with its true start time is accepted, so the refusals above are due to the
  // altered values.
  EXPECT_TRUE(signal_app_process(found[0], *app, SIGTERM));
  EXPECT_TRUE(gone_and_reaped(pid));
  EXPECT_TRUE(asked_to_quit(bundle, pid));
  EXPECT_FALSE(signal_app_process(found[0], *app, SIGTERM));  // gone
  EXPECT_EQ(namesake.signals(), "");
}

TEST_F(OfficialAppControl, AStartThatDoesNotStayRunningIsAFailure) {
  // The settle time is the margin a handing-over start has to end in: generous, as a loaded machine
  // can take seconds to run the stand-in's script up to its lock.
  set_app_control_timings({.poll = 20ms, .settle = 3000ms, .start_limit = 60000ms});
  fs::path bundle = make_app({"--single-instance"});
  // Another holder of the instance lock: every start hands over to it and ends.
  int lock = ::open((bundle / "Contents/Resources/instance.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  DesktopAppInfo app = detect_chatgpt_app();
  core::Status started = start_chatgpt_confirmed(app);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kStartNotRunning);
  // Nothing runs that could be stopped, so the error comes from the start half of the restart,
  // which must confirm its process just as the direct call does.
  core::Status restarted = restart_chatgpt_inner();
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), kStartNotRunning);

  ::close(lock);
  // With the lock free, the same call succeeds, which shows that the lock was the cause of both
  // failures.
  started = start_chatgpt_confirmed(app);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(app_processes(app).size(), 1u);
}

TEST_F(OfficialAppControl, RestartWithoutInstalledAppStopsNothing) {
  // With this team the bundle is not accepted as an installed app, although its files and
  // executable are in place.
  fs::path bundle = make_app({"--team", "ABCDE12345"});
  // The bundle's executable, started by hand, is left running.
  ASSERT_TRUE(platform::start_detached((bundle / "Contents/MacOS" / name_).string(), {}, platform::ChildStreams::Null)
                  .started());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  // Detection has to come before the stop: in the other order the user would lose a running app
  // that could not be started again.
  core::Status restarted = restart_chatgpt_inner();
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), "未检测到 Codex");
  EXPECT_TRUE(running(started.begin()->first));
  EXPECT_FALSE(asked_to_quit(bundle, started.begin()->first));
}

TEST_F(OfficialAppControl, PreferredLaunchReappliesOnlyThemedSelections) {
  struct Case {
    core::Result<std::string> saved;
    bool themed;
  };
  // "focus" and "custom" count as whole words, "preset:" and "gallery:" as prefixes even with
  // nothing after them. Case matters, so "Focus" is plain, as is "preset" without its colon. A
  // selection that cannot be read also leads to the plain launch instead of an error about it.
  const std::vector<Case> cases = {
      {std::string("focus"), true},
      {std::string("custom"), true},
      {std::string("preset:"), true},
      {std::string("preset:aurora"), true},
      {std::string("gallery:"), true},
      {std::string("gallery:v42"), true},
      {std::string("official"), false},
      {std::string("Focus"), false},
      {std::string("preset"), false},
      {std::string(""), false},
      {core::err("No such file or directory (os error 2)"), false},
  };
  // No app is installed: the plain launch answers "未检测到 Codex", the themed path the fake's result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.ok() ? c.saved.value() : c.saved.error());
    // A new fake for each round, so reapplied_ starts empty.
    auto themes = std::make_shared<FakeThemes>(c.saved);
    // Makes the themed path fail as well, so that both paths end in an error whose text tells them
    // apart.
    themes->fail_ = true;
    set_theme_relauncher(themes);
    core::Status launched = launch_chatgpt_preferred();
    ASSERT_FALSE(launched.ok());
    // Holds in every round, as the saved selection must be read before the path can be chosen.
    EXPECT_EQ(themes->runtime_, home_ / "Library/Application Support/Tessaly/runtime");
    if (c.themed) {
      EXPECT_EQ(themes->reapplied_, std::vector<std::string>{c.saved.value()});
      EXPECT_EQ(launched.error(), "主题启动失败，已恢复官方启动方式：x");
    } else {
      EXPECT_TRUE(themes->reapplied_.empty());
      EXPECT_EQ(launched.error(), "未检测到 Codex");
    }
  }
}

TEST_F(OfficialAppControl, PreferredLaunchWithThemeDoesNotStartThePlainApp) {
  fs::path bundle = make_app({});
  auto themes = std::make_shared<FakeThemes>(std::string("preset:aurora"));
  set_theme_relauncher(themes);
  // Success here rests on the themed path alone, since the fake starts no process.
  EXPECT_TRUE(launch_chatgpt_preferred().ok());
  EXPECT_EQ(themes->reapplied_, std::vector<std::string>{"preset:aurora"});
  // Gives a wrongly started app some time to write its record before the check that there is none.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(launches(bundle).empty());

  set_theme_relauncher(nullptr);  // no appearance subsystem: always the plain launch
  EXPECT_TRUE(launch_chatgpt_preferred().ok());
  // The same installed bundle now starts, so the empty result before was not caused by a bundle
  // that cannot run.
  EXPECT_EQ(wait_for_launches(bundle, 1).size(), 1u);
}

TEST_F(OfficialAppControl, ThemedPreferredLaunchEntersTheAppearanceGateWhenAsked) {
  make_app({});
  auto themes = std::make_shared<FakeThemes>(std::string("focus"));
  set_theme_relauncher(themes);
  {
    // Holds the gate until the end of this block, under the name that the refusal must report.
    auto busy = core::operation_gate::try_begin("configure_codex");
    ASSERT_TRUE(busy.ok());
    core::Status refused = launch_chatgpt_preferred(ThemedLaunchGate::Take);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "OPERATION_BUSY: configure_codex");
    // The refusal has to come before the theme is touched.
    EXPECT_TRUE(themes->reapplied_.empty());
    // A caller that holds the gate itself (the restart) is not refused.
    EXPECT_TRUE(launch_chatgpt_preferred(ThemedLaunchGate::AlreadyHeld).ok());
    EXPECT_EQ(themes->reapplied_.size(), 1u);
  }
  EXPECT_TRUE(launch_chatgpt_preferred(ThemedLaunchGate::Take).ok());
  // One call was refused, one ran under the held gate and one took the gate itself, so two
  // selections have been reapplied.
  EXPECT_EQ(themes->reapplied_.size(), 2u);
  // The gate is free again afterwards.
  EXPECT_TRUE(core::operation_gate::try_begin("configure_codex").ok());
}

TEST_F(OfficialAppControl, PreferredLaunchNeedsAHomeDirectory) {
  // Put in the system folder, which needs no HOME to be found, so the error below is about the
  // missing home folder and not about a missing app.
  make_app({}, system_);
  auto themes = std::make_shared<FakeThemes>(std::string("focus"));
  set_theme_relauncher(themes);
  unsetenv("HOME");
  core::Status launched = launch_chatgpt_preferred();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "无法确定当前用户目录");
  // The runtime folder lies below the home folder, so without one the relauncher must not be asked
  // at all.
  EXPECT_FALSE(themes->runtime_);
  EXPECT_TRUE(launches(bundles_.back()).empty());
}

TEST_F(OfficialAppControl, RevealShowsTheBundleFolder) {
  core::Status missing = open_official_app_management();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "当前未检测到 Codex");

  // A bundle that is present but incomplete must answer like a missing one and open nothing.
  make_app({"--no-version"});
  core::Status broken = open_official_app_management();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "当前未检测到 Codex");

  make_app({"--replace"});
  ASSERT_TRUE(open_official_app_management().ok());
  // The tool runs detached and writes its log a line at a time: wait for the closing line.
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       (tool_log("xdg-open").empty() || tool_log("xdg-open").back() != "---") &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  // The tool is given the folder that holds the bundle, not the bundle itself, and it is run once.
  EXPECT_EQ(tool_log("xdg-open"), (std::vector<std::string>{(home_ / "Applications").string(), "---"}));

  setenv("PATH", root_.c_str(), 1);  // no xdg-open anywhere
  core::Status no_tool = open_official_app_management();
  ASSERT_FALSE(no_tool.ok());
  EXPECT_EQ(no_tool.error(), "在 Finder 中定位 Codex 失败: No such file or directory");
}

// ---------------------------------------------------------------------------------------------
// The commands launch_chatgpt and restart_chatgpt

class OfficialAppCommands : public OfficialAppControl {
 protected:
  // Each call builds its own registry and surface, so only process-wide state, such as the
  // operation gate, carries over from one command to the next.
  app::Reply call(const std::string& name) {
    app::CommandRegistry registry;
    app::bind_official_app_commands(registry);
    app::CommandSurface surface(events_, std::move(registry));
    return surface.invoke_blocking(name, "{}");
  }
  // For replies that must be rejections. A reply of another kind fails the test with its text
  // shown, but is still parsed and returned.
  static core::Json envelope(const app::Reply& reply) {
    EXPECT_EQ(reply.kind, app::Reply::Kind::Rejection) << reply.json;
    return core::Json::parse(reply.json);
  }
  core::NullEventSink events_;
};

TEST_F(OfficialAppCommands, LaunchAndRestartAnswerNull) {
  fs::path bundle = make_app({});
  app::Reply launched = call("launch_chatgpt");
  ASSERT_EQ(launched.kind, app::Reply::Kind::Value) << launched.json;
  EXPECT_EQ(launched.json, "null");
  ASSERT_EQ(wait_for_launches(bundle, 1).size(), 1u);

  // Taken before the restart, while there is only one record and begin() is sure to be the old
  // process.
  const int first = launches(bundle).begin()->first;
  app::Reply restarted = call("restart_chatgpt");
  ASSERT_EQ(restarted.kind, app::Reply::Kind::Value) << restarted.json;
  EXPECT_EQ(restarted.json, "null");
  // Records stay after a process ends, so two means the old start and exactly one new one.
  EXPECT_EQ(wait_for_launches(bundle, 2).size(), 2u);
  EXPECT_TRUE(asked_to_quit(bundle, first));
  EXPECT_TRUE(gone_and_reaped(first));
}

TEST_F(OfficialAppCommands, FailuresCarryTheCommandsOwnStage) {
  struct Case {
    const char* command;
    // False removes HOME for the call, which has to fail before detection is reached, as the
    // different detail text shows.
    bool with_home;
    std::string detail;
  };
  const Case cases[] = {
      {"launch_chatgpt", true, "未检测到 Codex"},
      {"restart_chatgpt", true, "未检测到 Codex"},
      {"launch_chatgpt", false, "无法确定当前用户目录"},
  };
  // Runs under the app's executable name, to show that a restart which fails does not stop
  // programs by name.
  Namesake namesake = start_namesake(/*ignores_term=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.with_home ? "" : " without home"));
    if (!c.with_home) unsetenv("HOME");
    core::Json e = envelope(call(c.command));
    // The stage names the command that was called, even where two commands fail with the same
    // detail.
    EXPECT_EQ(e["stage"], c.command);
    EXPECT_EQ(e["technical"]["detail"], c.detail);
    // Puts HOME back for the next round, and does no harm in rounds that kept it.
    setenv("HOME", home_.c_str(), 1);
  }
  EXPECT_EQ(namesake.signals(), "");  // a restart without an app stops nothing
}

TEST_F(OfficialAppCommands, RestartWhileAnotherGatedOperationRunsIsBusy) {
  fs::path bundle = make_app({});
  ASSERT_TRUE(launch_chatgpt_inner().ok());
  ASSERT_EQ(wait_for_launches(bundle, 1).size(), 1u);
  {
    // The holder is a different operation, so this shows that the restart shares one gate with
    // others and is not just guarded against itself.
    auto held = core::operation_gate::try_begin("repair_execute");
    ASSERT_TRUE(held.ok());
    core::Json e = envelope(call("restart_chatgpt"));
    EXPECT_EQ(e["code"], "OPERATION_BUSY");
    EXPECT_EQ(e["stage"], "restart_chatgpt");
    // Only one start is recorded so far, so begin() is the instance that the refused restart must
    // have left alone.
    const int first = launches(bundle).begin()->first;
    EXPECT_TRUE(running(first));
    EXPECT_FALSE(asked_to_quit(bundle, first));

    // launch_chatgpt is not gated.
    app::Reply launched = call("launch_chatgpt");
    EXPECT_EQ(launched.kind, app::Reply::Kind::Value) << launched.json;
  }
  EXPECT_EQ(wait_for_launches(bundle, 2).size(), 2u);
  EXPECT_EQ(call("restart_chatgpt").kind, app::Reply::Kind::Value);  // the gate is free again
  // The count goes from one to two with the launch and to three with the restart, which adds a
  // single start however many processes it stopped.
  EXPECT_EQ(wait_for_launches(bundle, 3).size(), 3u);
}

// Only the Codex CLI is installed (a wrapper on PATH that logs each run and hands everything but
// `wait` to the real CLI; `wait` stands for a Codex session the user runs in a terminal). Nothing
// that needs the desktop app starts the CLI, signals the session or shows a folder.
TEST_F(OfficialAppCommands, WithOnlyTheCliEveryAppActionAnswersThatThereIsNoDesktopApp) {
  auto real = fakes::real_codex_cli();
  if (!real) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  // A separate file, because the fake's own log must hold nothing but its arguments for the check
  // at the end.
  const fs::path signals = root_ / "session-signals.log";
  // The fake logs its arguments before this text runs. exec then puts the real CLI in its place,
  // so output and exit status are the real ones.
  tool("codex", "case \"$1\" in\n  wait) trap 'echo TERM >> " + signals.string() +
                    "' TERM; while :; do sleep 1; done ;;\n  *) exec " + real->string() + " \"$@\" ;;\nesac\n");
  platform::StartOutcome session =
      platform::start_detached((bin_ / "codex").string(), {"wait"}, platform::ChildStreams::Null);
  ASSERT_TRUE(session.started()) << session.error;
  // The session ignores SIGTERM apart from noting it, so it needs the group kill that TearDown
  // gives the namesakes.
  namesakes_.push_back(session.pid);
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       tool_log("codex") != std::vector<std::string>{"wait", "---"} && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);

  // Detection comes after the wait for the session's log entry, so that this entry is the first in
  // the log when the runs are checked.
  const DesktopAppInfo app = detect_chatgpt_app();
  ASSERT_TRUE(is_codex_cli(app)) << app.detail;
  auto themes = std::make_shared<FakeThemes>(std::string("focus"));
  // A saved theme is set on purpose: without the check for a desktop app, the preferred launch
  // would reapply it.
  set_theme_relauncher(themes);
  const std::string none(kNoDesktopAppText);
  // Some actions detect the app themselves and others are given the detected CLI, so both forms of
  // call have to refuse it.
  const std::pair<const char*, std::function<core::Status()>> actions[] = {
      {"launch", [] { return launch_chatgpt_inner(); }},
      {"preferred launch with a saved theme", [] { return launch_chatgpt_preferred(ThemedLaunchGate::Take); }},
      {"restart", [] { return restart_chatgpt_inner(); }},
      {"stop", [] { return stop_chatgpt(); }},
      {"confirmed start", [&] { return start_chatgpt_confirmed(app); }},
      {"themed start", [&] { return launch_chatgpt_with_cdp(app, 9335); }},
      {"show in the file manager", [] { return open_official_app_management(); }},
  };
  for (const auto& [name, action] : actions) {
    SCOPED_TRACE(name);
    core::Status answer = action();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), none);
  }
  for (const char* command : {"launch_chatgpt", "restart_chatgpt"}) {
    SCOPED_TRACE(command);
    core::Json e = envelope(call(command));
    // The commands give this situation a code of its own and carry the same text that the
    // functions return as the detail.
    EXPECT_EQ(e["code"], "UNSUPPORTED_PLATFORM");
    EXPECT_EQ(e["stage"], command);
    EXPECT_EQ(e["technical"]["detail"], none);
  }
  EXPECT_TRUE(themes->reapplied_.empty());
  EXPECT_TRUE(app_processes(app).empty());

  EXPECT_TRUE(running(session.pid));
  EXPECT_EQ(read_file(signals), "");
  EXPECT_TRUE(tool_log("xdg-open").empty());
  // Every run of the CLI but the session was a version check.
  std::vector<std::string> runs = tool_log("codex");
  // A run with one argument takes two lines, so four lines mean the session and at least one more
  // run; with fewer, the loop below would check nothing.
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[0], "wait");
  // Arguments stand at even positions and "---" at odd ones: "wait", "---", "--version", "---". A
  // run with more or fewer arguments than one would shift the pattern or differ in text, and so
  // fail.
  for (std::size_t i = 2; i < runs.size(); i += 2) EXPECT_EQ(runs[i], "--version") << i;
}

}  // namespace
}  // namespace tessaly::setup
