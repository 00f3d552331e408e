#include "setup/disconnect_restore.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/build_config.hpp"
#include "core/ids.hpp"
#include "core/redaction.hpp"
#include "core/timestamps.hpp"
#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_filter.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/codex_user_lines.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/numbered_snapshots.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;
using core::Status;
using transaction::ConfigTransaction;
using transaction::ManagedFile;

namespace {

// Resolves nothing itself: the managed files of `paths`, after finishing an interrupted transaction.
Result<std::vector<ManagedFile>> common_start(const core::InstallerPaths& paths) {
  std::vector<ManagedFile> files = managed_configuration_files(paths);
  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());
  TESSALY_TRY(transaction::recover_interrupted(paths.runtime, files, now));
  return files;
}

Result<ConfigTransaction> begin(const core::InstallerPaths& paths, const std::vector<ManagedFile>& files,
                                std::string_view operation) {
  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());
  TESSALY_TRY_ASSIGN(ConfigTransaction tx, ConfigTransaction::begin(paths.runtime, core::new_uuid_v4(), operation, now,
                                                                    core::build::kVersion, files));
  // A failure here leaves the transaction open (nothing changed yet) for the next recovery.
  TESSALY_TRY(tx.mark_writing());
  return tx;
}

// Rolls back after the failure `failure`: the manifest records it masked, the caller gets it whole
// inside `undone_template`, or the rollback's own text when that fails too.
core::Error undo(ConfigTransaction& tx, const std::string& failure, std::string_view undone_template) {
  auto now = core::rfc3339_timestamp();
  if (!now.ok()) return std::move(now).take_error();
  auto rolled_back = tx.rollback(*now, core::redact_error(failure));
  if (!rolled_back.ok()) return std::move(rolled_back).take_error();
  return err(fmt::format(fmt::runtime(undone_template), failure));
}

// The clean, checked. Redone on the new text when another program (the Codex CLI) writes the file
// before its rename.
Status clean_and_check(const core::InstallerPaths& paths, const ManagedCodexEntries& entries) {
  TESSALY_TRY(clean_codex_config_unraced(paths.codex_config, entries));
  TESSALY_TRY_ASSIGN(bool still_present, managed_config_present(paths.codex_config, entries));
  if (still_present) return err(kStillManagedText);
  return {};
}

}  // namespace

Status clean_held(const std::filesystem::path& config_path, const std::filesystem::path& runtime,
                  const ManagedCodexEntries& entries, const std::function<Status()>& clean) {
  for (int run = 1;; ++run) {
    TESSALY_TRY_ASSIGN(bool present, managed_config_present(config_path, entries));
    if (!present) break;
    if (run > kCleanRedoRuns) return err(kPutBackText);
    TESSALY_TRY(clean());
  }
  return forget_codex_user_lines(runtime);
}

