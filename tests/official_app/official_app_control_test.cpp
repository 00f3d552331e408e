#include "official_app/official_app_control.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "fakes/official_app_stand_ins.hpp"
#include "fakes/process_checks.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::official_app {
namespace {

namespace fs = std::filesystem;
using fakes::gone_and_reaped;
using fakes::read_file;
using namespace std::chrono_literals;

using OfficialAppControl = fakes::OfficialAppStandIns;

TEST_F(OfficialAppControl, LaunchStartsTheDetectedExecutableAndStopEndsIt) {
  fs::path bundle = make_app({});
  ASSERT_TRUE(launch_official_app_inner().ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  auto [pid, args] = *started.begin();
  EXPECT_EQ(args, std::vector<std::string>{});
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(::getsid(pid), pid);  // detached into a session of its own

  // Being asked and being gone are checked separately: SIGKILL cannot be caught, so an app ended
  // by it alone would be gone too, but could not have noted a request to quit.
  EXPECT_TRUE(stop_official_app().ok());
  EXPECT_TRUE(asked_to_quit(bundle, pid));
  EXPECT_TRUE(gone_and_reaped(pid));
}

TEST_F(OfficialAppControl, LaunchFollowsTheBundleDetectionFound) {
  // Only the system Codex.app: that bundle is started, and stopped by its executable.
  fs::path bundle = make_app({"--name", "Codex"}, system_);
  // Neither the launch nor the stop is told where the bundle is. Both have to reach it through
  // detection, so a path fixed to the user's own Applications folder would fail here.
  ASSERT_TRUE(launch_official_app_inner().ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(stop_official_app().ok());
  EXPECT_TRUE(gone_and_reaped(started.begin()->first));
}

TEST_F(OfficialAppControl, ThemedLaunchPassesTheDevToolsAddress) {
  fs::path bundle = make_app({});
  ASSERT_TRUE(launch_official_app_with_cdp(9335).ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  // The whole argument list is compared, so order counts and an extra argument fails. The port
  // given to the call, 9335, comes back in the second argument, and the loopback address keeps the
  // port reachable from this machine only.
  EXPECT_EQ(started.begin()->second,
            (std::vector<std::string>{"--remote-debugging-address=127.0.0.1", "--remote-debugging-port=9335"}));
}

TEST_F(OfficialAppControl, LaunchFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> app;  // no bundle when empty
    bool not_executable;
    // The two texts are written out because neither follows from the other by one rule. With no
    // usable bundle the themed launch puts its prefix before the whole plain text; when the start
    // itself fails, its prefix stands in place of the plain one.
    std::string plain, themed;
  };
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
    // Each case begins without a bundle in the user's folder. One left by the case before would
    // still be detected, and the case with an empty option list relies on there being none.
    fs::remove_all(home_ / "Applications");
    if (!c.app.empty()) {
      fs::path bundle = make_app(c.app);
      // Mode 0600 takes away the right to execute but leaves the bundle complete, so detection
      // still accepts it and the failure comes from the start, as "Permission denied", instead of
      // as "not detected".
      if (c.not_executable)
        fs::permissions(bundle / "Contents/MacOS" / name_, fs::perms::owner_read | fs::perms::owner_write);
    }
    core::Status plain = launch_official_app_inner();
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), c.plain);
    core::Status themed = launch_official_app_with_cdp(9222);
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
  // The fixed parts of the first name alone come to 21 bytes, so it passes the 15-byte limit
  // whatever unique_ holds. Read as a pattern, the second name would not match itself: "+" repeats
  // the C and the parentheses form a group, so neither is matched literally.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name has to be set before make_app and the launch, which build and start the executable
    // under it. The second case builds over the bundle of the first, hence --replace.
    name_ = c.executable;
    fs::path bundle = make_app({"--replace"});
    ASSERT_TRUE(launch_official_app_inner().ok());
    auto started = wait_for_launches(bundle, 1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(stop_official_app().ok());
    EXPECT_TRUE(gone_and_reaped(started.begin()->first));
  }
}

TEST_F(OfficialAppControl, StopEndsWhatSigtermLeavesAndReportsWhatItCannotEnd) {
  // After 300 ms the app is still there, so the stop has to go on to SIGKILL and then has up to
  // 5000 ms to see the process end. Fields not named here take the struct's own defaults, not
  // values set by another test.
  set_app_control_timings({.poll = 20ms, .term_grace = 300ms, .kill_grace = 5000ms});
  // Quits 60 s after SIGTERM: only SIGKILL ends it within the grace times.
  fs::path bundle = make_app({"--quit-delay", "60"});
  ASSERT_TRUE(launch_official_app_inner().ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  core::Status stopped = stop_official_app();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(app_processes(detect_official_app()).empty());
  EXPECT_TRUE(gone_and_reaped(started.begin()->first));
}

TEST(AppIdentification, TellsTheAppFromProgramsThatShareItsNameOrOpenItsFiles) {
  const std::string exe = "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT";
  const AppLocation elf{exe, "/Applications/ChatGPT.app", kOfficialBundleId, std::nullopt};
  // Three script forms of the same bundle. An interpreter is given either by its path or, for env,
  // by a NAME to look up. The last number is the position of the script among the interpreter's
  // arguments: 1 directly after the program, 2 with an option in between.
  AppLocation sh = elf, env = elf, sh_with_option = elf;
  sh.interpreter = ScriptInterpreter{"/usr/bin/dash", "", 1};
  env.interpreter = ScriptInterpreter{"", "python3", 1};
  sh_with_option.interpreter = ScriptInterpreter{"/usr/bin/dash", "", 2};
  using enum AppImage;
  struct Case {
    const char* name;
    const AppLocation& app;
    // In order: the file the process runs, the argument standing where a script would be, the file
    // NAME leads to on the process's PATH, and the identifier of the bundle the process runs from.
    // Values a case leaves out count as unknown.
    ProcessImage image;
    // Unidentified is kept apart from Other because a stop treats them differently: a process of
    // another app is ignored, while one that might be the app is left unsignalled and makes the
    // stop fail.
    AppImage kind;
  };
  // Linux adds " (deleted)" to the path of a running program whose file is gone. For a bundle
  // moved aside but still there, the identifier decides. Once it is deleted only the path is left:
  // "ChatGPT.app.old" or a Trash folder still tells the app, "/tmp/update-1x7" does not and gives
  // Unidentified. The executable's name and its place in Contents/MacOS must match in either case.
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
    // The yes-or-no form must agree with the classification, and Unidentified falls on the "no"
    // side, so an uncertain process is never reported as the app.
    EXPECT_EQ(is_app_image(c.image, c.app), c.kind == App);
  }
  // An executable outside any bundle: only that file is the app.
  const AppLocation loose{"/opt/codex/ChatGPT", ""};
  EXPECT_TRUE(is_app_image({"/opt/codex/ChatGPT"}, loose));
  // With an empty bundle path, a plain prefix test would accept every file. The helper in the same
  // folder and the wholly empty location below both guard against that.
  EXPECT_FALSE(is_app_image({"/opt/codex/helper"}, loose));
  EXPECT_FALSE(is_app_image({"/opt/codex/ChatGPT"}, AppLocation{}));
}

TEST(AppIdentification, ReadsTheInterpreterFromTheScriptsFirstLine) {
  fakes::TempDir dir;
  struct Case {
    const char* name;
    // Written to the file byte for byte. In the native case the literal is split after \x7f
    // because a hex escape takes in every hex digit that follows, and the E of ELF is one.
    std::string head;
    std::optional<ScriptInterpreter> interpreter;
  };
  // The expected number counts the words before the script. "-S python3 -u  -B" runs python3 -u -B
  // script, which gives 3; "-S A=1 B=2 sh -e" drops the assignments and runs sh -e script, which
  // gives 2. With "-S -i sh" the result stays with env itself, and as the kernel passes the rest
  // of the line as one argument, the script comes second. Paths are resolved because a running
  // process shows the real file, not a link such as /bin/sh.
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
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. All cases share the one file, so trunc is needed to drop the
    // previous head.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.head;
    const auto found = script_interpreter(file.string());
    ASSERT_EQ(found.has_value(), c.interpreter.has_value());
    if (!found) continue;
    EXPECT_EQ(found->program, c.interpreter->program);
    EXPECT_EQ(found->name, c.interpreter->name);
    EXPECT_EQ(found->script_argument, c.interpreter->script_argument);
  }
  // A file that cannot be opened gives an empty result, the same as a native program, and no
  // exception.
  EXPECT_FALSE(script_interpreter((dir.path() / "missing").string()));
}

