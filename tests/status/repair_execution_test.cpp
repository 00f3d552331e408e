/*
 * Proves that a second gated command is turned away, not queued, while a repair is still working.
 * A throwaway home gets an app bundle and a real setup against a loopback service, whose Responses
 * handler then blocks on a mutex and condition variable shared with the test thread. The test
 * waits for `inside`, tries the other commands, sets `release`, and checks the first repair's
 * reply and log lines.
 */
#include "status/repair_execution.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/command_surface.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/recent_log.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/saved_environment.hpp"
#include "official_app/official_app.hpp"
#include "platform/process_launcher.hpp"
#include "setup/install_state.hpp"
#include "setup/setup_options.hpp"
#include "setup/setup_run.hpp"

namespace tessaly::status {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fakes::FakeModelService;
using fakes::FakeReply;

// A repair whose service check is held inside the test request until the test lets it go: a
// second gated command meanwhile is refused at once, ungated reads still answer.
TEST(RepairExecution, SecondRepairWhileOneRunsIsBusy) {
  fakes::SavedEnvironment environment;
  char tmpl[] = "/tmp/tessaly-repair-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  setenv("HOME", (root / "home").c_str(), 1);
  unsetenv("USERPROFILE");
  fs::create_directories(root / "Applications");
  official_app::set_system_applications_dir(root / "Applications");

  platform::RunOutcome app =
      platform::run_and_wait("/bin/sh", {std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh", "--dir",
                                         (root / "home" / "Applications").string()});
  ASSERT_EQ(app.exit_code, 0) << app.error;

  FakeModelService service;
  setup::SetupOptions typed;
  typed.gateway = service.origin();
  typed.model = "gpt-test";
  typed.key = "sk-test";
  auto options = setup::resolve_options(typed);
  ASSERT_TRUE(options.ok());
  core::NullEventSink quiet;
  ASSERT_TRUE(setup::run_setup(quiet, *options).success);
  auto paths = core::resolve_paths();
  auto state = setup::read_state(paths->runtime);
  ASSERT_TRUE(state.ok());
  // With the timestamp gone the saved service counts as not yet verified, which gives the repair
  // something to change; the log line checked below ends in changed=true.
  state->responses_verified_at.reset();
  ASSERT_TRUE(setup::write_state(paths->runtime, *state).ok());

  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Installed after run_setup, because a Responses request made by the setup would otherwise block
  // here with nobody to release it.
  service.on("POST", FakeModelService::kResponsesPath, [&](const fakes::RecordedRequest& request) {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    // The wait gives up `m` while it sleeps, so the test thread can take it to set `release`.
    cv.wait(lock, [&] { return release; });
    return FakeReply::sse({FakeModelService::completed_stream(Json::parse(request.body).value("model", ""))});
  });

  core::NullEventSink sink;
  app::CommandSurface surface(sink);
  const std::string run = R"({"request":{"actionId":"revalidate_router"}})";
  auto first = std::async(std::launch::async, [&] { return surface.invoke_blocking("run_repair", run); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
  }
  // The two commands share one gate, so a running repair also blocks a lifecycle action.
  for (const char* command : {"run_repair", "run_lifecycle_action"}) {
    app::Reply busy = surface.invoke_blocking(
        command,
        std::string(command) == "run_repair" ? run : R"({"request":{"actionId":"open_official_app_management"}})");
    ASSERT_EQ(busy.kind, app::Reply::Kind::Rejection) << busy.json;
    EXPECT_EQ(Json::parse(busy.json)["code"], "OPERATION_BUSY") << command;
  }
  app::Reply plan = surface.invoke_blocking("get_repair_plan", R"({"request":{}})");
  EXPECT_EQ(plan.kind, app::Reply::Kind::Value) << plan.json;
  {
    // This has to come before first.get(), which would otherwise wait for a handler that is never
    // let go.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  app::Reply done = first.get();
  ASSERT_EQ(done.kind, app::Reply::Kind::Value) << done.json;
  EXPECT_EQ(Json::parse(done.json)["after"]["routerState"], "responses_verified");

  // The buffer holds both lines of the one repair that ran.
  std::size_t starts = 0, completions = 0;
  for (const std::string& line : core::recent_log_entries()) {
    // Each comparison adds 0 or 1; a refused repair that had logged its start would bring the
    // count to 2.
    starts += line == "[REPAIR] Starting revalidate_router\n";
    completions += line == "[REPAIR] Completed revalidate_router changed=true\n";
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(completions, 1u);

  // Undoes the override, which would otherwise outlast this test in the process.
  official_app::set_system_applications_dir(std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessaly::status
