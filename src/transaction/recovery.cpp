#include "transaction/recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "transaction/config_transaction.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/snapshot_history.hpp"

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

// The active record, opened and locked by this recovery, or found locked by the transaction that
// runs it (`busy`).
struct ActiveLock {
  int fd = -1;
  bool busy = false;
  ActiveLock() = default;
  ActiveLock(const ActiveLock&) = delete;
  ActiveLock& operator=(const ActiveLock&) = delete;
  ~ActiveLock() {
    if (fd >= 0) ::close(fd);
  }
};

// 0 with the record locked or found busy; ENOENT when no record is there; another errno value
// when it cannot be opened or locked. A record replaced while it was being locked is locked again.
int lock_active_record(const fs::path& path, ActiveLock& lock) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e != EWOULDBLOCK) return e;
      lock.busy = true;
      return 0;
    }
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      lock.fd = fd;
      return 0;
    }
    ::close(fd);
    if (::stat(path.c_str(), &now) != 0) return errno;
  }
}

// A record that cannot be understood blocks every operation until the user moves it aside.
core::Error damaged_record(const fs::path& record, std::string_view detail) {
  return core::err(
      fmt::format("{}: 配置事务记录 {} 已损坏或不可信（{}）。请先导出诊断包，再把这个记录文件移到别处，然后重新检查",
                  kRecordDamagedCode, path_text(record), detail));
}

struct OpenTransaction {
  ActiveTransaction active;
  TransactionManifest manifest;
};

bool ended(TransactionStatus status) {
  return status == TransactionStatus::committed || status == TransactionStatus::rolled_back;
}

// The open transaction's records, checked: a record that cannot be read or trusted is damaged, and
// so is the snapshot of a transaction still to be rolled back that does not describe `files` or
// whose backups are not there as it says.
core::Result<OpenTransaction> read_open_transaction(const fs::path& root, const std::vector<ManagedFile>& files) {
  const fs::path active_path = active_record_path(root);
  // A directory (or anything else) in the record's place is no record.
  if (files::kind_of(active_path) != files::Kind::regular) {
    auto read = read_json<ActiveTransaction>(active_path);
    return damaged_record(active_path, read ? std::string("不是普通文件") : read.error());
  }
  auto read_active = read_json<ActiveTransaction>(active_path);
  if (!read_active) return damaged_record(active_path, read_active.error());
  OpenTransaction open{std::move(read_active).value(), {}};
  const ActiveTransaction& active = open.active;
  if (active.schema_version != kTransactionSchemaVersion) {
    return damaged_record(active_path, fmt::format("不支持的活动事务版本: {}", active.schema_version));
  }
  const fs::path manifest_path(active.manifest_path);
  if (!inside_folder(manifest_path, snapshots_dir(root))) {
    return damaged_record(active_path, fmt::format("活动事务清单不在受管目录: {}", active.manifest_path));
  }
  auto read_manifest = read_json<TransactionManifest>(manifest_path);
  if (!read_manifest) return damaged_record(manifest_path, read_manifest.error());
  open.manifest = std::move(read_manifest).value();
  if (open.manifest.transaction_id != active.transaction_id) {
    return damaged_record(active_path, "活动事务 ID 与清单不一致");
  }
  if (!ended(open.manifest.status)) {
    // Named by the active record: moved aside, it no longer holds every operation up.
    if (auto sound = check_snapshot(manifest_path, open.manifest, files); !sound) {
      return damaged_record(active_path, fmt::format("{}: {}", path_text(manifest_path), sound.error()));
    }
  }
  return open;
}

// 0 when `dir` opens for listing, else the errno value a listing would give; reads no entry.
int openable_folder(const fs::path& dir) {
  if (int e = files::check_fault(files::FsOp::list, dir)) return e;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  ::closedir(d);
  return 0;
}

