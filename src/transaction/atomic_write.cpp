#include "transaction/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/file_ops.hpp"

namespace tessaly::transaction {

namespace fs = std::filesystem;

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

core::Status sync_parent(const fs::path& dir) {
  if (int e = fsops::sync_dir(dir)) {
    return core::err(fmt::format("同步目录 {} 失败: {}", path_text(dir), os_error_text(e)));
  }
  return {};
}

core::Status atomic_write(const fs::path& target, std::string_view content, AtomicWriteOptions options) {
  // 1. The directory the file goes into.
  if (target.empty() || !target.has_relative_path()) {
    return core::err(fmt::format("无法确定写入目录: {}", path_text(target)));
  }
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";

  // 2. Create it with every missing ancestor.
  if (int e = fsops::make_dirs(parent)) {
    return core::err(fmt::format("创建写入目录 {} 失败: {}", path_text(parent), os_error_text(e)));
  }

  // 3. A usable file name.
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name.native())) {
    return core::err(fmt::format("写入文件名无效: {}", path_text(target)));
  }

  // A link at the target stays; the file behind it is replaced.
  const fs::path dest = resolve_link_chain(target);
  const fs::path dest_dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();

  // What a running transaction is about to leave in its file is on disk before the file changes.
  TESSALY_TRY(record_managed_write(target, content));

  // Never loosen an existing file: keep its bits where they are stricter.
  unsigned mode = options.mode & (options.owner_only ? 0600u : 0666u);
  struct stat st{};
  if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode &= static_cast<unsigned>(st.st_mode) & 0777u;

  // 4. and 5. A temporary file of its own beside the file, created with its final mode and locked
  // until the rename. A clean-up may take a file in the moment between its creation and the lock
  // for a leftover: a file found unlinked once locked is given up for a new one.
  if (options.locked_fd) *options.locked_fd = -1;
  fs::path temp;
  int fd = -1;
  for (int tries = 0;; ++tries) {
    temp = dest_dir / fmt::format(".{}.{}.tmp", dest.filename().native(), core::new_uuid_simple());
    if (int e = fsops::open_temp(temp, mode, fd)) {
      return core::err(fmt::format("创建临时文件 {} 失败: {}", path_text(temp), os_error_text(e)));
    }
    int e = 0;
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        e = errno;
        break;
      }
    }
    struct stat held{};
    if (e == 0 && ::fstat(fd, &held) != 0) e = errno;
    if (e == 0 && held.st_nlink > 0) break;
    ::close(fd);
    fd = -1;
    if (e != 0) {
      ::unlink(temp.c_str());
      return core::err(fmt::format("创建临时文件 {} 失败: {}", path_text(temp), os_error_text(e)));
    }
    if (tries >= 7) return core::err(fmt::format("创建临时文件 {} 失败: {}", path_text(temp), os_error_text(ENOENT)));
  }

  auto fail = [&](std::string text) -> core::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return core::err(std::move(text));
  };

  // 6. Content.
  if (int e = fsops::write_all(fd, content, temp)) {
    return fail(fmt::format("写入临时文件 {} 失败: {}", path_text(temp), os_error_text(e)));
  }
  // 7. Flush the file before it becomes visible under the target's name.
  if (int e = fsops::sync_file(fd, temp)) {
    return fail(fmt::format("同步临时文件 {} 失败: {}", path_text(temp), os_error_text(e)));
  }
  // 8. Replace, unless another program wrote the file since the change of this thread read it.
  if (fsops::changed_since_read(dest)) {
    return fail(fmt::format("{} 在读取后已被其他程序修改", path_text(target)));
  }
  if (int e = fsops::rename_path(temp, dest)) {
    return fail(fmt::format("原子替换 {} 失败: {}", path_text(target), os_error_text(e)));
  }
  // The lock served the temporary name only, unless the caller keeps the file locked.
  if (!options.locked_fd) ::flock(fd, LOCK_UN);
  // 9. Make the rename durable.
  if (auto synced = sync_parent(dest_dir); !synced) {
    return fail(synced.error());
  }
  // 10.
  if (options.locked_fd) {
    *options.locked_fd = fd;
  } else {
    ::close(fd);
  }
  return {};
}

core::Status change_unraced(const fs::path& target, const std::function<core::Status()>& change, int attempts) {
  const fs::path file = resolve_link_chain(target);
  for (int attempt = 1;; ++attempt) {
    std::string bytes;
    int e = fsops::read_file(file, bytes);
    // An unreadable file: the change itself reports it.
    if (e != 0 && e != ENOENT) return change();
    fsops::ScopedReadVersion version(file, e == 0 ? std::optional<std::string>(std::move(bytes)) : std::nullopt);
    core::Status done = change();
    if (!version.changed() || attempt >= attempts) return done;
  }
}

bool is_temp_name_for(std::string_view name, std::string_view target_name) {
  constexpr std::size_t kIdLength = 32;
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != 1 + target_name.size() + 1 + kIdLength + kSuffix.size()) return false;
  if (name[0] != '.' || name.substr(1, target_name.size()) != target_name || name[1 + target_name.size()] != '.')
    return false;
  if (!name.ends_with(kSuffix)) return false;
  for (char c : name.substr(target_name.size() + 2, kIdLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<fs::path> remove_unheld_files(const fs::path& dir, const std::function<bool(std::string_view)>& ours) {
  std::vector<fs::path> removed;
  std::vector<std::string> names;
  if (fsops::list_dir(dir, names) != 0) return removed;
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return removed;
  struct stat dir_st{};
  if (::fstat(dir_fd, &dir_st) != 0) {
    ::close(dir_fd);
    return removed;
  }
  for (const std::string& name : names) {
    if (!ours(name)) continue;
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    // A writer that still runs holds its lock; one that was killed released it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dir_st.st_dev &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && fsops::check_fault(FsOp::remove, dir / name) == 0 &&
        ::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      removed.push_back(dir / name);
    }
    ::close(fd);
  }
  ::close(dir_fd);
  if (!removed.empty()) (void)sync_parent(dir);
  return removed;
}

std::vector<fs::path> remove_abandoned_temps(const fs::path& dir, const std::vector<std::string>& target_names) {
  return remove_unheld_files(dir, [&](std::string_view name) {
    return std::any_of(target_names.begin(), target_names.end(),
                       [&](const std::string& target) { return is_temp_name_for(name, target); });
  });
}

}  // namespace tessaly::transaction
