#include "transaction/recovery.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "transaction/config_transaction.hpp"
#include "transaction/file_ops.hpp"

namespace tessaly::transaction {

namespace fs = std::filesystem;

namespace {

std::mutex g_recovery_mutex;

std::vector<fs::path> raw_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// Whether `manifest` lies inside `folder`: its components begin with the folder's, and none of
// the rest is "..", so the record cannot lead outside the folder.
bool inside_folder(const fs::path& manifest, const fs::path& folder) {
  auto m = raw_components(manifest);
  auto f = raw_components(folder);
  if (m.size() < f.size() || !std::equal(f.begin(), f.end(), m.begin())) return false;
  return std::none_of(m.begin() + static_cast<std::ptrdiff_t>(f.size()), m.end(),
                      [](const fs::path& c) { return c == ".."; });
}

bool order_less(const TransactionManifest& a, const TransactionManifest& b) {
  if (a.created_order.size() != b.created_order.size()) return a.created_order.size() < b.created_order.size();
  if (a.created_order != b.created_order) return a.created_order < b.created_order;
  return a.created_at < b.created_at;
}

}  // namespace

core::Result<std::optional<TransactionSummary>> recover_interrupted(const fs::path& root,
                                                                    const std::vector<ManagedFile>& files,
                                                                    std::string_view completed_at) {
  std::lock_guard lock(g_recovery_mutex);
  const fs::path active_path = active_record_path(root);
  if (fsops::kind_of(active_path) != fsops::Kind::regular) return std::optional<TransactionSummary>();

  TESSALY_TRY_ASSIGN(ActiveTransaction active, read_json<ActiveTransaction>(active_path));
  if (active.schema_version != kTransactionSchemaVersion) {
    return core::err(fmt::format("不支持的活动事务版本: {}", active.schema_version));
  }
  const fs::path manifest_path(active.manifest_path);
  if (!inside_folder(manifest_path, snapshots_dir(root))) {
    return core::err(fmt::format("活动事务清单不在受管目录: {}", active.manifest_path));
  }
  TESSALY_TRY_ASSIGN(TransactionManifest manifest, read_json<TransactionManifest>(manifest_path));
  if (manifest.transaction_id != active.transaction_id) return core::err("活动事务 ID 与清单不一致");

  if (held_by_this_process(root, active.transaction_id)) {
    return std::optional<TransactionSummary>(summary_from_manifest(manifest_path, manifest));
  }

  if (manifest.status == TransactionStatus::committed || manifest.status == TransactionStatus::rolled_back) {
    TESSALY_TRY(write_last_summary(root, manifest_path, manifest));
    TESSALY_TRY(remove_active_transaction(root));
    return std::optional<TransactionSummary>(summary_from_manifest(manifest_path, manifest));
  }

  ConfigTransaction tx(root, manifest_path, std::move(manifest), files);
  TESSALY_TRY(tx.rollback(completed_at, kInterruptedReason));
  return std::optional<TransactionSummary>(summary_from_manifest(tx.manifest_path, tx.manifest));
}

core::Result<std::optional<TransactionSummary>> last_transaction(const fs::path& root) {
  const fs::path path = last_record_path(root);
  if (fsops::kind_of(path) != fsops::Kind::regular) return std::optional<TransactionSummary>();
  TESSALY_TRY_ASSIGN(TransactionSummary summary, read_json<TransactionSummary>(path));
  return std::optional<TransactionSummary>(std::move(summary));
}

bool active_transaction_failed(const fs::path& root) {
  const fs::path active_path = active_record_path(root);
  if (fsops::kind_of(active_path) == fsops::Kind::missing) return false;
  auto active = read_json<ActiveTransaction>(active_path);
  if (!active) return true;
  auto manifest = read_json<TransactionManifest>(fs::path(active->manifest_path));
  if (!manifest) return true;
  return manifest->status == TransactionStatus::rollback_failed;
}

core::Result<std::optional<CommittedSnapshot>> latest_committed_snapshot(const fs::path& root,
                                                                         const std::vector<ManagedFile>& files) {
  const fs::path folder = snapshots_dir(root);
  if (fsops::kind_of(folder) != fsops::Kind::directory) return std::optional<CommittedSnapshot>();

  std::vector<std::string> names;
  if (int e = fsops::list_dir(folder, names)) {
    return core::err(fmt::format("读取事务快照失败: {}", os_error_text(e)));
  }

  std::vector<CommittedSnapshot> candidates;
  for (const auto& name : names) {
    fs::path candidate = folder / name / kManifestName;
    if (fsops::kind_of(candidate) != fsops::Kind::regular) continue;
    auto manifest = read_json<TransactionManifest>(candidate);
    if (!manifest || manifest->status != TransactionStatus::committed) continue;
    if (!validate_manifest_files(*manifest, files)) continue;
    candidates.push_back({std::move(candidate), std::move(manifest).value()});
  }
  if (candidates.empty()) return std::optional<CommittedSnapshot>();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CommittedSnapshot& a, const CommittedSnapshot& b) { return order_less(a.manifest, b.manifest); });
  return std::optional<CommittedSnapshot>(std::move(candidates.back()));
}

}  // namespace tessaly::transaction