// The snapshot of the transaction that ended last, when it ended committed and still describes
// `files`: transactions of a root run one at a time, so that is the newest committed one, found
// without reading the others. None when the records say otherwise.
std::optional<CommittedSnapshot> last_committed_snapshot(const fs::path& root, const std::vector<ManagedFile>& files) {
  const fs::path last_path = last_record_path(root);
  if (files::kind_of(last_path) != files::Kind::regular) return std::nullopt;
  auto last = read_json<TransactionSummary>(last_path);
  if (!last || last->status != TransactionStatus::committed) return std::nullopt;
  const fs::path manifest_path(last->manifest_path);
  if (!inside_folder(manifest_path, snapshots_dir(root)) || files::kind_of(manifest_path) != files::Kind::regular) {
    return std::nullopt;
  }
  auto manifest = read_json<TransactionManifest>(manifest_path);
  if (!manifest || manifest->transaction_id != last->transaction_id ||
      manifest->status != TransactionStatus::committed || !validate_manifest_files(*manifest, files)) {
    return std::nullopt;
  }
  return CommittedSnapshot{manifest_path, std::move(manifest).value()};
}

}  // namespace

core::Result<std::optional<RecoveredTransaction>> recover_interrupted(const fs::path& root,
                                                                      const std::vector<ManagedFile>& files,
                                                                      std::string_view completed_at) {
  using Found = std::optional<RecoveredTransaction>;
  std::lock_guard lock(g_recovery_mutex);
  const fs::path active_path = active_record_path(root);
  if (files::kind_of(active_path) == files::Kind::missing) {
    // A begin killed before its active record leaves its snapshot copies behind.
    (void)remove_leftover_temps_when_idle(root, files);
    return Found();
  }
  if (files::kind_of(active_path) != files::Kind::regular) {
    if (auto read = read_open_transaction(root, files); !read) return std::move(read).take_error();
  }
  // Held for the whole recovery; a record that its transaction keeps locked is in progress.
  ActiveLock active_lock;
  if (int e = lock_active_record(active_path, active_lock)) {
    if (e == ENOENT) return Found();
    return core::err(fmt::format("读取 {} 失败: {}", path_text(active_path), files::os_error_text(e)));
  }

  auto read = read_open_transaction(root, files);
  // A busy transaction may finish and take its record away meanwhile.
  if (!read && active_lock.busy && files::kind_of(active_path) == files::Kind::missing) return Found();
  TESSALY_TRY_ASSIGN(OpenTransaction open, std::move(read));
  const ActiveTransaction& active = open.active;
  const fs::path manifest_path(active.manifest_path);
  TransactionManifest manifest = std::move(open.manifest);

  RecoveredTransaction found;
  if (active_lock.busy || held_by_this_process(root, active.transaction_id)) {
    found.action = RecoveryAction::in_progress;
    found.summary = summary_from_manifest(manifest_path, manifest);
    return Found(std::move(found));
  }

  // The transaction is abandoned and its record locked here, so no begin passes its check and no
  // other recovery acts until the record is gone: no transaction writes meanwhile.
  found.removed_temps = remove_leftover_temps(root, files);

  if (ended(manifest.status)) {
    TESSALY_TRY(write_last_summary(root, manifest_path, manifest));
    TESSALY_TRY(remove_active_transaction(root));
    found.action = RecoveryAction::closed;
    found.summary = summary_from_manifest(manifest_path, manifest);
    return Found(std::move(found));
  }

  ConfigTransaction tx(root, manifest_path, std::move(manifest), files);
  TESSALY_TRY(tx.rollback(completed_at, kInterruptedReason));
  found.action = RecoveryAction::rolled_back;
  found.summary = summary_from_manifest(tx.manifest_path, tx.manifest);
  return Found(std::move(found));
}

core::Result<std::optional<TransactionSummary>> last_transaction(const fs::path& root) {
  const fs::path path = last_record_path(root);
  if (files::kind_of(path) != files::Kind::regular) return std::optional<TransactionSummary>();
  TESSALY_TRY_ASSIGN(TransactionSummary summary, read_json<TransactionSummary>(path));
  return std::optional<TransactionSummary>(std::move(summary));
}

