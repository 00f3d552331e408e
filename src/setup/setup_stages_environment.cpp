/*
 * Decides whether this machine is ready for the setup, and hands the verdict on as a StageOutcome
 * or an error text. preflight_setup goes from refusals that need no folder, through making the
 * folders and settling an interrupted transaction, to looking for the app. install_official_app
 * repeats only that last look. Both sort the result of detect_official_app the same way: installed
 * passes, "needs_repair" is refused, and for the rest an option picks the failure text. The
 * context is only read here.
 */
#include "setup/setup_stages_environment.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/progress_log.hpp"
#include "core/timestamps.hpp"
#include "official_app/official_app.hpp"
#include "setup/codex_config_load.hpp"
#include "setup/codex_config_undo.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;

namespace {

std::string untrusted_package_text(const official_app::DesktopAppInfo& app) {
  return "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：" + app.detail;
}

// What the recovery did; nothing for a transaction that is still running (another process's).
void log_recovery(core::EventSink& events, const transaction::RecoveredTransaction& recovered) {
  const std::string& id = recovered.summary.transaction_id;
  // Logged before the action is looked at, so removed files are reported even for in_progress,
  // which has no line of its own.
  for (const auto& temp : recovered.removed_temps)
    core::emit_log(events,
                   fmt::format("[RECOVERY] Leftover temporary file removed: {}\n", transaction::path_text(temp)));
  switch (recovered.action) {
    case transaction::RecoveryAction::rolled_back:
      core::emit_log(events, fmt::format("[RECOVERY] Interrupted transaction {} restored\n", id));
      break;
    case transaction::RecoveryAction::closed:
      // Any status other than committed is worded as rolled back.
      core::emit_log(events, fmt::format("[RECOVERY] Transaction {} had already {}; its records were completed\n", id,
                                         recovered.summary.status == transaction::TransactionStatus::committed
                                             ? "committed"
                                             : "been rolled back"));
      break;
    case transaction::RecoveryAction::in_progress: break;
  }
}

}  // namespace

Result<StageOutcome> preflight_setup(core::EventSink& events, InstallContext& context) {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  std::vector<transaction::ManagedFile> files = managed_configuration_files(paths);
  // Before the first folder is made: the setup's transaction could not record these paths.
  TESSALY_TRY(transaction::check_recordable_paths(paths.runtime, files));
  // A file Codex will not load, or one the write cannot keep, stops the setup before it changes anything.
  TESSALY_TRY(check_config_before_setup(paths.codex_config, official_app::codex_cli_path()));
  // `e` is zero on success, so the condition both keeps the error code and tests it.
  if (int e = files::make_dirs(paths.runtime)) return err("创建助手数据目录失败: " + files::os_error_text(e));
  if (int e = files::make_dirs(paths.codex_config.parent_path()))
    return err("创建 Codex 配置目录失败: " + files::os_error_text(e));

  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());
  // Takes the same `files` list that passed the path check above. An error ends the stage here,
  // before the app is looked for; an empty result means there is nothing to log.
  TESSALY_TRY_ASSIGN(auto recovered, transaction::recover_interrupted(paths.runtime, files, now));
  if (recovered) log_recovery(events, *recovered);
  core::emit_log(events, fmt::format("[OK] Codex config: {}\n", transaction::path_text(paths.codex_config)));

  // Looked for last, so a run that fails for want of the app has still made the folders and
  // settled the old transaction.
  official_app::DesktopAppInfo app = official_app::detect_official_app();
  if (app.installed) {
    core::emit_log(events, fmt::format("[OK] {}\n", app.detail));
    return StageOutcome::complete("环境检查通过");
  }
  // Tested before the option, so a distrusted package is named as such whether or not installing
  // was allowed.
  if (app.status == "needs_repair") return err(untrusted_package_text(app));
  // The detection's detail names where `codex` was looked for and what was found but not taken.
  if (context.options.install_official_app)
    return err("未检测到 Codex：" + app.detail + "。当前平台请先通过 OpenAI 官方渠道安装 Codex");
  return err("未检测到 Codex，且未允许安装官方应用：" + app.detail);
}

Result<StageOutcome> install_official_app(core::EventSink& /*events*/, InstallContext& context) {
  official_app::DesktopAppInfo app = official_app::detect_official_app();
  if (app.installed) {
    core::Json details = core::Json::object();
    // An unknown version becomes null, so the key is present either way.
    details["version"] = app.version ? core::Json(*app.version) : core::Json(nullptr);
    details["detail"] = app.detail;
    StageOutcome outcome =
        StageOutcome::with_details(StageOutcome::complete("已安装官方 Codex，无需重复安装"), std::move(details));
    // Replaces the status that complete() gave the outcome, keeping its text and details.
    outcome.status = core::StageStatusV1::Skipped;
    return outcome;
  }
  if (app.status == "needs_repair") return err(untrusted_package_text(app));
  if (context.options.install_official_app) return err("当前版本仅在 Windows 上支持自动安装 Codex");
  return err("Codex 尚未安装");
}

}  // namespace tessaly::setup
