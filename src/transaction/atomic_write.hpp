#pragma once

// Whole-file replacement that survives crashes: the content goes to a hidden temporary file
// beside the target, which is flushed, renamed over the target, and the directory flushed.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::transaction {

struct AtomicWriteOptions {
  // The file holds a secret: created 0600 from the start, so it is never readable by others.
  bool owner_only = false;
  // The permission bits to create the file with (less umask), e.g. those of the file a backup
  // copies; at most 0666 (0600 with owner_only).
  unsigned mode = 0666;
  // When set, the new file is locked (flock, exclusive) before it takes the target's name and
  // stays open: its descriptor (close-on-exec) is handed back here, -1 after a failure. Another
  // process never sees the file at the target unlocked. Failure: "锁定 {} 失败: {}".
  int* locked_fd = nullptr;
};

// Replaces `target` (an absolute path) with `content`, creating missing parent directories.
// The new file is `mode` less umask (at most 0666, 0600 with owner_only) and never looser than
// an existing target's permission bits. A symbolic link at `target` is kept: the file it points at is
// replaced. Failure texts:
//   "无法确定写入目录: {}"  "创建写入目录 {} 失败: {}"  "写入文件名无效: {}"
//   "创建临时文件 {} 失败: {}"  "写入临时文件 {} 失败: {}"  "同步临时文件 {} 失败: {}"
//   "原子替换 {} 失败: {}"  and the text of sync_parent.
// A failed directory flush is reported although the target already holds the new content.
core::Status atomic_write(const std::filesystem::path& target, std::string_view content,
                          AtomicWriteOptions options = {});

// The path a chain of symbolic links at `path` finally names (the path itself when it is no
// link): where a write through the link lands, and what a removal keeping the link removes.
std::filesystem::path resolve_link_chain(const std::filesystem::path& path);

// Flushes a directory to disk. Failure: "同步目录 {} 失败: {}".
core::Status sync_parent(const std::filesystem::path& dir);

}  // namespace tessaly::transaction
