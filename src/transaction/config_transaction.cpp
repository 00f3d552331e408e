#include "transaction/config_transaction.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/path_components.hpp"
#include "core/text.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/snapshot_history.hpp"

namespace tessaly::transaction {

namespace fs = std::filesystem;

namespace {

// Transactions begun by this process and not yet finished, as (root, id).
std::mutex g_held_mutex;
std::multiset<std::pair<std::string, std::string>> g_held;

std::pair<std::string, std::string> held_key(const fs::path& root, std::string_view id) {
  return {root.lexically_normal().string(), std::string(id)};
}

void hold(const fs::path& root, std::string_view id) {
  std::lock_guard lock(g_held_mutex);
  g_held.insert(held_key(root, id));
}

void unhold(const fs::path& root, std::string_view id) {
  std::lock_guard lock(g_held_mutex);
  auto it = g_held.find(held_key(root, id));
  if (it != g_held.end()) g_held.erase(it);
}

// Transactions of this process that record their writes (held, not rolling back).
std::mutex g_recording_mutex;
std::vector<ConfigTransaction*> g_recording;
std::atomic<int> g_recording_count{0};
// Set while this thread records a write: the manifest write it makes records nothing.
thread_local bool t_recording_write = false;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_transaction_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

bool valid_file_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string backup_name(std::string_view id) { return fmt::format("{}.bak", id); }

bool is_secret(std::string_view id) { return id == kRouterSecretId; }

// The user's own file, which a link may name: written and removed through the link. The others are
// the program's: a link there is replaced or removed itself.
bool is_users_file(std::string_view id) { return id == kCodexConfigId; }

// The undo that `files` give the file `id`; none when they give none.
ContentUndo undo_of(const std::vector<ManagedFile>& files, std::string_view id) {
  const auto file = std::find_if(files.begin(), files.end(), [&](const ManagedFile& f) { return f.id == id; });
  return file == files.end() ? nullptr : file->undo;
}

core::Result<std::string> created_order_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return core::err("生成事务顺序失败: second time provided was later than self");
  unsigned __int128 value = static_cast<unsigned __int128>(ns);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

core::Result<SnapshotFile> snapshot_one(const fs::path& snapshot_dir, const ManagedFile& file) {
  SnapshotFile entry;
  entry.id = file.id;
  entry.target_path = path_text(file.path);
  entry.written_sha256.emplace();
  entry.replaced_sha256.emplace();
  files::Kind kind = files::kind_of(file.path);
  // A link at one of the program's files that leads to no regular file holds none of its content:
  // the change replaces the link, and a rollback removes what is there then.
  std::error_code ec;
  if (kind != files::Kind::regular && !is_users_file(file.id) && fs::is_symlink(fs::symlink_status(file.path, ec))) {
    kind = files::Kind::missing;
  }
  switch (kind) {
    case files::Kind::missing: entry.existed = false; return entry;
    case files::Kind::regular: break;
    default: return core::err(fmt::format("受管配置路径不是普通文件: {}", path_text(file.path)));
  }
  std::string bytes;
  if (int e = files::read_file(file.path, bytes)) {
    return core::err(fmt::format("读取 {} 快照失败: {}", file.id, files::os_error_text(e)));
  }
  std::string name = backup_name(file.id);
  // The backup is never readable by more than the file it copies.
  struct stat st {};
  unsigned mode = ::stat(file.path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode) & 0666u : 0600u;
  TESSALY_TRY(managed_write(snapshot_dir / name, bytes, {.owner_only = is_secret(file.id), .mode = mode}));
  entry.existed = true;
  entry.backup_file = name;
  entry.sha256 = core::sha256_hex(bytes);
  return entry;
}

// What replacedSha256 records for a file that was not there.
constexpr std::string_view kNoFileDigest = "none";

bool holds_one_of(const std::optional<std::string>& digest, const std::vector<std::string>& digests) {
  return digest && std::find(digests.begin(), digests.end(), *digest) != digests.end();
}

// The SHA-256 of a regular file's bytes; none when it is no regular file or cannot be read.
std::optional<std::string> digest_of(const fs::path& path) {
  std::string bytes;
  if (files::read_file(path, bytes) != 0) return std::nullopt;  // refuses what is no regular file
  return core::sha256_hex(bytes);
}

// Whether the file holds the bytes it had at the transaction's begin, or is missing as it was then.
bool holds_its_begin(const SnapshotFile& entry) {
  if (!entry.existed) return files::kind_of(entry.target_path) == files::Kind::missing;
  return entry.sha256 && digest_of(entry.target_path) == entry.sha256;
}

}  // namespace

bool names_key_by_no_digest(const fs::path& path) {
  std::string bytes;
  if (files::read_file(path, bytes) != 0) return false;
  auto state = core::parse_json(bytes);
  if (!state || !state->is_object() || !state->contains("keyPath") || !(*state)["keyPath"].is_string()) return false;
  return !state->contains("keySha256") || !(*state)["keySha256"].is_string();
}

namespace {

ActiveTransaction active_record_for(const fs::path& manifest_path, const TransactionManifest& manifest) {
  ActiveTransaction active;
  active.schema_version = kTransactionSchemaVersion;
  active.transaction_id = manifest.transaction_id;
  active.manifest_path = path_text(manifest_path);
  return active;
}

// Writes the active record already locked (see ManagedWriteOptions::locked_fd); the lock is held
// through `fd` for the transaction's life, so recovery in another process leaves it alone.
core::Status write_locked_active_record(const fs::path& root, const ActiveTransaction& record, int& fd) {
  return managed_write(active_record_path(root), core::to_pretty(to_json(record)) + "\n",
                       {.owner_only = true, .locked_fd = &fd});
}

// Whether the active record at `root` names another transaction than `id` (a missing or
// unreadable record names none).
bool active_record_names_other(const fs::path& root, std::string_view id) {
  if (files::kind_of(active_record_path(root)) == files::Kind::missing) return false;
  auto active = read_json<ActiveTransaction>(active_record_path(root));
  return active && active->transaction_id != id;
}

// Opens and locks (flock, exclusive, not waiting) the root's lock file; 0 with the descriptor in
// `fd`, EWOULDBLOCK when another transaction holds it, or another errno value. A lock file
// replaced while it was being locked is locked again.
int claim_root(const fs::path& path, int& fd) {
  fd = -1;
  for (int tries = 0; tries < 8; ++tries) {
    int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0) return errno;
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(opened);
      return e;
    }
    struct stat held {
    }, now{};
    if (::fstat(opened, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      fd = opened;
      return 0;
    }
    ::close(opened);
  }
  return EAGAIN;
}

// A backup's bytes, checked against the manifest, and its permission bits.
struct Backup {
  std::string bytes;
  unsigned mode = 0600;
};

core::Result<Backup> read_backup(const fs::path& snapshot_dir, const SnapshotFile& entry) {
  if (!entry.backup_file) return core::err(fmt::format("事务快照缺少 {} 的备份文件名", entry.id));
  const std::string& name = *entry.backup_file;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return core::err(fmt::format("事务快照备份路径无效: {}", name));
  }
  Backup backup;
  if (int e = files::read_file(snapshot_dir / name, backup.bytes)) {
    return core::err(fmt::format("读取 {} 的事务快照失败: {}", entry.id, files::os_error_text(e)));
  }
  if (!entry.sha256 || core::sha256_hex(backup.bytes) != *entry.sha256) {
    return core::err(fmt::format("{} 的事务快照校验和不一致", entry.id));
  }
  struct stat st {};
  if (::stat((snapshot_dir / name).c_str(), &st) == 0) backup.mode = static_cast<unsigned>(st.st_mode) & 0666u;
  return backup;
}

