#pragma once

// Finishing a transaction left open by a crash or a failed rollback, and read-only queries over
// the transaction records. Every operation that reads or changes the managed files calls
// recover_interrupted first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::transaction {

// What recover_interrupted did with the open transaction it found.
enum class RecoveryAction {
  rolled_back,  // it had not ended: its files were restored from its snapshot
  closed,       // it had ended ("committed" or "rolled_back"): only its records were finished
  in_progress,  // a live ConfigTransaction holds it: left alone
};

struct RecoveredTransaction {
  RecoveryAction action = RecoveryAction::rolled_back;
  // The manifest's summary after the recovery (for in_progress, its current status, e.g. "writing").
  TransactionSummary summary;
  // The temporary files of killed atomic writes removed on the way (see remove_leftover_temps).
  std::vector<std::filesystem::path> removed_temps;
};

// None when no transaction is open. Otherwise what it did with the transaction it found:
//   - "committed"/"rolled_back" manifests only get their bookkeeping finished (no file touched);
//   - any other is rolled back with the reason "检测到上次未完成的配置事务" (status "rolled_back").
// A transaction that a live ConfigTransaction holds (in this process, or in another one, which
// keeps transaction.active.json locked) is left alone and reported in progress. The recovery
// itself holds that lock while it finishes a transaction, and first removes the leftover
// temporary files of killed writes.
// With no transaction open, it removes the leftover temporary files when no begin runs (see
// remove_leftover_temps_when_idle). Recoveries in one process run one at a time.
// Failures: a record that cannot be understood (no regular file, unreadable, not parsed, "不支持的活动事务版本: {}",
// "活动事务清单不在受管目录: {}", "活动事务 ID 与清单不一致") gives "TRANSACTION_RECORD_DAMAGED: 配置事务记录 {path}
// 已损坏或不可信（{why}）。请先导出诊断包，再把这个记录文件移到别处，然后重新检查"; so does the manifest of a
// transaction still to be rolled back whose snapshot fails check_snapshot (another managed path, a
// backup name that leaves the snapshot folder, a backup missing or failing its digest), with the
// manifest's path and the fault as why, before any file is touched; otherwise the rollback's "自动恢复失败: {};
// 事务清单: {}".
core::Result<std::optional<RecoveredTransaction>> recover_interrupted(const std::filesystem::path& root,
                                                                      const std::vector<ManagedFile>& files,
                                                                      std::string_view completed_at);

inline constexpr const char* kRecordDamagedCode = "TRANSACTION_RECORD_DAMAGED";
inline constexpr const char* kInterruptedReason = "检测到上次未完成的配置事务";

// transaction.last.json, or none when it is not a regular file (any schemaVersion is returned).
core::Result<std::optional<TransactionSummary>> last_transaction(const std::filesystem::path& root);

// The failure text recover_interrupted gives for an open transaction whose records cannot be
// understood ("TRANSACTION_RECORD_DAMAGED: ..."), its snapshot checked against `files`; none when none
// is open or its records are sound. Reads only.
std::optional<std::string> damaged_transaction_record(const std::filesystem::path& root,
                                                      const std::vector<ManagedFile>& files);

// True when an open transaction cannot be understood (record or manifest unreadable) or its
// manifest says "rollback_failed"; false when none is open. Never fails.
bool active_transaction_failed(const std::filesystem::path& root);

struct CommittedSnapshot {
  std::filesystem::path manifest_path;
  TransactionManifest manifest;
};

// The newest committed snapshot that still matches `files`. When transaction.last.json names a
// committed transaction whose manifest matches, that is the one, read alone. Otherwise every
// manifest is read, keeping the newest by created_before (snapshot_history.hpp) and, of equal
// ones, the one listed last; unreadable or unmatched candidates are skipped. Failure:
// "读取事务快照失败: {}" when the folder cannot be listed.
core::Result<std::optional<CommittedSnapshot>> latest_committed_snapshot(const std::filesystem::path& root,
                                                                         const std::vector<ManagedFile>& files);

// The newest committed snapshot that matches `files` and whose every backup is there and holds the
// bytes of its digest (check_snapshot): the newest of latest_committed_snapshot when it is intact,
// else the newest intact older one. `damaged` names each newer one passed over, newest first, as
// "{manifest path}（{fault}）". Failure: "读取事务快照失败: {}".
struct IntactSnapshot {
  std::optional<CommittedSnapshot> snapshot;
  std::vector<std::string> damaged;
};
core::Result<IntactSnapshot> latest_intact_committed_snapshot(const std::filesystem::path& root,
                                                              const std::vector<ManagedFile>& files);

}  // namespace tessaly::transaction
