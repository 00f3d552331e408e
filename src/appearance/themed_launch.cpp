/*
 * Chooses between a themed and a plain start of the desktop app. Both public functions end in
 * preferred_launch; a restart first detects and stops the app, then passes its detection along,
 * which also asks for a confirmed plain start.
 */
#include "appearance/themed_launch.hpp"

#include <string>

#include "appearance/appearance_state.hpp"
#include "appearance/apply_record.hpp"
#include "appearance/theme_apply.hpp"
#include "core/operation_gate.hpp"
#include "core/paths.hpp"
#include "official_app/official_app.hpp"
#include "official_app/official_app_control.hpp"

namespace tessaly::appearance {
namespace {

// `confirm_on`: the detection of a restart, whose plain start is confirmed running; null for a
// launch, which detects and starts without waiting.
core::Status preferred_launch(ThemedLaunchGate gate, const official_app::DesktopAppInfo* confirm_on) {
  auto paths = core::resolve_paths();
  if (!paths) return std::move(paths).take_error();
  // The CLI is never started without a terminal, themed or not.
  if (official_app::is_codex_cli(confirm_on != nullptr ? *confirm_on : official_app::detect_official_app()))
    return core::err(std::string(official_app::kNoDesktopAppText));
  (void)recover_interrupted_apply(paths->runtime, false);
  // Read after the recovery, so the choice rests on the state it leaves. An unreadable state leads
  // to a plain start, not a failure.
  auto state = read_appearance_state(paths->runtime);
  if (state && is_themed_selection(state->selected_theme)) {
    // Declared outside the inner block so that a gate taken there stays held until the re-apply
    // returns.
    core::OperationGuard guard;
    if (gate == ThemedLaunchGate::Take) {
      auto entered = core::operation_gate::try_begin("appearance_apply");
      if (!entered) return std::move(entered).take_error();
      guard = std::move(entered).value();
    }
    return reapply_saved_appearance(state->selected_theme);
  }
  if (confirm_on != nullptr) return official_app::start_official_app_confirmed(*confirm_on);
  return official_app::launch_official_app_inner();
}

}  // namespace

core::Status launch_official_app_preferred(ThemedLaunchGate gate) { return preferred_launch(gate, nullptr); }

core::Status restart_official_app_inner() {
  official_app::DesktopAppInfo app = official_app::detect_official_app();
  if (!app.installed) return core::err("未检测到 Codex");
  TESSALY_TRY(official_app::stop_official_app(app));
  // AlreadyHeld means no gate is entered here, so the caller must hold it before calling.
  return preferred_launch(ThemedLaunchGate::AlreadyHeld, &app);
}

}  // namespace tessaly::appearance