// Removes the file a change created at `target`. At a file of the user's (`follow_link`) a link that
// dangled at begin stays, the file the change created behind it goes; at the program's own files
// whatever is at `target` goes.
core::Status remove_created(const fs::path& target, bool follow_link) {
  const fs::path created = follow_link ? files::resolve_link_chain(target) : target;
  if (int e = fsops::remove_file(target, follow_link); e != 0 && e != ENOENT) {
    return core::err(fmt::format("清理 {} 失败: {}", path_text(target), files::os_error_text(e)));
  }
  return sync_parent(created.parent_path().empty() ? fs::path(".") : created.parent_path());
}

// The undo `undo` of one file, on what it holds now, in one guarded read-modify-write: another
// program's write before the rename makes it run again on the new text.
// Whether the file, holding `now`, holds only what the transaction left: one of its writes, none of
// which took in another program's text. Never for a record without both lists.
bool only_own_writes(const SnapshotFile& entry, const std::optional<std::string>& now) {
  if (!entry.written_sha256 || !entry.replaced_sha256 || !now) return false;
  const std::vector<std::string>& written = *entry.written_sha256;
  if (!holds_one_of(core::sha256_hex(*now), written)) return false;
  const std::string at_begin = entry.existed && entry.sha256 ? *entry.sha256 : std::string(kNoFileDigest);
  return std::all_of(entry.replaced_sha256->begin(), entry.replaced_sha256->end(), [&](const std::string& d) {
    return d == at_begin || std::find(written.begin(), written.end(), d) != written.end();
  });
}

