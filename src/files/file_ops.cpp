/*
 * Wraps POSIX file calls so that failures come back as errno values, or as the two extra codes
 * os_error_text knows, rather than as exceptions. The operations listed in FsOp first ask
 * check_fault, so an installed hook can make any of them fail before it touches the disk.
 * atomic_write chains make_dirs, write_all, sync_file, rename_path and sync_dir in that order,
 * while copy_file overwrites its destination in place and borrows link_destination to follow
 * links.
 */
#include "files/file_ops.hpp"

#include "files/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tessaly::files {

namespace fs = std::filesystem;

namespace {
// Process-wide, and points into a live ScopedFaultHook, which owns the function; null means no
// hook.
std::atomic<FaultHook*> g_hook{nullptr};
}  // namespace

const char* fs_op_name(FsOp op) {
  switch (op) {
    case FsOp::make_dir: return "make_dir";
    case FsOp::create_temp: return "create_temp";
    case FsOp::write: return "write";
    case FsOp::sync_file: return "sync_file";
    case FsOp::rename: return "rename";
    case FsOp::sync_dir: return "sync_dir";
    case FsOp::remove: return "remove";
    case FsOp::remove_tree: return "remove_tree";
    case FsOp::read: return "read";
    case FsOp::copy: return "copy";
    case FsOp::list: return "list";
  }
  return "?";
}

// Publishes the address of its own member and remembers the hook it displaced. Nested scopes must
// therefore end in reverse order, or a pointer to a destroyed hook would be put back.
ScopedFaultHook::ScopedFaultHook(FaultHook hook) : hook_(std::move(hook)) { previous_ = g_hook.exchange(&hook_); }

ScopedFaultHook::~ScopedFaultHook() { g_hook.store(previous_); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string os_error_text(int errnum) {
  // The two extra codes are not system errors, so they are caught before the generic category is
  // asked for a message.
  if (errnum == kNotRegularFile) return "not a regular file";
  if (errnum == kNotOwnedFolder) return "in a folder this user does not own";
  return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

bool fault_hook_installed() {
  FaultHook* hook = g_hook.load();
  return hook != nullptr && *hook;
}

int check_fault(FsOp op, const fs::path& path) {
  FaultHook* hook = g_hook.load();
  // An empty function counts as no hook, since calling it would throw.
  if (hook == nullptr || !*hook) return 0;
  return (*hook)(op, path);
}

// Works upwards until an ancestor exists, then creates downwards. For "a/b/c" with only "a"
// present, it makes "a/b" and then "a/b/c". An empty path, the parent of a bare relative name,
// counts as present.
int make_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  fs::path parent = dir.parent_path();
  // The root is its own parent, so this comparison ends the recursion there.
  if (!parent.empty() && parent != dir) {
    if (int e = make_dirs(parent)) return e;
  }
  if (int e = check_fault(FsOp::make_dir, dir)) return e;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int e = errno;
  if (e == EEXIST) {
    // Made by someone else meanwhile, or a non-directory (a file, a dangling link).
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return ENOTDIR;
  }
  return e;
}

int make_private_dir(const fs::path& dir) {
  if (int e = make_dirs(dir.parent_path())) return e;
  struct stat st {};
  // lstat rather than stat, so a link in this place is refused with ENOTDIR even when it leads to
  // a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (int e = check_fault(FsOp::make_dir, dir)) return e;
    // EEXIST means someone else made the entry in between; the lstat below judges what it is.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (::lstat(dir.c_str(), &st) != 0) return errno;
  }
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Covers a directory that was there already: one with 0755 is tightened to 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return errno;
  return 0;
}

