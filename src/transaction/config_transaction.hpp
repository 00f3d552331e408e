#pragma once

// One crash-safe change of the managed files. Every user follows this order:
//   1. auto tx = ConfigTransaction::begin(root, id, operation, now, version, files);
//      (fails without changing anything and without leaving a transaction open)
//   2. tx->mark_writing();           status "writing", manifest rewritten, before any file changes
//   3. change the managed files (managed_write, or delete them)
//   4. tx->commit(now); on any failure -- also a failed commit -- tx->rollback(now, reason).
// A transaction is open on disk exactly while transaction.active.json exists in the root.
// A failed rollback leaves it open (status "rollback_failed") for recover_interrupted.
//
// Begin claims the root first (an exclusive flock on transaction.lock, held to the end), so of two
// processes that begin together one stops before taking its snapshot.
//
// While a ConfigTransaction returned by begin is alive and not finished, this process holds it,
// and an exclusive flock on transaction.active.json tells other processes so: recover_interrupted
// (here or there) reports it as in progress and never rolls it back. Destroying the object
// unfinished releases both and leaves the transaction on disk for recovery. Commit fails unless
// the active record still names this transaction.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::transaction {

class ConfigTransaction {
 public:
  // Failure texts: "配置事务 ID 无效", those of validate_managed_files and check_recordable_paths,
  // "创建事务目录失败: {}",
  // "OPERATION_BUSY: 另一个配置事务正在进行: {}", "锁定 {} 失败: {}", "检测到未完成配置事务，请先恢复: {}",
  // "创建事务快照目录失败: {}", "受管配置路径不是普通文件: {}", "读取 {} 快照失败: {}", "生成事务顺序失败: {}", and the
  // texts of the atomic and record writes.
  static core::Result<ConfigTransaction> begin(const std::filesystem::path& root, std::string_view transaction_id,
                                               std::string_view operation, std::string_view created_at,
                                               std::string_view app_version, const std::vector<ManagedFile>& files);

  // A transaction rebuilt from its records (as recovery does); not held by this process.
  ConfigTransaction(std::filesystem::path root, std::filesystem::path manifest_path, TransactionManifest manifest,
                    std::vector<ManagedFile> files);

  ConfigTransaction(ConfigTransaction&& other) noexcept;
  ConfigTransaction& operator=(ConfigTransaction&& other) noexcept;
  ConfigTransaction(const ConfigTransaction&) = delete;
  ConfigTransaction& operator=(const ConfigTransaction&) = delete;
  ~ConfigTransaction();

  // Sets the status "writing" and rewrites the manifest (step 2 above).
  core::Status mark_writing();

  // Status "committed", manifest, transaction.last.json, then removes the active record.
  // Fails first with "活动事务记录已不属于本次配置事务，未能提交: {id}" when the active record is gone or
  // names another transaction. A failure does not roll back: the caller does.
  // `held`, when given, runs last, once the records say committed and older snapshots are pruned,
  // while the root and the recording of writes are still held: it checks (and may redo) a change
  // that another program could have taken back meanwhile, and writes what is to follow only a change
  // that held. Its failure is the commit's, and the caller rolls back as after any failed commit.
  core::Status commit(std::string_view completed_at, const std::function<core::Status()>& held = {});

  // Restores the snapshot. On success: status "rolled_back", failure = reason, summary written
  // (both as far as the disk allows: every file is back), active record removed. On a failed restore E: status
  // "rollback_failed", failure
  // "{reason}; rollback: {E}", the active record written again, and the result
  // "自动恢复失败: {E}; 事务清单: {manifest path}".
  // A file with an undo is undone by that edit of what it holds then (see restore_manifest_files),
  // and checked again once the other files and the records are written (check_undone_files): a
  // file that another program keeps giving this transaction's entries back fails the rollback.
  core::Status rollback(std::string_view completed_at, std::string_view reason);

  std::filesystem::path root;
  std::filesystem::path manifest_path;
  TransactionManifest manifest;
  std::vector<ManagedFile> files;

 private:
  ConfigTransaction() = default;
  void release();
  void start_recording();
  void stop_recording();
  void take_recording(ConfigTransaction& other);
  core::Status record_write(const std::filesystem::path& target, std::string_view content);
  friend core::Status record_managed_write(const std::filesystem::path& target, std::string_view content);

  bool held_ = false;
  bool recording_ = false;  // registered for record_managed_write, from begin to the rollback or the end
  int lock_fd_ = -1;        // the locked active record, while this process runs the transaction
  int claim_fd_ = -1;       // the root's locked transaction.lock, from begin's check to the end
};

// Writes every managed file back from the snapshot described by the manifest (in manifest order),
// after checking it against `files`; files that did not exist are removed, and a file that still
// holds its backup's bytes is left alone. A file with an undo (ManagedFile::undo) is undone by that
// edit of what it holds now, in one guarded read-modify-write (change_unraced), whatever the record
// says, in a rollback and in a restore of an older committed snapshot alike: the snapshot's entries
// of the program's take the place of the current ones, and everything else stays as it is now.
// Every other file is written back whole. A fault of the snapshot (a bad entry, a backup that is
// unreadable or fails its digest) ends the restore, entries before it staying restored; a file that
// cannot be written or removed does not stop the others, and the failures are reported together,
// joined by "; ".
core::Status restore_manifest_files(const std::filesystem::path& manifest_path, const TransactionManifest& manifest,
                                    const std::vector<ManagedFile>& files);