// What `target` holds now; none when there is no file. "读取 {} 失败: {}".
core::Result<std::optional<std::string>> text_now(const fs::path& target) {
  std::string bytes;
  if (int e = files::read_file(target, bytes); e != 0) {
    if (e == ENOENT) return std::optional<std::string>();
    return core::err(fmt::format("读取 {} 失败: {}", path_text(target), files::os_error_text(e)));
  }
  return std::optional<std::string>(std::move(bytes));
}

core::Status undo_by_content(const fs::path& target, const SnapshotFile& entry, const std::vector<ManagedFile>& files,
                             const ContentUndo& undo, const std::optional<std::string>& begin, unsigned mode,
                             const BeginText& begin_of) {
  return change_unraced(target, [&]() -> core::Status {
    TESSALY_TRY_ASSIGN(std::optional<std::string> now, text_now(target));
    // Nobody else wrote: the bytes of begin, exactly. Otherwise the edit of what is there now.
    std::optional<std::string> wanted = begin;
    if (!only_own_writes(entry, now)) {
      TESSALY_TRY_ASSIGN(wanted, undo(files, begin, now, begin_of));
    }
    if (wanted == now) return {};
    const bool follow = is_users_file(entry.id);
    if (!wanted) return remove_created(target, follow);
    return managed_write(target, *wanted, {.owner_only = is_secret(entry.id), .mode = mode, .follow_link = follow});
  });
}

// How often an undo runs that keeps finding the transaction's entries back after it.
constexpr int kUndoRuns = 3;

// undo_by_content, checked after it as a clean is: another program that read the file while the
// transaction's entries were in it and renamed its text after the undo brings them back. The undo
// then runs again on that text; a file that still holds them after kUndoRuns runs fails it.
core::Status undo_checked(const fs::path& target, const SnapshotFile& entry, const std::vector<ManagedFile>& files,
                          const ContentUndo& undo, const std::optional<std::string>& begin, unsigned mode,
                          const BeginText& begin_of) {
  for (int run = 1;; ++run) {
    TESSALY_TRY(undo_by_content(target, entry, files, undo, begin, mode, begin_of));
    TESSALY_TRY_ASSIGN(std::optional<std::string> now, text_now(target));
    if (now == begin) return {};
    TESSALY_TRY_ASSIGN(std::optional<std::string> wanted, undo(files, begin, now, begin_of));
    if (wanted == now) return {};
    if (run >= kUndoRuns) {
      return core::err(fmt::format("{} 撤销后又被其他程序写回了本次配置事务的设置，撤销未完成", path_text(target)));
    }
  }
}

}  // namespace

namespace {

// The snapshot folders a clean-up of leftovers looks in: all, or the named ones only.
struct SnapshotScope {
  bool all = true;
  std::vector<std::string> names;
};

std::vector<fs::path> remove_leftover_temps_in(const fs::path& root, const std::vector<ManagedFile>& files,
                                               const SnapshotScope& scope) {
  // Directory -> the names of the targets written there.
  std::map<std::string, std::pair<fs::path, std::vector<std::string>>> targets;
  auto add = [&](const fs::path& target) {
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    auto& entry = targets[dir.lexically_normal().string()];
    entry.first = dir;
    entry.second.push_back(target.filename().string());
  };
  for (const auto& f : files) {
    add(f.path);
    if (!is_users_file(f.id)) continue;
    if (fs::path behind = files::resolve_link_chain(f.path); behind != f.path) add(behind);
  }
  add(active_record_path(root));
  add(last_record_path(root));

  std::vector<std::string> snapshot_names{kManifestName};
  for (const auto& f : files) snapshot_names.push_back(backup_name(f.id));
  std::vector<std::string> snapshots = scope.names;
  if (scope.all) (void)files::list_dir(snapshots_dir(root), snapshots);
  for (const auto& name : snapshots) {
    const fs::path dir = snapshots_dir(root) / name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    targets[dir.lexically_normal().string()] = {dir, snapshot_names};
  }

  std::vector<fs::path> removed;
  for (const auto& [key, entry] : targets) {
    for (auto& path : files::remove_abandoned_temps(entry.first, entry.second)) removed.push_back(std::move(path));
  }
  return removed;
}

// The root's lock file names the transaction whose begin ran last, the one snapshot folder that
// can hold what a killed write left ("." when none can). A file without such a name (one that an
// older version left empty) leaves every folder to look in.
constexpr std::string_view kNothingLeft = ".";

void note_in_lock(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return;
  (void)!::pwrite(fd, text.data(), text.size(), 0);
}

SnapshotScope scope_in_lock(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  const std::string_view text(buf, static_cast<std::size_t>(n));
  if (text == kNothingLeft) return {false, {}};
  if (!valid_transaction_id(text)) return {};
  return {false, {std::string(text)}};
}

}  // namespace

