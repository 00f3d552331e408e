/*
 * Runs one repair by id, but only when a plan worked out from freshly observed status still offers
 * that same id. Control goes from observing to planning, then to the setup, appearance or
 * app-detection call the id selects, and then to a second observation. The two observations become
 * the before and after snapshots, whose comparison feeds the changed flag. A step that fails ends
 * the run with its error, so the completion line is logged only once the second observation has
 * succeeded.
 */
#include "status/repair_execution.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "appearance/appearance_state.hpp"
#include "core/paths.hpp"
#include "core/progress_log.hpp"
#include "core/record_fields.hpp"
#include "official_app/official_app.hpp"
#include "setup/codex_user_lines.hpp"
#include "setup/disconnect_restore.hpp"
#include "setup/revalidation.hpp"
#include "status/status_collection.hpp"

namespace tessaly::status {

using core::err;
using core::Json;
using core::Result;

namespace {

// The order matters as well as the names: the parser below stores index 0 as the action id and
// index 1 as the error code.
constexpr std::array<const char*, 2> kRunFields = {"actionId", "errorCode"};

// The system status and the selected theme, as one repair sees them.
struct Observed {
  core::SystemStatusV1 status;
  std::string selected_theme;
};

// Not a pure read: collecting the system status first settles an interrupted configuration
// transaction. Either collection failing fails the whole observation.
Result<Observed> observe() {
  TESSALY_TRY_ASSIGN(core::SystemStatusV1 status, collect_system_status());
  TESSALY_TRY_ASSIGN(appearance::AppearanceStatus look, appearance::collect_appearance_status());
  return Observed{std::move(status), std::move(look.selected_theme)};
}

// True when the status found a desktop app (one needing repair included), not only the Codex CLI.
bool desktop_app(const core::SystemStatusV1& status) {
  return status.app.state == "needs_repair" ||
         (status.app.installed && status.app.source != official_app::kCodexCliSource);
}

// Names the top-level keys that went with the program's provider, as no record gave the user's
// own lines back.
std::string user_lines_not_found_text(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> gone;
  for (const std::string& key : before)
    if (std::find(after.begin(), after.end(), key) == after.end()) gone.push_back(key);
  if (gone.empty()) return kUserLinesNotFoundUnnamedText;
  std::string names = gone.front();
  // Only the last key is joined with " 与 ": two keys read "a 与 b", three read "a、b 与 c".
  for (std::size_t i = 1; i < gone.size(); ++i) names += (i + 1 == gone.size() ? " 与 " : "、") + gone[i];
  // At least one key is gone here, so the index cannot wrap below zero, and the cap at 4 keeps it
  // inside the array: two keys give index 1, "这两项".
  constexpr const char* kCounts[] = {"此项", "这两项", "这三项", "这四项"};
  return fmt::format(fmt::runtime(kUserLinesNotFoundTemplate), names,
                     kCounts[std::min<std::size_t>(gone.size(), 4) - 1]);
}

// The summary of the action, or its failure.
Result<std::string> run_action(const std::string& id, bool with_app) {
  if (id == kRevalidateRouter) return setup::revalidate_saved_router();
  if (id == kRestoreConfiguration) {
    TESSALY_TRY_ASSIGN(setup::RestoreResult restored, setup::restore_codex_config_inner());
    return with_app ? restored.message : restored.cli_message;
  }
  if (id == kRemoveStaleConfig) {
    // Without the install state the user's own lines come from the snapshots, when one holds them.
    TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
    const bool lines_found = setup::managed_codex_entries(paths.runtime).kept.has_value();
    // Read before the disconnect, because the text below names the keys present now and absent
    // afterwards.
    const std::vector<std::string> keys_before = setup::top_level_model_keys(paths.codex_config);
    TESSALY_TRY_ASSIGN(setup::DisconnectResult removed, setup::disconnect_router_inner());
    if (!removed.changed) return removed.message;
    std::string message = setup::disconnected_text(removed.provider, with_app);
    if (!lines_found)
      message += user_lines_not_found_text(keys_before, setup::top_level_model_keys(paths.codex_config));
    return message;
  }
  if (id == kClearAppearanceSession) return appearance::clear_appearance_session();
  // Every other id lands here and only detects the app again. An app that still needs work is a
  // successful result whose summary carries the detail.
  const official_app::DesktopAppInfo app = official_app::detect_official_app();
  if (app.installed && app.trusted) return std::string("官方应用已重新检测并通过可信验证");
  return "已重新检测官方应用，当前仍需处理：" + app.detail;
}

}  // namespace

Result<RepairRunRequest> repair_run_request_from_json(const Json& value) {
  RepairRunRequest request;
  TESSALY_TRY(core::read_record_fields(value, kRunFields, [&](std::size_t i, const Json& field) -> core::Status {
    if (!field.is_string()) return core::invalid_type(field, "a string", kRunFields[i]);
    (i == 0 ? request.action_id : request.error_code) = field.get<std::string>();
    return {};
  }));
  return request;
}

Result<RepairResultV1> run_repair_inner(core::EventSink& events, const RepairRunRequest& request) {
  TESSALY_TRY_ASSIGN(Observed before, observe());
  const RepairPlanV1 plan = plan_repair(before.status, request.error_code, before.selected_theme);
  if (!plan.action) return err(kRepairNotAvailableText);
  // Refers into `plan`, which lives until the return, so the id stays valid for the log lines
  // below.
  const std::string& id = plan.action->id;
  if (id != request.action_id) return err(kRepairPlanStaleText);

  RepairResultV1 result;
  result.action_id = id;
  result.before = snapshot(before.status, before.selected_theme);
  core::emit_log(events, fmt::format("[REPAIR] Starting {}\n", id));
  TESSALY_TRY_ASSIGN(result.summary, run_action(id, desktop_app(before.status)));
  // When this observation fails, the caller gets its error although the action has already run.
  TESSALY_TRY_ASSIGN(Observed after, observe());
  result.after = snapshot(after.status, after.selected_theme);
  // A restore counts as a change even when every text stayed the same.
  result.changed = result.before != result.after || id == kRestoreConfiguration;
  core::emit_log(events, fmt::format("[REPAIR] Completed {} changed={}\n", id, result.changed));
  return result;
}

}  // namespace tessaly::status