// The undo of each file of `manifest` that has one, run again on what the file holds now and
// checked as restore_manifest_files checks it: for a restore that has written the other files and
// its records since, while another program that read the file before the undo may have renamed
// its text over it. Changes nothing when each holds what its undo leaves. Failure: the first
// fault of the snapshot or of an undo.
core::Status check_undone_files(const std::filesystem::path& manifest_path, const TransactionManifest& manifest,
                                const std::vector<ManagedFile>& files);

// Whether the snapshot that `manifest` (at `manifest_path`) describes can be restored: it describes
// exactly `files` (validate_manifest_files), and every file that existed has its backup in the
// manifest's folder, readable and holding the bytes of its digest. Reads only. Failure: the first
// fault's text ("事务快照备份路径无效: {}", "{} 的事务快照校验和不一致", ...).
core::Status check_snapshot(const std::filesystem::path& manifest_path, const TransactionManifest& manifest,
                            const std::vector<ManagedFile>& files);

// The undo of the managed file `file_id` among `files` run on `target` as a restore runs it, with
// `begin` (none: no file) as the text whose entries of the program's come back and `mode` as the
// bits of a file it creates. False, changing nothing, when the file has no undo. Failure: the undo's.
core::Result<bool> restore_by_undo(const std::filesystem::path& target, std::string_view file_id,
                                   const std::vector<ManagedFile>& files, const std::optional<std::string>& begin,
                                   unsigned mode, const BeginText& begin_of);

// Whether the install state at `path` is one of an older version's: a record that names a key file
// by no digest (`keySha256`), and so pairs itself with whatever key file it finds. A missing or
// unreadable state pairs with no key.
bool names_key_by_no_digest(const std::filesystem::path& path);

// Called by managed_write before it replaces `target`: when that is a managed file of a transaction
// this process holds, records the content's digest in its manifest (written to disk) first.
// Failure: the manifest write's text, and then the file is not to be written.
core::Status record_managed_write(const std::filesystem::path& target, std::string_view content);

// "配置事务没有受管文件", "受管文件 ID 无效: {}", "受管文件 ID 重复: {}".
core::Status validate_managed_files(const std::vector<ManagedFile>& files);

// The records name the root and the managed files by their paths as UTF-8 text, which a path that
// is not valid UTF-8 has none of: a transaction over such a path is refused before anything is
// written, with kUnrecordablePathText and the path. Looks at no file.
inline constexpr const char* kUnrecordablePathText =
    "路径不是有效的 UTF-8 文本，配置记录无法写下它，未写入任何文件: {}";
core::Status check_recordable_paths(const std::filesystem::path& root, const std::vector<ManagedFile>& files);

// The manifest describes exactly `files`: version 2, same count, each id present with the same
// path (compared component by component).
core::Status validate_manifest_files(const TransactionManifest& manifest, const std::vector<ManagedFile>& files);

// Deletes transaction.active.json (absent is fine) and flushes the root.
core::Status remove_active_transaction(const std::filesystem::path& root);

// Writes transaction.last.json from the manifest.
core::Status write_last_summary(const std::filesystem::path& root, const std::filesystem::path& manifest_path,
                                const TransactionManifest& manifest);

TransactionSummary summary_from_manifest(const std::filesystem::path& manifest_path,
                                         const TransactionManifest& manifest);

// Removes the temporary files that atomic writes killed before their rename left: those of the
// managed files (beside each, and beside the file a link at its path names), of the records in the
// root, and of the backups and manifests in the snapshot folders. Temporary files that a write in
// progress holds, and files of any other name, stay. Only for a caller that holds the root's
// transaction lock (begin) or the lock of the abandoned transaction it finishes (recovery), so
// that no transaction writes meanwhile. Returns the removed paths.
std::vector<std::filesystem::path> remove_leftover_temps(const std::filesystem::path& root,
                                                         const std::vector<ManagedFile>& files);

// remove_leftover_temps when no transaction is open and none is beginning (the root's lock is free
// and taken meanwhile), e.g. the snapshot copies of a begin killed before its active record; none
// otherwise, or when the root has no snapshot folder. Of the snapshot folders it looks only in the
// one of the begin that ran last, which the root's lock file names (in all when it names none, as
// one an older version left), so its cost does not grow with the history.
std::vector<std::filesystem::path> remove_leftover_temps_when_idle(const std::filesystem::path& root,
                                                                   const std::vector<ManagedFile>& files);

// Whether a ConfigTransaction begun by this process with this root and id is still held.
bool held_by_this_process(const std::filesystem::path& root, std::string_view transaction_id);

}  // namespace tessaly::transaction
