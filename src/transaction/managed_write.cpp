#include "transaction/managed_write.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/text.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::transaction {

namespace fs = std::filesystem;

core::Status sync_parent(const fs::path& dir) {
  if (int e = files::sync_dir(dir)) {
    return core::err(fmt::format("同步目录 {} 失败: {}", path_text(dir), files::os_error_text(e)));
  }
  return {};
}

namespace {

// The texts of this layer's writes; a link's destination and the hooks' refusals have their own.
constexpr WriteStepTexts kWriteTexts{
    .target = "无法确定写入目录: {0}",
    .make_dir = "创建写入目录 {1} 失败: {2}",
    .name = "写入文件名无效: {0}",
    .create_temp = "创建临时文件 {1} 失败: {2}",
    .write = "写入临时文件 {1} 失败: {2}",
    .sync_file = "同步临时文件 {1} 失败: {2}",
    .rename = "原子替换 {0} 失败: {2}",
    .sync_dir = "同步目录 {1} 失败: {2}",
    .other = "{2}",
};

// Why a write through a link at `target` to `dest` does not go there.
std::string refused_destination_text(const fs::path& target, const fs::path& dest, int error) {
  if (dest == target) {
    if (error == files::kNotRegularFile) return fmt::format("{} 不是普通文件，未写入", path_text(target));
    return fmt::format("写入 {} 失败: {}", path_text(target), files::os_error_text(error));
  }
  if (error == files::kNotRegularFile)
    return fmt::format("{} 指向 {}，不是普通文件，未写入", path_text(target), path_text(dest));
  if (error == files::kNotOwnedFolder) {
    return fmt::format("{} 指向 {}，位于其他用户的目录中，未写入", path_text(target), path_text(dest));
  }
  return fmt::format("{} 指向 {}，无法写入: {}", path_text(target), path_text(dest), files::os_error_text(error));
}

}  // namespace

core::Status managed_write(const fs::path& target, std::string_view content, ManagedWriteOptions options) {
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
  switch (failure->step) {
    case files::WriteStep::destination:
      return core::err(refused_destination_text(target, failure->path, failure->error));
    case files::WriteStep::prepare:
    case files::WriteStep::before_rename: return refused;
    default: return core::err(write_failure_text(*failure, target, kWriteTexts));
  }
}

std::string write_failure_text(const files::WriteFailure& failure, const fs::path& target,
                               const WriteStepTexts& texts) {
  std::string_view text;
  switch (failure.step) {
    case files::WriteStep::target: text = texts.target; break;
    case files::WriteStep::make_dir: text = texts.make_dir; break;
    case files::WriteStep::name: text = texts.name; break;
    case files::WriteStep::destination:
    case files::WriteStep::prepare:
    case files::WriteStep::before_rename: break;
    case files::WriteStep::create_temp: text = texts.create_temp; break;
    case files::WriteStep::write: text = texts.write; break;
    case files::WriteStep::sync_file: text = texts.sync_file; break;
    case files::WriteStep::rename: text = texts.rename; break;
    case files::WriteStep::sync_dir: text = texts.sync_dir; break;
  }
  if (text.empty()) text = texts.other;
  return fmt::format(fmt::runtime(text), path_text(target), path_text(failure.path),
                     files::os_error_text(failure.error));
}

core::Status change_unraced(const fs::path& target, const std::function<core::Status()>& change, int attempts) {
  const fs::path file = files::resolve_link_chain(target);
  for (int attempt = 1;; ++attempt) {
    std::string bytes;
    int e = files::read_file(file, bytes);
    // An unreadable file: the change itself reports it.
    if (e != 0 && e != ENOENT) return change();
    fsops::ScopedReadVersion version(file, e == 0 ? std::optional<std::string>(std::move(bytes)) : std::nullopt);
    core::Status done = change();
    if (!version.changed() || attempt >= attempts) return done;
  }
}

}  // namespace tessaly::transaction
