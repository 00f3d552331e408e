#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/command_bindings.hpp"
#include "app/command_registry.hpp"
#include "app/command_surface.hpp"
#include "appearance/appearance_state.hpp"
#include "appearance/themed_launch.hpp"
#include "core/json.hpp"
#include "core/operation_gate.hpp"
#include "fakes/codex_cli.hpp"
#include "fakes/official_app_stand_ins.hpp"
#include "fakes/process_checks.hpp"
#include "fakes/test_files.hpp"
#include "official_app/official_app.hpp"
#include "official_app/official_app_control.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using fakes::gone_and_reaped;
using fakes::read_file;
using namespace std::chrono_literals;

// The commands launch_chatgpt and restart_chatgpt on stand-ins of the official app.
class OfficialAppCommands : public fakes::OfficialAppStandIns {
 protected:
  // Binds into a fresh registry and surface for each call, so nothing in them carries over from
  // one command to the next. The surface refers to `events_`, a fixture member that outlives it.
  Reply call(const std::string& name) {
    CommandRegistry registry;
    bind_official_app_commands(registry);
    CommandSurface surface(events_, std::move(registry));
    return surface.invoke_blocking(name, "{}");
  }
  // The kind check is not fatal: the JSON is parsed in any case, and a wrong kind is reported with
  // the reply's text.
  static core::Json envelope(const Reply& reply) {
    EXPECT_EQ(reply.kind, Reply::Kind::Rejection) << reply.json;
    return core::Json::parse(reply.json);
  }
  core::NullEventSink events_;
};

TEST_F(OfficialAppCommands, LaunchAndRestartAnswerNull) {
  fs::path bundle = make_app({});
  Reply launched = call("launch_chatgpt");
  ASSERT_EQ(launched.kind, Reply::Kind::Value) << launched.json;
  EXPECT_EQ(launched.json, "null");
  ASSERT_EQ(wait_for_launches(bundle, 1).size(), 1u);

  // Taken while exactly one launch is logged. After the restart there are two entries, and the
  // first in the map need not be the older process.
  const int first = launches(bundle).begin()->first;
  Reply restarted = call("restart_chatgpt");
  ASSERT_EQ(restarted.kind, Reply::Kind::Value) << restarted.json;
  EXPECT_EQ(restarted.json, "null");
  // The count includes the launch that has ended, so 2 means one new start.
  EXPECT_EQ(wait_for_launches(bundle, 2).size(), 2u);
  EXPECT_TRUE(asked_to_quit(bundle, first));
  EXPECT_TRUE(gone_and_reaped(first));
}

