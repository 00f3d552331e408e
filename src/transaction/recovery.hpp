#pragma once

// Finishing a transaction left open by a crash or a failed rollback, and read-only queries over
// the transaction records. Every operation that reads or changes the managed files calls
// recover_interrupted first.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::transaction {

// None when no transaction is open. Otherwise the summary of the transaction it settled:
//   - "committed"/"rolled_back" manifests only get their bookkeeping finished (no file touched);
//   - any other is rolled back with the reason "检测到上次未完成的配置事务" (status "rolled_back").
// A transaction that a live ConfigTransaction holds (in this process, or in another one, which
// keeps transaction.active.json locked) is left alone: its summary is returned with the
// manifest's current status (e.g. "writing"), meaning in progress. The recovery itself holds that
// lock while it finishes a transaction.
// Recoveries in one process run one at a time.
// Failures: the record read texts, "不支持的活动事务版本: {}", "活动事务清单不在受管目录: {}",
// "活动事务 ID 与清单不一致", or the rollback's "自动恢复失败: {}; 事务清单: {}".
core::Result<std::optional<TransactionSummary>> recover_interrupted(const std::filesystem::path& root,
                                                                    const std::vector<ManagedFile>& files,
                                                                    std::string_view completed_at);

inline constexpr const char* kInterruptedReason = "检测到上次未完成的配置事务";

// transaction.last.json, or none when it is not a regular file (any schemaVersion is returned).
core::Result<std::optional<TransactionSummary>> last_transaction(const std::filesystem::path& root);

// True when an open transaction cannot be understood (record or manifest unreadable) or its
// manifest says "rollback_failed"; false when none is open. Never fails.
bool active_transaction_failed(const std::filesystem::path& root);

struct CommittedSnapshot {
  std::filesystem::path manifest_path;
  TransactionManifest manifest;
};

// The newest committed snapshot that still matches `files`, ordered by (createdOrder as a
// number-like text: shorter is smaller, then bytes; createdAt bytes). Unreadable or unmatched
// candidates are skipped. Failure: "读取事务快照失败: {}" when the folder cannot be listed.
core::Result<std::optional<CommittedSnapshot>> latest_committed_snapshot(const std::filesystem::path& root,
                                                                         const std::vector<ManagedFile>& files);

}  // namespace tessaly::transaction