namespace {

struct NumberedSource {
  std::filesystem::path record_path;
  transaction::ConfigurationSnapshot snapshot;
};
struct RestoreSource {
  std::variant<transaction::CommittedSnapshot, NumberedSource> from;
  // The newer backups passed over as damaged, each with its fault.
  std::vector<std::string> damaged;
};

core::Error damaged_backups(const std::vector<std::string>& damaged) {
  std::string names;
  for (const auto& one : damaged) names += (names.empty() ? "" : "；") + one;
  return err(fmt::format(fmt::runtime(kBackupDamagedTemplate), names));
}

// The newest intact committed snapshot; without any committed one, the newest numbered one whose
// copies are all there. A damaged one is passed over for an older intact one of its scheme.
Result<RestoreSource> restore_source(const core::InstallerPaths& paths, const std::vector<ManagedFile>& files) {
  TESSALY_TRY_ASSIGN(transaction::IntactSnapshot committed,
                     transaction::latest_intact_committed_snapshot(paths.runtime, files));
  if (committed.snapshot) return RestoreSource{std::move(*committed.snapshot), std::move(committed.damaged)};
  if (!committed.damaged.empty()) return damaged_backups(committed.damaged);
  TESSALY_TRY_ASSIGN(auto numbered, transaction::configuration_snapshots(paths.runtime));
  std::vector<std::string> damaged;
  for (auto it = numbered.rbegin(); it != numbered.rend(); ++it) {
    auto fault = transaction::check_configuration_snapshot(paths, it->snapshot);
    if (fault) return RestoreSource{NumberedSource{it->record_path, it->snapshot}, std::move(damaged)};
    damaged.push_back(fmt::format("{}（{}）", transaction::path_text(it->record_path), fault.error()));
  }
  if (!damaged.empty()) return damaged_backups(damaged);
  return err(kNoSnapshotText);
}

// What the restore says it restored: the newest backup, or, past damaged ones, which it took.
std::string restored_text(const RestoreSource& source, bool with_app) {
  if (source.damaged.empty()) return with_app ? kRestoredText : kRestoredCliText;
  std::string which;
  if (const auto* committed = std::get_if<transaction::CommittedSnapshot>(&source.from)) {
    which = fmt::format("{} 保存的", committed->manifest.created_at);
  } else {
    which = fmt::format("旧版备份 {} 中的", std::get<NumberedSource>(source.from).snapshot.timestamp);
  }
  return fmt::format(fmt::runtime(with_app ? kRestoredOlderTemplate : kRestoredOlderCliTemplate), which);
}

std::filesystem::path source_path(const RestoreSource& source) {
  if (const auto* committed = std::get_if<transaction::CommittedSnapshot>(&source.from))
    return committed->manifest_path;
  return std::get<NumberedSource>(source.from).record_path;
}

// The copy "<file>.bak.<n>" of a numbered snapshot, with its permission bits.
Result<std::pair<std::string, unsigned>> numbered_copy(const std::filesystem::path& file, const std::string& number) {
  const std::filesystem::path copy = transaction::numbered_copy_path(file, number);
  std::string bytes;
  if (files::read_file(copy, bytes) != 0) {
    return err(fmt::format("配置快照不完整，缺少 {}", transaction::path_text(copy)));
  }
  struct stat st {};
  const unsigned mode = ::stat(copy.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode) & 0666u : 0600u;
  return std::pair(std::move(bytes), mode);
}

// config.toml from a numbered snapshot, by the same edit as from a transaction snapshot; false,
// changing nothing, when the managed files give it no undo.
Result<bool> restore_numbered_config(const transaction::ConfigurationSnapshot& snapshot,
                                     const core::InstallerPaths& paths, const std::vector<ManagedFile>& files) {
  std::optional<std::string> begin;
  unsigned mode = 0600;
  if (snapshot.codex_config_existed) {
    TESSALY_TRY_ASSIGN(auto copy, numbered_copy(paths.codex_config, snapshot.timestamp));
    begin = std::move(copy.first);
    mode = copy.second;
  }
  const transaction::BeginText begin_of = [&](std::string_view id) -> std::optional<std::string> {
    if (id != transaction::kRuntimeStateId || !snapshot.state_existed) return std::nullopt;
    auto copy = numbered_copy(paths.runtime / transaction::kRuntimeStateFile, snapshot.timestamp);
    return copy ? std::optional<std::string>(std::move(copy->first)) : std::nullopt;
  };
  return transaction::restore_by_undo(paths.codex_config, transaction::kCodexConfigId, files, begin, mode, begin_of);
}

// A numbered snapshot: config.toml by the same edit as a transaction snapshot, the other three whole.
Status restore_numbered(const transaction::ConfigurationSnapshot& snapshot, const core::InstallerPaths& paths,
                        const std::vector<ManagedFile>& files) {
  return transaction::restore_numbered_snapshot(paths, snapshot, [&]() -> Status {
    TESSALY_TRY_ASSIGN(bool edited, restore_numbered_config(snapshot, paths, files));
    if (!edited) {
      return transaction::restore_snapshot_file(paths.codex_config, snapshot.timestamp, snapshot.codex_config_existed,
                                                true);
    }
    return {};
  });
}

Status restore_from(const RestoreSource& source, const core::InstallerPaths& paths,
                    const std::vector<ManagedFile>& files) {
  if (const auto* committed = std::get_if<transaction::CommittedSnapshot>(&source.from)) {
    return transaction::restore_manifest_files(committed->manifest_path, committed->manifest, files);
  }
  return restore_numbered(std::get<NumberedSource>(source.from).snapshot, paths, files);
}

// The restore's edit of config.toml, run again once the other files and the records are written:
// another program that read the file before the edit may have renamed its text over it since.
Status check_restored(const RestoreSource& source, const core::InstallerPaths& paths,
                      const std::vector<ManagedFile>& files) {
  if (const auto* committed = std::get_if<transaction::CommittedSnapshot>(&source.from)) {
    return transaction::check_undone_files(committed->manifest_path, committed->manifest, files);
  }
  TESSALY_TRY(restore_numbered_config(std::get<NumberedSource>(source.from).snapshot, paths, files));
  return {};
}

}  // namespace

