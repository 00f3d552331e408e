#include "status/lifecycle_actions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "core/build_config.hpp"
#include "core/ids.hpp"
#include "core/redaction.hpp"
#include "core/timestamps.hpp"
#include "core/utf8_lossy.hpp"
#include "official_app/cli_version_cache.hpp"
#include "official_app/official_app_control.hpp"
#include "platform/process_launcher.hpp"
#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_filter.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/codex_taken_providers.hpp"
#include "setup/codex_user_lines.hpp"
#include "setup/disconnect_restore.hpp"
#include "status/data_removal.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::status {

namespace fs = std::filesystem;
using core::err;
using core::Result;
using transaction::ConfigTransaction;

namespace {

// Rolls `tx` back after `failure`: the manifest keeps the masked text, the caller gets the whole
// text inside `undone_template`, or the rollback's own text when that fails too. Without a time
// stamp the transaction stays open for the next recovery.
core::Error undo(ConfigTransaction& tx, const std::string& failure, std::string_view undone_template) {
  auto now = core::rfc3339_timestamp();
  if (!now.ok()) return std::move(now).take_error();
  if (auto rolled_back = tx.rollback(*now, core::redact_error(failure)); !rolled_back.ok())
    return std::move(rolled_back).take_error();
  return err(fmt::format(fmt::runtime(undone_template), failure));
}

struct Cleaned {
  bool changed = false;
  setup::TakenProviders taken;  // what an older version's setup took, given back or named
};

// The clean, and the providers an older version took given back; what it did. Redone on the new
// text when another program (the Codex CLI) writes the file before its rename.
core::Status clean_once(const core::InstallerPaths& paths, const setup::ManagedCodexEntries& entries,
                        Cleaned& cleaned) {
  TESSALY_TRY_ASSIGN(bool changed, setup::clean_codex_config_unraced(paths.codex_config, entries));
  TESSALY_TRY_ASSIGN(setup::TakenProviders taken,
                     setup::give_back_taken_providers(paths.codex_config, paths.runtime, entries));
  cleaned.changed = cleaned.changed || changed || taken.given_back;
  if (!taken.ids.empty()) cleaned.taken = std::move(taken);
  return {};
}

// What the clean did; fails while managed content is still found afterwards. The kept lines are
// forgotten only once the commit finds the change held (setup::clean_held).
Result<Cleaned> clean_and_check(const core::InstallerPaths& paths, const setup::ManagedCodexEntries& entries) {
  Cleaned cleaned;
  TESSALY_TRY(clean_once(paths, entries, cleaned));
  TESSALY_TRY_ASSIGN(bool still_present, setup::managed_config_present(paths.codex_config, entries));
  if (still_present) return err(kStillManagedConfigText);
  return cleaned;
}

// The completed restore's summary: what an older version's setup took is named, and whether it
// is back or where its original is kept.
std::string restored_summary(const setup::TakenProviders& taken) {
  if (taken.ids.empty()) return "已移除助手管理的 Codex 设置，其他设置保持不变";
  std::string names;
  for (const auto& id : taken.ids) names += (names.empty() ? "" : "、") + fmt::format("[model_providers.{}]", id);
  if (taken.given_back)
    return fmt::format("已移除助手管理的 Codex 设置，并放回了助手早期版本设置时移除的 {}，其他设置保持不变", names);
  return fmt::format(
      "已移除助手管理的 Codex 设置，其他设置保持不变；助手早期版本设置时移除的 {} 未能自动放回，原设置保存在 {}", names,
      transaction::path_text(taken.original));
}

LifecycleOutcome handoff(std::string summary) { return LifecycleOutcome{"handoff_started", false, std::move(summary)}; }

Result<LifecycleOutcome> run_action(const std::string& id, const core::InstallerPaths& paths,
                                    const std::function<std::optional<fs::path>()>& find_bundle) {
  if (id == kUninstallTessaly) return reveal_tessaly_bundle(find_bundle());
  if (id == kRestorePreTessalyConfig) return restore_pre_tessaly_config_at(paths);
  if (id == kDeleteTessalyData) return delete_tessaly_data_at(paths);
  TESSALY_TRY(official_app::open_official_app_management());
  return handoff("已打开系统应用管理；Codex 的卸载由操作系统单独确认");
}

}  // namespace

LifecycleSnapshotV1 LifecycleSnapshotV1::of(const LifecycleStatusV1& status) {
  return LifecycleSnapshotV1{status.managed_config_present, status.tessaly_data_present, status.official_app_installed};
}

core::OrderedJson LifecycleSnapshotV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["managedConfigPresent"] = managed_config_present;
  out["assistantDataPresent"] = tessaly_data_present;
  out["officialAppInstalled"] = official_app_installed;
  return out;
}

core::OrderedJson LifecycleActionResultV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["schemaVersion"] = schema_version;
  out["actionId"] = action_id;
  out["status"] = outcome.status;
  out["changed"] = outcome.changed;
  out["appExitRequested"] = app_exit_requested;
  out["summary"] = outcome.summary;
  out["before"] = before.to_json();
  out["after"] = after.to_json();
  return out;
}