std::optional<std::string> damaged_transaction_record(const fs::path& root, const std::vector<ManagedFile>& files) {
  if (files::kind_of(active_record_path(root)) == files::Kind::missing) return std::nullopt;
  auto open = read_open_transaction(root, files);
  if (open) return std::nullopt;
  // Gone meanwhile: the transaction that held it finished.
  if (files::kind_of(active_record_path(root)) == files::Kind::missing) return std::nullopt;
  return open.error();
}

bool active_transaction_failed(const fs::path& root) {
  const fs::path active_path = active_record_path(root);
  if (files::kind_of(active_path) == files::Kind::missing) return false;
  auto active = read_json<ActiveTransaction>(active_path);
  if (!active) return true;
  auto manifest = read_json<TransactionManifest>(fs::path(active->manifest_path));
  if (!manifest) return true;
  return manifest->status == TransactionStatus::rollback_failed;
}

core::Result<std::optional<CommittedSnapshot>> latest_committed_snapshot(const fs::path& root,
                                                                         const std::vector<ManagedFile>& files) {
  using Found = std::optional<CommittedSnapshot>;
  const fs::path folder = snapshots_dir(root);
  if (files::kind_of(folder) != files::Kind::directory) return Found();

  // A folder that cannot be listed fails the query, also when the last record answers it.
  if (int e = openable_folder(folder)) return core::err(fmt::format("读取事务快照失败: {}", files::os_error_text(e)));
  if (auto last = last_committed_snapshot(root, files)) return Found(std::move(*last));
  std::vector<std::string> names;
  if (int e = files::list_dir(folder, names)) {
    return core::err(fmt::format("读取事务快照失败: {}", files::os_error_text(e)));
  }

  // The newest one kept while reading: one manifest in memory at a time, whatever the history.
  Found best;
  for (const auto& name : names) {
    fs::path candidate = folder / name / kManifestName;
    if (files::kind_of(candidate) != files::Kind::regular) continue;
    auto manifest = read_json<TransactionManifest>(candidate);
    if (!manifest || manifest->status != TransactionStatus::committed) continue;
    if (!validate_manifest_files(*manifest, files)) continue;
    // Of equal ones, the one listed last.
    if (best && created_before(*manifest, best->manifest)) continue;
    best = CommittedSnapshot{std::move(candidate), std::move(manifest).value()};
  }
  return best;
}

core::Result<IntactSnapshot> latest_intact_committed_snapshot(const fs::path& root,
                                                              const std::vector<ManagedFile>& files) {
  IntactSnapshot found;
  TESSALY_TRY_ASSIGN(std::optional<CommittedSnapshot> newest, latest_committed_snapshot(root, files));
  if (!newest) return found;
  auto checked = check_snapshot(newest->manifest_path, newest->manifest, files);
  if (checked) {
    found.snapshot = std::move(newest);
    return found;
  }
  // Only when the newest is damaged: every committed one, newest first, until one is intact.
  std::vector<std::string> names;
  if (int e = files::list_dir(snapshots_dir(root), names)) {
    return core::err(fmt::format("读取事务快照失败: {}", files::os_error_text(e)));
  }
  std::vector<CommittedSnapshot> candidates;
  for (const auto& name : names) {
    fs::path candidate = snapshots_dir(root) / name / kManifestName;
    if (files::kind_of(candidate) != files::Kind::regular) continue;
    auto manifest = read_json<TransactionManifest>(candidate);
    if (!manifest || manifest->status != TransactionStatus::committed) continue;
    if (!validate_manifest_files(*manifest, files)) continue;
    candidates.push_back(CommittedSnapshot{std::move(candidate), std::move(manifest).value()});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const CommittedSnapshot& a, const CommittedSnapshot& b) {
    return created_before(b.manifest, a.manifest);
  });
  for (CommittedSnapshot& candidate : candidates) {
    auto fault = check_snapshot(candidate.manifest_path, candidate.manifest, files);
    if (fault) {
      found.snapshot = std::move(candidate);
      return found;
    }
    found.damaged.push_back(fmt::format("{}（{}）", path_text(candidate.manifest_path), fault.error()));
  }
  return found;
}

}  // namespace tessaly::transaction
