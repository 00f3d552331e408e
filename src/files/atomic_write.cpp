#include "files/atomic_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tessaly::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdLength = 32;
constexpr std::string_view kTempSuffix = ".tmp";

std::string random_hex32() {
  unsigned char bytes[kIdLength / 2];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness is all that matters here; O_EXCL catches a clash.
    static std::atomic<unsigned long long> counter{0};
    unsigned long long parts[2] = {static_cast<unsigned long long>(::getpid()), counter.fetch_add(1)};
    std::memcpy(bytes, parts, sizeof bytes);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

int lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

fs::path resolve_link_chain(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto st = fs::symlink_status(current, ec);
    if (ec || !fs::is_symlink(st)) return current;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return current;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current;
}

int link_destination(const fs::path& path, fs::path& dest) {
  dest = resolve_link_chain(path);
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  } else if (errno != ENOENT) {
    return errno;
  }
  if (dest == path) return 0;
  const fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return st.st_uid == ::geteuid() ? 0 : kNotOwnedFolder;
}

std::string temp_name_for(std::string_view target_name) {
  std::string name = ".";
  name += target_name;
  name += '.';
  name += random_hex32();
  name += kTempSuffix;
  return name;
}

std::optional<std::string_view> temp_target_of(std::string_view name) {
  if (name.size() < 1 + 1 + 1 + kIdLength + kTempSuffix.size() || name[0] != '.' || !name.ends_with(kTempSuffix))
    return std::nullopt;
  const std::size_t id_at = name.size() - kTempSuffix.size() - kIdLength;
  if (name[id_at - 1] != '.') return std::nullopt;
  for (char c : name.substr(id_at, kIdLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return name.substr(1, id_at - 2);
}

bool is_temp_name_for(std::string_view name, std::string_view target_name) {
  auto target = temp_target_of(name);
  return target && *target == target_name;
}

int create_locked_temp(const fs::path& dir, std::string_view target_name, unsigned mode, LockedTemp& out) {
  out.fd.reset();
  for (int tries = 0;; ++tries) {
    out.path = dir / temp_name_for(target_name);
    if (int e = check_fault(FsOp::create_temp, out.path)) return e;
    UniqueFd fd(
        ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.valid()) {
      if (errno == EEXIST && tries < 7) continue;
      return errno;
    }
    int e = lock_exclusive(fd.get());
    struct stat held {};
    if (e == 0 && ::fstat(fd.get(), &held) != 0) e = errno;
    if (e == 0 && held.st_nlink > 0) {
      out.fd = std::move(fd);
      return 0;
    }
    fd.reset();
    if (e != 0) {
      ::unlink(out.path.c_str());
      return e;
    }
    if (tries >= 7) return ENOENT;
  }
}

std::vector<fs::path> remove_unheld_files(const fs::path& dir, const std::function<bool(std::string_view)>& ours) {
  std::vector<fs::path> removed;
  std::vector<std::string> names;
  if (list_dir(dir, names) != 0) return removed;
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return removed;
  struct stat dir_st {};
  if (::fstat(dir_fd.get(), &dir_st) != 0) return removed;
  for (const std::string& name : names) {
    if (!ours(name)) continue;
    UniqueFd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st {};
    // A writer that still runs holds its lock; one that was killed released it.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dir_st.st_dev &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && check_fault(FsOp::remove, dir / name) == 0 &&
        ::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) {
      removed.push_back(dir / name);
    }
  }
  if (!removed.empty()) (void)sync_dir(dir);
  return removed;
}

std::vector<fs::path> remove_abandoned_temps(const fs::path& dir, const std::vector<std::string>& target_names) {
  return remove_unheld_files(dir, [&](std::string_view name) {
    auto target = temp_target_of(name);
    return target && std::find(target_names.begin(), target_names.end(), *target) != target_names.end();
  });
}

namespace {

bool names_file(const fs::path& path, int fd) {
  struct stat at {
  }, held{};
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &held) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

int swap_names(const fs::path& a, const fs::path& b, unsigned flags) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags) == 0 ? 0 : errno;
}