TEST_F(OfficialAppControl, TheAppIsFoundByTheFileItRunsHoweverItWasStarted) {
  struct Case {
    const char* name;
    bool linked_folder;  // the user's Applications folder is a link to another folder
    bool relative;       // started by a path relative to its working folder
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
      // The test builds its paths from home_ while the program reads HOME, so both have to change
      // together. The byte 0xFF occurs in no valid UTF-8 text. The new home stays in force
      // afterwards, which affects no other case as this one is last.
      home_ = root_ / c.home;
      fs::create_directories(home_);
      setenv("HOME", home_.c_str(), 1);
    }
    // On a link, remove_all removes the link and not the folder behind it, so the case after the
    // linked one gets a real Applications folder again.
    fs::remove_all(home_ / "Applications");
    if (c.linked_folder) {
      fs::create_directories(root_ / "real-applications");
      fs::create_symlink(root_ / "real-applications", home_ / "Applications");
    }
    std::vector<std::string> options{"--replace"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    fs::path bundle = make_app(options);
    DesktopAppInfo app = detect_official_app();
    ASSERT_TRUE(app.installed);
    if (c.relative) {
      // With sh -c the words after the script become $0 and $1, here the folder and the
      // executable's name. The app is therefore started as "./name", a path that means something
      // only together with the process's working folder. The exec leaves no shell waiting beside
      // it.
      ASSERT_TRUE(platform::start_detached(
                      "/bin/sh", {"-c", "cd \"$0\" && exec ./\"$1\"", (bundle / "Contents/MacOS").string(), name_},
                      platform::ChildStreams::Null)
                      .started());
    } else {
      const core::Status launched = launch_official_app_inner();
      ASSERT_TRUE(launched.ok()) << launched.error();
    }
    auto started = wait_for_launches(bundle, 1);
    ASSERT_EQ(started.size(), 1u);
    const int pid = started.begin()->first;
    EXPECT_EQ(app_processes(app), std::vector<int>{pid});
    ASSERT_TRUE(stop_official_app(app).ok());
    EXPECT_TRUE(asked_to_quit(bundle, pid));
    EXPECT_TRUE(gone_and_reaped(pid));
  }
}

