#include "setup/disconnect_restore.hpp"

#include <sys/stat.h>

#include <filesystem>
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

// The clean, checked; the kept lines, given back, are forgotten in the same transaction.
Status clean_and_check(const core::InstallerPaths& paths, const ManagedCodexEntries& entries) {
  // Redone on the new text when another program (the Codex CLI) writes the file meanwhile.
  TESSALY_TRY(clean_codex_config_unraced(paths.codex_config, entries));
  TESSALY_TRY_ASSIGN(bool still_present, managed_config_present(paths.codex_config, entries));
  if (still_present) return err(kStillManagedText);
  return forget_codex_user_lines(paths.runtime);
}

struct NumberedSource {
  std::filesystem::path record_path;
  transaction::ConfigurationSnapshot snapshot;
};
using RestoreSource = std::variant<transaction::CommittedSnapshot, NumberedSource>;

Result<RestoreSource> restore_source(const core::InstallerPaths& paths, const std::vector<ManagedFile>& files) {
  TESSALY_TRY_ASSIGN(auto committed, transaction::latest_committed_snapshot(paths.runtime, files));
  if (committed) return RestoreSource(std::move(*committed));
  TESSALY_TRY_ASSIGN(auto numbered, transaction::latest_configuration_snapshot(paths.runtime));
  if (numbered) return RestoreSource(NumberedSource{numbered->record_path, numbered->snapshot});
  return err(kNoSnapshotText);
}

std::filesystem::path source_path(const RestoreSource& source) {
  if (const auto* committed = std::get_if<transaction::CommittedSnapshot>(&source)) return committed->manifest_path;
  return std::get<NumberedSource>(source).record_path;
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
  TESSALY_TRY_ASSIGN(bool edited, restore_numbered_config(snapshot, paths, files));
  if (!edited) {
    return transaction::restore_legacy_configuration_snapshot(paths, snapshot);
  }
  const std::pair<const char*, bool> others[] = {{transaction::kRuntimeStateFile, snapshot.state_existed},
                                                 {transaction::kModelCatalogFile, snapshot.models_existed},
                                                 {transaction::kRouterSecretFile, snapshot.key_existed}};
  for (const auto& [name, existed] : others) {
    TESSALY_TRY(transaction::restore_snapshot_file(paths.runtime / name, snapshot.timestamp, existed));
  }
  return {};
}

Status restore_from(const RestoreSource& source, const core::InstallerPaths& paths,
                    const std::vector<ManagedFile>& files) {
  if (const auto* committed = std::get_if<transaction::CommittedSnapshot>(&source)) {
    return transaction::restore_manifest_files(committed->manifest_path, committed->manifest, files);
  }
  return restore_numbered(std::get<NumberedSource>(source).snapshot, paths, files);
}

// The restore's edit of config.toml, run again once the other files and the records are written:
// another program that read the file before the edit may have renamed its text over it since.
Status check_restored(const RestoreSource& source, const core::InstallerPaths& paths,
                      const std::vector<ManagedFile>& files) {
  if (const auto* committed = std::get_if<transaction::CommittedSnapshot>(&source)) {
    return transaction::check_undone_files(committed->manifest_path, committed->manifest, files);
  }
  TESSALY_TRY(restore_numbered_config(std::get<NumberedSource>(source).snapshot, paths, files));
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
    return undo(tx, cleaned.error(), "断开模型服务失败，已撤销本次操作: {}");
  }
  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());
  if (auto committed = tx.commit(now); !committed.ok()) {
    return undo(tx, committed.error(), "提交断开事务失败，已撤销本次操作: {}");
  }
  // A program that rewrote the file from a text it read before the clean may have put the
  // provider back: then it was not removed.
  TESSALY_TRY_ASSIGN(bool still_present, managed_config_present(paths.codex_config, entries));
  if (still_present) return err(kStillManagedText);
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
  if (auto committed = tx.commit(now); !committed.ok()) {
    return undo(tx, committed.error(), "提交恢复事务失败，已撤销本次操作: {}");
  }
  if (auto checked = check_restored(source, paths, files); !checked.ok()) {
    return err(fmt::format("{}: {}", kRestoreIncompleteText, checked.error()));
  }
  return RestoreResult{transaction::path_text(source_path(source)), kRestoredText};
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