std::vector<fs::path> remove_leftover_temps(const fs::path& root, const std::vector<ManagedFile>& files) {
  return remove_leftover_temps_in(root, files, {});
}

std::vector<fs::path> remove_leftover_temps_when_idle(const fs::path& root, const std::vector<ManagedFile>& files) {
  if (files::kind_of(snapshots_dir(root)) != files::Kind::directory) return {};
  int fd = -1;
  if (claim_root(lock_file_path(root), fd) != 0) return {};
  // No transaction can begin while the claim is held, and none is open: only the folder of the
  // begin that ran last can hold leftovers, whatever the length of the history.
  std::vector<fs::path> removed;
  if (files::kind_of(active_record_path(root)) == files::Kind::missing) {
    const SnapshotScope scope = scope_in_lock(fd);
    removed = remove_leftover_temps_in(root, files, scope);
    // After a look into every folder, none is left to look into; a named one stays named, so that
    // a read that finds nothing to take away changes nothing.
    if (scope.all) note_in_lock(fd, kNothingLeft);
  }
  ::close(fd);
  return removed;
}

bool held_by_this_process(const fs::path& root, std::string_view transaction_id) {
  std::lock_guard lock(g_held_mutex);
  return g_held.count(held_key(root, transaction_id)) > 0;
}

core::Status validate_managed_files(const std::vector<ManagedFile>& files) {
  if (files.empty()) return core::err("配置事务没有受管文件");
  std::set<std::string> seen;
  for (const auto& f : files) {
    if (!valid_file_id(f.id)) return core::err(fmt::format("受管文件 ID 无效: {}", f.id));
    if (!seen.insert(f.id).second) return core::err(fmt::format("受管文件 ID 重复: {}", f.id));
  }
  return {};
}

core::Status check_recordable_paths(const fs::path& root, const std::vector<ManagedFile>& files) {
  auto recordable = [](const fs::path& path) -> core::Status {
    if (core::is_valid_utf8(path.native())) return {};
    return core::err(fmt::format(fmt::runtime(kUnrecordablePathText), path_text(path)));
  };
  TESSALY_TRY(recordable(root));
  for (const auto& f : files) TESSALY_TRY(recordable(f.path));
  return {};
}

core::Status validate_manifest_files(const TransactionManifest& manifest, const std::vector<ManagedFile>& files) {
  TESSALY_TRY(validate_managed_files(files));
  if (manifest.schema_version != kTransactionSchemaVersion) {
    return core::err(fmt::format("不支持的事务清单版本: {}", manifest.schema_version));
  }
  if (manifest.files.size() != files.size()) return core::err("事务清单受管文件数量不一致");
  for (const auto& f : files) {
    const SnapshotFile* entry = nullptr;
    for (const auto& e : manifest.files) {
      if (e.id == f.id) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) return core::err(fmt::format("事务清单缺少受管文件: {}", f.id));
    if (!core::same_path_components(fs::path(entry->target_path), f.path)) {
      return core::err(fmt::format("事务清单目标路径不一致: {}", f.id));
    }
  }
  return {};
}

core::Status check_snapshot(const fs::path& manifest_path, const TransactionManifest& manifest,
                            const std::vector<ManagedFile>& files) {
  TESSALY_TRY(validate_manifest_files(manifest, files));
  const fs::path snapshot_dir = manifest_path.parent_path();
  for (const auto& entry : manifest.files) {
    if (entry.existed) TESSALY_TRY(read_backup(snapshot_dir, entry));
  }
  return {};
}

core::Result<bool> restore_by_undo(const fs::path& target, std::string_view file_id,
                                   const std::vector<ManagedFile>& files, const std::optional<std::string>& begin,
                                   unsigned mode, const BeginText& begin_of) {
  const ContentUndo undo = undo_of(files, file_id);
  if (!undo) return false;
  // No digests of writes: the edit always runs.
  SnapshotFile entry;
  entry.id = std::string(file_id);
  entry.existed = begin.has_value();
  TESSALY_TRY(undo_checked(target, entry, files, undo, begin, mode, begin_of));
  return true;
}

