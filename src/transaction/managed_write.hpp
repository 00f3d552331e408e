#pragma once

// The transaction layer's whole-file replacement: the file unit's atomic write (files/atomic_write.hpp)
// with this layer's texts, its record of managed writes and its read-modify-write guard.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "files/atomic_write.hpp"

namespace tessaly::transaction {

struct ManagedWriteOptions {
  // The file holds a secret: created 0600 from the start, so it is never readable by others.
  bool owner_only = false;
  // The permission bits to create the file with (less umask), e.g. those of the file a backup
  // copies; at most 0666 (0600 with owner_only).
  unsigned mode = 0666;
  // When set, the new file stays locked (flock, exclusive) after it takes the target's name and
  // stays open: its descriptor (close-on-exec) is handed back here, -1 after a failure. Another
  // process never sees the file at the target unlocked.
  int* locked_fd = nullptr;
  // For a file of the user's (Codex's config.toml and auth.json): a link at the target stays and
  // the file it leads to is replaced, where files::link_destination allows it.
  bool follow_link = false;
};

// Replaces `target` (an absolute path) with `content`, creating missing parent directories.
// A managed file of a transaction that this process runs has the content's digest recorded in that
// transaction's manifest first (see ConfigTransaction). The file of this thread's change_unraced is
// compared with the version the change read just before the rename, and left alone when another
// program changed it meanwhile ("{} 在读取后已被其他程序修改").
// The new file is `mode` less umask (at most 0666, 0600 with owner_only) and never looser than
// an existing target's permission bits. A symbolic link at `target` is replaced itself unless
// `follow_link` is set. Failure texts:
//   "无法确定写入目录: {}"  "创建写入目录 {} 失败: {}"  "写入文件名无效: {}"
//   "{} 指向 {}，不是普通文件，未写入"  "{} 指向 {}，位于其他用户的目录中，未写入"
//   "{} 不是普通文件，未写入"  "{} 指向 {}，无法写入: {}"
//   "创建临时文件 {} 失败: {}"  "写入临时文件 {} 失败: {}"  "同步临时文件 {} 失败: {}"
//   "原子替换 {} 失败: {}"  and the text of sync_parent.
// A failed directory flush is reported although the target already holds the new content.
core::Status managed_write(const std::filesystem::path& target, std::string_view content,
                           ManagedWriteOptions options = {});

// Runs `change`, a read-modify-write of `target` (reading it, then writing it with managed_write or
// removing it with fsops::remove_file), so that it never replaces another version of the file than
// the one it read: another program that writes the file meanwhile (through a rename, as the Codex
// CLI does, with no lock to share) makes the write stop just before its rename or removal, and
// `change` runs again on the new text, up to `attempts` times in all. The result is that of the
// last run.
core::Status change_unraced(const std::filesystem::path& target, const std::function<core::Status()>& change,
                            int attempts = 20);

// What a write of the file unit (files::atomic_write) that failed says, by the step that failed:
// fmt texts in which {0} is the target, {1} what the step acted on and {2} the error's text. A step
// left without a text, a link's destination and the refusals of the caller's hooks say `other`.
struct WriteStepTexts {
  std::string_view target{};
  std::string_view make_dir{};
  std::string_view name{};
  std::string_view create_temp{};
  std::string_view write{};
  std::string_view sync_file{};
  std::string_view rename{};
  std::string_view sync_dir{};
  std::string_view other{};
};

// The text that `texts` give `failure`, a write of `target`.
std::string write_failure_text(const files::WriteFailure& failure, const std::filesystem::path& target,
                               const WriteStepTexts& texts);

// Flushes a directory to disk. Failure: "同步目录 {} 失败: {}".
core::Status sync_parent(const std::filesystem::path& dir);

}  // namespace tessaly::transaction
