#include "appearance/themed_launch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appearance/appearance_state.hpp"
#include "appearance/theme_apply.hpp"
#include "core/operation_gate.hpp"
#include "fakes/official_app_stand_ins.hpp"
#include "fakes/test_files.hpp"
#include "official_app/official_app.hpp"
#include "official_app/official_app_control.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::appearance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using official_app::detect_official_app;
using official_app::launch_official_app_inner;

// The stand-in apps of the fixture never open a DevTools port: a themed start ends in the fallback
// (the official look saved, a confirmed plain start) once the short wait for the app's pages has
// passed. Whether the themed start got as far as recording its arguments then depends on the
// machine's load, so the tests count the plain starts.
class ThemedLaunch : public fakes::OfficialAppStandIns {
 protected:
  void SetUp() override {
    fakes::OfficialAppStandIns::SetUp();
    official_app::set_app_control_timings({.poll = 20ms, .start_limit = 60000ms});
    set_apply_timings({.target_poll = 20ms, .target_wait = 300ms});
  }
  void TearDown() override {
    set_apply_timings({});
    fakes::OfficialAppStandIns::TearDown();
  }

  fs::path runtime() const { return home_ / "Library/Application Support/Tessaly/runtime"; }
  void save_selection(const std::string& selection) {
    fs::create_directories(runtime());
    ASSERT_TRUE(write_appearance_state(runtime(), {"1", selection, kOfficialPort, "1"}).ok());
  }

  std::string saved_selection() {
    auto state = read_appearance_state(runtime());
    return state ? state->selected_theme : state.error();
  }

  // The recorded starts of `bundle` without a DevTools port, once there are `n` of them (or a
  // minute has passed).
  std::size_t plain_starts(const fs::path& bundle, std::size_t n) {
    auto count = [&] {
      std::size_t plain = 0;
      for (const auto& [pid, args] : launches(bundle))
        if (std::none_of(args.begin(), args.end(),
                         [](const std::string& arg) { return arg.starts_with("--remote-debugging-port="); }))
          ++plain;
      return plain;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return count();
  }
};

TEST_F(ThemedLaunch, OnlyAThemedSelectionIsReapplied) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;  // written as appearance.json; none: a file that cannot be read
    bool themed;
  };
  const Case cases[] = {
      {"focus", "focus", true},
      {"custom", "custom", true},
      {"preset: alone", "preset:", true},
      {"a preset", "preset:aurora", true},
      {"gallery: alone", "gallery:", true},
      {"a gallery theme", "gallery:v42", true},
      {"official", "official", false},
      {"another case", "Focus", false},
      {"no colon", "preset", false},
      {"empty", "", false},
      {"unreadable state", std::nullopt, false},
  };
  // No app is installed: the plain launch answers "未检测到 Codex", the themed apply its own text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.saved) {
      save_selection(*c.saved);
    } else {
      fakes::write_file(appearance_state_path(runtime()), "{\"selectedTheme\": ");
    }
    core::Status launched = launch_official_app_preferred();
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error(), c.themed ? "请先安装官方 Codex" : "未检测到 Codex");
  }
}

TEST_F(ThemedLaunch, ASavedThemeIsReappliedAndTheFallbackLeavesTheOfficialLook) {
  const std::pair<const char*, std::function<core::Status()>> entries[] = {
      {"launch", [] { return launch_official_app_preferred(); }},
      {"restart", [] { return restart_official_app_inner(); }},
  };
  for (const auto& [name, entry] : entries) {
    SCOPED_TRACE(name);
    fs::path bundle = make_app({"--replace"});
    ASSERT_TRUE(official_app::stop_official_app().ok());  // what the case before left running

    save_selection("focus");
    core::Status themed = entry();
    ASSERT_FALSE(themed.ok());
    EXPECT_TRUE(themed.error().starts_with(kFallbackText)) << themed.error();
    EXPECT_EQ(saved_selection(), "official");
    EXPECT_EQ(plain_starts(bundle, 1), 1u);  // the fallback's
    // With the official look saved, the next one is plain.
    core::Status plain = entry();
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain_starts(bundle, 2), 2u);
  }
}

