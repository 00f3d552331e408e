#include "status/data_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "transaction/read_guard.hpp"

namespace tessaly::status {

namespace fs = std::filesystem;

namespace {

// What identifies a file and the mount it lies on.
struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t mount = 0;
  bool has_mount = false;
  bool directory = false;
  bool link = false;
};

// The entry `name` of `dir_fd` itself (no link followed); "" names `dir_fd`. 0 or an errno value.
int identify(int dir_fd, const char* name, Identity& out) {
  struct statx sx {};
  int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return errno;
  out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.ino = sx.stx_ino;
  out.has_mount = (sx.stx_mask & STATX_MNT_ID) != 0;
  out.mount = sx.stx_mnt_id;
  out.directory = S_ISDIR(sx.stx_mode);
  out.link = S_ISLNK(sx.stx_mode);
  return 0;
}

bool same_file(const Identity& a, const Identity& b) { return a.dev == b.dev && a.ino == b.ino; }

bool same_mount(const Identity& a, const Identity& b) {
  return a.dev == b.dev && (!a.has_mount || !b.has_mount || a.mount == b.mount);
}

// A mount-table path with its octal escapes (\040 for a space and so on) undone.
std::string unescape_mount_path(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first mount point strictly below the folder `real_root` (a resolved path) in this
// process's mount table, relative to it; none when there is none or the table cannot be read.
std::optional<std::string> mount_below(const std::string& real_root) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string prefix = real_root == "/" ? real_root : real_root + "/";
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, source_root, mount_point;
    if (!(fields >> id >> parent >> devno >> source_root >> mount_point)) continue;
    std::string point = unescape_mount_path(mount_point);
    if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0)
      return point.substr(prefix.size());
  }
  return std::nullopt;
}

// One folder of the walk: its stream (closed for levels deeper than kOpenLevels while a deeper
// one is worked on), its identity, and where its "/name" starts in the walk's one path text.
struct Level {
  DIR* dir = nullptr;
  Identity id;
  std::size_t name_at = 0;
};

class Walk {
 public:
  Walk(std::string root_path, std::size_t root_size) : path_(std::move(root_path)), root_size_(root_size) {}
  ~Walk() {
    for (auto& level : levels_)
      if (level.dir) ::closedir(level.dir);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Empties the open folder `fd` (identity `root`) and removes every folder below it.
  RemovalFailure run(int fd, const Identity& root) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int e = errno;
      ::close(fd);
      return {e, {}};
    }
    levels_.push_back({dir, root, path_.size()});
    while (!levels_.empty()) {
      Level& top = levels_.back();
      errno = 0;
      dirent* entry = ::readdir(top.dir);
      if (!entry) {
        if (errno != 0) return {errno, {}};
        if (levels_.size() == 1) return {};  // the root itself is the caller's
        if (int e = leave_top()) return {e, {}};
        continue;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      const std::size_t before = path_.size();
      path_.append("/").append(name);
      bool entered = false;
      RemovalFailure failure = visit(name, root, before, entered);
      if (failure.error) return failure;
      if (!entered) path_.resize(before);
    }
    return {};
  }