namespace {

// What each file of `manifest` held at its begin, from the backups in `snapshot_dir`.
BeginText begin_text_of(const fs::path& snapshot_dir, const TransactionManifest& manifest) {
  return [snapshot_dir, &manifest](std::string_view id) -> std::optional<std::string> {
    for (const auto& e : manifest.files) {
      if (e.id != id || !e.existed) continue;
      auto backup = read_backup(snapshot_dir, e);
      if (backup) return std::move(backup).value().bytes;
    }
    return std::nullopt;
  };
}

}  // namespace

core::Status restore_manifest_files(const fs::path& manifest_path, const TransactionManifest& manifest,
                                    const std::vector<ManagedFile>& files) {
  TESSALY_TRY(validate_manifest_files(manifest, files));
  const fs::path snapshot_dir = manifest_path.parent_path();
  if (snapshot_dir.empty()) return core::err(fmt::format("事务清单目录无效: {}", path_text(manifest_path)));

  // A fault of the snapshot itself ends the restore; a file that cannot be written back or
  // removed does not keep the others from being restored, and all such failures are reported.
  std::vector<std::string> failures;
  const BeginText begin_of = begin_text_of(snapshot_dir, manifest);
  // A state of an older version names its key file by no digest, and pairs itself with whatever
  // key file it finds, so no moment pairs a state with another state's key: the key file goes back
  // before the state (whose digest refuses it until then), and over an older state that is to
  // change, a key file that is to change goes first, and comes back after the state.
  std::vector<const SnapshotFile*> order;
  const auto is_state = [](const SnapshotFile& e) { return e.id == kRuntimeStateId; };
  const auto state_entry = std::find_if(manifest.files.begin(), manifest.files.end(), is_state);
  const bool older_state_changes = state_entry != manifest.files.end() &&
                                   names_key_by_no_digest(state_entry->target_path) && !holds_its_begin(*state_entry);
  for (const auto& entry : manifest.files) {
    if (is_secret(entry.id) != older_state_changes) order.push_back(&entry);
  }
  for (const auto& entry : manifest.files) {
    if (is_secret(entry.id) == older_state_changes) order.push_back(&entry);
  }
  // Every backup the restore needs is read before any file is touched: a snapshot that does not fit
  // changes nothing. A file of the program's alone that holds its bytes of begin needs none.
  std::map<std::string, Backup> backups;
  for (const auto& entry : manifest.files) {
    if (!entry.existed) continue;
    if (!undo_of(files, entry.id)) {
      const std::optional<std::string> current = entry.sha256 ? digest_of(entry.target_path) : std::nullopt;
      if (current && current == entry.sha256) continue;
    }
    TESSALY_TRY_ASSIGN(backups[entry.id], read_backup(snapshot_dir, entry));
  }
  if (older_state_changes) {
    for (const auto& entry : manifest.files) {
      if (!is_secret(entry.id) || holds_its_begin(entry)) continue;
      if (int e = fsops::remove_file(entry.target_path); e != 0 && e != ENOENT) {
        return core::err(fmt::format("清理 {} 失败: {}", path_text(entry.target_path), files::os_error_text(e)));
      }
    }
  }
  for (const SnapshotFile* file : order) {
    const SnapshotFile& entry = *file;
    const fs::path target(entry.target_path);
    // A rollback or a restore of a file with an undo of its own edits what the file holds now; the
    // others are the program's alone and get their bytes of begin back.
    const ContentUndo undo = undo_of(files, entry.id);
    if (entry.existed) {
      // A file that still held the bytes it had at begin is left alone: rewriting it could only
      // fail (a read-only folder) or change nothing.
      const auto kept = backups.find(entry.id);
      if (kept == backups.end()) continue;
      const Backup& backup = kept->second;
      if (undo) {
        if (auto undone = undo_checked(target, entry, files, undo, backup.bytes, backup.mode, begin_of); !undone) {
          failures.push_back(undone.error());
        }
        continue;
      }
      // The backup carries the file's bits at begin: a file deleted since comes back with them.
      if (auto written = managed_write(
              target, backup.bytes,
              {.owner_only = is_secret(entry.id), .mode = backup.mode, .follow_link = is_users_file(entry.id)});
          !written) {
        failures.push_back(written.error());
      }
    } else {
      if (undo) {
        if (auto undone = undo_checked(target, entry, files, undo, std::nullopt, 0600, begin_of); !undone) {
          failures.push_back(undone.error());
        }
        continue;
      }
      // A link at one of the program's files is removed itself, whatever it leads to.
      std::error_code ec;
      const bool own_link = !is_users_file(entry.id) && fs::is_symlink(fs::symlink_status(target, ec));
      switch (own_link ? files::Kind::regular : files::kind_of(target)) {
        case files::Kind::missing: continue;
        case files::Kind::regular: break;
        default: failures.push_back(fmt::format("无法清理非文件路径: {}", path_text(target))); continue;
      }
      if (auto removed = remove_created(target, is_users_file(entry.id)); !removed) failures.push_back(removed.error());
    }
  }
  if (failures.empty()) return {};
  std::string joined = failures.front();
  for (std::size_t i = 1; i < failures.size(); ++i) joined += "; " + failures[i];
  return core::err(std::move(joined));
}

