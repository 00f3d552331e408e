#include "transaction/atomic_write.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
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

  // 4. A temporary name of its own beside the file.
  const fs::path temp =
      dest_dir / fmt::format(".{}.{}.tmp", dest.filename().native(), core::new_uuid_simple());

  // Never loosen an existing file: keep its bits where they are stricter.
  unsigned mode = options.mode & (options.owner_only ? 0600u : 0666u);
  struct stat st{};
  if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode &= static_cast<unsigned>(st.st_mode) & 0777u;

  // 5. Create the temporary file with its final mode.
  if (options.locked_fd) *options.locked_fd = -1;
  int fd = -1;
  if (int e = fsops::open_temp(temp, mode, fd)) {
    return core::err(fmt::format("创建临时文件 {} 失败: {}", path_text(temp), os_error_text(e)));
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
  if (options.locked_fd && ::flock(fd, LOCK_EX) != 0) {
    return fail(fmt::format("锁定 {} 失败: {}", path_text(temp), os_error_text(errno)));
  }
  // 8. Replace.
  if (int e = fsops::rename_path(temp, dest)) {
    return fail(fmt::format("原子替换 {} 失败: {}", path_text(target), os_error_text(e)));
  }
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

}  // namespace tessaly::transaction
