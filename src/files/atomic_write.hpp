#pragma once

// Whole-file replacement that survives crashes: the content goes to a hidden temporary file
// beside the target, which is flushed, renamed over the target, and the directory flushed.
// The temporary file is locked (flock, exclusive) from its creation to its rename, so that a
// clean-up of the leftovers of killed writes can tell them from writes still running.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_ops.hpp"

namespace tessaly::files {

// The path a chain of symbolic links at `path` finally names (the path itself when it is no
// link): where a write through the link lands, and what a removal keeping the link removes.
std::filesystem::path resolve_link_chain(const std::filesystem::path& path);

// Where a write or a removal through `path`, a file of the user's that a link may name (a dotfile
// manager's), acts: the end of the link chain, when it is a regular file or nothing, and behind a
// link in an existing folder that this user owns. 0 with `dest` set to it; otherwise `dest` names
// the end and the answer is EISDIR for a directory, kNotRegularFile for a device, a FIFO or a
// socket, ELOOP for a chain that does not end, kNotOwnedFolder, or the errno value of a look that
// failed. Never follows anything for a write of the program's own files: those replace a link.
int link_destination(const std::filesystem::path& path, std::filesystem::path& dest);

// A new name for a temporary file of a write of the file named `target_name`:
// ".{target_name}.{32 lower-case hex digits}.tmp".
std::string temp_name_for(std::string_view target_name);
// The target name in a name that temp_name_for gives; none for any other name.
std::optional<std::string_view> temp_target_of(std::string_view name);
bool is_temp_name_for(std::string_view name, std::string_view target_name);

// A temporary file made by create_locked_temp: open for writing and locked while `fd` is open.
struct LockedTemp {
  UniqueFd fd;
  std::filesystem::path path;
};

// Creates in `dir` a new temporary file (never an existing one, never through a link) for a write
// of `target_name`, with `mode` less umask, and locks it. A clean-up may take a file in the moment
// between its creation and the lock for a leftover: a file found unlinked once locked is given up
// for a new one. 0 or an errno value; `out.path` names the last file tried either way.
int create_locked_temp(const std::filesystem::path& dir, std::string_view target_name, unsigned mode, LockedTemp& out);

// Removes from `dir` the files whose names `ours` accepts that no writer holds locked (flock) any
// more: regular files on the directory's file system only, never a link; every other entry stays.
// The directory is flushed when something was removed. Returns the removed paths; a directory that
// cannot be read gives none.
std::vector<std::filesystem::path> remove_unheld_files(const std::filesystem::path& dir,
                                                       const std::function<bool(std::string_view)>& ours);

// remove_unheld_files for the temporary files of writes of the named targets.
std::vector<std::filesystem::path> remove_abandoned_temps(const std::filesystem::path& dir,
                                                          const std::vector<std::string>& target_names);

// The step of atomic_write that failed.
enum class WriteStep {
  target,         // the target has no file name or directory
  make_dir,       // creating the directory (`path`)
  name,           // the file name is "." or ".."
  destination,    // a link at the target leads where no write goes (`path`, see link_destination)
  prepare,        // the caller's `prepare` refused
  create_temp,    // creating or locking the temporary file (`path`)
  write,          // writing it
  sync_file,      // flushing it
  before_rename,  // the caller's `before_rename` refused
  rename,         // renaming it over the target
  sync_dir,       // flushing the directory (`path`); the target already holds the new content
};

struct WriteFailure {
  WriteStep step;
  int error;                   // an errno value, or what the caller's hook gave
  std::filesystem::path path;  // what the step acted on
};

struct AtomicWriteOptions {
  // The file holds a secret: created 0600 from the start, so it is never readable by others.
  bool owner_only = false;
  // The permission bits to create the file with (less umask); at most 0666 (0600 with owner_only).
  unsigned mode = 0666;
  // When set, the new file stays locked (flock, exclusive) after it takes the target's name and
  // stays open: its descriptor (close-on-exec) is handed back here, -1 after a failure.
  int* locked_fd = nullptr;
  // For a file of the user's: a symbolic link at the target is followed and the file it points at
  // is replaced, where link_destination allows it. Otherwise (the program's own files) whatever is
  // at the target, a link included, is replaced itself.
  bool follow_link = false;
  // Called with the file the write replaces (the end of a link chain at the target) once its
  // directory exists, before anything is written; a value other than 0 stops the write.
  std::function<int(const std::filesystem::path& dest)> prepare;
  // Called with the same file just before the rename; a value other than 0 stops the write and
  // leaves the file as it is.
  std::function<int(const std::filesystem::path& dest)> before_rename;
  // When set, a regular file at the target and the new file swap names in one step
  // (renameat2 RENAME_EXCHANGE; with no file there, the name is taken only while it stays free,
  // RENAME_NOREPLACE), and this is called with the file that was replaced, under the temporary
  // name now (none: there was none; the target: a file took the free name first). A value other
  // than 0 puts the replaced file back (step before_rename); a file another program renamed to the
  // target meanwhile is kept in its place. Where the file system cannot swap, a plain rename.
  std::function<int(const std::optional<std::filesystem::path>& replaced)> check_replaced;
};

// Replaces `target` with `content`, creating missing parent directories. The new file is `mode`
// less umask and never looser than an existing target's permission bits. A symbolic link at
// `target` is replaced, or with `follow_link` kept: then the file it points at is replaced.
// None when written.
std::optional<WriteFailure> atomic_write(const std::filesystem::path& target, std::string_view content,
                                         const AtomicWriteOptions& options = {});

}  // namespace tessaly::files
