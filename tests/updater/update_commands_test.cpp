/*
 * Runs the update commands by name through a command surface, or calls install_update directly,
 * and checks the answers and the state left behind. The update host is shared by the whole
 * process, so a test that uses the surface first installs the host it needs. ready_state()
 * supplies a state that has already passed through check and download.
 */
#include "updater/update_commands.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/command_surface.hpp"
#include "app/update_host.hpp"
#include "core/json.hpp"
#include "core/operation_gate.hpp"

namespace tessaly::updater {
namespace {

class RecordingSink final : public core::EventSink {
 public:
  // The views are copied into strings, so the record does not depend on the caller's buffers.
  void emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

// The shared state of the process with a release found and its package downloaded.
std::shared_ptr<TessalyUpdaterState> ready_state() {
  // The nullopt after the settings means there is no data folder, and so no path for a receipt.
  auto state = std::make_shared<TessalyUpdaterState>(
      UpdateSettings{"https://updates.example.test/latest.json", std::string(152, 'A'), "", std::nullopt, std::nullopt},
      std::nullopt);
  (void)state->reset_for_check();
  // The order matters: begin_download is refused until a check has stored a release.
  state->set_check_result(FoundRelease{"99.0.0", std::nullopt, std::nullopt, "https://x.test/p.zip", "sig"});
  (void)state->begin_download();
  state->finish_download("package");
  return state;
}

TEST(UpdateCommands, InstallWhileAnotherGatedOperationRunsIsBusyAndTouchesNothing) {
  auto state = ready_state();
  int restarts = 0;
  // The callback only counts, which lets the test prove that no restart was asked for.
  app::install_update_host({state, [&restarts] {
                              ++restarts;
                              return core::Status();
                            }});
  RecordingSink sink;
  {
    app::CommandSurface surface(sink);
    // The guard has to live across the command; the refusal's detail then names the operation that
    // holds the gate.
    auto held = core::operation_gate::try_begin("configure_codex");
    ASSERT_TRUE(held.ok());
    app::Reply reply = surface.invoke_blocking("install_assistant_update", "{}");
    ASSERT_EQ(reply.kind, app::Reply::Kind::Rejection);
    auto envelope = core::parse_json(reply.json);
    ASSERT_TRUE(envelope.ok());
    EXPECT_EQ((*envelope)["code"], "UPDATE_BUSY");
    EXPECT_EQ((*envelope)["stage"], "update_install");
    EXPECT_NE((*envelope)["technical"]["detail"].get<std::string>().find("configure_codex"), std::string::npos);
  }
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(state->snapshot().phase, UpdatePhase::ReadyToInstall);
  EXPECT_EQ(restarts, 0);
  // The host's callback refers to the local `restarts`, so it must be gone before this test
  // returns.
  app::install_update_host({});
}

TEST(UpdateCommands, WithoutAReceiptPathNothingIsInstalledAndThePackageStays) {
  auto state = ready_state();
  RecordingSink sink;
  core::OperationGuard gate;
  auto [answer, restart] = install_update(*state, sink, gate);
  EXPECT_FALSE(restart);
  ASSERT_TRUE(std::holds_alternative<core::ErrorEnvelopeV1>(answer));
  EXPECT_EQ(std::get<core::ErrorEnvelopeV1>(answer).code, "UPDATE_RECEIPT_FAILED");
  ASSERT_EQ(sink.events.size(), 1u);
  auto status = state->snapshot();
  EXPECT_EQ(status.phase, UpdatePhase::Failed);
  // The phase is Failed, yet the package can still be installed without a new download.
  EXPECT_TRUE(status.can_install);
  EXPECT_EQ(status.blocker_message, "update receipt path is unavailable");
}

TEST(UpdateCommands, WithoutAStateTheStatusIsUnavailable) {
  // An empty host is set explicitly, so the result does not depend on which test ran before.
  app::install_update_host({});
  RecordingSink sink;
  app::CommandSurface surface(sink);
  auto status = core::parse_json(surface.invoke_blocking("get_assistant_update_status", "{}").json);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["blockerCode"], "UPDATE_STATE_UNAVAILABLE");
  auto check = core::parse_json(surface.invoke_blocking("check_for_assistant_update", "{}").json);
  EXPECT_EQ((*check)["code"], "UPDATE_STATE_UNAVAILABLE");
}

}  // namespace
}  // namespace tessaly::updater