core::Status check_undone_files(const fs::path& manifest_path, const TransactionManifest& manifest,
                                const std::vector<ManagedFile>& files) {
  const fs::path snapshot_dir = manifest_path.parent_path();
  const BeginText begin_of = begin_text_of(snapshot_dir, manifest);
  for (const auto& entry : manifest.files) {
    const ContentUndo undo = undo_of(files, entry.id);
    if (!undo) continue;
    std::optional<std::string> begin;
    unsigned mode = 0600;
    if (entry.existed) {
      TESSALY_TRY_ASSIGN(Backup backup, read_backup(snapshot_dir, entry));
      begin = std::move(backup.bytes);
      mode = backup.mode;
    }
    const fs::path target(entry.target_path);
    TESSALY_TRY_ASSIGN(std::optional<std::string> now, text_now(target));
    if (now == begin) continue;  // the bytes of begin: nothing to redo
    TESSALY_TRY(undo_checked(target, entry, files, undo, begin, mode, begin_of));
  }
  return {};
}

core::Status record_managed_write(const fs::path& target, std::string_view content) {
  if (g_recording_count.load() == 0 || t_recording_write) return {};
  t_recording_write = true;
  struct Reset {
    ~Reset() { t_recording_write = false; }
  } reset;
  std::lock_guard lock(g_recording_mutex);
  for (ConfigTransaction* tx : g_recording) TESSALY_TRY(tx->record_write(target, content));
  return {};
}

core::Status remove_active_transaction(const fs::path& root) {
  const fs::path active = active_record_path(root);
  if (files::kind_of(active) == files::Kind::missing) return {};
  if (int e = fsops::remove_file(active)) {
    return core::err(fmt::format("清理活动事务记录 {} 失败: {}", path_text(active), files::os_error_text(e)));
  }
  return sync_parent(root);
}

TransactionSummary summary_from_manifest(const fs::path& manifest_path, const TransactionManifest& manifest) {
  TransactionSummary s;
  s.schema_version = kTransactionSchemaVersion;
  s.transaction_id = manifest.transaction_id;
  s.operation = manifest.operation;
  s.status = manifest.status;
  s.manifest_path = path_text(manifest_path);
  s.completed_at = manifest.completed_at;
  s.failure = manifest.failure;
  return s;
}

core::Status write_last_summary(const fs::path& root, const fs::path& manifest_path,
                                const TransactionManifest& manifest) {
  return write_json(last_record_path(root), summary_from_manifest(manifest_path, manifest));
}