core::OrderedJson DisconnectResult::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["changed"] = changed;
  out["message"] = message;
  if (provider) out["provider"] = *provider;
  return out;
}

std::string disconnected_text(const std::optional<std::string>& own_provider, bool with_app) {
  if (!own_provider) return with_app ? kDisconnectedText : kDisconnectedCliText;
  return fmt::format("已从 Codex 设置中移除模型服务，Codex 恢复使用你自己的模型服务 {}；{}", *own_provider,
                     with_app ? "重新打开 Codex 后生效" : "Codex CLI 在下次运行时生效");
}

core::OrderedJson RestoreResult::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["restoredFrom"] = restored_from;
  out["message"] = message;
  return out;
}

Result<DisconnectResult> disconnect_router_at(const core::InstallerPaths& paths) {
  TESSALY_TRY_ASSIGN(std::vector<ManagedFile> files, common_start(paths));
  // The program's values, and the user's own lines that the setup replaced, which go back in place
  // of the program's.
  const ManagedCodexEntries entries = managed_codex_entries(paths.runtime);
  TESSALY_TRY_ASSIGN(bool present, managed_config_present(paths.codex_config, entries));
  if (!present) return DisconnectResult{false, kAlreadyOfficialText};

  TESSALY_TRY_ASSIGN(ConfigTransaction tx, begin(paths, files, "disconnect_router"));
  if (auto cleaned = clean_and_check(paths, entries); !cleaned.ok()) {
    return undo(tx, cleaned.error(), kDisconnectUndoneTemplate);
  }
  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());
  // A program that rewrote the file from a text it read before the clean may have put the provider
  // back meanwhile: the clean is redone on its text, and the kept lines are forgotten only once the
  // change held; otherwise the whole change is undone, the kept lines with it.
  bool change_failed = false;
  const auto held = [&] {
    auto settled = clean_held(paths.codex_config, paths.runtime, entries, [&]() -> Status {
      TESSALY_TRY(clean_codex_config_unraced(paths.codex_config, entries));
      return {};
    });
    change_failed = !settled.ok();
    return settled;
  };
  if (auto committed = tx.commit(now, held); !committed.ok()) {
    if (change_failed) return undo(tx, committed.error(), kDisconnectUndoneTemplate);
    return undo(tx, committed.error(), "提交断开事务失败，已撤销本次操作: {}");
  }
  std::optional<std::string> own = user_model_provider(paths.codex_config, entries);
  std::string message = disconnected_text(own, true);
  return DisconnectResult{true, std::move(message), std::move(own)};
}

Result<RestoreResult> restore_codex_config_at(const core::InstallerPaths& paths) {
  TESSALY_TRY_ASSIGN(std::vector<ManagedFile> files, common_start(paths));
  TESSALY_TRY_ASSIGN(RestoreSource source, restore_source(paths, files));

  // Begin snapshots the current files, which a later restore can return to.
  TESSALY_TRY_ASSIGN(ConfigTransaction tx, begin(paths, files, "restore"));
  if (auto restored = restore_from(source, paths, files); !restored.ok()) {
    return undo(tx, restored.error(), "恢复配置失败，已撤销本次操作: {}");
  }
  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());
  // Another program that read config.toml before the edit may rename its text over it while the
  // records are written: the edit runs again, and a file it keeps taking back undoes the restore,
  // so that every file is back at the one state from before it.
  bool change_failed = false;
  const auto held = [&]() -> Status {
    if (auto checked = check_restored(source, paths, files); !checked.ok()) {
      change_failed = true;
      return err(fmt::format("{}: {}", kRestoreIncompleteText, checked.error()));
    }
    return {};
  };
  if (auto committed = tx.commit(now, held); !committed.ok()) {
    if (change_failed) return undo(tx, committed.error(), "恢复配置失败，已撤销本次操作: {}");
    return undo(tx, committed.error(), "提交恢复事务失败，已撤销本次操作: {}");
  }
  return RestoreResult{transaction::path_text(source_path(source)), restored_text(source, true),
                       restored_text(source, false)};
}

Result<DisconnectResult> disconnect_router_inner() {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  return disconnect_router_at(paths);
}

Result<RestoreResult> restore_codex_config_inner() {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  return restore_codex_config_at(paths);
}

}  // namespace tessaly::setup
