#pragma once

// Deletion of the data root with everything below it. The walk stays on the root's file system:
// a folder below it that is a mount point (another device, or a bind mount of the same one)
// stops the deletion, and when the mount table shows one, before anything is removed. It never
// follows a link (a link is removed as itself) and works iteratively: its memory grows with the
// depth (a few words a level) plus one path, never with depth times path length, and it keeps at
// most kOpenLevels folders open.

#include <cstddef>
#include <filesystem>
#include <string>

namespace tessaly::status {

struct RemovalFailure {
  int error = 0;              // 0: removed (or there was nothing); else an errno value
  std::string foreign_mount;  // with EXDEV: the mount point met, relative to the root
};

inline constexpr std::size_t kOpenLevels = 32;

// Removes `root` (a folder, or any other entry as itself). A root that is a link to a folder is
// resolved once: that folder is emptied (no link below it followed) and the link removed. An entry that vanishes
// meanwhile counts as removed. Every entry passes the transaction fault hook (FsOp::remove) first.
RemovalFailure remove_data_tree(const std::filesystem::path& root);

}  // namespace tessaly::status