core::Result<ConfigTransaction> ConfigTransaction::begin(const fs::path& root, std::string_view transaction_id,
                                                         std::string_view operation, std::string_view created_at,
                                                         std::string_view app_version,
                                                         const std::vector<ManagedFile>& files) {
  if (!valid_transaction_id(transaction_id)) return core::err("配置事务 ID 无效");
  TESSALY_TRY(validate_managed_files(files));
  TESSALY_TRY(check_recordable_paths(root, files));
  if (int e = files::make_dirs(root)) return core::err(fmt::format("创建事务目录失败: {}", files::os_error_text(e)));

  ConfigTransaction tx;
  // Claimed before the check and held until the transaction ends, so that two processes never
  // both pass the check: a second one stops here, before it snapshots or changes anything.
  const fs::path lock = lock_file_path(root);
  if (int e = claim_root(lock, tx.claim_fd_)) {
    if (e == EWOULDBLOCK) return core::err(fmt::format("OPERATION_BUSY: 另一个配置事务正在进行: {}", path_text(lock)));
    return core::err(fmt::format("锁定 {} 失败: {}", path_text(lock), files::os_error_text(e)));
  }

  const fs::path active = active_record_path(root);
  if (files::kind_of(active) != files::Kind::missing) {
    return core::err(fmt::format("检测到未完成配置事务，请先恢复: {}", path_text(active)));
  }
  // No transaction runs now, in any process: what writes of earlier ones left goes.
  (void)remove_leftover_temps(root, files);
  // Named before its folder exists, so that a clean-up after a kill finds the folder.
  note_in_lock(tx.claim_fd_, transaction_id);

  // Snapshot folders are owner-only: the backups can hold tokens of the user's other tools.
  const fs::path snapshot_dir = snapshots_dir(root) / std::string(transaction_id);
  if (int e = files::make_private_dir(snapshots_dir(root));
      e != 0 || (e = files::make_private_dir(snapshot_dir)) != 0) {
    return core::err(fmt::format("创建事务快照目录失败: {}", files::os_error_text(e)));
  }

  tx.root = root;
  tx.manifest_path = snapshot_dir / kManifestName;
  tx.files = files;

  bool active_attempted = false;
  auto take_snapshot = [&]() -> core::Status {
    for (const auto& f : files) {
      TESSALY_TRY_ASSIGN(SnapshotFile entry, snapshot_one(snapshot_dir, f));
      tx.manifest.files.push_back(std::move(entry));
    }
    TESSALY_TRY_ASSIGN(std::string order, created_order_now());
    tx.manifest.schema_version = kTransactionSchemaVersion;
    tx.manifest.transaction_id = std::string(transaction_id);
    tx.manifest.operation = std::string(operation);
    tx.manifest.created_at = std::string(created_at);
    tx.manifest.created_order = std::move(order);
    tx.manifest.app_version = std::string(app_version);
    tx.manifest.status = TransactionStatus::snapshot_created;
    TESSALY_TRY(write_json(tx.manifest_path, tx.manifest));
    // Held before the active record appears, so a recovery that sees the record sees the hold.
    hold(root, transaction_id);
    tx.held_ = true;
    active_attempted = true;
    return write_locked_active_record(root, active_record_for(tx.manifest_path, tx.manifest), tx.lock_fd_);
  };

  if (auto taken = take_snapshot(); !taken) {
    // A record that reached its name before a failed flush would point at the snapshot removed
    // below and block every later begin; take it away first.
    if (active_attempted) fsops::remove_file(active);
    files::remove_tree(snapshot_dir);
    tx.release();
    return std::move(taken).take_error();
  }
  tx.start_recording();
  return tx;
}

ConfigTransaction::ConfigTransaction(fs::path root_dir, fs::path manifest_file, TransactionManifest m,
                                     std::vector<ManagedFile> managed)
    : root(std::move(root_dir)),
      manifest_path(std::move(manifest_file)),
      manifest(std::move(m)),
      files(std::move(managed)) {}

