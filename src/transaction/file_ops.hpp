#pragma once

// Thin wrappers over the file-system calls that the transaction code makes. Every call that
// changes or reads the disk passes through `check_fault` first, so tests can make one fail (or
// stop the process) at an exact point. Production code never installs a hook.

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tessaly::transaction {

enum class FsOp {
  make_dir,     // mkdir of one missing directory
  create_temp,  // open(O_CREAT) of a temporary file
  write,        // write of file content
  sync_file,    // fsync of a file
  rename,       // rename over a target
  sync_dir,     // open + fsync of a directory
  remove,       // unlink of a file
  remove_tree,  // recursive removal of a directory
  read,         // read of a whole file
  copy,         // plain copy of a file over another
  list,         // listing of a directory
};

const char* fs_op_name(FsOp op);

// Called before each operation with the path it acts on. Return 0 to let it run, or an errno
// value to make it fail with that error without running.
using FaultHook = std::function<int(FsOp op, const std::filesystem::path& path)>;

// Installs a hook for the lifetime of the object (tests only; not thread-safe to swap).
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook);
  ~ScopedFaultHook();
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;

 private:
  FaultHook* previous_;
  FaultHook hook_;
};

// The operating system's description of an errno value, e.g. "Permission denied (os error 13)";
// "not a regular file" for kNotRegularFile.
std::string os_error_text(int errnum);
// A path as UTF-8 text, invalid byte sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string lossy_utf8(std::string_view bytes);

// The largest file that read_file reads unless its caller says otherwise: well above any file
// the program writes or Codex keeps in its configuration.
inline constexpr std::size_t kReadCap = 16u << 20;
// read_file's answer for a path that is no regular file (a FIFO, a device, a socket); not an errno
// value, and os_error_text says so.
inline constexpr int kNotRegularFile = 0x10000;

namespace fsops {

// Each returns 0 or an errno value.
int check_fault(FsOp op, const std::filesystem::path& path);
// Whether a test installed a hook (so a caller can skip building a path for check_fault).
bool fault_hook_installed();
// mkdir -p with mode 0777 (less umask); an existing non-directory component gives ENOTDIR.
int make_dirs(const std::filesystem::path& dir);
// One directory whose parent exists, made 0700; an existing one is narrowed to 0700 (a link
// or non-directory gives ENOTDIR).
int make_private_dir(const std::filesystem::path& dir);
int open_temp(const std::filesystem::path& path, unsigned mode, int& fd_out);
int write_all(int fd, std::string_view data, const std::filesystem::path& path);
int sync_file(int fd, const std::filesystem::path& path);
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
int sync_dir(const std::filesystem::path& dir);
// EAGAIN, removing nothing, when `path` is the file of the read-modify-write that this thread
// runs (see ScopedReadVersion) and it changed since it was read.
int remove_file(const std::filesystem::path& path);
int remove_tree(const std::filesystem::path& dir);
// The reader of the user's and the program's files, read whole. It never waits on the path (a FIFO
// is opened without blocking) and reads only a regular file, a link to one included, of at most
// `cap` bytes: a FIFO, a device or a socket gives kNotRegularFile, a directory EISDIR, a larger file
// EFBIG, each at once and without reading it. A file that grows past the cap while read gives EFBIG.
int read_file(const std::filesystem::path& path, std::string& out, std::size_t cap = kReadCap);
// Entry names of a directory, without "." and "..", in the order the system lists them.
int list_dir(const std::filesystem::path& dir, std::vector<std::string>& names);
// Copies content and permission bits over `to`, following a link at `to`; no flush.
int copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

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
  std::filesystem::path path_;
  std::optional<std::string> bytes_;
  bool changed_ = false;
  ScopedReadVersion* previous_;
};

// True when `path` is the file of this thread's ScopedReadVersion and it no longer holds the
// version read (replaced, rewritten, created or removed by someone else since); false for any other
// path and outside one.
bool changed_since_read(const std::filesystem::path& path);

enum class Kind { missing, regular, directory, other };
// stat() following links; `missing` covers every status that cannot be read.
Kind kind_of(const std::filesystem::path& path);

}  // namespace fsops
}  // namespace tessaly::transaction