int write_all(int fd, std::string_view data, const fs::path& path) {
  if (int e = check_fault(FsOp::write, path)) return e;
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than asked, so the rest is offered again until none is left.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress without an error would otherwise repeat forever.
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int sync_file(int fd, const fs::path& path) {
  if (int e = check_fault(FsOp::sync_file, path)) return e;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The hook is told the destination, not the source.
int rename_path(const fs::path& from, const fs::path& to) {
  if (int e = check_fault(FsOp::rename, to)) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int sync_dir(const fs::path& dir) {
  if (int e = check_fault(FsOp::sync_dir, dir)) return e;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The errno value is taken before close, which could overwrite it.
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

int remove_file(const fs::path& path) {
  if (int e = check_fault(FsOp::remove, path)) return e;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// A missing directory counts as success, because remove_all reports no error for it. After a
// failure, part of the tree may already be gone.
int remove_tree(const fs::path& dir) {
  if (int e = check_fault(FsOp::remove_tree, dir)) return e;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ec ? ec.value() : 0;
}

int read_file(const fs::path& path, std::string& out, std::size_t cap) {
  return read_file(path, out, ReadOptions{.cap = cap});
}

int read_file(const fs::path& path, std::string& out, const ReadOptions& options) {
  out.clear();
  if (int e = check_fault(FsOp::read, path)) return e;
  const std::size_t cap = options.cap;
  // O_NONBLOCK so that a FIFO without a writer does not hold the open; the type is then checked on
  // the descriptor, so nothing swapped in after a look at the path gets read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.refuse_link ? O_NOFOLLOW : 0));
  if (fd < 0) return errno;
  struct stat st {};
  int e = 0;
  if (::fstat(fd, &st) != 0) {
    e = errno;
  } else if (S_ISDIR(st.st_mode)) {
    e = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    e = kNotRegularFile;
  } else if (!options.keep_start && static_cast<std::uint64_t>(st.st_size) > cap) {
    e = EFBIG;
  } else if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    e = errno;
  } else {
    // Only a size hint, capped so that keep_start on a huge file does not reserve all of it; the
    // loop reads to the real end.
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), cap));
    char buf[65536];
    for (;;) {
      // One byte beyond the cap tells a file that grew; with keep_start the read stops at the cap.
      const std::size_t room = cap - out.size() + (options.keep_start ? 0 : 1);
      // With cap 10 and keep_start, room reaches 0 after 10 bytes. Without it, a 10-byte file
      // leaves room for 1 and the next read finds the end, while an 11th byte trips the EFBIG
      // check below.
      if (room == 0) break;
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        e = errno;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > cap) {
        e = EFBIG;
        break;
      }
    }
  }
  ::close(fd);
  // The caller gets either the accepted content or an empty string, never a partial read.
  if (e != 0) out.clear();
  return e;
}

int list_dir(const fs::path& dir, std::vector<std::string>& names) {
  names.clear();
  if (int e = check_fault(FsOp::list, dir)) return e;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Copied at once, as the next readdir may reuse the entry's storage.
    names.emplace_back(name);
  }
  ::closedir(d);
  return 0;
}

int copy_file(const fs::path& from, const fs::path& to, bool follow_link) {
  if (int e = check_fault(FsOp::copy, to)) return e;
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) return errno;
  struct stat src {};
  if (::fstat(in.get(), &src) != 0) return errno;
  if (!S_ISREG(src.st_mode)) return kNotRegularFile;
  // The source is read whole before the destination is opened, so a failed read leaves the
  // destination untouched, and copying a file onto itself does not truncate it before it is read.
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }

  fs::path dest = to;
  struct stat st {};
  if (follow_link) {
    if (int e = link_destination(to, dest)) return e;
  } else if (::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A link, a FIFO, a device or a socket in the program's place goes; nothing behind it is opened.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return errno;
  }
  const mode_t mode = static_cast<mode_t>(src.st_mode & 0777);
  // Opened without O_TRUNC: the content is cut only after the descriptor is known to be a regular
  // file.
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!out.valid()) return errno;
  if (::fstat(out.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (::ftruncate(out.get(), 0) != 0) return errno;
  const char* p = bytes.data();
  for (std::size_t left = bytes.size(); left > 0;) {
    ssize_t n = ::write(out.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The mode given to open is reduced by the umask and ignored for an existing file, so the
  // source's bits are set here explicitly.
  if (::fchmod(out.get(), mode) != 0) return errno;
  return 0;
}

Kind kind_of(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a dangling link is missing, and so is a path that cannot be examined.
  if (::stat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::regular;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

int executable_path(fs::path& out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errno;
    // readlink cuts long paths silently, so a completely filled buffer may hold a shortened one. A
    // 300-byte path fills the first 256 bytes and is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      out = fs::path(std::move(buf));
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tessaly::files