TEST_F(OfficialAppCommands, FailuresCarryTheCommandsOwnStage) {
  struct Case {
    const char* command;
    bool with_home;
    std::string detail;
  };
  const Case cases[] = {
      {"launch_chatgpt", true, "未检测到 Codex"},
      {"restart_chatgpt", true, "未检测到 Codex"},
      {"launch_chatgpt", false, "无法确定当前用户目录"},
  };
  // Runs through every case, so its signal log covers the failing restart as well.
  Namesake namesake = start_namesake(/*ignores_term=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.with_home ? "" : " without home"));
    if (!c.with_home) unsetenv("HOME");
    core::Json e = envelope(call(c.command));
    EXPECT_EQ(e["stage"], c.command);
    EXPECT_EQ(e["technical"]["detail"], c.detail);
    // Restored in each round for the cases and the teardown that follow; the EXPECT checks above
    // do not leave the loop when they fail.
    setenv("HOME", home_.c_str(), 1);
  }
  EXPECT_EQ(namesake.signals(), "");  // a restart without an app stops nothing
}

TEST_F(OfficialAppCommands, RestartWhileAnotherGatedOperationRunsIsBusy) {
  fs::path bundle = make_app({});
  ASSERT_TRUE(official_app::launch_official_app_inner().ok());
  ASSERT_EQ(wait_for_launches(bundle, 1).size(), 1u);
  {
    // Holds the gate under another operation's name until the block ends. The restart must be
    // refused before it touches the running app, which the checks on `first` show.
    auto held = core::operation_gate::try_begin("repair_execute");
    ASSERT_TRUE(held.ok());
    core::Json e = envelope(call("restart_chatgpt"));
    EXPECT_EQ(e["code"], "OPERATION_BUSY");
    EXPECT_EQ(e["stage"], "restart_chatgpt");
    const int first = launches(bundle).begin()->first;
    EXPECT_TRUE(running(first));
    EXPECT_FALSE(asked_to_quit(bundle, first));

    // launch_chatgpt is not gated.
    Reply launched = call("launch_chatgpt");
    // This launch is the second one counted after the block; the refused restart added none.
    EXPECT_EQ(launched.kind, Reply::Kind::Value) << launched.json;
  }
  EXPECT_EQ(wait_for_launches(bundle, 2).size(), 2u);
  EXPECT_EQ(call("restart_chatgpt").kind, Reply::Kind::Value);  // the gate is free again
  EXPECT_EQ(wait_for_launches(bundle, 3).size(), 3u);
}

// Only the Codex CLI is installed (a wrapper on PATH that logs each run and hands everything but
// `wait` to the real CLI; `wait` stands for a Codex session the user runs in a terminal). Nothing
// that needs the desktop app starts the CLI, signals the session or shows a folder.
TEST_F(OfficialAppCommands, WithOnlyTheCliEveryAppActionAnswersThatThereIsNoDesktopApp) {
  auto real = fakes::real_codex_cli();
  if (!real) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  const fs::path signals = root_ / "session-signals.log";
  // The trap writes a line and the loop goes on, so the session survives a TERM but leaves a trace
  // of it.
  tool("codex", "case \"$1\" in\n  wait) trap 'echo TERM >> " + signals.string() +
                    "' TERM; while :; do sleep 1; done ;;\n  *) exec " + real->string() + " \"$@\" ;;\nesac\n");
  platform::StartOutcome session =
      platform::start_detached((bin_ / "codex").string(), {"wait"}, platform::ChildStreams::Null);
  ASSERT_TRUE(session.started()) << session.error;
  namesakes_.push_back(session.pid);
  // Waits up to 60 seconds for the session's own log entry, its argument and the closing "---".
  // Without this wait a version check could be logged first and shift the entries read at the end.
  // A timeout is not reported here but fails the check that the log starts with "wait".
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       tool_log("codex") != std::vector<std::string>{"wait", "---"} && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);

  const official_app::DesktopAppInfo app = official_app::detect_official_app();
  ASSERT_TRUE(official_app::is_codex_cli(app)) << app.detail;
  const fs::path runtime = home_ / "Library/Application Support/Tessaly/runtime";
  fs::create_directories(runtime);
  // With a saved appearance state in place, the preferred launch is tested on a home that has a
  // theme to apply.
  ASSERT_TRUE(appearance::write_appearance_state(runtime, {"1", "focus", appearance::kOfficialPort, "1"}).ok());
  const std::string none(official_app::kNoDesktopAppText);
  // The actions run one after another against the same session, and each must fail with the same
  // text. The two that take `app` get the detected command-line tool in place of a desktop app.
  const std::pair<const char*, std::function<core::Status()>> actions[] = {
      {"launch", [] { return official_app::launch_official_app_inner(); }},
      {"preferred launch with a saved theme",
       [] { return appearance::launch_official_app_preferred(appearance::ThemedLaunchGate::Take); }},
      {"restart", [] { return appearance::restart_official_app_inner(); }},
      {"stop", [] { return official_app::stop_official_app(); }},
      {"confirmed start", [&] { return official_app::start_official_app_confirmed(app); }},
      {"themed start", [&] { return official_app::launch_official_app_with_cdp(app, 9335); }},
      {"show in the file manager", [] { return official_app::open_official_app_management(); }},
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
    EXPECT_EQ(e["code"], "UNSUPPORTED_PLATFORM");
    EXPECT_EQ(e["stage"], command);
    EXPECT_EQ(e["technical"]["detail"], none);
  }
  EXPECT_TRUE(official_app::app_processes(app).empty());

  // Both checks are needed: a kill would end the session, while a TERM would only show in its log.
  EXPECT_TRUE(running(session.pid));
  EXPECT_EQ(read_file(signals), "");
  EXPECT_TRUE(tool_log("xdg-open").empty());
  // Every run of the CLI but the session was a version check.
  std::vector<std::string> runs = tool_log("codex");
  // Each run with one argument logs two entries, so 4 means the session and at least one version
  // check.
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[0], "wait");
  // Arguments stand at even places as long as each run has exactly one. A run with none or with
  // more puts something else at an even place and fails here too.
  for (std::size_t i = 2; i < runs.size(); i += 2) EXPECT_EQ(runs[i], "--version") << i;
}

}  // namespace
}  // namespace tessaly::app