TEST_F(ThemedLaunch, AThemedLaunchEntersTheAppearanceGateWhenAsked) {
  fs::path bundle = make_app({});
  {
    auto busy = core::operation_gate::try_begin("configure_codex");
    ASSERT_TRUE(busy.ok());
    save_selection("focus");
    core::Status refused = launch_official_app_preferred(ThemedLaunchGate::Take);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "OPERATION_BUSY: configure_codex");
    EXPECT_EQ(saved_selection(), "focus");
    // A caller that holds the gate itself (the restart) is not refused.
    core::Status held = launch_official_app_preferred(ThemedLaunchGate::AlreadyHeld);
    ASSERT_FALSE(held.ok());
    EXPECT_TRUE(held.error().starts_with(kFallbackText)) << held.error();
    EXPECT_EQ(saved_selection(), "official");
    EXPECT_EQ(plain_starts(bundle, 1), 1u);  // the fallback's, nothing of the refused launch
  }
  save_selection("focus");
  core::Status taken = launch_official_app_preferred(ThemedLaunchGate::Take);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().starts_with(kFallbackText)) << taken.error();
  EXPECT_EQ(saved_selection(), "official");
  EXPECT_EQ(plain_starts(bundle, 2), 2u);
  // The gate is free again afterwards.
  EXPECT_TRUE(core::operation_gate::try_begin("configure_codex").ok());
}

TEST_F(ThemedLaunch, APreferredLaunchNeedsAHomeDirectory) {
  make_app({}, system_);
  save_selection("focus");
  unsetenv("HOME");
  core::Status launched = launch_official_app_preferred();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "无法确定当前用户目录");
  EXPECT_TRUE(launches(bundles_.back()).empty());
}

TEST_F(ThemedLaunch, RestartWaitsForASlowSingleInstanceToEndBeforeStartingIt) {
  // A start while the old instance still runs would hand over to it and end, leaving nothing.
  fs::path bundle = make_app({"--single-instance", "--quit-delay", "1.5"});
  ASSERT_TRUE(launch_official_app_inner().ok());
  auto first = wait_for_launches(bundle, 1);
  ASSERT_EQ(first.size(), 1u);
  int old_pid = first.begin()->first;

  core::Status restarted = restart_official_app_inner();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_FALSE(running(old_pid));
  auto now = launches(bundle);
  ASSERT_EQ(now.size(), 2u);  // no start handed over
  int new_pid = now.rbegin()->first == old_pid ? now.begin()->first : now.rbegin()->first;
  EXPECT_TRUE(running(new_pid));
  EXPECT_EQ(now[new_pid], std::vector<std::string>{});
  EXPECT_EQ(official_app::app_processes(detect_official_app()), std::vector<int>{new_pid});
}

TEST_F(ThemedLaunch, ARestartWhoseStartDoesNotStayRunningIsAFailure) {
  official_app::set_app_control_timings({.poll = 20ms, .settle = 3000ms, .start_limit = 60000ms});
  fs::path bundle = make_app({"--single-instance"});
  // Another holder of the instance lock: every start hands over to it and ends.
  int lock = ::open((bundle / "Contents/Resources/instance.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  core::Status restarted = restart_official_app_inner();
  ::close(lock);
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), official_app::kStartNotRunning);
}

TEST_F(ThemedLaunch, RestartWithoutInstalledAppStopsNothing) {
  fs::path bundle = make_app({"--team", "ABCDE12345"});
  // The bundle's executable, started by hand, is left running.
  ASSERT_TRUE(platform::start_detached((bundle / "Contents/MacOS" / name_).string(), {}, platform::ChildStreams::Null)
                  .started());
  auto started = wait_for_launches(bundle, 1);
  ASSERT_EQ(started.size(), 1u);
  core::Status restarted = restart_official_app_inner();
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), "未检测到 Codex");
  EXPECT_TRUE(running(started.begin()->first));
  EXPECT_FALSE(asked_to_quit(bundle, started.begin()->first));
}

}  // namespace
}  // namespace tessaly::appearance