 private:
  // Removes a file, or enters a folder (pushing a level, `path_` keeping its name).
  RemovalFailure visit(const char* name, const Identity& root, std::size_t before, bool& entered) {
    Level& top = levels_.back();
    const int top_fd = ::dirfd(top.dir);
    // A path of a deep tree is long and costly to build: only for a test's hook.
    if (files::fault_hook_installed())
      if (int e = files::check_fault(files::FsOp::remove, fs::path(path_))) return {e, {}};
    Identity id;
    if (int e = identify(top_fd, name, id)) return {e == ENOENT ? 0 : e, {}};
    if (!id.directory) {
      if (::unlinkat(top_fd, name, 0) != 0 && errno != ENOENT) return {errno, {}};
      return {};
    }
    if (!same_mount(id, root)) return {EXDEV, path_.substr(root_size_ + 1)};
    // O_NOFOLLOW and the identity check: a folder swapped for a link or another folder after the
    // check is not entered.
    int fd = ::openat(top_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {errno == ENOENT ? 0 : errno, {}};
    Identity opened;
    if (int e = identify(fd, "", opened); e != 0 || !same_file(opened, id) || !same_mount(opened, root)) {
      ::close(fd);
      return {e ? e : EXDEV, e ? std::string() : path_.substr(root_size_ + 1)};
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int e = errno;
      ::close(fd);
      return {e, {}};
    }
    if (levels_.size() > kOpenLevels) {
      ::closedir(top.dir);
      top.dir = nullptr;
    }
    levels_.push_back({dir, id, before});
    entered = true;
    return {};
  }

  // The top folder is empty: reach its parent (reopening it through ".." when its stream was
  // closed, checked to be the same folder), remove it there, and go on with the parent.
  int leave_top() {
    Level top = levels_.back();
    levels_.pop_back();
    Level& parent = levels_.back();
    if (!parent.dir) {
      int fd = ::openat(::dirfd(top.dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        ::closedir(top.dir);
        return e;
      }
      Identity id;
      if (int e = identify(fd, "", id); e != 0 || !same_file(id, parent.id)) {
        ::close(fd);
        ::closedir(top.dir);
        return e ? e : ESTALE;  // the tree was moved meanwhile
      }
      parent.dir = ::fdopendir(fd);
      if (!parent.dir) {
        int e = errno;
        ::close(fd);
        ::closedir(top.dir);
        return e;
      }
    }
    ::closedir(top.dir);
    const std::string name = path_.substr(top.name_at + 1);
    path_.resize(top.name_at);
    if (::unlinkat(::dirfd(parent.dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
  }

  std::string path_;
  std::size_t root_size_;
  std::vector<Level> levels_;
};

// Empties the folder `dir` (a path without links, as realpath gives it) with the walk: refused
// before anything is removed when the mount table names a mount point below it.
RemovalFailure empty_folder(int fd, const Identity& opened, const std::string& dir) {
  if (std::optional<std::string> mounted = mount_below(dir)) {
    ::close(fd);
    return {EXDEV, *mounted};
  }
  Walk walk(dir, dir.size());
  return walk.run(fd, opened);
}

// The root is a link: the folder it names (resolved once, here) is the data folder. It is
// emptied, following no link below it, and the link goes; a link that names no folder is
// removed as itself.
RemovalFailure remove_linked_root(int parent_fd, const std::string& name, const fs::path& root) {
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return {errno, {}};
    return {};
  }
  const std::string target = real;
  std::free(real);
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOTDIR) return {errno == ENOENT ? 0 : errno, {}};
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return {errno, {}};
    return {};
  }
  Identity opened;
  if (int e = identify(fd, "", opened)) {
    ::close(fd);
    return {e, {}};
  }
  if (RemovalFailure failure = empty_folder(fd, opened, target); failure.error) return failure;
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return {errno, {}};
  return {};
}

}  // namespace

RemovalFailure remove_data_tree(const fs::path& root) {
  if (int e = files::check_fault(files::FsOp::remove, root)) return {e, {}};
  fs::path parent = root.parent_path();
  if (parent.empty()) parent = ".";
  const std::string name = root.filename().string();
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return {errno, {}};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{parent_fd};

  Identity id;
  if (int e = identify(parent_fd, name.c_str(), id)) return {e == ENOENT ? 0 : e, {}};
  if (id.link) return remove_linked_root(parent_fd, name, root);
  if (!id.directory) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return {errno, {}};
    return {};
  }

  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? 0 : errno, {}};
  Identity opened;
  if (int e = identify(fd, "", opened); e != 0 || !same_file(opened, id)) {
    ::close(fd);
    return {e ? e : ESTALE, {}};
  }
  // Refuse before anything is removed when the mount table names a mount point below the root.
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    std::optional<std::string> mounted = mount_below(real);
    std::free(real);
    if (mounted) {
      ::close(fd);
      return {EXDEV, *mounted};
    }
  }

  Walk walk(root.string(), root.string().size());
  if (RemovalFailure failure = walk.run(fd, opened); failure.error) return failure;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return {errno, {}};
  return {};
}

}  // namespace tessaly::status