// Step 8 with `check_replaced`: the new file (`temp`) takes `dest`'s name; none when it did, else
// the step that failed and its value.
std::optional<std::pair<WriteStep, int>> exchange_into(const LockedTemp& temp, const fs::path& dest,
                                                       const AtomicWriteOptions& options) {
  if (int e = check_fault(FsOp::rename, dest)) return std::pair(WriteStep::rename, e);
  struct stat st {};
  const bool present = ::lstat(dest.c_str(), &st) == 0;
  int e = 0;
  if (present && S_ISREG(st.st_mode)) {
    e = swap_names(temp.path, dest, RENAME_EXCHANGE);
    if (e == 0) {
      // The temporary name holds the file that was replaced.
      int refused =
          ::lstat(temp.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? options.check_replaced(temp.path) : EAGAIN;
      if (refused != 0) {
        // Back in place; when the name held another program's newer file by then, that one is.
        if (swap_names(temp.path, dest, RENAME_EXCHANGE) == 0 && !names_file(temp.path, temp.fd.get()))
          (void)swap_names(temp.path, dest, RENAME_EXCHANGE);
      }
      ::unlink(temp.path.c_str());
      if (refused != 0) return std::pair(WriteStep::before_rename, refused);
      return std::nullopt;
    }
  } else if (!present) {
    e = swap_names(temp.path, dest, RENAME_NOREPLACE);
    if (e == 0) {
      if (int refused = options.check_replaced(std::nullopt)) {
        if (names_file(dest, temp.fd.get())) ::unlink(dest.c_str());
        return std::pair(WriteStep::before_rename, refused);
      }
      return std::nullopt;
    }
    if (e == EEXIST) {
      int refused = options.check_replaced(dest);
      return std::pair(refused != 0 ? WriteStep::before_rename : WriteStep::rename, refused != 0 ? refused : e);
    }
  }
  // What cannot be swapped (another kind of file, a file system without the flags) is renamed.
  if (e != 0 && e != EINVAL && e != ENOSYS && e != EOPNOTSUPP && e != ENOENT) return std::pair(WriteStep::rename, e);
  if (::rename(temp.path.c_str(), dest.c_str()) != 0) return std::pair(WriteStep::rename, errno);
  return std::nullopt;
}

}  // namespace

std::optional<WriteFailure> atomic_write(const fs::path& target, std::string_view content,
                                         const AtomicWriteOptions& options) {
  if (options.locked_fd) *options.locked_fd = -1;
  // 1. The directory the file goes into.
  if (target.empty() || !target.has_relative_path()) return WriteFailure{WriteStep::target, EINVAL, target};
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";

  // 2. Create it with every missing ancestor.
  if (int e = make_dirs(parent)) return WriteFailure{WriteStep::make_dir, e, parent};

  // 3. A usable file name.
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return WriteFailure{WriteStep::name, EINVAL, target};

  // A link at a file of the user's stays, and the file behind it is replaced where it may be.
  fs::path dest = target;
  if (options.follow_link) {
    if (int e = link_destination(target, dest)) return WriteFailure{WriteStep::destination, e, dest};
  }
  const fs::path dest_dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  if (options.prepare) {
    if (int e = options.prepare(dest)) return WriteFailure{WriteStep::prepare, e, dest};
  }

  // Never loosen an existing file: keep its bits where they are stricter.
  unsigned mode = options.mode & (options.owner_only ? 0600u : 0666u);
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode &= static_cast<unsigned>(st.st_mode) & 0777u;

  // 4. and 5. A temporary file of its own beside the file, created with its final mode and locked
  // until the rename.
  LockedTemp temp;
  if (int e = create_locked_temp(dest_dir, dest.filename().native(), mode, temp)) {
    return WriteFailure{WriteStep::create_temp, e, temp.path};
  }
  auto fail = [&](WriteStep step, int e, const fs::path& path) -> std::optional<WriteFailure> {
    temp.fd.reset();
    ::unlink(temp.path.c_str());
    return WriteFailure{step, e, path};
  };

  // 6. Content.
  if (int e = write_all(temp.fd.get(), content, temp.path)) return fail(WriteStep::write, e, temp.path);
  // 7. Flush the file before it becomes visible under the target's name.
  if (int e = sync_file(temp.fd.get(), temp.path)) return fail(WriteStep::sync_file, e, temp.path);
  // 8. Replace, unless the caller says no.
  if (options.before_rename) {
    if (int e = options.before_rename(dest)) return fail(WriteStep::before_rename, e, dest);
  }
  if (options.check_replaced) {
    if (auto failed = exchange_into(temp, dest, options)) return fail(failed->first, failed->second, dest);
  } else if (int e = rename_path(temp.path, dest)) {
    return fail(WriteStep::rename, e, dest);
  }
  // The lock served the temporary name only, unless the caller keeps the file locked.
  if (!options.locked_fd) ::flock(temp.fd.get(), LOCK_UN);
  // 9. Make the rename durable.
  if (int e = sync_dir(dest_dir)) return fail(WriteStep::sync_dir, e, dest_dir);
  // 10.
  if (options.locked_fd) *options.locked_fd = temp.fd.release();
  return std::nullopt;
}

}  // namespace tessaly::files
