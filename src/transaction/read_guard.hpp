#pragma once

// The read-modify-write guard of the transaction layer (ScopedReadVersion): a write or removal of a
// file that this thread read stops when another program changed the file since, and the removal
// that respects it. Every other file-system call is the file unit's own (files/file_ops.hpp).

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "files/file_ops.hpp"

namespace tessaly::transaction {

// A path as UTF-8 text, invalid byte sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

namespace fsops {

// Removes the entry at `path` itself, or with `follow_link` (a file of the user's) the file a link
// at `path` leads to, where files::link_destination allows it (else its answer). EAGAIN, removing
// nothing, when that is the file of the read-modify-write that this thread runs (see
// ScopedReadVersion) and it changed since it was read.
int remove_file(const std::filesystem::path& path, bool follow_link = false);

// The version of one file that a read-modify-write on this thread began from: while this object
// lives, changed_since_read tells whether the file still holds it.
class ScopedReadVersion {
 public:
  // `path` names the file itself (no link); `bytes` is its content then, none when it was absent.
  ScopedReadVersion(std::filesystem::path path, std::optional<std::string> bytes);
  ~ScopedReadVersion();
  ScopedReadVersion(const ScopedReadVersion&) = delete;
  ScopedReadVersion& operator=(const ScopedReadVersion&) = delete;

  // Whether changed_since_read found the file changed.
  bool changed() const { return changed_; }

 private:
  friend bool changed_since_read(const std::filesystem::path& path);
  friend bool replaced_other_version(const std::filesystem::path& path,
                                     const std::optional<std::filesystem::path>& replaced);
  std::filesystem::path path_;
  std::optional<std::string> bytes_;
  bool changed_ = false;
  ScopedReadVersion* previous_;
};

// True when `path` is the file of this thread's ScopedReadVersion and it no longer holds the
// version read (replaced, rewritten, created or removed by someone else since); false for any other
// path and outside one.
bool changed_since_read(const std::filesystem::path& path);

// The same for the file that a write of `path` has just replaced, found now at `replaced` (none:
// there was no file): true when it is not the version read.
bool replaced_other_version(const std::filesystem::path& path, const std::optional<std::filesystem::path>& replaced);

}  // namespace fsops
}  // namespace tessaly::transaction