Result<LifecycleOutcome> restore_pre_tessaly_config_at(const core::InstallerPaths& paths) {
  const auto files = setup::managed_configuration_files(paths);
  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());
  TESSALY_TRY(transaction::recover_interrupted(paths.runtime, files, now));
  // The program's values, and the user's own lines that the setup replaced, which go back in place
  // of the program's.
  const setup::ManagedCodexEntries entries = setup::managed_codex_entries(paths.runtime);
  TESSALY_TRY_ASSIGN(bool present, setup::managed_config_present(paths.codex_config, entries));
  const LifecycleOutcome not_needed{"not_needed", false, "当前没有助手管理的 Codex 设置"};
  if (!present) return not_needed;

  TESSALY_TRY_ASSIGN(std::string created, core::rfc3339_timestamp());
  TESSALY_TRY_ASSIGN(ConfigTransaction tx,
                     ConfigTransaction::begin(paths.runtime, core::new_uuid_v4(), kLifecycleRestoreOperation, created,
                                              core::build::kVersion, files));
  // A failure here leaves the transaction open, every file unchanged, for the next recovery.
  TESSALY_TRY(tx.mark_writing());
  auto cleaned = clean_and_check(paths, entries);
  if (!cleaned.ok()) return undo(tx, cleaned.error(), "恢复助手修改前配置失败，已撤销本次操作: {}");
  TESSALY_TRY_ASSIGN(std::string completed, core::rfc3339_timestamp());
  // A program that rewrote the file from a text it read before the clean may have put the provider
  // back meanwhile: the clean is redone on its text, and the kept lines are forgotten only once the
  // change held; otherwise the whole change is undone, the kept lines with it.
  bool change_failed = false;
  const auto held = [&] {
    auto settled = setup::clean_held(paths.codex_config, paths.runtime, entries,
                                     [&] { return clean_once(paths, entries, *cleaned); });
    change_failed = !settled.ok();
    return settled;
  };
  if (auto committed = tx.commit(completed, held); !committed.ok()) {
    if (change_failed) return undo(tx, committed.error(), "恢复助手修改前配置失败，已撤销本次操作: {}");
    return undo(tx, committed.error(), "提交生命周期配置恢复失败，已撤销本次操作: {}");
  }
  if (!cleaned->changed) return not_needed;
  return LifecycleOutcome{"completed", true, restored_summary(cleaned->taken)};
}

namespace {

std::string removal_failure_text(const RemovalFailure& removal) {
  if (!removal.foreign_mount.empty())
    return fmt::format("删除助手数据目录失败: {} 位于另一个文件系统（挂载点），已停止删除: {}", removal.foreign_mount,
                       files::os_error_text(removal.error));
  return "删除助手数据目录失败: " + files::os_error_text(removal.error);
}

}  // namespace

Result<LifecycleOutcome> delete_tessaly_data_at(const core::InstallerPaths& paths) {
  TESSALY_TRY_ASSIGN(bool managed,
                     setup::managed_config_present(paths.codex_config, setup::managed_codex_entries(paths.runtime)));
  if (managed) return err(kDataInUseText);
  const fs::path root = core::tessaly_data_root(paths.runtime);
  struct stat st {};
  const bool present = ::lstat(root.c_str(), &st) == 0;
  if (present) {
    if (RemovalFailure removal = remove_data_tree(root); removal.error) return err(removal_failure_text(removal));
  }
  // The Codex CLI's kept answers go too (a folder, never what a link there leads to). A status read
  // running meanwhile may write the folder again; a removal that met its new file is tried once more.
  if (const auto cache = official_app::cli_cache_folder();
      cache && ::lstat(cache->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    RemovalFailure removal = remove_data_tree(*cache);
    if (removal.error == ENOTEMPTY) removal = remove_data_tree(*cache);
    if (removal.error) return err(removal_failure_text(removal));
  }
  if (!present) return LifecycleOutcome{"not_needed", false, "当前没有助手运行数据"};
  return LifecycleOutcome{"completed", true, "已删除助手运行数据、备份、主题和保存的密钥"};
}

Result<LifecycleOutcome> reveal_tessaly_bundle(const std::optional<fs::path>& bundle) {
  if (!bundle) return err("当前安装环境没有可定位的助手应用包");
  platform::StartOutcome started = platform::reveal_in_file_manager(*bundle);
  if (!started.started()) return err("在文件管理器中打开助手所在的文件夹失败: " + started.error);
  // The file manager shows the folder that holds the bundle; removing the bundle's folder removes
  // the program.
  const fs::path name = bundle->has_filename() ? bundle->filename() : bundle->parent_path().filename();
  const std::string bundle_name = core::utf8_lossy(name.native());
  return handoff(fmt::format(
      "已在文件管理器中打开 {0} 所在的文件夹；退出 Tessaly 后删除 {0} 文件夹即可卸载，不会删除 Codex 应用或设置",
      bundle_name));
}

Result<LifecycleActionResultV1> run_lifecycle_action_at(const core::InstallerPaths& paths,
                                                        const std::function<std::optional<fs::path>()>& find_bundle,
                                                        const LifecycleActionRequest& request) {
  TESSALY_TRY_ASSIGN(LifecycleStatusV1 before, collect_lifecycle_status_at(paths, find_bundle()));
  TESSALY_TRY_ASSIGN(std::string id, validate_action(request, before));
  auto outcome = run_action(id, paths, find_bundle);
  auto after = outcome.ok() ? collect_lifecycle_status_at(paths, find_bundle()) : err(outcome.error());
  if (!outcome.ok()) return std::move(outcome).take_error();
  if (!after.ok()) return std::move(after).take_error();
  LifecycleActionResultV1 result;
  result.action_id = id;
  result.outcome = std::move(outcome).value();
  result.before = LifecycleSnapshotV1::of(before);
  result.after = LifecycleSnapshotV1::of(*after);
  return result;
}

Result<LifecycleActionResultV1> run_lifecycle_action_inner(const LifecycleActionRequest& request) {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  return run_lifecycle_action_at(paths, core::tessaly_bundle_path, request);
}

}  // namespace tessaly::status