ConfigTransaction::ConfigTransaction(ConfigTransaction&& other) noexcept
    : root(std::move(other.root)),
      manifest_path(std::move(other.manifest_path)),
      manifest(std::move(other.manifest)),
      files(std::move(other.files)),
      held_(std::exchange(other.held_, false)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      claim_fd_(std::exchange(other.claim_fd_, -1)) {
  take_recording(other);
}

ConfigTransaction& ConfigTransaction::operator=(ConfigTransaction&& other) noexcept {
  if (this != &other) {
    release();
    root = std::move(other.root);
    manifest_path = std::move(other.manifest_path);
    manifest = std::move(other.manifest);
    files = std::move(other.files);
    held_ = std::exchange(other.held_, false);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    claim_fd_ = std::exchange(other.claim_fd_, -1);
    take_recording(other);
  }
  return *this;
}

ConfigTransaction::~ConfigTransaction() { release(); }

void ConfigTransaction::start_recording() {
  std::lock_guard lock(g_recording_mutex);
  g_recording.push_back(this);
  g_recording_count.fetch_add(1);
  recording_ = true;
}

// The moved-from transaction's place among those that record their writes passes to this one.
void ConfigTransaction::take_recording(ConfigTransaction& other) {
  if (!other.recording_) return;
  std::lock_guard lock(g_recording_mutex);
  std::replace(g_recording.begin(), g_recording.end(), &other, this);
  recording_ = std::exchange(other.recording_, false);
}

void ConfigTransaction::stop_recording() {
  if (!recording_) return;
  std::lock_guard lock(g_recording_mutex);
  g_recording.erase(std::remove(g_recording.begin(), g_recording.end(), this), g_recording.end());
  g_recording_count.fetch_sub(1);
  recording_ = false;
}

core::Status ConfigTransaction::record_write(const fs::path& target, std::string_view content) {
  const auto file = std::find_if(files.begin(), files.end(),
                                 [&](const ManagedFile& f) { return core::same_path_components(f.path, target); });
  if (file == files.end()) return {};
  for (auto& entry : manifest.files) {
    if (entry.id != file->id || !entry.written_sha256) continue;
    const SnapshotFile before = entry;
    std::string digest = core::sha256_hex(content);
    std::string replaced = digest_of(target).value_or(std::string(kNoFileDigest));
    // A write of the bytes the file holds changes nothing and leaves nothing to undo: recorded, it
    // would make a text another program wrote there look like one of this transaction's.
    if (replaced == digest) return {};
    auto& written = *entry.written_sha256;
    if (std::find(written.begin(), written.end(), digest) == written.end()) written.push_back(std::move(digest));
    if (entry.replaced_sha256) {
      auto& list = *entry.replaced_sha256;
      if (std::find(list.begin(), list.end(), replaced) == list.end()) list.push_back(std::move(replaced));
    }
    if (entry == before) return {};
    if (auto saved = write_json(manifest_path, manifest); !saved) {
      entry = before;
      return saved;
    }
    return {};
  }
  return {};
}

void ConfigTransaction::release() {
  stop_recording();
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  if (claim_fd_ >= 0) {
    ::close(claim_fd_);
    claim_fd_ = -1;
  }
  if (held_) {
    unhold(root, manifest.transaction_id);
    held_ = false;
  }
}

core::Status ConfigTransaction::mark_writing() {
  manifest.status = TransactionStatus::writing;
  return write_json(manifest_path, manifest);
}

core::Status ConfigTransaction::commit(std::string_view completed_at, const std::function<core::Status()>& held) {
  // Another process may have finished this transaction (a recovery that did not see the lock):
  // then the files no longer hold what this one wrote, and success must not be reported.
  auto active = read_json<ActiveTransaction>(active_record_path(root));
  if (!active || active->transaction_id != manifest.transaction_id) {
    return core::err(fmt::format("活动事务记录已不属于本次配置事务，未能提交: {}", manifest.transaction_id));
  }
  manifest.status = TransactionStatus::committed;
  manifest.completed_at = std::string(completed_at);
  manifest.failure.reset();
  TESSALY_TRY(write_json(manifest_path, manifest));
  TESSALY_TRY(write_last_summary(root, manifest_path, manifest));
  TESSALY_TRY(remove_active_transaction(root));
  // Still holding the root: no transaction begins while older snapshots go. The pruning keeps this
  // transaction's own, which a rollback after a failed check needs.
  prune_transaction_snapshots(root, manifest.transaction_id);
  prune_numbered_snapshots(root, files);
  if (held) TESSALY_TRY(held());
  release();
  return {};
}

core::Status ConfigTransaction::rollback(std::string_view completed_at, std::string_view reason) {
  // What the restore writes is the snapshot, not a change of this transaction's.
  stop_recording();
  auto restored = restore_manifest_files(manifest_path, manifest, files);
  if (restored) {
    manifest.status = TransactionStatus::rolled_back;
    manifest.completed_at = std::string(completed_at);
    manifest.failure = std::string(reason);
    // Every file is back: a record that cannot be written (the disk that failed the change) does
    // not keep the transaction open. A manifest left at "writing" would only be rolled back
    // again, with nothing to change.
    (void)write_json(manifest_path, manifest);
    (void)write_last_summary(root, manifest_path, manifest);
    // The record of a transaction begun since (after this one was finished elsewhere) stays.
    if (!active_record_names_other(root, manifest.transaction_id)) TESSALY_TRY(remove_active_transaction(root));
    // Another program that read config.toml while this transaction's entries were in it may have
    // renamed its text over the undone file while the others and the records were written.
    restored = check_undone_files(manifest_path, manifest, files);
    if (restored) {
      release();
      return {};
    }
  }
  const std::string& error = restored.error();
  manifest.status = TransactionStatus::rollback_failed;
  manifest.completed_at = std::string(completed_at);
  manifest.failure = fmt::format("{}; rollback: {}", reason, error);
  (void)write_json(manifest_path, manifest);
  (void)write_last_summary(root, manifest_path, manifest);
  (void)write_json(active_record_path(root), active_record_for(manifest_path, manifest));
  // Left open on disk; a later recovery in this process may now retry it.
  release();
  return core::err(fmt::format("自动恢复失败: {}; 事务清单: {}", error, path_text(manifest_path)));
}

}  // namespace tessaly::transaction