TEST_F(OfficialAppControl, ProgramsGivenTheExecutableAreNeitherCountedNorSignalled) {
  set_app_control_timings(
      {.poll = 20ms, .term_grace = 1000ms, .kill_grace = 5000ms, .settle = 300ms, .start_limit = 30000ms});
  struct Case {
    const char* name;
    std::vector<std::string> app;
  };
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
    // An ignored signal stays ignored across exec, so flock keeps the shell's empty trap while
    // holding the app's path among its arguments. Between them the two show either signal: SIGTERM
    // would end tail, and SIGKILL would end both.
    std::vector<Bystander> bystanders = {
        {{"/usr/bin/tail", exe, "-f"}, "/usr/bin/tail"},
        {{"/bin/sh", "-c", "trap '' TERM; exec flock \"$0\" sleep 600", exe}, "/usr/bin/flock"}};
    for (Bystander& b : bystanders) {
      platform::StartOutcome started = platform::start_detached(
          b.command[0], std::vector<std::string>(b.command.begin() + 1, b.command.end()), platform::ChildStreams::Null);
      ASSERT_TRUE(started.started()) << started.error;
      b.pid = started.pid;
      namesakes_.push_back(b.pid);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      std::error_code ec;
      // Until its exec is done, a new process still shows the program it came from, and the checks
      // below would judge the wrong image. The link holds a resolved path, hence canonical, and
      // the error code keeps a process that has already ended from throwing.
      while (fs::read_symlink("/proc/" + std::to_string(b.pid) + "/exe", ec) != fs::canonical(b.runs) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    }
    DesktopAppInfo app = detect_official_app();
    ASSERT_TRUE(app.installed);
    EXPECT_TRUE(app_processes(app).empty());
    // Stopping when no app runs is a success. The bystanders must survive this stop as well as
    // launch_find_and_stop, so they are checked after both.
    ASSERT_TRUE(stop_official_app(app).ok());
    launch_find_and_stop(bundle, app);
    for (const Bystander& b : bystanders) EXPECT_TRUE(running(b.pid)) << b.runs;
  }
}

