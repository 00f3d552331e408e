#include "setup/codex_config_clean.hpp"

#include <unistd.h>

#include "core/text.hpp"
#include "setup/codex_config_text.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::Result;
using files::os_error_text;

Result<bool> managed_config_present(const fs::path& config_path, const ManagedCodexEntries& entries) {
  auto text = read_text(config_path);
  if (!text) return err("读取 Codex 配置失败: " + text.error());
  if (!*text) return false;
  return filter_managed_blocks(**text, TopLevelRule::drop, in_home(entries, config_path)).program_found;
}

Result<bool> clean_codex_config(const fs::path& config_path, const ManagedCodexEntries& entries) {
  auto text = read_text(config_path);
  if (!text) return err("读取 Codex 配置失败: " + text.error());
  if (!*text) return false;

  const std::optional<CodexUserLines>& kept = entries.kept;
  std::string filtered =
      filter_managed_blocks(**text, kept ? TopLevelRule::give_back : TopLevelRule::drop, in_home(entries, config_path))
          .text;
  if (filtered == core::trim_view(**text)) return false;
  // A file the user kept without any setting (empty, or blank lines only) stays as they had it.
  const bool users_file = kept && kept->shape;
  if (!filtered.empty() || users_file) {
    filtered = users_file ? in_shape(filtered, *kept->shape) : filtered + '\n';
    if (auto written = transaction::managed_write(config_path, filtered, {.follow_link = true}); !written) {
      return err("重写 Codex 配置失败: " + written.error());
    }
    return true;
  }
  // A link at the path is the user's: it stays, the file behind it goes.
  if (int e = transaction::fsops::remove_file(config_path, /*follow_link=*/true))
    return err("删除 Codex 配置失败: " + os_error_text(e));
  // Succeeds only when the directory is empty.
  ::rmdir(config_path.parent_path().c_str());
  return true;
}

Result<bool> clean_codex_config_unraced(const fs::path& config_path, const ManagedCodexEntries& entries) {
  bool changed = false;
  TESSALY_TRY(transaction::change_unraced(config_path, [&]() -> core::Status {
    TESSALY_TRY_ASSIGN(changed, clean_codex_config(config_path, entries));
    return {};
  }));
  return changed;
}

}  // namespace tessaly::setup
