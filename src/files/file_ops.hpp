#pragma once

// The file-system calls of every layer: whole-file reads with a type and size check, directory
// making and listing, the steps of an atomic write. Each returns 0 or an errno value. Every call
// that changes or reads the disk passes through `check_fault` first, so tests can make one fail (or
// stop the process) at an exact point. Production code never installs a hook.

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::files {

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

// An owned file descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The operating system's description of an errno value, e.g. "Permission denied (os error 13)";
// "not a regular file" for kNotRegularFile.
std::string os_error_text(int errnum);

// The largest file that read_file reads unless its caller says otherwise: well above any file
// the program writes or Codex keeps in its configuration.
inline constexpr std::size_t kReadCap = 16u << 20;
// read_file's answer for a path that is no regular file (a FIFO, a device, a socket); not an errno
// value, and os_error_text says so.
inline constexpr int kNotRegularFile = 0x10000;
// A write or removal through a link refused because the file it leads to lies in a folder of
// another user's; os_error_text says so.
inline constexpr int kNotOwnedFolder = 0x10001;

int check_fault(FsOp op, const std::filesystem::path& path);
// Whether a test installed a hook (so a caller can skip building a path for check_fault).
bool fault_hook_installed();
// mkdir -p with mode 0777 (less umask); an existing non-directory component gives ENOTDIR.
int make_dirs(const std::filesystem::path& dir);
// One directory whose parent exists, made 0700; an existing one is narrowed to 0700 (a link
// or non-directory gives ENOTDIR).
int make_private_dir(const std::filesystem::path& dir);
int write_all(int fd, std::string_view data, const std::filesystem::path& path);
int sync_file(int fd, const std::filesystem::path& path);
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
int sync_dir(const std::filesystem::path& dir);
// Removes the entry at `path` itself (a link, never what it leads to).
int remove_file(const std::filesystem::path& path);
int remove_tree(const std::filesystem::path& dir);
// The reader of the user's and the program's files, read whole. It never waits on the path (a FIFO
// is opened without blocking) and reads only a regular file, a link to one included, of at most
// `cap` bytes: a FIFO, a device or a socket gives kNotRegularFile, a directory EISDIR, a larger file
// EFBIG, each at once and without reading it. A file that grows past the cap while read gives EFBIG.
int read_file(const std::filesystem::path& path, std::string& out, std::size_t cap = kReadCap);
// What a read_file call may meet at its path besides a regular file of at most `cap` bytes.
struct ReadOptions {
  std::size_t cap = kReadCap;
  // A link at the path itself gives ELOOP: its last component is opened without following it.
  bool refuse_link = false;
  // A larger file gives its first `cap` bytes, not EFBIG.
  bool keep_start = false;
};
int read_file(const std::filesystem::path& path, std::string& out, const ReadOptions& options);
// Entry names of a directory, without "." and "..", in the order the system lists them.
int list_dir(const std::filesystem::path& dir, std::vector<std::string>& names);
// Copies content and permission bits of the regular file `from` over `to`; no flush. Whatever is at
// `to` that is no regular file (a link included) is replaced; with `follow_link` (a file of the
// user's) a link at `to` stays and the file it leads to is written where link_destination allows
// it, else its answer. Never opens anything but a regular file for writing.
int copy_file(const std::filesystem::path& from, const std::filesystem::path& to, bool follow_link = false);

enum class Kind { missing, regular, directory, other };
// stat() following links; `missing` covers every status that cannot be read.
Kind kind_of(const std::filesystem::path& path);

// The file this process runs (what /proc/self/exe names, of any length).
int executable_path(std::filesystem::path& out);

}  // namespace tessaly::files
