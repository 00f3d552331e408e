#include "transaction/atomic_write.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/text.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/file_ops.hpp"

namespace tessaly::transaction {

namespace fs = std::filesystem;

core::Status sync_parent(const fs::path& dir) {
  if (int e = fsops::sync_dir(dir)) {
    return core::err(fmt::format("同步目录 {} 失败: {}", path_text(dir), os_error_text(e)));
  }
  return {};
}

namespace {

// Why a write through a link at `target` to `dest` does not go there.
std::string refused_destination_text(const fs::path& target, const fs::path& dest, int error) {
  if (dest == target) {
    if (error == kNotRegularFile) return fmt::format("{} 不是普通文件，未写入", path_text(target));
    return fmt::format("写入 {} 失败: {}", path_text(target), os_error_text(error));
  }
  if (error == kNotRegularFile)
    return fmt::format("{} 指向 {}，不是普通文件，未写入", path_text(target), path_text(dest));
  if (error == files::kNotOwnedFolder) {
    return fmt::format("{} 指向 {}，位于其他用户的目录中，未写入", path_text(target), path_text(dest));
  }
  return fmt::format("{} 指向 {}，无法写入: {}", path_text(target), path_text(dest), os_error_text(error));
}

}  // namespace

core::Status atomic_write(const fs::path& target, std::string_view content, AtomicWriteOptions options) {
  // The hooks give ECANCELED for a refusal whose text is kept here.
  core::Status refused;
  files::AtomicWriteOptions low;
  low.owner_only = options.owner_only;
  low.mode = options.mode;
  low.locked_fd = options.locked_fd;
  low.follow_link = options.follow_link;
  low.prepare = [&](const fs::path&) {
    if (!core::is_valid_utf8(target.filename().native())) {
      refused = core::err(fmt::format("写入文件名无效: {}", path_text(target)));
      return ECANCELED;
    }
    // What a running transaction is about to leave in its file is on disk before the file changes.
    refused = record_managed_write(target, content);
    return refused ? 0 : ECANCELED;
  };
  // Replace, unless another program wrote the file since the change of this thread read it.
  fs::path dest_of_write;
  auto changed = [&] {
    refused = core::err(fmt::format("{} 在读取后已被其他程序修改", path_text(target)));
    return ECANCELED;
  };
  low.before_rename = [&](const fs::path& dest) {
    dest_of_write = dest;
    return fsops::changed_since_read(dest) ? changed() : 0;
  };
  // The file the write replaced is compared once more after the swap that replaced it, and put
  // back when another program wrote it between the check above and the swap.
  low.check_replaced = [&](const std::optional<fs::path>& replaced) {
    return fsops::replaced_other_version(dest_of_write, replaced) ? changed() : 0;
  };
  auto failure = files::atomic_write(target, content, low);
  if (!failure) return {};
  const std::string error = os_error_text(failure->error);
  switch (failure->step) {
    case files::WriteStep::target: return core::err(fmt::format("无法确定写入目录: {}", path_text(target)));
    case files::WriteStep::make_dir:
      return core::err(fmt::format("创建写入目录 {} 失败: {}", path_text(failure->path), error));
    case files::WriteStep::name: return core::err(fmt::format("写入文件名无效: {}", path_text(target)));
    case files::WriteStep::destination:
      return core::err(refused_destination_text(target, failure->path, failure->error));
    case files::WriteStep::prepare:
    case files::WriteStep::before_rename: return refused;
    case files::WriteStep::create_temp:
      return core::err(fmt::format("创建临时文件 {} 失败: {}", path_text(failure->path), error));
    case files::WriteStep::write:
      return core::err(fmt::format("写入临时文件 {} 失败: {}", path_text(failure->path), error));
    case files::WriteStep::sync_file:
      return core::err(fmt::format("同步临时文件 {} 失败: {}", path_text(failure->path), error));
    case files::WriteStep::rename: return core::err(fmt::format("原子替换 {} 失败: {}", path_text(target), error));
    case files::WriteStep::sync_dir:
      return core::err(fmt::format("同步目录 {} 失败: {}", path_text(failure->path), error));
  }
  return core::err(error);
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

}  // namespace tessaly::transaction