TEST_F(OfficialAppControl, AnAppUpdatedWhileItRunsIsStoppedInItsOldBundle) {
  set_app_control_timings({.poll = 20ms, .term_grace = 5000ms, .kill_grace = 5000ms});
  // Stopped: recognised, signalled and ended. LeftAndFailed: it may be the app but cannot be
  // identified, so it gets no signal and the stop reports kStopFailed. LeftAlone: known to belong
  // to another app, so it gets no signal and does not spoil the success.
  enum class Outcome { Stopped, LeftAndFailed, LeftAlone };
  struct Case {
    const char* name;
    fs::path moved_to;  // under the home folder
    bool deleted;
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
    // A folder for each case keeps the expected count at one and the pid that of this case's app.
    // It lies outside the bundle, so the records outlast the moving and deleting below.
    const fs::path records = root_ / ("records-" + std::to_string(++n));
    fs::path bundle = make_app({"--elf", "--replace", "--record-dir", records.string()});
    ASSERT_TRUE(launch_official_app_inner().ok());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (recorded(records).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(recorded(records).size(), 1u);
    const int pid = recorded(records).begin()->first;

    // The update: the new bundle made elsewhere, the old one moved away, the new one renamed into place.
    fs::path fresh = make_app({"--elf", "--replace"}, root_ / "staging");
    const fs::path moved = home_ / c.moved_to;
    fs::create_directories(moved.parent_path());
    // The process keeps running the same file after a rename, so its program path now leads into
    // the moved folder. The old bundle must go first, since a folder cannot be renamed onto one
    // that still has contents.
    fs::rename(bundle, moved);
    fs::rename(fresh, bundle);
    if (c.identifier) {
      std::string plist = read_file(moved / "Contents/Info.plist");
      // If the identifier were not in the file, find would return npos and replace would throw, so
      // the case cannot pass by accident with an unchanged plist.
      plist.replace(plist.find(kOfficialBundleId), std::string_view(kOfficialBundleId).size(), c.identifier);
      fakes::write_file(moved / "Contents/Info.plist", plist);
    }
    if (c.deleted) fs::remove_all(moved);
    DesktopAppInfo app = detect_official_app();
    ASSERT_TRUE(app.installed);

    core::Status stopped = stop_official_app(app);
    // The record is named after the process: pid 4321 would leave 4321.term. It shows whether the
    // stop sent SIGTERM, and is read before the test sends its own further down.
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
    EXPECT_TRUE(gone_and_reaped(pid));
    // Several cases move their bundle to these same places, and a rename onto a folder left there
    // by an earlier case would fail.
    fs::remove_all(home_ / ".Trash");
    fs::remove_all(home_ / "Applications/ChatGPT.app.old");
  }
}

TEST_F(OfficialAppControl, ANamesakeFromAnotherPathIsNeitherSignalledNorCounted) {
  set_app_control_timings(
      {.poll = 20ms, .term_grace = 2000ms, .kill_grace = 5000ms, .settle = 500ms, .start_limit = 30000ms});
  struct Case {
    const char* name;
    bool ignores_term;
  };
  // Both namesakes outlast the 2000 ms of term_grace, so a stop that wrongly counted one would not
  // see it quit in time and would go on to SIGKILL.
  const Case cases[] = {{"quits 8 s after SIGTERM", false}, {"ignores SIGTERM", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path bundle = make_app({"--single-instance", "--replace"});
    Namesake namesake = start_namesake(c.ignores_term);
    DesktopAppInfo app = detect_official_app();
    EXPECT_TRUE(app_processes(app).empty());
    launch_find_and_stop(bundle, app);

    // A start that hands over to an instance the program cannot see, and ends, is not confirmed
    // by the namesake beside it.
    int lock = ::open((bundle / "Contents/Resources/instance.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // Holding the lock makes the test look like an instance already running: the app started next
    // finds it taken and ends.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    core::Status confirmed = start_official_app_confirmed(app);
    ::close(lock);
    ASSERT_FALSE(confirmed.ok());
    EXPECT_EQ(confirmed.error(), kStartNotRunning);

    EXPECT_TRUE(running(namesake.pid));
    // Still running is not enough to show that no signal came, as one namesake lives on for 8 s
    // after SIGTERM and the other ignores it. The record of received signals has to be empty too.
    EXPECT_EQ(namesake.signals(), "");
  }
}

TEST_F(OfficialAppControl, ASignalReachesOnlyAProcessStillFoundRunningTheApp) {
  fs::path bundle = make_app({});
  Namesake namesake = start_namesake(/*ignores_term=*/false);
  ASSERT_TRUE(launch_official_app_inner().ok());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  const int pid = started.begin()->first;
  const std::optional<AppLocation> app = app_location(detect_official_app());
  ASSERT_TRUE(app);
  const std::vector<AppProcess> found = find_app_processes(*app);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, pid);

  // The namesake is passed with its true start time, so its refusal can come only from the program
  // it runs. The other refused call has the right program and a start time one tick off, so each
  // call tests one condition alone.
  auto namesake_started = process_start_ticks(namesake.pid);
  ASSERT_TRUE(namesake_started);
  // A later process given the id of one found, and a process that does not run the app.
  EXPECT_FALSE(signal_app_process({pid, found[0].start_ticks + 1}, *app, SIGTERM));
  EXPECT_FALSE(signal_app_process({namesake.pid, *namesake_started}, *app, SIGTERM));
  EXPECT_TRUE(running(pid));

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
  // The lock belongs to the open file, and a child that inherited the descriptor would keep it
  // held after the close below. O_CLOEXEC prevents that, so the second start finds the lock free.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  DesktopAppInfo app = detect_official_app();
  core::Status started = start_official_app_confirmed(app);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kStartNotRunning);

  ::close(lock);
  started = start_official_app_confirmed(app);
  ASSERT_TRUE(started.ok()) << started.error();
  // Exactly one process also shows that the failed first start left none behind.
  EXPECT_EQ(app_processes(app).size(), 1u);
}

TEST_F(OfficialAppControl, RevealShowsTheBundleFolder) {
  core::Status missing = open_official_app_management();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "当前未检测到 Codex");

  // A bundle that is there but lacks its version counts as not detected and gives the same message
  // as no bundle at all.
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
  // What is opened is the folder that holds the bundle, not the bundle itself. A single entry in
  // the log also shows that the two failed calls above started no tool.
  EXPECT_EQ(tool_log("xdg-open"), (std::vector<std::string>{(home_ / "Applications").string(), "---"}));

  // This comes last because the changed PATH stays in force for the rest of the test. The search
  // for the tool then fails, and the system's text for that ends the message.
  setenv("PATH", root_.c_str(), 1);  // no xdg-open anywhere
  core::Status no_tool = open_official_app_management();
  ASSERT_FALSE(no_tool.ok());
  EXPECT_EQ(no_tool.error(), "在文件管理器中打开 Codex 所在的文件夹失败: No such file or directory");
}

}  // namespace
}  // namespace tessaly::official_app
